/*
 * Tests record validation through three calls. validate_value checks a value against a field type
 * and its constraints, and extends the error path as it descends into lists and objects.
 * check_constraints applies a constraint list to one value at a given path, and validate_row
 * checks a whole row against field definitions while skipping the named primary key. Most tests
 * are tables whose cases give an expected path and message, compared through outcome, which
 * reduces a Status to those two parts. The last tests cover the compiled-regex cache: shared
 * results, repeated failures and use from several threads.
 */
#include "core/record/validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/record/schema.h"
#include "core/record/regex_cache.h"

namespace velmo {
namespace {

using Path = std::vector<std::string>;
using T = FieldTypeTag;

FieldType prim(FieldTypeTag t) { return FieldType::primitive(t); }

// Builds a one-segment top-level field; validate_row treats only one-segment paths as declared
// top-level names.
FieldDef field(std::string name, FieldType type, std::vector<Constraint> cs = {}) {
  return FieldDef{FieldPath{{std::move(name)}}, std::move(type), std::move(cs)};
}

// One builder per RowValue kind, so table cases fit on a line; i64 and u64 pick different
// overloads, which matters because int64 and uint64 are distinct kinds to the validator.
RowValue str(const char* s) { return RowValue(std::string(s)); }
RowValue i64(int64_t v) { return RowValue(v); }
RowValue u64(uint64_t v) { return RowValue(v); }
RowValue f64(double v) { return RowValue(v); }
RowValue bytes(Bytes b) { return RowValue(std::move(b)); }

// A list of n true values with Null at position `at`.
RowValue bools_with_null_at(size_t n, size_t at) {
  // Puts the fault at a two-digit position, so the case can check that the index enters the path
  // as decimal text, e.g. "10".
  List l(n, RowValue(true));
  l[at] = RowValue();
  return RowValue(std::move(l));
}

FieldMap obj(std::vector<std::pair<std::string, RowValue>> members) {
  // Members are set in the given order, so cases can show that faults are reported in name order
  // rather than insertion order.
  FieldMap m;
  for (auto& [k, v] : members) m.set(k, std::move(v));
  return m;
}

// Outcome of a check: "" when it passes, else the path and message.
struct Outcome {
  Path path;
  std::string message;
};

Outcome outcome(const Status& st) {
  // Success gives an empty path and an empty message, which is what passing table cases expect.
  if (st) return {};
  const ValidationError* e = st.error().get<ValidationError>();
  // An error of another variant yields its text as the message, so the expectation fails readably
  // instead of dereferencing a null pointer.
  if (e == nullptr) return {{}, "not a validation error: " + st.error().text()};
  return {e->path, e->message};
}

void expect_outcome(
    const Status& st, const Path& path, const std::string& message, const std::string& label) {
  // The label is streamed into both expectations so a failing table row names its case.
  Outcome got = outcome(st);
  EXPECT_EQ(got.message, message) << label;
  EXPECT_EQ(got.path, path) << label;
}

// NaN and infinities feed the float-bound cases; the table shows a NaN value or NaN bound fails no
// bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- validate_value: types, descent and paths ----

struct ValueCase {
  const char* label;
  FieldType type;
  std::vector<Constraint> constraints;
  RowValue value;
  Path path;  // expected error path; empty with an empty message when it passes
  std::string message;
};

TEST(ValidateValue, Table) {
  // A required String member with NonEmpty and an optional Int64 member with minimum 0, reused to
  // test member order, absent, null and undeclared members.
  const FieldType person = FieldType::object({
      field("name", prim(T::String), {Constraint::simple(ConstraintKind::NonEmpty)}),
      field("age", FieldType::optional(prim(T::Int64)), {Constraint::min_i64(0)}),
  });
  // Two variants compared bytewise, so "A" fails and the message lists the variants in quotes,
  // with quotes and backslashes escaped.
  const FieldType ab = FieldType::enumeration({"a", "b"});
  // Every case runs under base {"f"}, so a top-level fault reports {"f"} and nested faults append
  // list positions or member names, e.g. item 3 gives {"f","3"}. The kind is checked before
  // constraints, item faults come before the list's own bounds, and in objects missing members
  // come before undeclared ones, which are reported in name order ("b" before "z"). A required
  // member given Null fails on its type ("expected string"), while an optional one passes.
  // NonEmpty on an object reports the kind mismatch, not a length.
  const ValueCase cases[] = {
      // Each primitive type names itself when the kind differs, Null included.
      {"bool", prim(T::Bool), {}, RowValue(), {"f"}, "expected bool"},
      {"int64", prim(T::Int64), {}, u64(1), {"f"}, "expected int64"},
      {"uint64", prim(T::Uint64), {}, i64(1), {"f"}, "expected uint64"},
      {"float64", prim(T::Float64), {}, i64(1), {"f"}, "expected float64"},
      {"string", prim(T::String), {}, bytes({0x61}), {"f"}, "expected string"},
      {"bytes", prim(T::Bytes), {}, str("a"), {"f"}, "expected bytes"},
      {"uuid", prim(T::Uuid), {}, bytes(Bytes(16, 0)), {"f"}, "expected uuid"},
      {"timestamp", prim(T::Timestamp), {}, i64(5), {"f"}, "expected timestamp"},
      {"timestamp ok", prim(T::Timestamp), {}, RowValue(Timestamp{5}), {}, ""},
      {"uuid ok", prim(T::Uuid), {}, RowValue(Uuid{}), {}, ""},
      {"type before constraints", prim(T::Int64), {Constraint::simple(ConstraintKind::Email)},
          str("x"), {"f"}, "expected int64"},
      {"primitive constraints", prim(T::Int64), {Constraint::max_i64(3)}, i64(4), {"f"},
          "value 4 is above maximum 3"},

      // Optional: Null skips the constraints; a value meets inner type and constraints.
      {"optional null", FieldType::optional(prim(T::String)), {Constraint::min_length(5)},
          RowValue(), {}, ""},
      {"optional value", FieldType::optional(prim(T::String)), {Constraint::min_length(5)},
          str("ab"), {"f"}, "string length 2 is below minimum 5"},
      {"optional inner type", FieldType::optional(prim(T::Int64)), {}, str("1"), {"f"},
          "expected int64"},

      // List: items at decimal positions, then the list's own constraints.
      {"not a list", FieldType::list(prim(T::Int64)), {}, str("x"), {"f"}, "expected list"},
      {"item 3", FieldType::list(prim(T::Int64)), {},
          RowValue(List{i64(0), i64(1), i64(2), str("3")}), {"f", "3"}, "expected int64"},
      {"null item", FieldType::list(prim(T::Int64)), {}, RowValue(List{RowValue()}), {"f", "0"},
          "expected int64"},
      {"items before list bound", FieldType::list(prim(T::Int64)), {Constraint::max_length(1)},
          RowValue(List{i64(0), str("1")}), {"f", "1"}, "expected int64"},
      {"list too long", FieldType::list(prim(T::Int64)), {Constraint::max_length(2)},
          RowValue(List{i64(0), i64(1), i64(2)}), {"f"}, "list length 3 is above maximum 2"},
      {"list of optional", FieldType::list(FieldType::optional(prim(T::Int64))), {},
          RowValue(List{RowValue(), i64(1)}), {}, ""},
      {"position 10", FieldType::list(prim(T::Bool)), {}, bools_with_null_at(11, 10), {"f", "10"},
          "expected bool"},

      // Object: members in member order, then undeclared names, then constraints.
      {"not an object", person, {}, i64(1), {"f"}, "expected object"},
      {"object ok", person, {}, RowValue(obj({{"name", str("x")}, {"age", i64(3)}})), {}, ""},
      {"optional member absent", person, {}, RowValue(obj({{"name", str("x")}})), {}, ""},
      {"optional member null", person, {}, RowValue(obj({{"name", str("x")}, {"age", RowValue()}})),
          {}, ""},
      {"required member absent", person, {}, RowValue(obj({{"age", i64(1)}})), {"f", "name"},
          "missing object field"},
      {"required member null", person, {}, RowValue(obj({{"name", RowValue()}})), {"f", "name"},
          "expected string"},
      {"member constraint", person, {}, RowValue(obj({{"name", str("")}})), {"f", "name"},
          "string must be non-empty"},
      {"optional member constraint", person, {},
          RowValue(obj({{"name", str("x")}, {"age", i64(-1)}})), {"f", "age"},
          "value -1 is below minimum 0"},
      {"undeclared member", person, {}, RowValue(obj({{"name", str("x")}, {"zip", i64(1)}})),
          {"f", "zip"}, "unknown field in object"},
      {"missing before undeclared", person, {}, RowValue(obj({{"zip", i64(1)}})), {"f", "name"},
          "missing object field"},
      {"undeclared in name order", person, {},
          RowValue(obj({{"name", str("x")}, {"z", i64(1)}, {"b", i64(1)}})), {"f", "b"},
          "unknown field in object"},
      {"object constraint", person, {Constraint::simple(ConstraintKind::NonEmpty)},
          RowValue(obj({{"name", str("x")}})), {"f"}, "NonEmpty applies to string, bytes, or list"},
      {"deep path", FieldType::list(person), {},
          RowValue(List{RowValue(obj({{"name", str("x")}})), RowValue(obj({{"name", i64(2)}}))}),
          {"f", "1", "name"}, "expected string"},

      // Enum: a String equal to a variant, then the constraints.
      {"enum ok", ab, {}, str("b"), {}, ""},
      {"enum not string", ab, {}, i64(1), {"f"}, "expected string (enum)"},
      {"enum unknown", ab, {}, str("c"), {"f"}, "enum value must be one of [\"a\", \"b\"]"},
      {"enum bytewise", ab, {}, str("A"), {"f"}, "enum value must be one of [\"a\", \"b\"]"},
      {"enum quoted", FieldType::enumeration({"x\"y", "\\"}), {}, str("c"), {"f"},
          "enum value must be one of [\"x\\\"y\", \"\\\\\"]"},
      {"enum no variants", FieldType::enumeration({}), {}, str("c"), {"f"},
          "enum value must be one of []"},
      {"enum constraints", ab, {Constraint::simple(ConstraintKind::Email)}, str("a"), {"f"},
          "string is not a valid email shape"},
  };
  for (const ValueCase& c : cases) {
    // A fresh one-segment base per case; validate_value copies it into deeper paths, and the
    // expected path already includes "f".
    const Path base = {"f"};
    expect_outcome(
        validate_value(base, c.type, c.constraints, c.value), c.path, c.message, c.label);
  }
}

TEST(ValidateValue, ExtendsAMultiSegmentBase) {
  // Two base segments stay in front of the appended item index, and the error text joins them with
  // dots as a.b.0.
  const Path base = {"a", "b"};
  Status st = validate_value(base, FieldType::list(prim(T::Int64)), {}, RowValue(List{str("x")}));
  expect_outcome(st, {"a", "b", "0"}, "expected int64", "base a.b");
  EXPECT_EQ(st.error().text(), "validation error at a.b.0: expected int64");
  EXPECT_EQ(st.error().variant(), DbError::Variant::Validation);
}

TEST(ValidateValue, EmptyBasePath) {
  // With no base, a top-level fault has an empty path and its text drops the location part, giving
  // "validation error: expected bool".
  Status st = validate_value({}, prim(T::Bool), {}, i64(1));
  expect_outcome(st, {}, "expected bool", "empty base");
  EXPECT_EQ(st.error().text(), "validation error: expected bool");
}

// ---- check_constraints: every constraint, kinds, bounds and messages ----

struct ConstraintCase {
  const char* label;
  std::vector<Constraint> constraints;
  RowValue value;
  std::string message;  // "" when the value passes
};

// Runs check_constraints on bare values. A constraint on the wrong kind fails with a message
// naming the kind it needs, even when the bound would hold; e.g. MinI64 0 on uint64 1 or on a
// Timestamp fails.
TEST(CheckConstraints, Table) {
  using K = ConstraintKind;
  const Constraint email = Constraint::simple(K::Email);
  const Constraint url = Constraint::simple(K::Url);
  const Constraint non_empty = Constraint::simple(K::NonEmpty);
  // Bounds are inclusive for all three numeric kinds. Messages print values in full decimal:
  // INT64_MIN and INT64_MAX in full, UINT64_MAX as 18446744073709551615, and 1e20 with no
  // exponent, while 1.0 prints as 1 and infinities as inf and -inf. Lengths count UTF-8 bytes, so
  // the two-byte "é" has length 2 yet matches ^.$ as one character. Regex search is unanchored,
  // the kind is checked before the pattern compiles, and a bad pattern fails even on empty text.
  // The first failing constraint in list order wins.
  const ConstraintCase cases[] = {
      // Signed bounds, inclusive.
      {"i64 bounds inclusive", {Constraint::min_i64(0), Constraint::max_i64(0)}, i64(0), ""},
      {"i64 below", {Constraint::min_i64(1)}, i64(0), "value 0 is below minimum 1"},
      {"i64 above", {Constraint::max_i64(-1)}, i64(0), "value 0 is above maximum -1"},
      {"i64 extremes", {Constraint::min_i64(INT64_MAX)}, i64(INT64_MIN),
          "value -9223372036854775808 is below minimum 9223372036854775807"},
      {"i64 on uint64", {Constraint::min_i64(0)}, u64(1), "MinI64 constraint requires int64"},
      {"max i64 on float", {Constraint::max_i64(0)}, f64(0), "MaxI64 constraint requires int64"},
      {"i64 on timestamp", {Constraint::min_i64(0)}, RowValue(Timestamp{5}),
          "MinI64 constraint requires int64"},

      // Unsigned bounds.
      {"u64 ok", {Constraint::min_u64(1), Constraint::max_u64(1)}, u64(1), ""},
      {"u64 below", {Constraint::min_u64(2)}, u64(1), "value 1 is below minimum 2"},
      {"u64 above", {Constraint::max_u64(5)}, u64(UINT64_MAX),
          "value 18446744073709551615 is above maximum 5"},
      {"u64 on int64", {Constraint::min_u64(0)}, i64(1), "MinU64 constraint requires uint64"},
      {"max u64 on int64", {Constraint::max_u64(0)}, i64(1), "MaxU64 constraint requires uint64"},

      // Float bounds: IEEE comparisons, shortest display without exponent.
      {"f64 below", {Constraint::min_f64(1.0)}, f64(0.5), "value 0.5 is below minimum 1"},
      {"f64 above", {Constraint::max_f64(1.0)}, f64(1e20),
          "value 100000000000000000000 is above maximum 1"},
      {"f64 bounds inclusive", {Constraint::min_f64(2.5), Constraint::max_f64(2.5)}, f64(2.5), ""},
      {"NaN value", {Constraint::min_f64(0), Constraint::max_f64(0)}, f64(kNaN), ""},
      {"NaN bounds", {Constraint::min_f64(kNaN), Constraint::max_f64(kNaN)}, f64(-kInf), ""},
      {"negative zero", {Constraint::min_f64(0.0), Constraint::max_f64(-0.0)}, f64(-0.0), ""},
      {"infinities", {Constraint::max_f64(-kInf)}, f64(kInf), "value inf is above maximum -inf"},
      {"f64 on int64", {Constraint::min_f64(0)}, i64(1), "MinF64 constraint requires float64"},
      {"max f64 on int64", {Constraint::max_f64(0)}, i64(1), "MaxF64 constraint requires float64"},

      // Lengths: UTF-8 bytes of strings, bytes, list items.
      {"utf8 min", {Constraint::min_length(2)}, str("\xc3\xa9"), ""},
      {"utf8 max", {Constraint::max_length(1)}, str("\xc3\xa9"),
          "string length 2 is above maximum 1"},
      {"string below", {Constraint::min_length(3)}, str("ab"),
          "string length 2 is below minimum 3"},
      {"bytes below", {Constraint::min_length(3)}, bytes({1, 2}),
          "bytes length 2 is below minimum 3"},
      {"bytes above", {Constraint::max_length(1)}, bytes({1, 2}),
          "bytes length 2 is above maximum 1"},
      {"list below", {Constraint::min_length(1)}, RowValue(List{}),
          "list length 0 is below minimum 1"},
      {"list above", {Constraint::max_length(0)}, RowValue(List{i64(1)}),
          "list length 1 is above maximum 0"},
      {"min length on int", {Constraint::min_length(0)}, i64(1),
          "MinLength applies to string, bytes, or list"},
      {"max length on object", {Constraint::max_length(9)}, RowValue(FieldMap()),
          "MaxLength applies to string, bytes, or list"},

      // NonEmpty.
      {"non-empty string", {non_empty}, str(""), "string must be non-empty"},
      {"non-empty bytes", {non_empty}, bytes({}), "bytes must be non-empty"},
      {"non-empty list", {non_empty}, RowValue(List{}), "list must be non-empty"},
      {"non-empty ok", {non_empty}, str(" "), ""},
      {"non-empty on bool", {non_empty}, RowValue(false),
          "NonEmpty applies to string, bytes, or list"},

      // Email: an @ and a full stop anywhere.
      {"email both", {email}, str("a@b.c"), ""},
      {"email bare", {email}, str("@."), ""},
      {"email reversed", {email}, str(".@"), ""},
      {"email no dot", {email}, str("a@b"), "string is not a valid email shape"},
      {"email no at", {email}, str("a.b"), "string is not a valid email shape"},
      {"email empty", {email}, str(""), "string is not a valid email shape"},
      {"email on bytes", {email}, bytes({'@', '.'}), "Email constraint requires string"},

      // Url: http:// or https://, exact case.
      {"url bare http", {url}, str("http://"), ""},
      {"url https", {url}, str("https://x.y/z"), ""},
      {"url capitals", {url}, str("HTTP://x"), "string must be an http(s) URL"},
      {"url short", {url}, str("http:/"), "string must be an http(s) URL"},
      {"url other scheme", {url}, str("ftp://x"), "string must be an http(s) URL"},
      {"url not at start", {url}, str(" http://x"), "string must be an http(s) URL"},
      {"url on int", {url}, i64(1), "Url constraint requires string"},

      // Regex: unanchored search, UTF-8 text, compile faults as validation faults.
      {"regex inside", {Constraint::regex("b")}, str("abc"), ""},
      {"regex anchored", {Constraint::regex("^b")}, str("abc"), "string does not match regex"},
      {"regex end", {Constraint::regex("c$")}, str("abc"), ""},
      {"regex empty pattern", {Constraint::regex("")}, str(""), ""},
      {"regex utf8", {Constraint::regex("^.$")}, str("\xc3\xa9"), ""},
      {"regex no match", {Constraint::regex("[0-9]+")}, str("abc"), "string does not match regex"},
      {"regex invalid", {Constraint::regex("(")}, str("abc"),
          "invalid regex in schema: missing ): ("},
      {"regex invalid empty text", {Constraint::regex("(")}, str(""),
          "invalid regex in schema: missing ): ("},
      {"regex invalid repeat", {Constraint::regex("a**")}, str("a"),
          "invalid regex in schema: bad repetition operator: **"},
      {"regex on bytes", {Constraint::regex("a")}, bytes({'a'}),
          "Regex constraint requires string"},
      {"regex kind before compile", {Constraint::regex("(")}, i64(1),
          "Regex constraint requires string"},

      // The first failing constraint in list order is reported.
      {"order length first", {Constraint::min_length(5), email}, str("ab"),
          "string length 2 is below minimum 5"},
      {"order email first", {email, Constraint::min_length(5)}, str("ab"),
          "string is not a valid email shape"},
      {"passing ones skipped", {Constraint::min_length(1), email, url}, str("a@b."),
          "string must be an http(s) URL"},
      {"no constraints", {}, RowValue(), ""},
  };
  for (const ConstraintCase& c : cases) {
    // check_constraints does not descend, so every failure is expected at the path it was given,
    // {"p","0"}, and passes expect the empty path.
    const Path path = {"p", "0"};
    expect_outcome(check_constraints(path, c.constraints, c.value),
        c.message.empty() ? Path{} : path, c.message, c.label);
  }
}

// ---- validate_row: order of faults and top-level rules ----

struct RowCase {
  const char* label;
  Row row;
  Path path;
  std::string message;
};

TEST(ValidateRow, Table) {
  // validate_row is told id is the primary key and skips it, so id may be absent or of the wrong
  // kind; name is bounded, email is optional with Email, and tags is a required list.
  const std::vector<FieldDef> fields = {
      field("id", prim(T::Int64)),
      field("name", prim(T::String), {Constraint::max_length(3)}),
      field("email", FieldType::optional(prim(T::String)),
          {Constraint::simple(ConstraintKind::Email)}),
      field("tags", FieldType::list(prim(T::String))),
  };
  // A valid tags value reused by cases whose fault lies elsewhere.
  const RowValue tags = RowValue(List{str("x")});
  // Undeclared names are reported first, in name order, before any missing field or bad value.
  // Then each definition is checked in definition order: absent gives "missing field", Null on a
  // required field gives its own message, otherwise type and constraints run at the field's
  // one-segment path.
  const RowCase cases[] = {
      {"complete", obj({{"id", i64(1)}, {"name", str("abc")}, {"tags", tags}}), {}, ""},
      {"primary skipped", obj({{"id", str("not checked")}, {"name", str("a")}, {"tags", tags}}), {},
          ""},
      {"primary absent", obj({{"name", str("a")}, {"tags", tags}}), {}, ""},
      {"optional null", obj({{"name", str("a")}, {"tags", tags}, {"email", RowValue()}}), {}, ""},
      {"optional present", obj({{"name", str("a")}, {"tags", tags}, {"email", str("a@b")}}),
          {"email"}, "string is not a valid email shape"},
      {"unknown before missing", obj({{"zzz", i64(1)}}), {"zzz"}, "unknown field"},
      {"unknown in name order",
          obj({{"name", str("a")}, {"tags", tags}, {"y", i64(1)}, {"b", i64(1)}}), {"b"},
          "unknown field"},
      {"unknown before bad value", obj({{"name", i64(1)}, {"tags", tags}, {"x", i64(1)}}), {"x"},
          "unknown field"},
      {"missing", obj({{"tags", tags}}), {"name"}, "missing field"},
      {"missing in definition order", obj({}), {"name"}, "missing field"},
      {"required null", obj({{"name", RowValue()}, {"tags", tags}}), {"name"},
          "unexpected null for required field"},
      {"null before later missing", obj({{"name", RowValue()}}), {"name"},
          "unexpected null for required field"},
      {"field constraint", obj({{"name", str("abcd")}, {"tags", tags}}), {"name"},
          "string length 4 is above maximum 3"},
      {"list item path", obj({{"name", str("a")}, {"tags", RowValue(List{str("x"), i64(2)})}}),
          {"tags", "1"}, "expected string"},
  };
  for (const RowCase& c : cases) {
    expect_outcome(validate_row(fields, "id", c.row), c.path, c.message, c.label);
  }
}

TEST(ValidateRow, DefinitionOrderNotNameOrder) {
  // Neither b nor a is present; b is reported because it is defined first, though a sorts first.
  const std::vector<FieldDef> fields = {field("b", prim(T::Int64)), field("a", prim(T::Int64))};
  expect_outcome(validate_row(fields, "pk", Row()), {"b"}, "missing field", "b first");
}

TEST(ValidateRow, NestedFieldPathDeclaresNoTopLevelName) {
  // Only one-segment fields declare a top-level name.
  const std::vector<FieldDef> fields = {
      FieldDef{FieldPath{{"address", "city"}}, FieldType::optional(prim(T::String)), {}}};
  // The definition address.city declares no top-level name, so a row member named address is
  // undeclared, not a prefix match.
  expect_outcome(validate_row(fields, "pk", obj({{"address", str("x")}})), {"address"},
      "unknown field", "nested path");
}

TEST(ValidateRow, WideRowsAndObjectsFindTheSameFaults) {
  // The same cases with few and with many declared names around them.
  for (size_t extra : {size_t{2}, size_t{300}}) {
    std::vector<FieldDef> members;
    std::vector<FieldDef> fields = {
        field("id", prim(T::Int64)),
        FieldDef{FieldPath{{"deep", "x"}}, FieldType::optional(prim(T::Int64)), {}}};
    FieldMap wide_row = obj({{"id", i64(1)}});
    FieldMap wide_obj;
    for (size_t i = 0; i < extra; ++i) {
      std::string name = "m" + std::to_string(i);
      fields.push_back(field(name, FieldType::optional(prim(T::Int64))));
      members.push_back(field(name, FieldType::optional(prim(T::Int64))));
      wide_row.set(name, i64(1));
      wide_obj.set(name, i64(1));
    }
    // Declared twice: still declared.
    fields.push_back(field("m0", FieldType::optional(prim(T::Int64))));
    // The object type also lists m0 twice.
    members.push_back(field("m0", FieldType::optional(prim(T::Int64))));
    // The optional object member o holds all m members, so the wide object is checked member by
    // member beneath the row.
    fields.push_back(field("o", FieldType::optional(FieldType::object(members))));
    // m is taken by value, so each case gets a copy and wide_row and wide_obj stay unchanged for
    // the next case.
    auto with = [](FieldMap m, std::vector<std::pair<std::string, RowValue>> more) {
      for (auto& [k, v] : more) m.set(k, std::move(v));
      return m;
    };
    // Inside o, n is reported before zz with path {"o","n"} and the object-level message, which
    // differs from the row-level "unknown field".
    const RowCase cases[] = {
        {"all declared", with(wide_row, {{"o", RowValue(wide_obj)}}), {}, ""},
        {"unknown in name order", with(wide_row, {{"zz", i64(1)}, {"b", i64(1)}}), {"b"},
            "unknown field"},
        {"nested path declares no top-level name", with(wide_row, {{"deep", i64(1)}}), {"deep"},
            "unknown field"},
        {"unknown member in name order",
            with(wide_row, {{"o", RowValue(with(wide_obj, {{"zz", i64(1)}, {"n", i64(1)}}))}}),
            {"o", "n"}, "unknown field in object"},
    };
    for (const RowCase& c : cases)
      expect_outcome(validate_row(fields, "id", c.row), c.path, c.message,
          std::string(c.label) + " among " + std::to_string(extra));
  }
}

// ---- regex cache ----

TEST(RegexCache, SharesCompiledFormsAndFailures) {
  auto a = compiled_regex("ab+c");
  auto b = compiled_regex("ab+c");
  EXPECT_TRUE(a->ok());
  // The same pattern yields the same shared object, compared by address.
  EXPECT_EQ(a.get(), b.get());
  // A pattern that fails to compile is kept too, with its error text, and a later request for it
  // returns that same object.
  auto bad = compiled_regex("[z-a]");
  EXPECT_FALSE(bad->ok());
  EXPECT_EQ(bad->error(), "invalid character class range: z-a");
  EXPECT_EQ(compiled_regex("[z-a]").get(), bad.get());
}

TEST(RegexCache, SameOutcomeOnEveryCheck) {
  // A bad pattern fails every value anew, with the same text.
  const std::vector<Constraint> cs = {Constraint::regex("x{2,1001}")};
  // The pattern does not compile (invalid repetition size); each of three checks reports the same
  // validation error, so a kept failure is reported on every use, not only the first.
  for (int i = 0; i < 3; ++i) {
    expect_outcome(check_constraints(Path{"f"}, cs, str("xx")), {"f"},
        "invalid regex in schema: invalid repetition size: {2,1001}", "repeat");
  }
}

TEST(RegexCache, ConcurrentChecksPastTheBound) {
  // More distinct patterns than the cache keeps, from several threads: the
  // cache is emptied while other threads still match with its entries.
  std::vector<std::thread> threads;
  // One counter per thread, so threads write separate elements and nothing is shared while they
  // run.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // Each thread cycles twice through 150 anchored patterns; e.g. i = 151 gives n = "1" and
      // pattern ^1$.
      for (int i = 0; i < 300; ++i) {
        std::string n = std::to_string(i % 150);
        const std::vector<Constraint> cs = {Constraint::regex("^" + n + "$")};
        // The exact number must match and the same number with x appended must not; a wrong
        // compiled form handed out by the cache would show up as a nonzero count.
        if (!check_constraints(Path{"f"}, cs, RowValue(n))) ++failures[t];
        if (check_constraints(Path{"f"}, cs, RowValue(n + "x"))) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // The counters are read only after every thread has joined, so all their increments are visible.
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace velmo
