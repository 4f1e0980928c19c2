/*
 * Records each collection's field list per schema version as catalog entries are applied.
 */
#include "core/catalog/schema_history.h"

namespace velmo {

Status SchemaHistory::apply(Catalog& catalog, CatalogEntry entry) {
  uint32_t id = entry.id();
  if (auto st = apply_catalog_entry(catalog, std::move(entry)); !st) return st;
  const CollectionInfo* info = collection_by_id(catalog, id);
  // The version is read back after applying, so the fields land under the version the catalog now
  // reports; an equal slot is overwritten.
  if (info) fields_[slot(id, info->schema_version)] = info->fields;
  return {};
}

const std::vector<FieldDef>* SchemaHistory::fields(uint32_t collection_id, uint32_t version) const {
  auto it = fields_.find(slot(collection_id, version));
  return it == fields_.end() ? nullptr : &it->second;
}

}  // namespace velmo
