// Collections and schema versions: registration, new versions (checked or
// forced) and their planning.
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/catalog/catalog.h"
#include "core/catalog/codec.h"
#include "core/db/collection_checks.h"
#include "core/db/db.h"
#include "core/db/index_changes.h"
#include "core/text.h"

namespace velmo {

// A plain substring search on the classifier's reason text, so the plan depends on that exact
// wording.
bool mentions_new_required_field(std::string_view text) {
  return text.find("new required field") != std::string_view::npos;
}

// Safe and Breaking changes get no steps. NeedsMigration gets exactly one: a step carrying the
// reason when it names a new required field, or an empty step otherwise.
SchemaPlan schema_plan_for(SchemaChangeKind change) {
  // The change is moved into the plan first, so the checks below read plan.change.
  SchemaPlan plan{std::move(change), {}};
  if (plan.change.kind == SchemaChangeKind::Kind::NeedsMigration) {
    if (mentions_new_required_field(plan.change.reason)) {
      plan.steps.emplace_back(plan.change.reason);
    } else {
      plan.steps.emplace_back(std::nullopt);
    }
  }
  return plan;
}

Result<RegisteredCollection> Db::register_collection(std::string_view name,
                                                     std::vector<FieldDef> fields,
                                                     std::vector<IndexDef> indexes,
                                                     std::string_view primary_field) {
  auto trimmed = normalize_collection_name(name);
  if (!trimmed) return Err(trimmed.error());
  // An empty or blank name is no field's name (a path has no empty segment).
  std::string_view primary = trim_unicode_whitespace(primary_field);
  if (primary.empty() || !top_level_field(fields, primary))
    return Err(DbError(
        schema_err::with_name(SchemaError::Code::PrimaryFieldNotTopLevel, std::string(primary))));

  // The new collection takes the catalog's next id and starts at schema version 1; the entry is
  // checked against the catalog before anything is logged.
  uint32_t id = view().catalog.next_id;
  CatalogEntry entry(CatalogEntry::CreateCollection{id, std::move(*trimmed), 1, std::move(fields),
                                                    std::move(indexes), std::string(primary)});
  if (auto st = check_catalog_entry(view().catalog, entry); !st) return Err(st.error());
  std::vector<PendingEntry> log;
  log.push_back({SegmentKind::CatalogEntry, encode_catalog_entry(entry)});
  // The entry is logged before the in-memory catalog changes; when the append fails, the state is
  // left untouched.
  if (auto st = append_or_stage(std::move(log)); !st) return Err(st.error());
  if (auto st = edit().apply_catalog(std::move(entry)); !st) return Err(st.error());
  return RegisteredCollection{id, 1};
}

Result<uint32_t> Db::force_schema_version(uint32_t collection_id, std::vector<FieldDef> fields,
                                          std::vector<IndexDef> indexes) {
  auto found = find_collection(view(), collection_id);
  if (!found) return Err(found.error());
  const CollectionInfo& info = **found;
  // The version would wrap to 0 past the largest u32, so the limit is refused instead.
  if (info.schema_version == std::numeric_limits<uint32_t>::max())
    return Err(schema_error(SchemaError::Code::SchemaVersionLimit));
  uint32_t version = info.schema_version + 1;
  CatalogEntry entry(CatalogEntry::NewSchemaVersion{collection_id, version, std::move(fields),
                                                    std::move(indexes)});
  if (auto st = check_catalog_entry(view().catalog, entry); !st) return Err(st.error());
  // The index entries the new index definitions call for are derived from the current view before
  // anything is written.
  auto changes = index_changes(view(), info, entry.indexes());
  if (!changes) return Err(changes.error());

  std::vector<PendingEntry> log;
  log.push_back({SegmentKind::CatalogEntry, encode_catalog_entry(entry)});
  // The catalog entry and, when there are changes, their index batch go out in one append call, in
  // that order; the editor then applies them in the same order.
  if (!changes->empty()) log.push_back({SegmentKind::IndexBatch, encode_index_batch(*changes)});
  if (auto st = append_or_stage(std::move(log)); !st) return Err(st.error());
  StateEditor editor = edit();
  if (auto st = editor.apply_catalog(std::move(entry)); !st) return Err(st.error());
  for (const IndexEntry& e : *changes)
    if (auto st = editor.apply_index(e); !st) return Err(st.error());
  return version;
}

// Only a change classified Safe goes on; a migration-needing or breaking change fails with its
// reason. force_schema_version looks the collection up again and rechecks the entry.
Result<uint32_t> Db::register_schema_version(uint32_t collection_id, std::vector<FieldDef> fields,
                                             std::vector<IndexDef> indexes) {
  auto found = find_collection(view(), collection_id);
  if (!found) return Err(found.error());
  SchemaChangeKind change =
      classify_schema_change((*found)->fields, (*found)->indexes, fields, indexes);
  switch (change.kind) {
    case SchemaChangeKind::Kind::NeedsMigration:
      return Err(DbError(
          schema_err::with_name(SchemaError::Code::MigrationRequired, std::move(change.reason))));
    case SchemaChangeKind::Kind::Breaking:
      return Err(DbError(
          schema_err::with_name(SchemaError::Code::IncompatibleChange, std::move(change.reason))));
    case SchemaChangeKind::Kind::Safe:
      break;
  }
  return force_schema_version(collection_id, std::move(fields), std::move(indexes));
}

// Const and writes nothing: it classifies the change against the collection's current fields and
// indexes and returns the resulting plan.
Result<SchemaPlan> Db::plan_schema_version(uint32_t collection_id,
                                           const std::vector<FieldDef>& fields,
                                           const std::vector<IndexDef>& indexes) const {
  auto found = find_collection(view(), collection_id);
  if (!found) return Err(found.error());
  return schema_plan_for(
      classify_schema_change((*found)->fields, (*found)->indexes, fields, indexes));
}

}  // namespace velmo
