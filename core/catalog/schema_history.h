// The field list of every schema version every collection has had. Replay
// keeps it so that a record still decodes with the fields of the version it
// was written under, after later versions changed the collection's schema.
#ifndef VELMO_CORE_CATALOG_SCHEMA_HISTORY_H_
#define VELMO_CORE_CATALOG_SCHEMA_HISTORY_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/record/schema.h"

namespace velmo {

class SchemaHistory {
 public:
  // Applies the entry to the catalog and, when it is accepted, remembers the
  // collection's fields under its new schema version.
  Status apply(Catalog& catalog, CatalogEntry entry);

  // The fields the collection had at that version, or null when it never had it.
  const std::vector<FieldDef>* fields(uint32_t collection_id, uint32_t version) const;

 private:
  static uint64_t slot(uint32_t id, uint32_t version) {
    return (static_cast<uint64_t>(id) << 32) | version;
  }
  std::unordered_map<uint64_t, std::vector<FieldDef>> fields_;
};

}  // namespace velmo

#endif  // VELMO_CORE_CATALOG_SCHEMA_HISTORY_H_
