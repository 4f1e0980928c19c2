/*
 * Turns the fields_json and indexes_json texts into field and index definitions, stopping at the
 * first problem with a ValueError whose message names it. A field object needs a path of string
 * segments and a type, which is a primitive name or an object holding one of optional, list,
 * object or enum, and may carry a constraints array; parse_field_type and parse_field_list call
 * each other for object members. Index objects are checked against the already parsed field list,
 * so parse_schema_json reads the fields first and hands them to parse_indexes_json.
 */
#include "core/catalog/schema_json.h"

#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/json.h"
#include "core/record/fields_by_path.h"
#include "core/text.h"

namespace velmo {
namespace {

// Returned as std::unexpected so it converts to a SchemaJsonResult of any value type.
std::unexpected<SchemaJsonError> fail(std::string message) {
  return std::unexpected(SchemaJsonError{SchemaJsonError::Kind::ValueError, std::move(message)});
}

// Reads a whole text as JSON and requires an array, refused with
// `not_array` otherwise.
SchemaJsonResult<JsonValue> read_array(std::string_view text, const char* not_array) {
  auto doc = parse_json(text);
  // A JSON syntax error keeps the parser's own text as the message.
  if (!doc) return fail(doc.error().text());
  if (doc->as_array() == nullptr) return fail(not_array);
  return std::move(*doc);
}

// The messages of one place that reads a path.
struct PathMessages {
  const char* missing;
  const char* not_array;
  const char* bad_segment;
};

// The two sets differ only in the index prefix, so a message tells which list held the bad path.
constexpr PathMessages kFieldPath{"missing \"path\"", "\"path\" must be an array of strings",
                                  "path segment must be a string"};
constexpr PathMessages kIndexPath{"index missing \"path\"",
                                  "index \"path\" must be an array of strings",
                                  "index path segment must be a string"};

SchemaJsonResult<std::string> segment_to_string(const JsonValue& item, const char* bad_segment) {
  const std::string* s = item.as_string();
  if (s == nullptr) return fail(bad_segment);
  return *s;
}

// Separate wrappers exist because read_path takes a plain function pointer, which cannot carry the
// message set bound to it.
SchemaJsonResult<std::string> path_segment_to_string(const JsonValue& item) {
  return segment_to_string(item, kFieldPath.bad_segment);
}

SchemaJsonResult<std::string> index_path_segment_to_string(const JsonValue& item) {
  return segment_to_string(item, kIndexPath.bad_segment);
}

// The "path" member of `obj`, its items read by `to_string`.
SchemaJsonResult<FieldPath> read_path(const JsonValue& obj, const PathMessages& msg,
                                      SchemaJsonResult<std::string> (*to_string)(const JsonValue&)) {
  const JsonValue* path = obj.find("path");
  if (path == nullptr) return fail(msg.missing);
  const JsonArray* items = path->as_array();
  if (items == nullptr) return fail(msg.not_array);
  std::vector<std::string> segments;
  segments.reserve(items->size());
  for (const JsonValue& item : *items) {
    auto s = to_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    segments.push_back(std::move(*s));
  }
  // After every segment is a string, field_path_from_segments judges the segment list itself and
  // its error text is passed through.
  auto fp = field_path_from_segments(std::move(segments));
  if (!fp) return fail(fp.error().text());
  return std::move(*fp);
}

std::optional<FieldTypeTag> primitive_by_name(std::string_view name) {
  static constexpr std::pair<std::string_view, FieldTypeTag> kNames[] = {
      {"bool", FieldTypeTag::Bool},       {"int64", FieldTypeTag::Int64},
      {"uint64", FieldTypeTag::Uint64},   {"float64", FieldTypeTag::Float64},
      {"string", FieldTypeTag::String},   {"bytes", FieldTypeTag::Bytes},
      {"uuid", FieldTypeTag::Uuid},       {"timestamp", FieldTypeTag::Timestamp},
  };
  // Matched exactly, so "Int64" or "int" is an unknown primitive.
  for (const auto& [n, tag] : kNames)
    if (n == name) return tag;
  return std::nullopt;
}

// The constraint of one key when its value has an accepted kind.
std::optional<Constraint> constraint_from(ConstraintKind kind, const JsonValue& v) {
  const JsonInt* i = v.as_int();
  switch (kind) {
    case ConstraintKind::MinI64:
    case ConstraintKind::MaxI64: {
      // A non-integer value, or an integer that to_i64 does not return, gives no constraint.
      auto n = i ? i->to_i64() : std::nullopt;
      if (!n) return std::nullopt;
      return kind == ConstraintKind::MinI64 ? Constraint::min_i64(*n) : Constraint::max_i64(*n);
    }
    case ConstraintKind::MinU64:
    case ConstraintKind::MaxU64:
    case ConstraintKind::MinLength:
    case ConstraintKind::MaxLength: {
      auto n = i ? i->to_u64() : std::nullopt;
      if (!n) return std::nullopt;
      // Example: {"max_length": 10} becomes kind MaxLength with 10 in the unsigned slot and the
      // other payload members zero.
      return Constraint{kind, 0, *n, 0, {}};
    }
    case ConstraintKind::MinF64:
    case ConstraintKind::MaxF64: {
      const double* f = v.as_float();
      // Integer JSON values are accepted for float bounds: {"min_f64": 3} becomes 3.0 through
      // to_double.
      if (i == nullptr && f == nullptr) return std::nullopt;
      return Constraint{kind, 0, 0, i ? i->to_double() : *f, {}};
    }
    case ConstraintKind::Regex: {
      const std::string* s = v.as_string();
      if (s == nullptr) return std::nullopt;
      return Constraint::regex(*s);
    }
    case ConstraintKind::Email:
    case ConstraintKind::Url:
    case ConstraintKind::NonEmpty: {
      const bool* b = v.as_bool();
      // Flag kinds must be literally true; false or a non-bool gives no constraint, which later
      // reads as an unknown shape.
      if (b == nullptr || !*b) return std::nullopt;
      return Constraint::simple(kind);
    }
  }
  return std::nullopt;
}

// "constraint object holds more than one kind: "a", "b" and "c"".
std::string more_than_one_kind(std::span<const std::string_view> keys) {
  std::string out = "constraint object holds more than one kind: ";
  for (size_t i = 0; i < keys.size(); ++i) {
    // Example: two keys give "a" and "b"; three give "a", "b" and "c".
    if (i > 0) out += i + 1 == keys.size() ? " and " : ", ";
    out += quoted(keys[i]);
  }
  return out;
}

SchemaJsonResult<std::vector<Constraint>> parse_constraints(const JsonValue& value) {
  // The keys in the order they are tried.
  static constexpr std::pair<std::string_view, ConstraintKind> kKeys[] = {
      {"min_i64", ConstraintKind::MinI64},       {"max_i64", ConstraintKind::MaxI64},
      {"min_u64", ConstraintKind::MinU64},       {"max_u64", ConstraintKind::MaxU64},
      {"min_f64", ConstraintKind::MinF64},       {"max_f64", ConstraintKind::MaxF64},
      {"min_length", ConstraintKind::MinLength}, {"max_length", ConstraintKind::MaxLength},
      {"regex", ConstraintKind::Regex},          {"email", ConstraintKind::Email},
      {"url", ConstraintKind::Url},              {"nonempty", ConstraintKind::NonEmpty},
  };
  const JsonArray* items = value.as_array();
  if (items == nullptr) return fail("\"constraints\" must be an array");
  std::vector<Constraint> out;
  out.reserve(items->size());
  for (const JsonValue& item : *items) {
    // Keys outside the table are ignored, so {"note": 1, "email": true} yields an Email
    // constraint.
    if (item.as_object() == nullptr) return fail("each constraint must be a JSON object");
    // One kind per object: a second would be dropped without a word.
    std::vector<std::string_view> present;
    std::optional<Constraint> c;
    // Every key is looked up to collect all present ones, but only the first present key in table
    // order is converted.
    for (const auto& [key, kind] : kKeys) {
      const JsonValue* v = item.find(key);
      if (v == nullptr) continue;
      present.push_back(key);
      if (!c) c = constraint_from(kind, *v);
    }
    // Tested before the shape, so {"min_i64": "x", "email": true} reports two kinds rather than a
    // bad value.
    if (present.size() > 1) return fail(more_than_one_kind(present));
    // Either no known key was present, or the one present key held a value of the wrong kind.
    if (!c) return fail("unknown constraint shape");
    out.push_back(std::move(*c));
  }
  return out;
}

// Declared ahead because object member lists recurse from parse_field_type back into parse_field.
SchemaJsonResult<FieldDef> parse_field(const JsonValue& element);

// Field objects in order; the first failure is the result.
SchemaJsonResult<std::vector<FieldDef>> parse_field_list(const JsonArray& items) {
  std::vector<FieldDef> fields;
  fields.reserve(items.size());
  for (const JsonValue& element : items) {
    auto f = parse_field(element);
    if (!f) return std::unexpected(std::move(f.error()));
    fields.push_back(std::move(*f));
  }
  return fields;
}

SchemaJsonResult<FieldType> parse_field_type(const JsonValue& value) {
  // A string names a primitive; an object is tried for optional, list, object and enum in that
  // order, and the first present key decides.
  if (const std::string* name = value.as_string()) {
    auto tag = primitive_by_name(*name);
    if (!tag) return fail("unknown primitive type " + quoted(*name));
    return FieldType::primitive(*tag);
  }
  if (value.as_object() == nullptr) return fail("\"type\" must be a string or object");
  if (const JsonValue* inner = value.find("optional")) {
    auto t = parse_field_type(*inner);
    if (!t) return t;
    return FieldType::optional(std::move(*t));
  }
  if (const JsonValue* inner = value.find("list")) {
    auto t = parse_field_type(*inner);
    if (!t) return t;
    return FieldType::list(std::move(*t));
  }
  const JsonValue* members = value.find("object");
  // An "object" key whose value is not an array does not fail here but falls through to the enum
  // test and then to the unsupported shape message.
  if (members != nullptr && members->as_array() != nullptr) {
    auto defs = parse_field_list(*members->as_array());
    if (!defs) return std::unexpected(std::move(defs.error()));
    return FieldType::object(std::move(*defs));
  }
  const JsonValue* variants = value.find("enum");
  if (variants != nullptr && variants->as_array() != nullptr) {
    std::vector<std::string> names;
    names.reserve(variants->as_array()->size());
    for (const JsonValue& v : *variants->as_array()) {
      const std::string* s = v.as_string();
      if (s == nullptr) return fail("enum variant must be a string");
      names.push_back(*s);
    }
    // Variants are kept as given; empty lists and repeated names are not refused here.
    return FieldType::enumeration(std::move(names));
  }
  return fail("unsupported \"type\" shape");
}

SchemaJsonResult<FieldDef> parse_field(const JsonValue& element) {
  // Checks run in this order, so a field lacking both path and type reports the path.
  if (element.as_object() == nullptr) return fail("each field must be a JSON object");
  auto path = read_path(element, kFieldPath, path_segment_to_string);
  if (!path) return std::unexpected(std::move(path.error()));
  const JsonValue* type_value = element.find("type");
  if (type_value == nullptr) return fail("missing \"type\"");
  auto type = parse_field_type(*type_value);
  if (!type) return std::unexpected(std::move(type.error()));
  // Constraints stay empty when the key is absent; a present value that is not an array fails.
  FieldDef def{std::move(*path), std::move(*type), {}};
  if (const JsonValue* cs = element.find("constraints")) {
    auto constraints = parse_constraints(*cs);
    if (!constraints) return std::unexpected(std::move(constraints.error()));
    def.constraints = std::move(*constraints);
  }
  return def;
}

// Any number of Optional layers are removed, so optional(optional(int64)) is indexed as int64.
const FieldType& without_optional(const FieldType& t) {
  const FieldType* cur = &t;
  while (cur->tag == FieldTypeTag::Optional) cur = &cur->item();
  return *cur;
}

std::optional<IndexKind> index_kind_by_name(std::string_view kind) {
  if (kind == "unique") return IndexKind::Unique;
  // "index" and "non_unique" are two spellings of the same kind.
  if (kind == "index" || kind == "non_unique") return IndexKind::NonUnique;
  return std::nullopt;
}

}  // namespace

SchemaJsonResult<std::vector<FieldDef>> parse_fields_json(std::string_view text) {
  auto doc = read_array(text, "fields_json must be a JSON array");
  if (!doc) return std::unexpected(std::move(doc.error()));
  return parse_field_list(*doc->as_array());
}

SchemaJsonResult<std::vector<IndexDef>> parse_indexes_json(std::string_view text,
                                                           const std::vector<FieldDef>& fields) {
  auto doc = read_array(text, "indexes_json must be a JSON array");
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::vector<IndexDef> indexes;
  indexes.reserve(doc->as_array()->size());
  // Names are recorded after trimming, so " tag" and "tag" are duplicates, and the trimmed form is
  // the one stored.
  std::unordered_set<std::string> seen;
  // Built only when the first index reaches the path lookup, so an empty array or an early failure
  // never builds it.
  std::optional<FieldsByPath> by_path;
  for (const JsonValue& element : *doc->as_array()) {
    if (element.as_object() == nullptr) return fail("each index must be a JSON object");
    const JsonValue* name_value = element.find("name");
    const std::string* raw_name = name_value ? name_value->as_string() : nullptr;
    if (raw_name == nullptr) return fail("index missing \"name\" or name is not a string");
    std::string name(trim_unicode_whitespace(*raw_name));
    if (name.empty()) return fail("index \"name\" must be non-empty");
    if (!seen.insert(name).second) return fail("duplicate index name " + quoted(name));

    auto path = read_path(element, kIndexPath, index_path_segment_to_string);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!by_path) by_path.emplace(fields);
    const FieldDef* field = by_path->find(*path);
    if (field == nullptr)
      return fail("index " + quoted(name) + " path does not match any field in fields_json");
    const FieldType& base = without_optional(field->type);
    // Only primitives and enums, after removing Optional, can be indexed; lists and objects are
    // refused.
    if (!base.is_primitive() && base.tag != FieldTypeTag::Enum)
      return fail("index " + quoted(name) +
                  " path must resolve to a scalar field (not list or object root)");

    const JsonValue* kind_value = element.find("kind");
    const std::string* kind_name = kind_value ? kind_value->as_string() : nullptr;
    if (kind_name == nullptr) return fail("index missing \"kind\" or kind is not a string");
    auto kind = index_kind_by_name(*kind_name);
    if (!kind)
      return fail("index " + quoted(name) +
                  ": kind must be \"unique\", \"index\", or \"non_unique\" (got " +
                  quoted(*kind_name) + ")");
    indexes.push_back(IndexDef{std::move(name), std::move(*path), *kind});
  }
  return indexes;
}

SchemaJsonResult<ParsedSchema> parse_schema_json(std::string_view fields_json,
                                                 std::optional<std::string_view> indexes_json) {
  ParsedSchema out;
  auto fields = parse_fields_json(fields_json);
  if (!fields) return std::unexpected(std::move(fields.error()));
  out.fields = std::move(*fields);
  // A field failure returns before the index text is looked at; an absent or blank index text
  // leaves the index list empty.
  if (indexes_json && !trim_unicode_whitespace(*indexes_json).empty()) {
    auto indexes = parse_indexes_json(*indexes_json, out.fields);
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    out.indexes = std::move(*indexes);
  }
  return out;
}

}  // namespace velmo
