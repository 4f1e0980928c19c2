// The plan of a proposed schema version: how the change is classified and
// which migration steps it needs.
#ifndef VELMO_CORE_DB_SCHEMA_PLAN_H_
#define VELMO_CORE_DB_SCHEMA_PLAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/schema_change.h"

namespace velmo {

struct SchemaPlan {
  SchemaChangeKind change;
  // Empty unless change is NeedsMigration; then one step: the reason text
  // when it mentions a new required field (a backfill), else none (an
  // index rebuild).
  std::vector<std::optional<std::string>> steps;
};

// Whether the text contains "new required field", bytewise.
bool mentions_new_required_field(std::string_view text);

// The plan for a classified change.
SchemaPlan schema_plan_for(SchemaChangeKind change);

}  // namespace velmo

#endif  // VELMO_CORE_DB_SCHEMA_PLAN_H_
