// A small JSON reader producing a generic value tree. Integers are kept
// apart from floats; object members keep the order they were first written
// in, and a later duplicate key replaces the earlier member's value.
#ifndef VELMO_CORE_JSON_H_
#define VELMO_CORE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmo {

// Arrays and objects nested deeper than this are refused.
inline constexpr int kJsonMaxDepth = 128;

// A number written without fraction or exponent that lies in
// [-2^63, 2^64 - 1]. "-0" is the integer 0.
struct JsonInt {
  uint64_t magnitude = 0;
  bool negative = false;

  std::optional<int64_t> to_i64() const;
  std::optional<uint64_t> to_u64() const;  // none for negative values
  double to_double() const;                // nearest double
  friend bool operator==(const JsonInt&, const JsonInt&) = default;
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;  // keys unique, in first-seen order

class JsonValue {
 public:
  // Variant index order.
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, Array, Object };
  using Variant = std::variant<std::monostate, bool, JsonInt, double, std::string, JsonArray,
                               JsonObject>;

  JsonValue() = default;
  // From one of the alternatives: bool, JsonInt, double, std::string,
  // JsonArray or JsonObject.
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, JsonValue>>>
  explicit JsonValue(T&& x) : v_(std::forward<T>(x)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const JsonInt* as_int() const { return std::get_if<JsonInt>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v_); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v_); }

  // The member value under `key` when this is an object holding it.
  const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Variant v_;
};

// A reader fault: its description and where it was found. `line` counts
// from 1; `column` is the number of bytes read on that line when the fault
// was found.
struct JsonError {
  std::string description;
  size_t line = 1;
  size_t column = 0;

  // "<description> at line L column C"
  std::string text() const;
};

// Reads one JSON document, optionally surrounded by blanks, tabs, carriage
// returns and line feeds. Strings must be valid UTF-8.
std::expected<JsonValue, JsonError> parse_json(std::string_view text);

}  // namespace velmo

#endif  // VELMO_CORE_JSON_H_
