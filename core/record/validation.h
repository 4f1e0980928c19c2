// Row validation: checks a row, or one value, against declared field types
// and constraints. The first fault found is returned as a ValidationError
// holding the path to the faulty value; nothing is modified.
#ifndef VELMO_CORE_RECORD_VALIDATION_H_
#define VELMO_CORE_RECORD_VALIDATION_H_

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record/row_value.h"
#include "core/record/schema.h"

namespace velmo {

// Checks every top-level field of the row except the primary one: unknown
// names first (in name order), then each field in definition order.
Status validate_row(std::span<const FieldDef> fields, std::string_view primary_name,
                    const Row& row);

// Checks the value against the type, then the constraints; `path` is the
// position of the value, extended below it in error paths.
Status validate_value(std::span<const std::string> path, const FieldType& type,
                      std::span<const Constraint> constraints, const RowValue& value);

// Checks the constraints in order against the value; errors carry `path`.
Status check_constraints(std::span<const std::string> path, std::span<const Constraint> constraints,
                         const RowValue& value);

}  // namespace velmo

#endif  // VELMO_CORE_RECORD_VALIDATION_H_
