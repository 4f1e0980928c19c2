/*
 * Checks parse_json against exact fault texts with line and column, the nesting limit, the split
 * between integer and float numbers, JsonInt conversions, string escapes, literals, whitespace and
 * duplicate object keys. Two helpers wrap the parser: fault_text gives the error text or a marker
 * on success, and parsed expects success and hands back the value. Each test builds its input,
 * parses it and checks the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/json.h"

namespace velmo {
namespace {

// On success this returns "<parsed>" instead of reading error(), so a case that wrongly parses
// fails as a readable text mismatch.
std::string fault_text(std::string_view text) {
  auto r = parse_json(text);
  return r ? std::string("<parsed>") : r.error().text();
}

// On failure this records a nonfatal expectation and returns a default JsonValue, so the caller's
// following ASSERT on kind or pointer stops that case.
JsonValue parsed(std::string_view text) {
  auto r = parse_json(text);
  // The ternary reads error() only when there is no value.
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? *r : JsonValue();
}

TEST(JsonReader, FaultTextsWithPosition) {
  struct Case { std::string text; const char* want; };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[x]", "expected value at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"{1:2}", "expected `\"` at line 1 column 2"},
      {"{,}", "expected `\"` at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e309]", "number out of range at line 1 column 9"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1, \n]", "trailing comma at line 2 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"{} \n\n  }", "trailing characters at line 3 column 3"},
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
      {"{\"a\":\r\n\t[1,\n2 3]}", "expected `,` or `]` at line 3 column 3"},
  };
  // The input text is streamed after a failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(fault_text(c.text), c.want) << c.text;
}

TEST(JsonReader, FaultCarriesLineAndColumn) {
  auto r = parse_json("[1,\n 2,\n ]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description, "trailing comma");
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().column, 2u);
}

// An array leaf adds no level, while the "{}" leaf is a container and adds one.
TEST(JsonReader, NestingLimit) {
  ASSERT_EQ(kJsonMaxDepth, 128);
  auto nest = [](int depth, const char* open, const char* leaf, const char* close) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += open;
    s += leaf;
    for (int k = 0; k < depth; ++k) s += close;
    return s;
  };
  // 128 nested arrays are exactly at the limit and still parse.
  EXPECT_TRUE(parse_json(nest(128, "[", "", "]")).has_value());
  EXPECT_TRUE(parse_json(nest(128, "{\"a\":", "1", "}")).has_value());
  // 127 arrays plus the inner object make 128 open containers, which is allowed.
  EXPECT_TRUE(parse_json(nest(127, "[", "{}", "]")).has_value());
  // The 129th '[' is the 129th character, and the fault is reported there.
  EXPECT_EQ(fault_text(nest(129, "[", "", "]")), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(fault_text(nest(128, "[", "{}", "]")), "recursion limit exceeded at line 1 column 129");
  // Each object level is the five characters {"a":, so the 129th '{' sits at 128 * 5 + 1 = 641.
  EXPECT_EQ(fault_text(nest(129, "{\"a\":", "1", "}")),
            "recursion limit exceeded at line 1 column 641");
  // Depth is the count of open containers, not of containers seen.
  std::string siblings = "[" + nest(127, "[", "", "]") + "," + nest(127, "[", "", "]") + "]";
  // Each branch is 1 + 127 = 128 deep, and the first closes before the second opens.
  EXPECT_TRUE(parse_json(siblings).has_value());
}

// Integer texts without fraction or exponent parse as Kind::Int, stored as magnitude plus sign.
// "-0" has negative false, and the range runs up to 2^64 - 1 and down to -2^63.
TEST(JsonReader, IntegersApartFromFloats) {
  struct IntCase { const char* text; uint64_t magnitude; bool negative; };
  const IntCase ints[] = {
      {"0", 0, false},
      {"-0", 0, false},
      {"7", 7, false},
      {"-7", 7, true},
      {"9223372036854775807", 9223372036854775807ull, false},
      {"9223372036854775808", 9223372036854775808ull, false},
      {"-9223372036854775808", 9223372036854775808ull, true},
      {"18446744073709551615", 18446744073709551615ull, false},
  };
  for (const auto& c : ints) {
    JsonValue v = parsed(c.text);
    ASSERT_EQ(v.kind(), JsonValue::Kind::Int) << c.text;
    EXPECT_EQ(*v.as_int(), (JsonInt{c.magnitude, c.negative})) << c.text;
  }

  // Numbers outside the Int range fall back to Float. 2^64 is one past the unsigned maximum.
  // -9223372036854775809 has a magnitude that fits in 64 bits, yet it is below -2^63, so it is a
  // float. Underflow rounds to a zero that keeps its sign. A zero mantissa with a huge exponent
  // gives 0.0, where 1e400 is a range fault.
  struct FloatCase { const char* text; double value; };
  const FloatCase floats[] = {
      {"1.0", 1.0},
      {"-0.0", -0.0},
      {"1e2", 100.0},
      {"1E+2", 100.0},
      {"-1.5e-3", -1.5e-3},
      {"0.1", 0.1},
      {"123.456e1", 1234.56},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000001e5",
       0.0},
      {"0e999999999999999999999", 0.0},
  };
  for (const auto& c : floats) {
    JsonValue v = parsed(c.text);
    ASSERT_EQ(v.kind(), JsonValue::Kind::Float) << c.text;
    EXPECT_EQ(*v.as_float(), c.value) << c.text;
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign bit is compared separately.
    EXPECT_EQ(std::signbit(*v.as_float()), std::signbit(c.value)) << c.text;
  }
}

// to_i64 is empty above INT64_MAX for positives and below INT64_MIN for negatives. to_u64 is empty
// for any negative. to_double applies the sign to the magnitude.
TEST(JsonReader, IntConversions) {
  struct Case { JsonInt n; std::optional<int64_t> i64; std::optional<uint64_t> u64; double d; };
  const Case cases[] = {
      {{0, false}, 0, 0u, 0.0},
      {{5, true}, -5, std::nullopt, -5.0},
      {{9223372036854775807ull, false}, INT64_MAX, 9223372036854775807ull, 9223372036854775807.0},
      {{9223372036854775808ull, false}, std::nullopt, 9223372036854775808ull, 9223372036854775808.0},
      {{9223372036854775808ull, true}, INT64_MIN, std::nullopt, -9223372036854775808.0},
      {{UINT64_MAX, false}, std::nullopt, UINT64_MAX, 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.n.to_i64(), c.i64) << c.n.magnitude;
    EXPECT_EQ(c.n.to_u64(), c.u64) << c.n.magnitude;
    EXPECT_EQ(c.n.to_double(), c.d) << c.n.magnitude;
  }
}

TEST(JsonReader, Strings) {
  struct Case { const char* text; std::string want; };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("a\uD800\uDC00b")", "a\xf0\x90\x80\x80" "b"},
      {"\"caf\xc3\xa9 \xe2\x82\xac\x7f\"", "caf\xc3\xa9 \xe2\x82\xac\x7f"},
  };
  for (const auto& c : cases) {
    JsonValue v = parsed(c.text);
    ASSERT_NE(v.as_string(), nullptr) << c.text;
    EXPECT_EQ(*v.as_string(), c.want) << c.text;
  }
}

TEST(JsonReader, LiteralsArraysAndWhitespace) {
  // Space, tab, CR and LF are skipped before, between and after tokens.
  JsonValue v = parsed(" \t\r\n[null, true ,false,[ ],{ },\"x\",-2,0.5] \n");
  const JsonArray* a = v.as_array();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 8u);
  EXPECT_TRUE((*a)[0].is_null());
  EXPECT_EQ(*(*a)[1].as_bool(), true);
  EXPECT_EQ(*(*a)[2].as_bool(), false);
  EXPECT_TRUE((*a)[3].as_array()->empty());
  EXPECT_TRUE((*a)[4].as_object()->empty());
  EXPECT_EQ(*(*a)[5].as_string(), "x");
  EXPECT_EQ((*a)[6].as_int()->to_i64(), -2);
  EXPECT_EQ(*(*a)[7].as_float(), 0.5);
}

TEST(JsonReader, ObjectKeepsFirstOrderAndLastValue) {
  JsonValue v = parsed(R"({"b": 1, "a": {"x": null}, "b": 3, "c\u0041": [2]})");
  const JsonObject* o = v.as_object();
  ASSERT_NE(o, nullptr);
  // The repeated "b" keeps its first position but takes the value 3 from its last occurrence, so
  // three members remain.
  ASSERT_EQ(o->size(), 3u);
  EXPECT_EQ((*o)[0].first, "b");
  EXPECT_EQ((*o)[0].second.as_int()->to_i64(), 3);
  EXPECT_EQ((*o)[1].first, "a");
  EXPECT_EQ((*o)[2].first, "cA");
  EXPECT_EQ(v.find("b")->as_int()->to_i64(), 3);
  EXPECT_TRUE(v.find("a")->find("x")->is_null());
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(v.find("b")->find("b"), nullptr);  // not an object
}

TEST(JsonReader, LargeObjectDuplicates) {
  // Enough members that the key index takes over from the linear search.
  std::string text = "{";
  // Forty distinct keys, k0..k39, with value k.
  for (int k = 0; k < 40; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // Every third key (k0, k3, ..., k39) repeats with value -k. Order stays that of first
  // appearance.
  for (int k = 0; k < 40; k += 3) text += "\"k" + std::to_string(k) + "\":" + std::to_string(-k) + ",";
  // k5 is not a multiple of 3, so its only rewrite is this final string.
  text += "\"k5\":\"last\"}";
  JsonValue v = parsed(text);
  const JsonObject* o = v.as_object();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 40u);
  for (int k = 0; k < 40; ++k) {
    EXPECT_EQ((*o)[k].first, "k" + std::to_string(k));
    if (k == 5) {
      EXPECT_EQ(*(*o)[k].second.as_string(), "last");
    } else {
      // For k0 the rewritten value is -0, which is still 0.
      EXPECT_EQ((*o)[k].second.as_int()->to_i64(), k % 3 == 0 ? -k : k);
    }
  }
}

}  // namespace
}  // namespace velmo
