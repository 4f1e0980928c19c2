/*
 * Compares constraints and searches field lists for a top-level field or a nested path.
 */
#include "core/record/schema.h"

#include <bit>

namespace velmo {

// Comparing doubles as bits makes a NaN bound equal to itself, but keeps 0.0 and -0.0 apart.
bool operator==(const Constraint& a, const Constraint& b) {
  return a.kind == b.kind && a.i64 == b.i64 && a.u64 == b.u64 &&
         std::bit_cast<uint64_t>(a.f64) == std::bit_cast<uint64_t>(b.f64) && a.pattern == b.pattern;
}

const FieldDef* top_level_field(std::span<const FieldDef> fields, std::string_view name) {
  for (const FieldDef& f : fields) {
    if (f.path.size() == 1 && f.path.front() == name) return &f;
  }
  return nullptr;
}

bool has_nested_field(std::span<const FieldDef> fields) {
  for (const FieldDef& f : fields) {
    if (f.path.size() > 1) return true;
  }
  return false;
}

}  // namespace velmo
