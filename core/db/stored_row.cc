#include "core/db/stored_row.h"

#include <utility>

namespace velmo {

const FieldDef* top_level_field(const std::vector<FieldDef>& fields, std::string_view name) {
  for (const FieldDef& f : fields) {
    if (f.path.size() == 1 && f.path.front() == name) return &f;
  }
  return nullptr;
}

bool has_nested_field(const std::vector<FieldDef>& fields) {
  for (const FieldDef& f : fields) {
    if (f.path.size() > 1) return true;
  }
  return false;
}

RowShapeRef ShapesByFields::get(const std::vector<FieldDef>& fields, std::string_view primary_name) {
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
  if (e.info.get() == &info && e.shape->primary_name() == primary_name) return e.shape;
  e.info = collection_handle_by_id(catalog, info.id);
  if (e.info.get() != &info) {
    // Not the catalog's own object: serve it without keeping it.
    by_id_.erase(info.id);
    return RowShape::make(info.fields, primary_name);
  }
  e.shape = RowShape::make(info.fields, primary_name);
  return e.shape;
}

Result<StoredRecord> read_stored_record(std::span<const uint8_t> payload,
                                        const std::vector<FieldDef>& fields,
                                        const FieldDef& primary_def, ShapesByFields& shapes) {
  const std::string& primary_name = primary_def.path.front();
  auto view = view_record_payload(payload, fields, primary_name, primary_def);
  if (!view) return Err(std::move(view.error()));
  StoredRecord out;
  out.collection_id = view->collection_id;
  out.schema_version = view->schema_version;
  out.op = view->op;
  out.key = scalar_key_bytes(view->primary_key);
  if (view->op != RecordOp::Delete)
    out.row = PackedRow::make(shapes.get(fields, primary_name), view->key_bytes, view->values);
  return out;
}

void apply_stored_record(LatestRows& rows, StoredRecord&& record) {
  if (record.op == RecordOp::Delete) {
    rows.erase(record.collection_id, record.key);
  } else {
    rows.put(record.collection_id, std::move(record.row));
  }
}

}  // namespace velmo
