// The collection lookups that open the engine's row and migration
// operations, each failing with the operation's SchemaError.
#ifndef VELMO_CORE_DB_COLLECTION_CHECKS_H_
#define VELMO_CORE_DB_COLLECTION_CHECKS_H_

#include <cstdint>

#include "core/db/state.h"
#include "core/error.h"
#include "core/record/schema.h"

namespace velmo {

// The collection with that id in the view; UnknownCollectionId otherwise.
Result<const CollectionInfo*> find_collection(const DbState& view, uint32_t collection_id);

// Its primary field's name; NoPrimaryKey when it has none.
Result<const std::string*> primary_name(const CollectionInfo& info);

// The definition of its primary field: NoPrimaryKey when it has none,
// PrimaryFieldNotTopLevel when no definition's path is exactly that name.
Result<const FieldDef*> primary_field(const CollectionInfo& info);

// Nothing when the primary field's type is primitive; else the validation
// error, with an empty path, that every row write of the collection meets:
// no key of another type can be stored or looked up.
Status check_primary_primitive(const FieldDef& primary);

// Whether a scalar of that kind can be a key of the primary field: the kind
// equals the field's (primitive) type.
bool key_matches_primary(const ScalarValue& key, const FieldDef& primary);

}  // namespace velmo

#endif  // VELMO_CORE_DB_COLLECTION_CHECKS_H_
