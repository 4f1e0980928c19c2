// Caches of the row shapes that stored rows are packed under.
#ifndef VELMO_CORE_DB_SHAPE_CACHE_H_
#define VELMO_CORE_DB_SHAPE_CACHE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include "core/catalog/catalog.h"
#include "core/record/packed_row.h"
#include "core/record/schema.h"

namespace velmo {

// One shape per field list, for a run of records read against lists that
// stay where they are, unchanged, while the cache is in use (a replay).
class ShapesByFields {
 public:
  RowShapeRef get(const std::vector<FieldDef>& fields, std::string_view primary_name);

  // What reading a record against the list needs first, found once per list:
  // whether some field's path is nested, and top_level_field of the name.
  struct Layout {
    bool nested = false;
    const FieldDef* primary = nullptr;
  };
  const Layout& layout(const std::vector<FieldDef>& fields, const std::string& primary_name);

 private:
  absl::flat_hash_map<const std::vector<FieldDef>*, RowShapeRef> shapes_;
  struct NamedLayout {
    std::string primary_name;
    Layout layout;
  };
  absl::flat_hash_map<const std::vector<FieldDef>*, NamedLayout> layouts_;
};

// The shape of each collection's current fields, for the rows written now.
// An entry holds the collection object it was made for and serves while the
// catalog still holds that very object.
class CurrentShapes {
 public:
  RowShapeRef get(const Catalog& catalog, const CollectionInfo& info,
                  std::string_view primary_name);

 private:
  struct Entry {
    std::shared_ptr<const CollectionInfo> info;
    RowShapeRef shape;
  };
  absl::flat_hash_map<uint32_t, Entry> by_id_;
};

}  // namespace velmo

#endif  // VELMO_CORE_DB_SHAPE_CACHE_H_
