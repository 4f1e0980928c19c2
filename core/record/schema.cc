#include "core/record/schema.h"

#include <bit>

namespace velmo {

bool operator==(const Constraint& a, const Constraint& b) {
  return a.kind == b.kind && a.i64 == b.i64 && a.u64 == b.u64 &&
         std::bit_cast<uint64_t>(a.f64) == std::bit_cast<uint64_t>(b.f64) && a.pattern == b.pattern;
}

}  // namespace velmo
