// Scalar values and their key bytes.
#ifndef VELMO_CORE_RECORD_SCALAR_H_
#define VELMO_CORE_RECORD_SCALAR_H_

#include <array>
#include <bit>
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

// Appends the bytes of a String, Bytes or Uuid alternative as they are: the
// form both the key bytes and the sort keys give these three kinds.
template <class Variant>
void append_raw_scalar_bytes(const Variant& v, std::string& out) {
  if (const std::string* s = std::get_if<std::string>(&v)) {
    out += *s;
  } else if (const Bytes* b = std::get_if<Bytes>(&v)) {
    out.append(reinterpret_cast<const char*>(b->data()), b->size());
  } else if (const Uuid* u = std::get_if<Uuid>(&v)) {
    out.append(reinterpret_cast<const char*>(u->bytes.data()), u->bytes.size());
  }
}

// append_scalar_key_bytes for any variant whose first eight alternatives are
// the scalar kinds in kind order (ScalarValue, RowValue::Variant), holding
// one of them: the key of a stored value without a copy of it.
template <class Variant>
void append_key_bytes_of(const Variant& v, KeyBytes& out) {
  auto le64 = [&out](uint64_t x) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(x >> (8 * i));
    out.append(b, 8);
  };
  switch (static_cast<ScalarKind>(v.index())) {
    case ScalarKind::Bool:
      out.push_back('\0');
      out.push_back(std::get<bool>(v) ? '\1' : '\0');
      break;
    case ScalarKind::Int64: le64(static_cast<uint64_t>(std::get<int64_t>(v))); break;
    case ScalarKind::Uint64: le64(std::get<uint64_t>(v)); break;
    case ScalarKind::Float64: le64(std::bit_cast<uint64_t>(std::get<double>(v))); break;
    case ScalarKind::String:
    case ScalarKind::Bytes:
    case ScalarKind::Uuid: append_raw_scalar_bytes(v, out); break;
    case ScalarKind::Timestamp: le64(static_cast<uint64_t>(std::get<Timestamp>(v).value)); break;
  }
}

// Debug form: "Int64(-5)", "Float64(2.0)", "String(\"a\")", "Bytes([1, 255])".
std::string scalar_debug(const ScalarValue& v);

}  // namespace velmo

#endif  // VELMO_CORE_RECORD_SCALAR_H_
