// The in-memory catalog: every collection's current schema, by id and by
// name, and the id the next new collection receives. Changed only through
// apply_catalog_entry, which keeps these invariants:
//  - each name is 1 to 1023 bytes and maps to its collection's id;
//  - ids are given out in sequence from 1 (next_id is the next one);
//  - a primary field, if any, is a one-segment field in every version;
//  - schema versions start at 1 and grow by 1.
// Collections are held by shared pointer and replaced, never changed in
// place, so copying a catalog (one per transaction) copies no schemas.
#ifndef VELMO_CORE_CATALOG_CATALOG_H_
#define VELMO_CORE_CATALOG_CATALOG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/catalog/codec.h"
#include "core/error.h"
#include "core/record/schema.h"

namespace velmo {

// Lets the name map be searched by string_view without a copy.
struct CatalogNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Catalog {
  std::unordered_map<uint32_t, std::shared_ptr<const CollectionInfo>> collections;
  std::unordered_map<std::string, uint32_t, CatalogNameHash, std::equal_to<>> names;
  uint32_t next_id = 1;
};

// The id a new collection can never receive: once next_id reaches it, the
// ids are used up and new collections are refused.
inline constexpr uint32_t kLastCollectionId = 0xFFFFFFFFu;

// Runs every rule apply_catalog_entry runs, in the same order, without
// changing the catalog. Besides the catalog's own rules it refuses, as
// SchemaError Unrepresentable (or InvalidFieldPath for a bad path), an entry
// the decoder could not read back, and a new collection once ids are used up.
Status check_catalog_entry(const Catalog& catalog, const CatalogEntry& entry);

// Checks, then applies the entry. On an error the catalog is unchanged.
Status apply_catalog_entry(Catalog& catalog, CatalogEntry entry);

// The collection with that id, or null. Valid until the catalog changes.
const CollectionInfo* collection_by_id(const Catalog& catalog, uint32_t id);
// The same collection as a shared handle that outlives catalog changes.
std::shared_ptr<const CollectionInfo> collection_handle_by_id(const Catalog& catalog, uint32_t id);

// Trims White_Space from both ends, then looks the rest up bytewise.
std::optional<uint32_t> collection_id_by_name(const Catalog& catalog, std::string_view name);

// Copies of every collection, ascending by id.
std::vector<CollectionInfo> collections_sorted_by_id(const Catalog& catalog);
// Every collection name, ascending bytewise.
std::vector<std::string> sorted_collection_names(const Catalog& catalog);

// The name trimmed of White_Space; it must then be 1 to 1023 bytes long,
// else SchemaError InvalidCollectionName.
Result<std::string> normalize_collection_name(std::string_view name);

}  // namespace velmo

#endif  // VELMO_CORE_CATALOG_CATALOG_H_
