// Structural comparison of a collection's current field and index lists
// with proposed ones: whether the change is safe, needs migration (backfill
// or index rebuild) or breaks existing rows.
#ifndef VELMO_CORE_CATALOG_SCHEMA_CHANGE_H_
#define VELMO_CORE_CATALOG_SCHEMA_CHANGE_H_

#include <string>
#include <vector>

#include "core/record/schema.h"

namespace velmo {

struct SchemaChangeKind {
  enum class Kind : uint8_t { Safe, NeedsMigration, Breaking };
  Kind kind = Kind::Safe;
  std::string reason;  // empty for Safe

  static SchemaChangeKind safe() { return {Kind::Safe, {}}; }
  static SchemaChangeKind needs_migration(std::string r) { return {Kind::NeedsMigration, std::move(r)}; }
  static SchemaChangeKind breaking(std::string r) { return {Kind::Breaking, std::move(r)}; }

  // "safe", "needs_migration" or "breaking".
  const char* name() const;
  friend bool operator==(const SchemaChangeKind&, const SchemaChangeKind&) = default;
};

// Rules, first offence wins: a changed or removed field (constraints before
// type), a new required top-level field, a changed index, a new unique index.
SchemaChangeKind classify_schema_change(const std::vector<FieldDef>& old_fields,
                                        const std::vector<IndexDef>& old_indexes,
                                        const std::vector<FieldDef>& new_fields,
                                        const std::vector<IndexDef>& new_indexes);

// Structural equality; object members compare paths, types and constraints,
// enums compare their variants in order.
bool field_type_eq(const FieldType& a, const FieldType& b);

// Same length and equal position by position; float bounds compare as
// numbers (0.0 equals -0.0, NaN equals nothing).
bool constraints_eq(const std::vector<Constraint>& a, const std::vector<Constraint>& b);


}  // namespace velmo

#endif  // VELMO_CORE_CATALOG_SCHEMA_CHANGE_H_
