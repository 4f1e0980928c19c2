/*
 * Checks catalog entries against the current Catalog and applies them, and answers lookups by id
 * and name. Each entry passes through check_create or check_new_version: first the catalog's own
 * rules, then check_representable, which follows the limits the entry decoder enforces on paths,
 * UTF-8, name lengths and type nesting. check_catalog_entry and apply_catalog_entry call the same
 * checks, so they report the same first error, and apply changes nothing until every check has
 * passed. Applying always builds a new CollectionInfo and swaps its shared pointer into the map.
 */
#include "core/catalog/catalog.h"

#include <algorithm>

#include "core/catalog/schema_change.h"
#include "core/text.h"

namespace velmo {

namespace {

using Code = SchemaError::Code;

// Rules that guard what the decoder can read back, rather than catalog rules, fail as SchemaError
// Unrepresentable carrying this text.
std::unexpected<DbError> refuse(std::string text) {
  return Err(DbError(schema_err::unrepresentable(std::move(text))));
}

// For example, a 2000-byte index name yields "index name of 2000 bytes is too long (at most "
// followed by kMaxCatalogNameBytes and " bytes)".
std::string too_long(const char* what, size_t n) {
  return std::string(what) + " of " + std::to_string(n) + " bytes is too long (at most " +
         std::to_string(kMaxCatalogNameBytes) + " bytes)";
}

Status check_text(std::string_view s) {
  if (!is_valid_utf8(s)) return refuse("invalid UTF-8 in schema definition");
  return {};
}

// A path with no segments or with an empty segment fails as InvalidFieldPath. Bad UTF-8 in a
// segment fails as Unrepresentable instead.
Status check_path(const FieldPath& p) {
  if (p.segments.empty()) return Err(schema_error(Code::InvalidFieldPath));
  for (const std::string& s : p.segments) {
    if (s.empty()) return Err(schema_error(Code::InvalidFieldPath));
    if (auto st = check_text(s); !st) return st;
  }
  return {};
}

Status check_fields(const std::vector<FieldDef>& fields, const FieldPath* top, uint32_t depth);

// A type lying at `depth` below its field; the decoder reads no deeper
// than kMaxTypeNestingDepth.
Status check_type(const FieldType& t, const FieldPath& top, uint32_t depth) {
  // A top-level field's type is at depth 0, so Optional(List(Int64)) puts Int64 at depth 2. The
  // decoder's field_type uses the same bound.
  if (depth > kMaxTypeNestingDepth)
    return refuse("field type of field " + quoted_field_path(top) + " nests deeper than " +
                  std::to_string(kMaxTypeNestingDepth) + " levels");
  // Item types, object members and variants are all checked. Errors always name the top-level
  // field `top`, never the nested member.
  for (const FieldType& in : t.inner)
    if (auto st = check_type(in, top, depth + 1); !st) return st;
  if (auto st = check_fields(t.members, &top, depth + 1); !st) return st;
  for (const std::string& v : t.variants)
    if (auto st = check_text(v); !st) return st;
  return {};
}

// Fields (top == null) or object members of the field `top`.
Status check_fields(const std::vector<FieldDef>& fields, const FieldPath* top, uint32_t depth) {
  for (const FieldDef& f : fields) {
    if (auto st = check_path(f.path); !st) return st;
    // When top is null, each top-level field becomes the `top` that its nested types report.
    if (auto st = check_type(f.type, top ? *top : f.path, depth); !st) return st;
    for (const Constraint& c : f.constraints)
      if (auto st = check_text(c.pattern); !st) return st;
  }
  return {};
}

// Whatever encode_catalog_entry writes for these definitions must decode.
Status check_representable(const std::vector<FieldDef>& fields, const std::vector<IndexDef>& indexes,
                           const std::optional<std::string>& primary_field) {
  if (auto st = check_fields(fields, nullptr, 0); !st) return st;
  // These index checks mirror index_def in the decoder: a nonempty path and a name of 1 to
  // kMaxCatalogNameBytes bytes.
  for (const IndexDef& d : indexes) {
    if (auto st = check_path(d.path); !st) return st;
    if (d.name.empty()) return refuse("index name is empty");
    if (d.name.size() > kMaxCatalogNameBytes) return refuse(too_long("index name", d.name.size()));
    if (auto st = check_text(d.name); !st) return st;
  }
  // Only the length and UTF-8 of the primary field are checked here. check_create checks that it
  // is a top-level field.
  if (primary_field) {
    if (primary_field->size() > kMaxCatalogNameBytes)
      return refuse(too_long("primary field name", primary_field->size()));
    if (auto st = check_text(*primary_field); !st) return st;
  }
  return {};
}

Status check_create(const Catalog& catalog, const CatalogEntry::CreateCollection& e) {
  if (e.name.empty() || e.name.size() > kMaxCatalogNameBytes)
    return Err(schema_error(Code::InvalidCollectionName));
  if (e.schema_version != 1)
    return Err(DbError(schema_err::with_pair(Code::InvalidSchemaVersion, 1, e.schema_version)));
  // The id is not chosen here; the entry must carry exactly next_id. For example, with next_id 3,
  // an entry for id 5 fails UnexpectedCollectionId, with 3 expected and 5 got.
  if (e.id != catalog.next_id)
    return Err(DbError(schema_err::with_pair(Code::UnexpectedCollectionId, catalog.next_id, e.id)));
  if (catalog.names.contains(e.name))
    return Err(DbError(schema_err::with_name(Code::DuplicateCollectionName, e.name)));
  if (e.primary_field && !top_level_field(e.fields, *e.primary_field))
    return Err(DbError(schema_err::with_name(Code::PrimaryFieldNotTopLevel, *e.primary_field)));
  // Because this comes after the id match, it fires only when the entry itself carries id
  // kLastCollectionId.
  if (catalog.next_id == kLastCollectionId) return refuse("collection ids are used up");
  if (auto st = check_text(e.name); !st) return st;
  return check_representable(e.fields, e.indexes, e.primary_field);
}

// The collection the entry applies to, once every rule passed.
Result<const CollectionInfo*> check_new_version(const Catalog& catalog,
                                                const CatalogEntry::NewSchemaVersion& e) {
  const CollectionInfo* info = collection_by_id(catalog, e.id);
  if (!info) return Err(DbError(schema_err::with_id(Code::UnknownCollectionId, e.id)));
  // A collection at version 3 accepts only 4. At UINT32_MAX the expected version saturates instead
  // of wrapping to 0.
  uint32_t expected = info->schema_version == UINT32_MAX ? UINT32_MAX : info->schema_version + 1;
  if (e.schema_version != expected)
    return Err(DbError(schema_err::with_pair(Code::InvalidSchemaVersion, expected, e.schema_version)));
  // A new version carries no primary field of its own. The collection's existing primary field
  // must still be a top-level field of the new list.
  if (info->primary_field && !top_level_field(e.fields, *info->primary_field))
    return Err(DbError(schema_err::with_name(Code::PrimaryFieldDropped, *info->primary_field)));
  // nullopt is passed because the primary field was already checked when the collection was
  // created.
  if (auto st = check_representable(e.fields, e.indexes, std::nullopt); !st) return Err(st.error());
  return info;
}

}  // namespace

Status check_catalog_entry(const Catalog& catalog, const CatalogEntry& entry) {
  if (const auto* c = entry.as_create()) return check_create(catalog, *c);
  auto info = check_new_version(catalog, *entry.as_new_version());
  if (!info) return Err(info.error());
  return {};
}

Status apply_catalog_entry(Catalog& catalog, CatalogEntry entry) {
  // The entry is taken by value so that its fields and indexes can be moved into the new
  // CollectionInfo.
  if (auto* c = std::get_if<CatalogEntry::CreateCollection>(&entry.v)) {
    if (auto st = check_create(catalog, *c); !st) return st;
    auto info = std::make_shared<CollectionInfo>();
    // The name is copied here because c->name is moved into the name map further down.
    info->name = c->name;
    info->id = c->id;
    info->fields = std::move(c->fields);
    info->indexes = std::move(c->indexes);
    info->primary_field = std::move(c->primary_field);
    info->schema_version = 1;
    catalog.collections[c->id] = std::move(info);
    catalog.names.emplace(std::move(c->name), c->id);
    // check_create required id == next_id, so this advances next_id by one, for example from 3 to
    // 4.
    catalog.next_id = c->id == UINT32_MAX ? UINT32_MAX : c->id + 1;
    return {};
  }
  auto& e = std::get<CatalogEntry::NewSchemaVersion>(entry.v);
  auto old = check_new_version(catalog, e);
  if (!old) return Err(old.error());
  // The name, id and primary field are read from *old before the assignment below. Replacing the
  // map's shared pointer can free the old CollectionInfo.
  auto info = std::make_shared<CollectionInfo>();
  info->name = (*old)->name;
  info->id = (*old)->id;
  info->fields = std::move(e.fields);
  info->indexes = std::move(e.indexes);
  info->primary_field = (*old)->primary_field;
  info->schema_version = e.schema_version;
  catalog.collections[e.id] = std::move(info);
  return {};
}

const CollectionInfo* collection_by_id(const Catalog& catalog, uint32_t id) {
  // The raw pointer stays valid only while the map still holds this shared CollectionInfo.
  auto it = catalog.collections.find(id);
  return it == catalog.collections.end() ? nullptr : it->second.get();
}

std::shared_ptr<const CollectionInfo> collection_handle_by_id(const Catalog& catalog, uint32_t id) {
  auto it = catalog.collections.find(id);
  return it == catalog.collections.end() ? nullptr : it->second;
}

std::optional<uint32_t> collection_id_by_name(const Catalog& catalog, std::string_view name) {
  // The transparent hash and std::equal_to<> let the trimmed string_view be looked up without
  // building a std::string.
  auto it = catalog.names.find(trim_unicode_whitespace(name));
  if (it == catalog.names.end()) return std::nullopt;
  return it->second;
}

std::vector<CollectionInfo> collections_sorted_by_id(const Catalog& catalog) {
  std::vector<const CollectionInfo*> infos;
  infos.reserve(catalog.collections.size());
  // The map iterates in no set order. Pointers are sorted first, so no full CollectionInfo is
  // moved during the sort.
  for (const auto& [id, info] : catalog.collections) infos.push_back(info.get());
  std::sort(infos.begin(), infos.end(),
            [](const CollectionInfo* a, const CollectionInfo* b) { return a->id < b->id; });
  std::vector<CollectionInfo> out;
  out.reserve(infos.size());
  for (const CollectionInfo* info : infos) out.push_back(*info);
  return out;
}

std::vector<std::string> sorted_collection_names(const Catalog& catalog) {
  std::vector<std::string> out;
  out.reserve(catalog.names.size());
  for (const auto& [name, id] : catalog.names) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> normalize_collection_name(std::string_view name) {
  // For example, "  users\n" becomes "users". A name of only white space trims to empty and fails.
  // The length is judged in bytes after trimming.
  std::string_view t = trim_unicode_whitespace(name);
  if (t.empty() || t.size() > kMaxCatalogNameBytes) return Err(schema_error(Code::InvalidCollectionName));
  return std::string(t);
}

}  // namespace velmo
