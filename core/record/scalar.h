// Scalar values and their key bytes.
#ifndef VELMO_CORE_RECORD_SCALAR_H_
#define VELMO_CORE_RECORD_SCALAR_H_

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmo {

using Bytes = std::vector<uint8_t>;

// Key bytes of a scalar: the form used as primary key and index key. Held as
// std::string for cheap hashing and short-string storage.
using KeyBytes = std::string;

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

struct Timestamp {
  int64_t value = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Kind numbers equal the primitive FieldType tags and the record tag bytes.
enum class ScalarKind : uint8_t {
  Bool = 0, Int64 = 1, Uint64 = 2, Float64 = 3, String = 4, Bytes = 5, Uuid = 6, Timestamp = 7,
};

// The variant index is the kind number.
using ScalarValue = std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, Uuid, Timestamp>;

inline ScalarKind scalar_kind(const ScalarValue& v) { return static_cast<ScalarKind>(v.index()); }

// Bool as 00 00/01, numbers as 8 little-endian bytes, strings and bytes raw,
// uuids as their 16 bytes. No kind tag; not order-preserving.
KeyBytes scalar_key_bytes(const ScalarValue& v);
void append_scalar_key_bytes(const ScalarValue& v, KeyBytes& out);

// Debug form: "Int64(-5)", "Float64(2.0)", "String(\"a\")", "Bytes([1, 255])".
std::string scalar_debug(const ScalarValue& v);

}  // namespace velmo

#endif  // VELMO_CORE_RECORD_SCALAR_H_
