/*
 * Tests that parse_fields_json, parse_indexes_json and parse_schema_json turn JSON text into field
 * and index definitions. Bad input must be refused with a ValueError whose exact message is
 * compared. Most tests are tables of cases, each run through a helper that either wraps a type in
 * a one-field document or returns the refusal text. The index tests share a fields list built in a
 * fixture's SetUp, because parse_indexes_json resolves each index path against those fields.
 * parse_schema_json is checked to read the fields first and to read the indexes only when their
 * text is not blank.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record/schema.h"
#include "core/catalog/schema_json.h"

namespace velmo {
namespace {

using T = FieldTypeTag;

// Short builders keep the expected values in the tables below readable.
FieldPath fp(std::vector<std::string> segments) { return FieldPath{std::move(segments)}; }
FieldType prim(T tag) { return FieldType::primitive(tag); }

// The one field of `[{"path": ["f"], "type": <type>, ...<extra>}]`.
std::string one_field(const std::string& type, const std::string& extra = "") {
  // extra is appended right after the type, so it must start with a comma; for example
  // one_field("\"bool\"", ", \"constraints\": []") yields [{"path": ["f"], "type": "bool",
  // "constraints": []}].
  return R"([{"path": ["f"], "type": )" + type + extra + "}]";
}

// A successful parse returns "<accepted>" rather than failing outright, so a case that should be
// refused still shows up as a readable string mismatch. Every refusal must also be of kind
// ValueError.
std::string refusal(std::string_view fields_json) {
  auto r = parse_fields_json(fields_json);
  if (r) return "<accepted>";
  EXPECT_EQ(r.error().kind, SchemaJsonError::Kind::ValueError);
  return r.error().message;
}

// Each type is wrapped in the single field f. Enum variants keep their order and their duplicates.
// When a type object holds several keys, the first of optional, list, object, enum whose value has
// the right shape wins. In {"object": "x", "enum": ["a"]} the object value is not an array, so
// enum is taken; keys outside the four, such as "other", are skipped.
TEST(FieldsJson, Types) {
  struct Case { std::string type; FieldType want; };
  const Case cases[] = {
      {R"("bool")", prim(T::Bool)},
      {R"("int64")", prim(T::Int64)},
      {R"("uint64")", prim(T::Uint64)},
      {R"("float64")", prim(T::Float64)},
      {R"("string")", prim(T::String)},
      {R"("bytes")", prim(T::Bytes)},
      {R"("uuid")", prim(T::Uuid)},
      {R"("timestamp")", prim(T::Timestamp)},
      {R"({"optional": "int64"})", FieldType::optional(prim(T::Int64))},
      {R"({"list": {"optional": "uuid"}})", FieldType::list(FieldType::optional(prim(T::Uuid)))},
      {R"({"enum": ["b", "a", "b"]})", FieldType::enumeration({"b", "a", "b"})},
      {R"({"enum": []})", FieldType::enumeration({})},
      {R"({"object": []})", FieldType::object({})},
      {R"({"object": [{"path": ["x"], "type": "string", "constraints": [{"nonempty": true}]},
                      {"path": ["y", "z"], "type": {"list": "bool"}}]})",
       FieldType::object({FieldDef{fp({"x"}), prim(T::String),
                                   {Constraint::simple(ConstraintKind::NonEmpty)}},
                          FieldDef{fp({"y", "z"}), FieldType::list(prim(T::Bool)), {}}})},
      // Several keys: the first of optional, list, object, enum that fits.
      {R"({"list": "bool", "optional": "string"})", FieldType::optional(prim(T::String))},
      {R"({"enum": ["a"], "object": [], "list": "bool"})", FieldType::list(prim(T::Bool))},
      {R"({"enum": ["a"], "object": []})", FieldType::object({})},
      {R"({"object": "x", "enum": ["a"]})", FieldType::enumeration({"a"})},
      {R"({"other": 1, "enum": ["a"]})", FieldType::enumeration({"a"})},
  };
  for (const auto& c : cases) {
    auto r = parse_fields_json(one_field(c.type));
    // The error message is streamed only when the assertion fails, so r.error() is never read on
    // success.
    ASSERT_TRUE(r.has_value()) << c.type << ": " << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].type, c.want) << c.type;
    EXPECT_EQ((*r)[0].path, fp({"f"}));
    // No constraints key means an empty constraint list, not an error.
    EXPECT_TRUE((*r)[0].constraints.empty());
  }
}

// The integer bounds are checked at both ends of their ranges. min_f64 takes integer literals,
// including ones beyond the u64 range. 9007199254740993 is read as the nearest double,
// 9007199254740992.0, so float bounds follow double rounding. An empty regex string is kept as a
// constraint.
TEST(FieldsJson, Constraints) {
  struct Case { std::string constraints; std::vector<Constraint> want; };
  const Case cases[] = {
      {R"([])", {}},
      {R"([{"min_i64": -5}, {"max_i64": 9223372036854775807}])",
       {Constraint::min_i64(-5), Constraint::max_i64(INT64_MAX)}},
      {R"([{"min_i64": -9223372036854775808}])", {Constraint::min_i64(INT64_MIN)}},
      {R"([{"min_u64": 0}, {"max_u64": 18446744073709551615}])",
       {Constraint::min_u64(0), Constraint::max_u64(UINT64_MAX)}},
      {R"([{"min_f64": 3}, {"max_f64": -2.5e3}, {"min_f64": 18446744073709551616}])",
       {Constraint::min_f64(3.0), Constraint::max_f64(-2500.0),
        Constraint::min_f64(18446744073709551616.0)}},
      {R"([{"min_f64": 9007199254740993}])", {Constraint::min_f64(9007199254740992.0)}},
      {R"([{"min_length": 1}, {"max_length": 64}])",
       {Constraint::min_length(1), Constraint::max_length(64)}},
      {R"([{"regex": "^[a-z]+$"}, {"regex": ""}])",
       {Constraint::regex("^[a-z]+$"), Constraint::regex("")}},
      {R"([{"email": true}, {"url": true}, {"nonempty": true}])",
       {Constraint::simple(ConstraintKind::Email), Constraint::simple(ConstraintKind::Url),
        Constraint::simple(ConstraintKind::NonEmpty)}},
      // Keys that name no constraint are ignored.
      {R"([{"note": "x", "nonempty": true}])", {Constraint::simple(ConstraintKind::NonEmpty)}},
  };
  for (const auto& c : cases) {
    // Every case attaches its constraints to an int64 field, and regex, length and email
    // constraints are all accepted there, so the parser checks shape only and not fitness to the
    // field's type.
    auto r = parse_fields_json(one_field(R"("int64")", R"(, "constraints": )" + c.constraints));
    ASSERT_TRUE(r.has_value()) << c.constraints << ": " << r.error().message;
    EXPECT_EQ((*r)[0].constraints, c.want) << c.constraints;
  }
}

// Fields come back in document order whatever the key order inside each object. Keys that differ
// from "type" only by case, such as "Type", are ignored like any other unknown key.
TEST(FieldsJson, ManyFieldsInOrderWithUnknownKeysIgnored) {
  auto r = parse_fields_json(R"(
    [{"type": "int64", "path": ["id"], "comment": "key"},
     {"path": ["a", "b"], "type": {"optional": "string"}, "constraints": [{"max_length": 3}]},
     {"path": ["c"], "type": "bool", "Type": 1}])");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const std::vector<FieldDef> want = {
      {fp({"id"}), prim(T::Int64), {}},
      {fp({"a", "b"}), FieldType::optional(prim(T::String)), {Constraint::max_length(3)}},
      {fp({"c"}), prim(T::Bool), {}},
  };
  EXPECT_EQ(*r, want);
  // Whitespace around an empty array is allowed and yields zero fields.
  EXPECT_EQ(parse_fields_json(" [ ] ")->size(), 0u);
}

TEST(FieldsJson, Refusals) {
  struct Case { std::string text; const char* want; };
  const Case cases[] = {
      // The document.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[{\"path\": [\"a\"],\n \"type\": bool}]", "expected value at line 2 column 10"},
      {R"([{"path":["a"],"type":"bool"},])", "trailing comma at line 1 column 31"},
      {"[] []", "trailing characters at line 1 column 4"},
      {R"({"path": ["a"], "type": "bool"})", "fields_json must be a JSON array"},
      {"null", "fields_json must be a JSON array"},
      {R"("[]")", "fields_json must be a JSON array"},
      // The field object and its path.
      {"[1]", "each field must be a JSON object"},
      {R"([{"path": ["a"], "type": "bool"}, []])", "each field must be a JSON object"},
      {R"([{}])", "missing \"path\""},
      {R"([{"type": "bool"}])", "missing \"path\""},
      {R"([{"Path": ["a"], "type": "bool"}])", "missing \"path\""},
      {R"([{"path": "a", "type": "bool"}])", "\"path\" must be an array of strings"},
      {R"([{"path": null, "type": "bool"}])", "\"path\" must be an array of strings"},
      {R"([{"path": ["a", 1], "type": "bool"}])", "path segment must be a string"},
      {R"([{"path": ["", 1], "type": "bool"}])", "path segment must be a string"},
      {R"([{"path": [], "type": "bool"}])", "schema error: invalid field path"},
      {R"([{"path": ["a", ""], "type": "bool"}])", "schema error: invalid field path"},
      {R"([{"path": [], "type": "nope"}])", "schema error: invalid field path"},
      // The type.
      {R"([{"path": ["a"]}])", "missing \"type\""},
      {R"([{"path": ["a"], "constraints": 1}])", "missing \"type\""},
      {R"([{"path": ["a"], "type": "Int64"}])", "unknown primitive type \"Int64\""},
      {R"([{"path": ["a"], "type": " int64"}])", "unknown primitive type \" int64\""},
      {R"([{"path": ["a"], "type": "a\"b\n"}])", "unknown primitive type \"a\\\"b\\n\""},
      {R"([{"path": ["a"], "type": 1}])", "\"type\" must be a string or object"},
      {R"([{"path": ["a"], "type": null}])", "\"type\" must be a string or object"},
      {R"([{"path": ["a"], "type": ["bool"]}])", "\"type\" must be a string or object"},
      {R"([{"path": ["a"], "type": {}}])", "unsupported \"type\" shape"},
      {R"([{"path": ["a"], "type": {"object": "x"}}])", "unsupported \"type\" shape"},
      {R"([{"path": ["a"], "type": {"enum": {}}}])", "unsupported \"type\" shape"},
      {R"([{"path": ["a"], "type": {"Optional": "bool"}}])", "unsupported \"type\" shape"},
      {R"([{"path": ["a"], "type": {"enum": ["x", 1]}}])", "enum variant must be a string"},
      {R"([{"path": ["a"], "type": {"optional": "nope"}}])", "unknown primitive type \"nope\""},
      {R"([{"path": ["a"], "type": {"optional": null, "list": "bool"}}])",
       "\"type\" must be a string or object"},
      {R"([{"path": ["a"], "type": {"list": {}}}])", "unsupported \"type\" shape"},
      {R"([{"path": ["a"], "type": {"object": [1]}}])", "each field must be a JSON object"},
      {R"([{"path": ["a"], "type": {"object": [{"path": ["x"]}]}}])", "missing \"type\""},
      {R"([{"path": ["a"], "type": {"object": [{"path": ["x"], "type": "bool",
                                                  "constraints": {}}]}}])",
       "\"constraints\" must be an array"},
      // The first failure in document order is the one given.
      {R"([{"path": 1, "type": "x", "constraints": 1}])", "\"path\" must be an array of strings"},
      {R"([{"path": ["a"], "type": "x", "constraints": 1}])", "unknown primitive type \"x\""},
      {R"([{"path": ["a"], "type": "x"}, 1])", "unknown primitive type \"x\""},
  };
  // Each case is compared as text, so the failure output shows both the expected and the actual
  // message.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.text;
}

// A constraint object must hold exactly one recognized kind, and the count is checked before any
// value. That is why {"min_i64": 1.5, "max_i64": 3} reports two kinds rather than a bad number.
// Kinds are named in a fixed order, not document order: max_i64 written first is still listed
// after min_i64. Three kinds are joined as "a, b and c". Values must fit their kind exactly: 1e2
// is not taken as an i64, -1 is not a u64, and email, url and nonempty need literal true.
TEST(FieldsJson, ConstraintRefusals) {
  struct Case { std::string constraints; const char* want; };
  const Case cases[] = {
      {R"(null)", "\"constraints\" must be an array"},
      {R"({"email": true})", "\"constraints\" must be an array"},
      {R"([1])", "each constraint must be a JSON object"},
      {R"([{}])", "unknown constraint shape"},
      // One kind per object, whatever the values: none is dropped in silence.
      {R"([{"min_length": 1, "max_length": 2}])",
       "constraint object holds more than one kind: \"min_length\" and \"max_length\""},
      {R"([{"max_i64": 3, "min_i64": 1}])",
       "constraint object holds more than one kind: \"min_i64\" and \"max_i64\""},
      {R"([{"min_i64": 1.5, "max_i64": 3}])",
       "constraint object holds more than one kind: \"min_i64\" and \"max_i64\""},
      {R"([{"min_i64": 9223372036854775808, "min_u64": 5}])",
       "constraint object holds more than one kind: \"min_i64\" and \"min_u64\""},
      {R"([{"min_u64": -1, "min_f64": -1}])",
       "constraint object holds more than one kind: \"min_u64\" and \"min_f64\""},
      {R"([{"min_length": 2.0, "max_length": 4}])",
       "constraint object holds more than one kind: \"min_length\" and \"max_length\""},
      {R"([{"regex": 1, "email": false, "url": true}])",
       "constraint object holds more than one kind: \"regex\", \"email\" and \"url\""},
      {R"([{"min_i64": 1}, {"nonempty": true, "note": 1, "regex": "x"}])",
       "constraint object holds more than one kind: \"regex\" and \"nonempty\""},
      {R"([{"min_i64": 1.5}])", "unknown constraint shape"},
      {R"([{"min_i64": 9223372036854775808}])", "unknown constraint shape"},
      {R"([{"min_i64": 1e2}])", "unknown constraint shape"},
      {R"([{"min_u64": -1}])", "unknown constraint shape"},
      {R"([{"max_u64": 18446744073709551616}])", "unknown constraint shape"},
      {R"([{"min_f64": "1"}])", "unknown constraint shape"},
      {R"([{"max_length": -3}])", "unknown constraint shape"},
      {R"([{"regex": null}])", "unknown constraint shape"},
      {R"([{"email": false}])", "unknown constraint shape"},
      {R"([{"url": 1}])", "unknown constraint shape"},
      {R"([{"NonEmpty": true}])", "unknown constraint shape"},
      {R"([{"nonempty": true}, 2])", "each constraint must be a JSON object"},
  };
  // A bool field is used here; none of these refusals depends on the field type.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(one_field(R"("bool")", R"(, "constraints": )" + c.constraints)), c.want)
        << c.constraints;
}

// Fields the index tests refer to.
class IndexesJson : public ::testing::Test {
 protected:
  // The fields cover each case an index path can meet: a scalar under optional, a list, an object,
  // an optional list, a doubly optional scalar and a two-segment path. They also include two
  // fields with the path dup, list first, which parse_fields_json accepts.
  void SetUp() override {
    auto r = parse_fields_json(R"([
      {"path": ["id"], "type": "int64"},
      {"path": ["color"], "type": {"optional": {"enum": ["red", "blue"]}}},
      {"path": ["tags"], "type": {"list": "string"}},
      {"path": ["meta"], "type": {"object": [{"path": ["x"], "type": "int64"}]}},
      {"path": ["maybe_tags"], "type": {"optional": {"list": "string"}}},
      {"path": ["deep"], "type": {"optional": {"optional": "uuid"}}},
      {"path": ["a", "b"], "type": "string"},
      {"path": ["dup"], "type": {"list": "bool"}},
      {"path": ["dup"], "type": "bool"}
    ])");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    fields_ = std::move(*r);
  }

  // Same contract as the free refusal helper, but indexes are resolved against the fixture's
  // fields.
  std::string refusal(std::string_view indexes_json) {
    auto r = parse_indexes_json(indexes_json, fields_);
    if (r) return "<accepted>";
    EXPECT_EQ(r.error().kind, SchemaJsonError::Kind::ValueError);
    return r.error().message;
  }

  std::vector<FieldDef> fields_;
};

// Names are trimmed of Unicode whitespace, including no-break and ideographic spaces. "index" and
// "non_unique" both give NonUnique. Keys may come in any order, and unknown keys are ignored. A
// scalar wrapped in optional, even twice, can be indexed.
TEST_F(IndexesJson, Accepted) {
  auto r = parse_indexes_json(R"([
      {"name": "  by_id\t", "path": ["id"], "kind": "unique"},
      {"kind": "index", "path": ["color"], "name": "by_color", "extra": [1]},
      {"name": "\u3000by_deep\u00a0", "path": ["deep"], "kind": "non_unique"},
      {"name": "by_ab", "path": ["a", "b"], "kind": "unique"}
  ])", fields_);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const std::vector<IndexDef> want = {
      {"by_id", fp({"id"}), IndexKind::Unique},
      {"by_color", fp({"color"}), IndexKind::NonUnique},
      {"by_deep", fp({"deep"}), IndexKind::NonUnique},
      {"by_ab", fp({"a", "b"}), IndexKind::Unique},
  };
  EXPECT_EQ(*r, want);
  EXPECT_EQ(parse_indexes_json("[]", fields_)->size(), 0u);
  // An empty index list needs no fields at all.
  EXPECT_EQ(parse_indexes_json("[]", {})->size(), 0u);
}

// Checks run in order: name present and a string, name non-empty after trimming, name not seen
// before, path shape, path matching a field, field scalar, then kind. A duplicate name is caught
// before the second index's missing path. " i " clashes with "i" because names are compared after
// trimming. A path must equal a whole field path: ["a"] does not match ["a", "b"], and ["meta",
// "x"] does not reach inside an object field. Messages quote the trimmed, escaped name.
TEST_F(IndexesJson, Refusals) {
  struct Case { std::string text; const char* want; };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[{\"name\": \"i\",}]", "trailing comma at line 1 column 15"},
      {R"({"name": "i"})", "indexes_json must be a JSON array"},
      {"null", "indexes_json must be a JSON array"},
      {"[1]", "each index must be a JSON object"},
      {R"([{}])", "index missing \"name\" or name is not a string"},
      {R"([{"name": 1, "path": ["id"], "kind": "unique"}])",
       "index missing \"name\" or name is not a string"},
      {R"([{"name": "", "path": ["id"], "kind": "unique"}])", "index \"name\" must be non-empty"},
      {R"([{"name": " \t\n\u3000\u2028 "}])", "index \"name\" must be non-empty"},
      {R"([{"name": "i", "path": ["id"], "kind": "unique"},
           {"name": " i ", "path": ["color"], "kind": "index"}])",
       "duplicate index name \"i\""},
      {R"([{"name": "i", "path": ["id"], "kind": "unique"}, {"name": "i"}])",
       "duplicate index name \"i\""},
      {R"([{"name": "i"}])", "index missing \"path\""},
      {R"([{"name": "i", "path": "id"}])", "index \"path\" must be an array of strings"},
      {R"([{"name": "i", "path": ["a", 2]}])", "index path segment must be a string"},
      {R"([{"name": "i", "path": []}])", "schema error: invalid field path"},
      {R"([{"name": "i", "path": ["a", ""]}])", "schema error: invalid field path"},
      {R"([{"name": " i ", "path": ["nope"], "kind": "unique"}])",
       "index \"i\" path does not match any field in fields_json"},
      {R"([{"name": "i", "path": ["a"], "kind": "unique"}])",
       "index \"i\" path does not match any field in fields_json"},
      {R"([{"name": "i", "path": ["meta", "x"], "kind": "unique"}])",
       "index \"i\" path does not match any field in fields_json"},
      {R"([{"name": "i", "path": ["tags"], "kind": "unique"}])",
       "index \"i\" path must resolve to a scalar field (not list or object root)"},
      {R"([{"name": "i", "path": ["meta"], "kind": "unique"}])",
       "index \"i\" path must resolve to a scalar field (not list or object root)"},
      {R"([{"name": "i", "path": ["maybe_tags"]}])",
       "index \"i\" path must resolve to a scalar field (not list or object root)"},
      // The first field with the path decides.
      {R"([{"name": "i", "path": ["dup"], "kind": "unique"}])",
       "index \"i\" path must resolve to a scalar field (not list or object root)"},
      {R"([{"name": "i", "path": ["id"]}])", "index missing \"kind\" or kind is not a string"},
      {R"([{"name": "i", "path": ["id"], "kind": null}])",
       "index missing \"kind\" or kind is not a string"},
      {R"([{"name": "i", "path": ["id"], "kind": "Unique"}])",
       "index \"i\": kind must be \"unique\", \"index\", or \"non_unique\" (got \"Unique\")"},
      {R"([{"name": "a\"b", "path": ["id"], "kind": " unique"}])",
       "index \"a\\\"b\": kind must be \"unique\", \"index\", or \"non_unique\" (got \" unique\")"},
      {R"([{"name": "i", "path": ["id"], "kind": "nonunique"}])",
       "index \"i\": kind must be \"unique\", \"index\", or \"non_unique\" (got \"nonunique\")"},
      {R"([{"name": "ok", "path": ["id"], "kind": "unique"}, 7])",
       "each index must be a JSON object"},
  };
  // Each case goes through the fixture's refusal helper, so the fields built in SetUp are used.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.text;
}

// With no index text, or text that is only whitespace (Unicode spaces included), parsing yields no
// indexes instead of an error. Any other text is parsed as an index array.
TEST(SchemaJson, IndexesOnlyWhenNotBlank) {
  const std::string fields = R"([{"path": ["id"], "type": "int64"}])";
  // std::nullopt and blank strings must behave the same.
  const std::optional<std::string_view> no_indexes[] = {std::nullopt, "", "   ", "\n\t \u3000"};
  for (const auto& idx : no_indexes) {
    auto r = parse_schema_json(fields, idx);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->fields.size(), 1u);
    EXPECT_TRUE(r->indexes.empty());
  }
  auto r = parse_schema_json(fields, R"( [{"name": "k", "path": ["id"], "kind": "unique"}] )");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->indexes, (std::vector<IndexDef>{{"k", fp({"id"}), IndexKind::Unique}}));

  // The whole untrimmed text is read, so positions count the blanks.
  EXPECT_EQ(parse_schema_json(fields, "\n  [1,]").error().message,
            "trailing comma at line 2 column 6");
  // The fields are read first.
  EXPECT_EQ(parse_schema_json("{}", "[1]").error().message, "fields_json must be a JSON array");
  // A good fields document still lets an index-shape error through, and that error names
  // indexes_json.
  EXPECT_EQ(parse_schema_json(fields, "{}").error().message, "indexes_json must be a JSON array");
}

}  // namespace
}  // namespace velmo
