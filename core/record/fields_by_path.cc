/*
 * Indexes field definitions by path: pointers sorted by path, with ties broken by address, so find
 * binary-searches to the earliest-defined field whose path is equal.
 */
#include "core/record/fields_by_path.h"

#include <algorithm>
#include <functional>

namespace velmo {

FieldsByPath::FieldsByPath(std::span<const FieldDef> fields) {
  sorted_.reserve(fields.size());
  for (const FieldDef& f : fields) sorted_.push_back(&f);
  // Fields of one path in definition order, which is their order in memory.
  std::ranges::sort(sorted_, [](const FieldDef* a, const FieldDef* b) {
    if (path_less(a->path, b->path)) return true;
    return !path_less(b->path, a->path) && std::less<>{}(a, b);
  });
}

const FieldDef* FieldsByPath::find(const FieldPath& path) const {
  auto it = std::ranges::lower_bound(sorted_, path, path_less,
                                     [](const FieldDef* f) -> const FieldPath& { return f->path; });
  // The equality test turns a lower_bound hit on a larger path, or the end, into null.
  return it != sorted_.end() && (*it)->path == path ? *it : nullptr;
}

}  // namespace velmo
