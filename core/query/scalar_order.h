// Order and equality of two scalars held in any variant whose first eight
// alternatives are the scalar kinds in kind order (ScalarValue,
// RowValue::Variant), so a stored value is compared without a copy. Both
// arguments must hold one of those eight alternatives.
#ifndef VELMO_CORE_QUERY_SCALAR_ORDER_H_
#define VELMO_CORE_QUERY_SCALAR_ORDER_H_

#include <algorithm>
#include <compare>
#include <cstring>
#include <string>
#include <variant>

#include "core/record/scalar.h"

namespace velmo {

// Bytewise over the common prefix, then the shorter first.
inline std::strong_ordering compare_bytes(const void* a, size_t na, const void* b, size_t nb) {
  size_t n = std::min(na, nb);
  int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return na <=> nb;
}

// Different kinds and NaN are unordered; -0.0 and 0.0 are equivalent.
template <class A, class B>
std::partial_ordering compare_scalar_variants(const A& a, const B& b) {
  if (a.index() != b.index()) return std::partial_ordering::unordered;
  switch (static_cast<ScalarKind>(a.index())) {
    case ScalarKind::Bool: return std::get<bool>(a) <=> std::get<bool>(b);
    case ScalarKind::Int64: return std::get<int64_t>(a) <=> std::get<int64_t>(b);
    case ScalarKind::Uint64: return std::get<uint64_t>(a) <=> std::get<uint64_t>(b);
    case ScalarKind::Float64: return std::get<double>(a) <=> std::get<double>(b);
    case ScalarKind::String: {
      const std::string& x = std::get<std::string>(a);
      const std::string& y = std::get<std::string>(b);
      return compare_bytes(x.data(), x.size(), y.data(), y.size());
    }
    case ScalarKind::Bytes: {
      const Bytes& x = std::get<Bytes>(a);
      const Bytes& y = std::get<Bytes>(b);
      return compare_bytes(x.data(), x.size(), y.data(), y.size());
    }
    case ScalarKind::Uuid: {
      const auto& x = std::get<Uuid>(a).bytes;
      const auto& y = std::get<Uuid>(b).bytes;
      return compare_bytes(x.data(), x.size(), y.data(), y.size());
    }
    case ScalarKind::Timestamp: return std::get<Timestamp>(a).value <=> std::get<Timestamp>(b).value;
  }
  return std::partial_ordering::unordered;
}

// Same kind and equal; doubles by IEEE equality (NaN equals nothing, 0.0
// equals -0.0).
template <class A, class B>
bool scalar_variants_equal(const A& a, const B& b) {
  if (a.index() != b.index()) return false;
  switch (static_cast<ScalarKind>(a.index())) {
    case ScalarKind::Bool: return std::get<bool>(a) == std::get<bool>(b);
    case ScalarKind::Int64: return std::get<int64_t>(a) == std::get<int64_t>(b);
    case ScalarKind::Uint64: return std::get<uint64_t>(a) == std::get<uint64_t>(b);
    case ScalarKind::Float64: return std::get<double>(a) == std::get<double>(b);
    case ScalarKind::String: return std::get<std::string>(a) == std::get<std::string>(b);
    case ScalarKind::Bytes: return std::get<Bytes>(a) == std::get<Bytes>(b);
    case ScalarKind::Uuid: return std::get<Uuid>(a) == std::get<Uuid>(b);
    case ScalarKind::Timestamp: return std::get<Timestamp>(a) == std::get<Timestamp>(b);
  }
  return false;
}

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_SCALAR_ORDER_H_
