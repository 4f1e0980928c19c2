#include "core/record/scalar.h"

#include <bit>
#include <cstring>

#include "core/text.h"

namespace velmo {

namespace {

void append_le64(uint64_t v, KeyBytes& out) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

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

void append_scalar_key_bytes(const ScalarValue& v, KeyBytes& out) {
  switch (scalar_kind(v)) {
    case ScalarKind::Bool:
      out.push_back('\0');
      out.push_back(std::get<bool>(v) ? '\1' : '\0');
      break;
    case ScalarKind::Int64: append_le64(static_cast<uint64_t>(std::get<int64_t>(v)), out); break;
    case ScalarKind::Uint64: append_le64(std::get<uint64_t>(v), out); break;
    case ScalarKind::Float64: append_le64(std::bit_cast<uint64_t>(std::get<double>(v)), out); break;
    case ScalarKind::String: out += std::get<std::string>(v); break;
    case ScalarKind::Bytes: {
      const Bytes& b = std::get<Bytes>(v);
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case ScalarKind::Uuid: {
      const auto& u = std::get<Uuid>(v).bytes;
      out.append(reinterpret_cast<const char*>(u.data()), u.size());
      break;
    }
    case ScalarKind::Timestamp:
      append_le64(static_cast<uint64_t>(std::get<Timestamp>(v).value), out);
      break;
  }
}

KeyBytes scalar_key_bytes(const ScalarValue& v) {
  KeyBytes out;
  append_scalar_key_bytes(v, out);
  return out;
}

std::string scalar_debug(const ScalarValue& v) {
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
  return {};
}

}  // namespace velmo
