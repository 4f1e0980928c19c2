// Finding fields by path among many: the first field, in definition order,
// whose path equals a given one, in logarithmic time.
#ifndef VELMO_CORE_RECORD_FIELDS_BY_PATH_H_
#define VELMO_CORE_RECORD_FIELDS_BY_PATH_H_

#include <span>
#include <vector>

#include "core/record/row_value.h"
#include "core/record/schema.h"

namespace velmo {

class FieldsByPath {
 public:
  // The fields must outlive this object and stay where they are.
  explicit FieldsByPath(std::span<const FieldDef> fields);

  // The first field with exactly this path, or null.
  const FieldDef* find(const FieldPath& path) const;

 private:
  std::vector<const FieldDef*> sorted_;  // by path, then definition order
};

}  // namespace velmo

#endif  // VELMO_CORE_RECORD_FIELDS_BY_PATH_H_
