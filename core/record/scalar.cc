/*
 * Builds the byte forms and debug text of scalar values. `append_scalar_key_bytes` and
 * `scalar_key_bytes` hand the work to the `append_key_bytes_of` template in the header, so stored
 * values and plain scalars get the same key bytes. `scalar_debug` names the kind and renders the
 * value inside parentheses.
 */
#include "core/record/scalar.h"

#include <bit>
#include <cstring>

#include "core/text.h"

namespace velmo {

namespace {

// Joins each byte as a decimal number: {1, 255} gives "[1, 255]", and an empty sequence gives
// "[]".
template <class Seq>
std::string byte_list(const Seq& bytes) {
  std::string out = "[";
  bool first = true;
  for (uint8_t b : bytes) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(b);
  }
  out += ']';
  return out;
}

}  // namespace

void append_scalar_key_bytes(const ScalarValue& v, KeyBytes& out) { append_key_bytes_of(v, out); }

KeyBytes scalar_key_bytes(const ScalarValue& v) {
  KeyBytes out;
  append_scalar_key_bytes(v, out);
  return out;
}

std::string scalar_debug(const ScalarValue& v) {
  // The switch covers all eight kind numbers, which are the variant indexes.
  switch (scalar_kind(v)) {
    case ScalarKind::Bool: return std::get<bool>(v) ? "Bool(true)" : "Bool(false)";
    case ScalarKind::Int64: return "Int64(" + std::to_string(std::get<int64_t>(v)) + ")";
    case ScalarKind::Uint64: return "Uint64(" + std::to_string(std::get<uint64_t>(v)) + ")";
    case ScalarKind::Float64: return "Float64(" + float_debug(std::get<double>(v)) + ")";
    case ScalarKind::String: return "String(" + quoted(std::get<std::string>(v)) + ")";
    case ScalarKind::Bytes: return "Bytes(" + byte_list(std::get<Bytes>(v)) + ")";
    case ScalarKind::Uuid: return "Uuid(" + byte_list(std::get<Uuid>(v).bytes) + ")";
    case ScalarKind::Timestamp:
      return "Timestamp(" + std::to_string(std::get<Timestamp>(v).value) + ")";
  }
  // Not reached while the variant holds one of the eight kinds; an empty string is returned
  // otherwise.
  return {};
}

}  // namespace velmo
