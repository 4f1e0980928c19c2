/*
 * Decides whether replacing a collection's field and index lists is safe, needs migration or
 * breaks existing rows, and supplies the structural equality used for that test.
 * classify_schema_change indexes the new fields by an encoded path key and the new indexes by
 * name, then walks the old lists against them and returns at the first offence it meets. Type
 * comparison goes through field_type_compatible, which relaxes only a top-level enum and otherwise
 * defers to field_type_eq; constraint lists are compared in order through constraint_eq. The
 * reason text of each verdict quotes the offending field path or index name.
 */
#include "core/catalog/schema_change.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/bytes.h"
#include "core/text.h"

namespace velmo {

namespace {

// An unambiguous map key for a path: each segment length-prefixed.
std::string path_key(const FieldPath& p) {
  // The length-prefixed bytes are copied into a std::string only to serve as a hash key, so they
  // need not be valid text.
  std::vector<uint8_t> out;
  ByteWriter w(out);
  for (const std::string& s : p.segments) w.str(s);
  return std::string(out.begin(), out.end());
}

// Only the payload member that belongs to the kind is compared, so two constraints that differ in
// an unused member still count as equal.
bool constraint_eq(const Constraint& a, const Constraint& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ConstraintKind::MinI64:
    case ConstraintKind::MaxI64: return a.i64 == b.i64;
    case ConstraintKind::MinU64:
    case ConstraintKind::MaxU64:
    case ConstraintKind::MinLength:
    case ConstraintKind::MaxLength: return a.u64 == b.u64;
    case ConstraintKind::MinF64:
    case ConstraintKind::MaxF64: return a.f64 == b.f64;
    case ConstraintKind::Regex: return a.pattern == b.pattern;
    case ConstraintKind::Email:
    case ConstraintKind::Url:
    case ConstraintKind::NonEmpty: return true;
  }
  // Reached only for a kind value outside the enumerators, which is treated as unequal.
  return false;
}

// A top-level enum may gain variants and reorder them; every other type
// must stay structurally equal.
bool field_type_compatible(const FieldType& old_type, const FieldType& new_type) {
  // Relaxed only when both sides are enums; an enum nested in an Optional, List or Object goes
  // through field_type_eq and must keep its variants and their order exactly.
  if (old_type.tag != FieldTypeTag::Enum || new_type.tag != FieldTypeTag::Enum)
    return field_type_eq(old_type, new_type);
  // Example: old {a, b} against new {b, a, c} is compatible, while old {a, b} against new {a} is
  // not, because b is gone; the views point into new_type and live only for this call.
  std::unordered_set<std::string_view> now(new_type.variants.begin(), new_type.variants.end());
  for (const std::string& v : old_type.variants)
    if (!now.contains(v)) return false;
  return true;
}

}  // namespace

const char* SchemaChangeKind::name() const {
  switch (kind) {
    case Kind::Safe: return "safe";
    case Kind::NeedsMigration: return "needs_migration";
    case Kind::Breaking: return "breaking";
  }
  // Reached only for a kind value outside the enumerators.
  return "";
}

bool constraints_eq(const std::vector<Constraint>& a, const std::vector<Constraint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!constraint_eq(a[i], b[i])) return false;
  return true;
}

bool field_type_eq(const FieldType& a, const FieldType& b) {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case FieldTypeTag::Optional:
    // Optional and List carry one item type, so comparing the items is the whole comparison.
    case FieldTypeTag::List: return field_type_eq(a.item(), b.item());
    case FieldTypeTag::Object:
      // Members are matched by position, so reordering an object's members counts as a type change
      // even when every member is kept.
      if (a.members.size() != b.members.size()) return false;
      for (size_t i = 0; i < a.members.size(); ++i) {
        const FieldDef& x = a.members[i];
        const FieldDef& y = b.members[i];
        if (x.path != y.path || !field_type_eq(x.type, y.type) ||
            !constraints_eq(x.constraints, y.constraints))
          return false;
      }
      return true;
    case FieldTypeTag::Enum: return a.variants == b.variants;
    // The remaining tags carry no payload, so equal tags are enough.
    default: return true;
  }
}

SchemaChangeKind classify_schema_change(const std::vector<FieldDef>& old_fields,
                                        const std::vector<IndexDef>& old_indexes,
                                        const std::vector<FieldDef>& new_fields,
                                        const std::vector<IndexDef>& new_indexes) {
  // The map points into new_fields, which must not change during the call; with duplicate paths
  // emplace keeps the first.
  std::unordered_map<std::string, const FieldDef*> new_by_path;
  new_by_path.reserve(new_fields.size());
  for (const FieldDef& f : new_fields) new_by_path.emplace(path_key(f.path), &f);

  std::unordered_set<std::string> old_paths;
  old_paths.reserve(old_fields.size());
  // Every old field, nested paths included, must still exist with equal constraints and a
  // compatible type; removal is tested first, then constraints, then type.
  for (const FieldDef& f : old_fields) {
    std::string key = path_key(f.path);
    auto it = new_by_path.find(key);
    if (it == new_by_path.end())
      return SchemaChangeKind::breaking("field removed: " + quoted_field_path(f.path));
    const FieldDef& now = *it->second;
    if (!constraints_eq(f.constraints, now.constraints))
      return SchemaChangeKind::breaking("constraints changed for field " + quoted_field_path(f.path));
    if (!field_type_compatible(f.type, now.type))
      return SchemaChangeKind::breaking("type changed for field " + quoted_field_path(f.path));
    // Only old paths that survived are recorded, and the loop returns on any other.
    old_paths.insert(std::move(key));
  }

  for (const FieldDef& f : new_fields) {
    // Only single-segment, non-Optional new fields need a backfill; a new nested path such as
    // ["address", "zip"] or a new Optional field passes here.
    if (f.path.size() != 1 || f.type.tag == FieldTypeTag::Optional) continue;
    if (!old_paths.contains(path_key(f.path)))
      return SchemaChangeKind::needs_migration("new required field " + quoted_field_path(f.path) +
                                               " needs backfill");
  }

  std::unordered_map<std::string_view, const IndexDef*> new_by_name;
  new_by_name.reserve(new_indexes.size());
  for (const IndexDef& d : new_indexes) new_by_name.emplace(d.name, &d);
  for (const IndexDef& d : old_indexes) {
    auto it = new_by_name.find(d.name);
    // An old index missing from the new list is no offence; only a kept name whose kind or path
    // differs is breaking.
    if (it != new_by_name.end() && (it->second->kind != d.kind || it->second->path != d.path))
      return SchemaChangeKind::breaking("index changed: " + quoted(d.name));
  }

  std::unordered_set<std::string_view> old_names;
  old_names.reserve(old_indexes.size());
  for (const IndexDef& d : old_indexes) old_names.insert(d.name);
  for (const IndexDef& d : new_indexes) {
    // A new non-unique index is safe, but a unique one under a name not seen before needs its
    // existing rows checked; renaming a unique index therefore counts as new.
    if (d.kind == IndexKind::Unique && !old_names.contains(d.name))
      return SchemaChangeKind::needs_migration("new unique index " + quoted(d.name) +
                                               " needs rebuild/validation");
  }
  return SchemaChangeKind::safe();
}

}  // namespace velmo
