/*
 * Shared lookups for row and migration operations: find a collection by id in a view, then its
 * primary field's name and definition, each failing with a SchemaError carrying the id or name. It
 * also checks whether a key's kind fits the primary field.
 */
#include "core/db/collection_checks.h"

#include "core/record/schema.h"

namespace velmo {

Result<const CollectionInfo*> find_collection(const DbState& view, uint32_t collection_id) {
  const CollectionInfo* info = collection_by_id(view.catalog, collection_id);
  if (!info)
    return Err(DbError(schema_err::with_id(SchemaError::Code::UnknownCollectionId, collection_id)));
  return info;
}

Result<const std::string*> primary_name(const CollectionInfo& info) {
  if (!info.primary_field)
    return Err(DbError(schema_err::with_id(SchemaError::Code::NoPrimaryKey, info.id)));
  // The pointer refers into info and is valid only while that CollectionInfo lives.
  return &*info.primary_field;
}

Result<const FieldDef*> primary_field(const CollectionInfo& info) {
  auto name = primary_name(info);
  if (!name) return Err(name.error());
  const FieldDef* def = top_level_field(info.fields, **name);
  if (!def)
    return Err(DbError(schema_err::with_name(SchemaError::Code::PrimaryFieldNotTopLevel, **name)));
  return def;
}

Status check_primary_primitive(const FieldDef& primary) {
  if (primary.type.is_primitive()) return {};
  return Err(DbError(ValidationError{
      {}, "primary key field must use a primitive type (not optional/list/object/enum)"}));
}

bool key_matches_primary(const ScalarValue& key, const FieldDef& primary) {
  // Compares the type tag's numeric value with the variant index, so it relies on ScalarValue's
  // alternatives being declared in type-tag order: a field whose tag is 2 accepts only a key
  // holding alternative 2.
  return primary.type.is_primitive() && static_cast<size_t>(primary.type.tag) == key.index();
}

}  // namespace velmo
