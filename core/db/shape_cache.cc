/*
 * Caches the row shapes that stored rows are packed under. ShapesByFields keys by the address of a
 * field list and remakes an entry when the primary name differs. CurrentShapes keys by collection
 * id and holds the collection object it was made for, so a match by pointer stays meaningful.
 */
#include "core/db/shape_cache.h"

namespace velmo {

RowShapeRef ShapesByFields::get(const std::vector<FieldDef>& fields, std::string_view primary_name) {
  // The first sight of a list creates a null entry, which the next line fills.
  RowShapeRef& shape = shapes_[&fields];
  if (!shape || shape->primary_name() != primary_name) shape = RowShape::make(fields, primary_name);
  return shape;
}

const ShapesByFields::Layout& ShapesByFields::layout(const std::vector<FieldDef>& fields,
                                                     const std::string& primary_name) {
  auto [it, fresh] = layouts_.try_emplace(&fields);
  NamedLayout& l = it->second;
  if (fresh || l.primary_name != primary_name) {
    l.primary_name = primary_name;
    l.layout = Layout{has_nested_field(fields), top_level_field(fields, primary_name)};
  }
  return l.layout;
}

RowShapeRef CurrentShapes::get(const Catalog& catalog, const CollectionInfo& info,
                               std::string_view primary_name) {
  Entry& e = by_id_[info.id];
  // Same object and same primary name: the kept shape still fits.
  if (e.info.get() == &info && e.shape->primary_name() == primary_name) return e.shape;
  e.info = collection_handle_by_id(catalog, info.id);
  // An object the catalog does not hold under this id gets a fresh shape and no cache entry.
  if (e.info.get() != &info) {
    // Not the catalog's own object: serve it without keeping it.
    by_id_.erase(info.id);
    return RowShape::make(info.fields, primary_name);
  }
  e.shape = RowShape::make(info.fields, primary_name);
  return e.shape;
}

}  // namespace velmo
