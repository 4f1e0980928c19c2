/*
 * Checks the record layer's formatting and key-encoding helpers against fixed tables. It covers
 * the debug and display text of doubles, the key bytes and debug text of each scalar kind,
 * field-path validation, scalar lookup by path, row projection, and the sorted name-to-value map
 * that rows are built from. Most tests loop over a case array and stream the input or case index
 * into the failure message, so a new case needs only a new row. sample_row builds the fixture that
 * the path and projection tests both read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/error.h"
#include "core/record/row_value.h"
#include "core/record/schema.h"
#include "core/text.h"

namespace velmo {
namespace {

TEST(FloatForms, DebugAndDisplay) {
  struct Case {
    double v;
    const char* debug;
    const char* display;
  };
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {1e20, "1e20", "100000000000000000000"},
      {-0.0, "-0.0", "-0"},
      {0.0, "0.0", "0"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-5", "0.00001"},
      {1e16, "1e16", "10000000000000000"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {-1.5e-7, "-1.5e-7", "-0.00000015"},
      {2.5, "2.5", "2.5"},
      {100.0, "100.0", "100"},
      {0.1, "0.1", "0.1"},
      {1e23, "1e23", "100000000000000000000000"},
      {1.2345e17, "1.2345e17", "123450000000000000"},
      {123456.789, "123456.789", "123456.789"},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_debug(c.v), c.debug) << c.v;
    // A null display marks a value whose positional text is too long to list here; the next test
    // covers those by round trip.
    if (c.display) {
      EXPECT_EQ(float_display(c.v), c.display) << c.v;
    }
  }
}

// Rather than listing long digit strings, checks that display text contains no 'e' and that strtod
// parses it back to exactly the same double. This holds even for the smallest subnormal and the
// largest double, so no digits are lost.
TEST(FloatForms, DisplayNeverUsesExponentAndReadsBack) {
  for (double v : {5e-324, 1.7976931348623157e308, 1e-300, 123.456e100}) {
    std::string s = float_display(v);
    EXPECT_EQ(s.find('e'), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

// Sets byte i to i*17, giving 0x00, 0x11, ... up to 15*17 = 255 = 0xff, so every byte is distinct
// and easy to spot in both key and debug form.
Uuid uuid_0_to_15() {
  Uuid u;
  for (uint8_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(i * 17);
  return u;
}

// Bools take two key bytes; 64-bit integers, timestamps and doubles take eight. Strings and byte
// arrays are their raw contents with no length prefix, and a uuid is its sixteen bytes.
// Timestamp{1} and int64 1 give the same key, so the kind is not encoded, while 0.0 and -0.0 give
// different keys.
TEST(KeyBytes, Table) {
  struct Case {
    ScalarValue v;
    std::string key;
  };
  const Case cases[] = {
      {true, std::string("\x00\x01", 2)},
      {false, std::string("\x00\x00", 2)},
      {int64_t{1}, std::string("\x01\0\0\0\0\0\0\0", 8)},
      {int64_t{-1}, std::string(8, '\xff')},
      {uint64_t{256}, std::string("\x00\x01\0\0\0\0\0\0", 8)},
      {Timestamp{1}, std::string("\x01\0\0\0\0\0\0\0", 8)},
      {1.0, std::string("\0\0\0\0\0\0\xf0\x3f", 8)},
      {0.0, std::string(8, '\0')},
      {-0.0, std::string("\0\0\0\0\0\0\0\x80", 8)},
      {std::string(), std::string()},
      {std::string("ab"), std::string("ab")},
      {Bytes{1, 0, 255}, std::string("\x01\x00\xff", 3)},
      {uuid_0_to_15(),
       std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar_key_bytes(c.v), c.key) << scalar_debug(c.v);
}

// append_scalar_key_bytes writes after whatever out already holds instead of clearing it, so keys
// of several scalars can be concatenated: x, then yz, then the two bool bytes.
TEST(KeyBytes, AppendAddsToExistingBytes) {
  KeyBytes out = "x";
  append_scalar_key_bytes(std::string("yz"), out);
  append_scalar_key_bytes(true, out);
  EXPECT_EQ(out, std::string("xyz\x00\x01", 5));
}

TEST(DebugForms, Scalars) {
  struct Case {
    ScalarValue v;
    const char* text;
  };
  const Case cases[] = {
      {true, "Bool(true)"},
      {false, "Bool(false)"},
      {int64_t{-5}, "Int64(-5)"},
      {std::numeric_limits<int64_t>::min(), "Int64(-9223372036854775808)"},
      {std::numeric_limits<uint64_t>::max(), "Uint64(18446744073709551615)"},
      {2.0, "Float64(2.0)"},
      {1e16, "Float64(1e16)"},
      {0.0001, "Float64(0.0001)"},
      {0.00001, "Float64(1e-5)"},
      {std::string("a\"b\n"), "String(\"a\\\"b\\n\")"},
      {Bytes{1, 255}, "Bytes([1, 255])"},
      {Bytes{}, "Bytes([])"},
      {uuid_0_to_15(),
       "Uuid([0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255])"},
      {Timestamp{-1}, "Timestamp(-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(scalar_debug(c.v), c.text);
}

// Segments print as separate quoted items, so a single segment containing a dot stays one item and
// is not split; quotes and tabs inside a segment are escaped.
TEST(DebugForms, FieldPathAndIndexKind) {
  EXPECT_EQ(field_path_debug(FieldPath{{"a", "b"}}), "FieldPath([\"a\", \"b\"])");
  EXPECT_EQ(field_path_debug(FieldPath{{"a.b"}}), "FieldPath([\"a.b\"])");
  EXPECT_EQ(field_path_debug(FieldPath{{"q\"", "t\t"}}), "FieldPath([\"q\\\"\", \"t\\t\"])");
  EXPECT_STREQ(index_kind_debug(IndexKind::Unique), "Unique");
  EXPECT_STREQ(index_kind_debug(IndexKind::NonUnique), "NonUnique");
}

// field_path_from_segments rejects an empty list and any empty segment, but keeps dots and
// surrounding spaces as given. inner_text is the bare message, while text adds the schema error
// prefix.
TEST(FieldPaths, FromSegments) {
  auto empty = field_path_from_segments({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().inner_text(), "invalid field path");
  auto blank = field_path_from_segments({"a", ""});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "schema error: invalid field path");
  auto dotted = field_path_from_segments({"a.b"});
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->size(), 1u);
  auto spaced = field_path_from_segments({" a ", "b"});
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->segments, (std::vector<std::string>{" a ", "b"}));
  // Paths compare segment by segment, so the two segments a, b differ from the single segment a.b.
  EXPECT_FALSE((FieldPath{{"a", "b"}} == FieldPath{{"a.b"}}));
}

// Builds the map through set, so a repeated name overwrites the earlier value and the result is
// ordered by the map's own sorting, not by the list.
FieldMap object(std::initializer_list<std::pair<const char*, RowValue>> items) {
  FieldMap m;
  for (const auto& [name, value] : items) m.set(name, value);
  return m;
}

// A row: a = {b: 1, c: 2, d: 3, n: null, deep: {x: {y: 7}}}, l = [1], s = "t", z = null
Row sample_row() {
  FieldMap deep = object({{"x", RowValue(object({{"y", int64_t{7}}}))}});
  FieldMap a = object({{"b", int64_t{1}},
                       {"c", int64_t{2}},
                       {"d", int64_t{3}},
                       {"n", Null{}},
                       {"deep", RowValue(deep)}});
  return object({{"a", RowValue(a)},
                 {"l", RowValue(List{RowValue(int64_t{1})})},
                 {"s", std::string("t")},
                 {"z", Null{}}});
}

// scalar_at_path yields a value only when every segment steps through an object and the last one
// lands on a scalar. Null, lists, objects, missing names and steps into a list or scalar all give
// nullopt.
TEST(ScalarAtPath, Cases) {
  struct Case {
    std::vector<std::string> path;
    std::optional<ScalarValue> want;
  };
  const Case cases[] = {
      {{"a", "b"}, int64_t{1}},
      {{"a", "n"}, std::nullopt},  // null is no scalar
      {{"l", "b"}, std::nullopt},  // through a list
      {{"s", "b"}, std::nullopt},  // through a scalar
      {{"a", "missing"}, std::nullopt},
      {{"missing"}, std::nullopt},
      {{"a"}, std::nullopt},  // an object is no scalar
      {{"l"}, std::nullopt},
      {{"s"}, std::string("t")},
      {{"a", "deep", "x", "y"}, int64_t{7}},
  };
  Row row = sample_row();
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_at_path(row, FieldPath{c.path}), c.want) << c.path.size();
  }
}

// project_row keeps only the given paths and rebuilds the nested objects around each kept value.
// Paths that fail to resolve add nothing, but a null reached at the end of a path is kept.
TEST(ProjectRow, Cases) {
  Row row = sample_row();
  const RowValue& a = *row.find("a");
  const FieldMap y7 = object({{"y", int64_t{7}}});
  struct Case {
    std::vector<std::vector<std::string>> paths;
    Row want;
  };
  const Case cases[] = {
      // Shared prefixes combine into one object.
      {{{"a", "b"}, {"a", "c"}},
       object({{"a", RowValue(object({{"b", int64_t{1}}, {"c", int64_t{2}}}))}})},
      // A whole field, then a path under it: the whole field stays.
      {{{"a"}, {"a", "b"}}, object({{"a", a}})},
      // A path, then the whole field: the whole field replaces it.
      {{{"a", "b"}, {"a"}}, object({{"a", a}})},
      {{{"missing"}}, Row()},
      {{{"l", "x"}, {"a", "b", "c"}}, Row()},  // walks through a list and a scalar fail
      {{{"z"}}, object({{"z", Null{}}})},
      {{{"a", "n"}}, object({{"a", RowValue(object({{"n", Null{}}}))}})},
      {{{"a", "deep", "x", "y"}, {"s"}},
       object({{"a", RowValue(object({{"deep", RowValue(object({{"x", RowValue(y7)}}))}}))},
               {"s", std::string("t")}})},
      {{{"l"}}, object({{"l", RowValue(List{RowValue(int64_t{1})})}})},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<FieldPath> paths;
    for (const auto& p : cases[i].paths) paths.push_back(FieldPath{p});
    EXPECT_EQ(project_row(row, paths), cases[i].want) << "case " << i;
    // Each case runs again with the paths reversed to show the result does not depend on path
    // order; this matters most for the pairs of a whole field and a path under it.
    std::reverse(paths.begin(), paths.end());
    EXPECT_EQ(project_row(row, paths), cases[i].want) << "case " << i << " reversed";
  }
}

// from_entries must match setting the entries one by one: the last entry for a name wins even when
// it is null, and the output is sorted by name. For example, b=1, a=2, b=3, b=null gives a=2,
// b=null.
TEST(FieldMap, FromEntriesKeepsTheLastOfEachName) {
  using E = FieldMap::Entry;
  struct Case {
    std::vector<E> entries;
    Row want;
  };
  const Case cases[] = {
      {{}, Row()},
      {{E{"a", int64_t{1}}, E{"b", int64_t{2}}}, object({{"a", int64_t{1}}, {"b", int64_t{2}}})},
      {{E{"b", int64_t{2}}, E{"a", int64_t{1}}}, object({{"a", int64_t{1}}, {"b", int64_t{2}}})},
      {{E{"b", int64_t{1}}, E{"a", int64_t{2}}, E{"b", int64_t{3}}, E{"b", Null{}}},
       object({{"a", int64_t{2}}, {"b", Null{}}})},
      {{E{"a", int64_t{1}}, E{"a", int64_t{2}}}, object({{"a", int64_t{2}}})},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Row by_set;
    for (const E& e : cases[i].entries) by_set.set(e.first, e.second);
    Row built = FieldMap::from_entries(cases[i].entries);
    EXPECT_EQ(built, cases[i].want) << "case " << i;
    EXPECT_EQ(built, by_set) << "case " << i;
  }
}

// row_value_into_scalar fails with the format error text for null, list and object values, and
// row_value_as_scalar gives an empty result for the same values. A timestamp passes through
// unchanged.
TEST(RowValues, IntoScalar) {
  auto ok = row_value_into_scalar(RowValue(std::string("x")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, ScalarValue(std::string("x")));
  for (RowValue v : {RowValue(Null{}), RowValue(List{}), RowValue(FieldMap{})}) {
    auto r = row_value_into_scalar(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "format error: record payload type does not match schema");
    EXPECT_FALSE(row_value_as_scalar(v));
  }
  EXPECT_EQ(row_value_as_scalar(RowValue(Timestamp{3})), ScalarValue(Timestamp{3}));
}

// Names sort by raw byte value, so B (0x42) comes before a, and the two-byte é comes after all
// ASCII. Setting an existing name replaces its value without adding an entry, which is why the
// size is 3 after erasing B. erase reports whether the name was present.
TEST(FieldMaps, KeptSortedBytewise) {
  FieldMap m;
  m.set("b", int64_t{1});
  m.set("a", int64_t{2});
  m.set("B", int64_t{3});
  m.set("\xc3\xa9", int64_t{5});  // é: bytes above 0x7f sort after ASCII
  m.set("a", int64_t{4});
  std::vector<std::string> names;
  for (const auto& [name, value] : m) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(*m.find("a"), RowValue(int64_t{4}));
  EXPECT_TRUE(m.erase("B"));
  EXPECT_FALSE(m.erase("B"));
  EXPECT_EQ(m.size(), 3u);
}

}  // namespace
}  // namespace velmo
