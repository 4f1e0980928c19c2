/*
 * Tests for the binary record payload codec, checked against exact byte strings built with the hex
 * and cat helpers. A payload, as these expectations show, is a little-endian u16 version, u32
 * collection id, u32 schema version, an op byte, the tagged primary key, a u32 value count, then
 * one value per non-primary top-level field. Tests also cover single values through
 * encode_row_value and decode_row_value, the typed errors for malformed input, the limit on
 * zero-width items, and reading version 1 payloads.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "core/record/payload.h"

namespace velmo {
namespace {

// "02 00, 01" -> {0x02, 0x00, 0x01}; blanks and commas are ignored.
Bytes hex(std::string_view s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Digits are taken in pairs. A final unpaired digit is dropped because the loop needs i + 1 <
  // size, and a string with no hex digits gives empty Bytes.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Joins byte strings in argument order, so an expected payload can be written as header, op, key
// and values.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

FieldType prim(FieldTypeTag t) { return FieldType::primitive(t); }
// Builds a top-level field: a one-segment path, the given type and no constraints.
FieldDef field(std::string name, FieldType type) {
  return FieldDef{FieldPath{{std::move(name)}}, std::move(type), {}};
}
// Wraps the name/value pairs in a FieldMap, giving an object value for object-typed fields.
RowValue object(std::initializer_list<std::pair<const char*, RowValue>> items) {
  FieldMap m;
  for (const auto& [k, v] : items) m.set(k, v);
  return RowValue(std::move(m));
}

const FieldType kInt = prim(FieldTypeTag::Int64);
const FieldType kStr = prim(FieldTypeTag::String);

// {id: int64 primary, name: string}
struct IdNameSchema {
  // id comes first and is the primary key through id(), so name is the only non-primary field and
  // an insert carries exactly one value.
  std::vector<FieldDef> fields{field("id", kInt), field("name", kStr)};
  const FieldDef& id() const { return fields[0]; }
};

TEST(RecordPayload, InsertAndDeleteBytes) {
  IdNameSchema s;
  RowValue name(std::string("ab"));
  RecordFieldValue pairs[] = {{&s.fields[1], &name}};
  auto bytes = encode_record_payload(1, 1, RecordOp::Insert, ScalarValue(int64_t{7}), s.id(), pairs);
  ASSERT_TRUE(bytes);
  // Version 2 as a u16, then collection id 1 and schema version 1 as u32, all little-endian.
  const Bytes header = hex("02 00, 01 00 00 00, 01 00 00 00");
  // Tag 01 marks int64, followed by 7 as eight little-endian bytes.
  const Bytes key = hex("01 07 00 00 00 00 00 00 00");
  // Op byte 01 is insert, then the key, a value count of 1, and name as string tag 04 with u32
  // length 2 and the bytes "ab".
  EXPECT_EQ(*bytes, cat({header, hex("01"), key, hex("01 00 00 00, 04 02 00 00 00 61 62")}));

  auto rec = decode_record_payload(*bytes, s.fields, "id", s.id());
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->primary_key, ScalarValue(int64_t{7}));
  EXPECT_EQ(rec->collection_id, 1u);
  EXPECT_EQ(rec->schema_version, 1u);
  EXPECT_EQ(rec->op, RecordOp::Insert);
  Row want;
  want.set("name", name);
  // values holds only non-primary fields. The key comes back separately in primary_key.
  EXPECT_EQ(rec->values, want);

  // A delete ignores any pairs and reads back with no values whatever the schema.
  auto del = encode_record_payload(1, 1, RecordOp::Delete, ScalarValue(int64_t{7}), s.id(), pairs);
  ASSERT_TRUE(del);
  // Op byte 03 and a zero count: the name pair passed in is not written.
  EXPECT_EQ(*del, cat({header, hex("03"), key, hex("00 00 00 00")}));
  // Adding a list field to the schema does not affect decoding, because a delete reads no values.
  std::vector<FieldDef> wider = s.fields;
  wider.push_back(field("extra", FieldType::list(kInt)));
  auto drec = decode_record_payload(*del, wider, "id", s.id());
  ASSERT_TRUE(drec) << drec.error().text();
  EXPECT_EQ(drec->op, RecordOp::Delete);
  EXPECT_TRUE(drec->values.empty());
}

// One value against one type: its exact bytes where given, and the round trip.
TEST(RecordPayload, ValueRoundTripByType) {
  Uuid u;
  // Each uuid byte is different, so swapped or shifted bytes would break the round trip.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(i * 17);
  FieldType point = FieldType::object({field("x", kInt), field("tags", FieldType::list(kStr))});
  FieldType nested = FieldType::object(
      {field("p", point), field("note", FieldType::optional(kStr)),
       field("kind", FieldType::enumeration({"a", "b"}))});
  FieldType deep = kInt;
  RowValue deep_value(int64_t{1});
  // Even steps wrap the type in a list and odd steps in an optional, giving 32 type levels. The
  // value gains a List layer only on even steps, because an optional holding a present value is
  // stored as that value, so it ends with 16 list layers.
  for (int i = 0; i < 32; ++i) {
    deep = i % 2 ? FieldType::optional(deep) : FieldType::list(deep);
    if (i % 2 == 0) deep_value = RowValue(List{deep_value});
  }
  struct Case {
    const char* name;
    FieldType type;
    RowValue value;
    const char* bytes;  // nullptr: round trip only
  };
  // Primitives start with a one-byte tag (bool 00 through timestamp 07, enum written as string tag
  // 04). Optionals add a presence byte, lists a u32 count, objects nothing but their members in
  // schema order. Numbers are little-endian: -2 is fe ff ..., and 1.5, whose IEEE bits are
  // 0x3FF8000000000000, is 00 ... f8 3f. Both null optional-of-optional and null optional write a
  // single 00.
  const Case cases[] = {
      {"bool", prim(FieldTypeTag::Bool), RowValue(true), "00 01"},
      {"int64", kInt, RowValue(int64_t{-2}), "01 fe ff ff ff ff ff ff ff"},
      {"uint64", prim(FieldTypeTag::Uint64), RowValue(uint64_t{1} << 63), "02 00 00 00 00 00 00 00 80"},
      {"float64", prim(FieldTypeTag::Float64), RowValue(1.5), "03 00 00 00 00 00 00 f8 3f"},
      {"string", kStr, RowValue(std::string("h\xc3\xa9")), "04 03 00 00 00 68 c3 a9"},
      {"empty string", kStr, RowValue(std::string()), "04 00 00 00 00"},
      {"bytes", prim(FieldTypeTag::Bytes), RowValue(Bytes{0, 255}), "05 02 00 00 00 00 ff"},
      {"uuid", prim(FieldTypeTag::Uuid), RowValue(u), nullptr},
      {"timestamp", prim(FieldTypeTag::Timestamp), RowValue(Timestamp{-1}), "07 ff ff ff ff ff ff ff ff"},
      {"optional null", FieldType::optional(kInt), RowValue(), "00"},
      {"optional int", FieldType::optional(kInt), RowValue(int64_t{5}), "01 01 05 00 00 00 00 00 00 00"},
      {"optional optional null", FieldType::optional(FieldType::optional(kInt)), RowValue(), "00"},
      {"optional optional int", FieldType::optional(FieldType::optional(kInt)), RowValue(int64_t{5}),
       "01 01 01 05 00 00 00 00 00 00 00"},
      {"list", FieldType::list(kStr), RowValue(List{RowValue(std::string("a")), RowValue(std::string("b"))}),
       "02 00 00 00 04 01 00 00 00 61 04 01 00 00 00 62"},
      {"empty list", FieldType::list(kInt), RowValue(List{}), "00 00 00 00"},
      {"list of optional", FieldType::list(FieldType::optional(kInt)),
       RowValue(List{RowValue(), RowValue(int64_t{1})}), "02 00 00 00 00 01 01 01 00 00 00 00 00 00 00"},
      {"enum", FieldType::enumeration({"red", "green"}), RowValue(std::string("red")),
       "04 03 00 00 00 72 65 64"},
      {"object", point, object({{"x", RowValue(int64_t{1})}, {"tags", RowValue(List{})}}),
       "01 01 00 00 00 00 00 00 00 00 00 00 00"},
      {"nested object", nested,
       object({{"p", object({{"x", RowValue(int64_t{2})}, {"tags", RowValue(List{RowValue(std::string("t"))})}})},
               {"note", RowValue(std::string("n"))},
               {"kind", RowValue(std::string("b"))}}),
       nullptr},
      {"list of objects", FieldType::list(point),
       RowValue(List{object({{"x", RowValue(int64_t{3})}, {"tags", RowValue(List{})}})}), nullptr},
      {"32 levels", deep, deep_value, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out{0xaa};  // values are appended after what is there
    ASSERT_TRUE(encode_row_value(c.value, c.type, out));
    if (c.bytes) {
      // The expected bytes follow the 0xaa marker, which shows encoding appends and leaves
      // existing content alone.
      EXPECT_EQ(out, cat({hex("aa"), hex(c.bytes)}));
    }
    ByteReader r(out);
    // Skips the marker so decoding starts at the encoded value.
    r.u8();
    auto back = decode_row_value(r, c.type);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.value);
    // The decoder must consume exactly the bytes the encoder wrote.
    EXPECT_TRUE(r.at_end());
  }
}

TEST(RecordPayload, WholeRecordRoundTripWithEveryType) {
  FieldType obj = FieldType::object({field("a", kInt), field("b", FieldType::optional(kStr))});
  std::vector<FieldDef> fields = {
      field("zeta", kStr),  // decoded out of name order
      field("id", prim(FieldTypeTag::Uuid)),
      field("flag", prim(FieldTypeTag::Bool)),
      field("maybe", FieldType::optional(FieldType::list(kInt))),
      field("obj", obj),
      field("color", FieldType::enumeration({"red"})),
      FieldDef{FieldPath{{"obj", "a"}}, kInt, {}},  // a nested path is never stored
      field("at", prim(FieldTypeTag::Timestamp)),
  };
  Row row;
  row.set("zeta", RowValue(std::string("z")));
  row.set("flag", RowValue(false));
  row.set("maybe", RowValue(List{RowValue(int64_t{4})}));
  row.set("obj", object({{"a", RowValue(int64_t{9})}, {"b", RowValue()}}));
  row.set("color", RowValue(std::string("red")));
  row.set("at", RowValue(Timestamp{123}));
  Uuid key;
  key.bytes[0] = 1;

  // non_primary_fields drops the primary "id" and the two-segment path obj.a, leaving six fields
  // in schema order.
  std::vector<const FieldDef*> defs = non_primary_fields(fields, "id");
  ASSERT_EQ(defs.size(), 6u);
  std::vector<RecordFieldValue> pairs;
  // Pairs are looked up by top-level name. The row has no "id", which travels as the key.
  for (const FieldDef* d : defs) pairs.push_back({d, row.find(d->path.front())});
  // fields[1] is the uuid primary key definition, so the key is written with the uuid tag.
  auto bytes = encode_record_payload(3, 4, RecordOp::Replace, ScalarValue(key), fields[1], pairs);
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto from_row = encode_record_payload_from_row(3, 4, RecordOp::Replace, ScalarValue(key),
                                                 fields[1], fields, row);
  ASSERT_TRUE(from_row);
  // Encoding from a row must give the same bytes as encoding explicit field/value pairs.
  EXPECT_EQ(*from_row, *bytes);

  auto rec = decode_record_payload(*bytes, fields, "id", fields[1]);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->primary_key, ScalarValue(key));
  EXPECT_EQ(rec->collection_id, 3u);
  EXPECT_EQ(rec->schema_version, 4u);
  EXPECT_EQ(rec->op, RecordOp::Replace);
  EXPECT_EQ(rec->values, row);
}

// An absent optional object member is written as Null and reads back as Null;
// an absent required member still fails.
TEST(RecordPayload, AbsentOptionalObjectMember) {
  FieldType obj = FieldType::object({field("a", kInt), field("b", FieldType::optional(kStr))});
  Bytes out;
  ASSERT_TRUE(encode_row_value(object({{"a", RowValue(int64_t{1})}}), obj, out));
  // Member a as tagged int64 1, then 00 as the absence byte for the missing optional b.
  EXPECT_EQ(out, hex("01 01 00 00 00 00 00 00 00 00"));
  ByteReader r(out);
  auto back = decode_row_value(r, obj);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, object({{"a", RowValue(int64_t{1})}, {"b", RowValue()}}));

  Bytes none;
  // The required member a is missing. The call must fail with this error and write nothing into
  // none.
  auto missing = encode_row_value(object({{"b", RowValue()}}), obj, none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "format error: truncated record payload");
  EXPECT_TRUE(none.empty());
}

TEST(RecordPayload, ObjectMembersSharingANameKeepTheLater) {
  // Both members are named "a". Each is decoded in turn and the second value, 2, replaces the
  // first.
  FieldType obj = FieldType::object({field("a", kInt), field("a", kInt)});
  Bytes in = hex("01 01 00 00 00 00 00 00 00 01 02 00 00 00 00 00 00 00");
  ByteReader r(in);
  auto v = decode_row_value(r, obj);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, object({{"a", RowValue(int64_t{2})}}));
}

TEST(RecordPayload, EncoderMismatches) {
  const std::string mismatch = "format error: record payload type does not match schema";
  struct Case {
    const char* name;
    FieldType type;
    RowValue value;
  };
  // The last two cases show that items inside lists and values inside optionals are still checked
  // against the inner type.
  const Case cases[] = {
      {"uint64 for int64", kInt, RowValue(uint64_t{1})},
      {"null for required", kInt, RowValue()},
      {"list for primitive", kInt, RowValue(List{})},
      {"object for primitive", kStr, object({})},
      {"scalar for list", FieldType::list(kInt), RowValue(int64_t{1})},
      {"list for object", FieldType::object({}), RowValue(List{})},
      {"int for enum", FieldType::enumeration({"a"}), RowValue(int64_t{1})},
      {"wrong item", FieldType::list(kInt), RowValue(List{RowValue(true)})},
      {"wrong inside optional", FieldType::optional(kInt), RowValue(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out{1, 2};
    auto st = encode_row_value(c.value, c.type, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), mismatch);
    EXPECT_EQ(out, (Bytes{1, 2}));  // nothing left behind
  }
  IdNameSchema s;
  // A uint64 key against the int64 primary definition fails with the same message, even with no
  // value pairs.
  auto bad_key = encode_record_payload(1, 1, RecordOp::Insert, ScalarValue(uint64_t{7}), s.id(), {});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().text(), mismatch);
  Bytes out;
  // An optional type is rejected here even though the scalar matches its inner type.
  auto st = encode_tagged_scalar(ScalarValue(int64_t{1}), FieldType::optional(kInt), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), mismatch);
}

TEST(RecordPayload, DecoderFaults) {
  IdNameSchema s;
  // A valid prefix for IdNameSchema: version 2, collection 1, schema 1, insert, int64 key 7. Cases
  // append a value count and values to it.
  const std::string header = "02 00 01 00 00 00 01 00 00 00 01 01 07 00 00 00 00 00 00 00";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // "version 0" has three bytes, yet the version error is reported rather than truncation. For
  // inserts the count must equal the number of non-primary fields, here 1, so 0 and 2 both fail. A
  // string length of ff ff ff ff with one byte left is reported as truncation.
  const Case cases[] = {
      {"empty", "", "truncated record payload"},
      {"one byte", "02", "truncated record payload"},
      {"version 3", "03 00", "unknown record payload version 3"},
      {"version 0", "00 00 01", "unknown record payload version 0"},
      {"short collection id", "02 00 01 00 00", "truncated record payload"},
      {"no op", "02 00 01 00 00 00 01 00 00 00", "truncated record payload"},
      {"no key", "02 00 01 00 00 00 01 00 00 00 01", "truncated record payload"},
      {"key tag", "02 00 01 00 00 00 01 00 00 00 01 02 07 00 00 00 00 00 00 00",
       "record payload type does not match schema"},
      {"short key", "02 00 01 00 00 00 01 00 00 00 01 01 07 00", "truncated record payload"},
      {"no count", header, "truncated record payload"},
      {"count too small", header + "00 00 00 00", "record payload type does not match schema"},
      {"count too large", header + "02 00 00 00 04 00 00 00 00",
       "record payload type does not match schema"},
      {"delete with values", "02 00 01 00 00 00 01 00 00 00 03 01 07 00 00 00 00 00 00 00 01 00 00 00",
       "record payload type does not match schema"},
      {"value tag", header + "01 00 00 00 05 00 00 00 00", "record payload type does not match schema"},
      {"short string", header + "01 00 00 00 04 05 00 00 00 61", "truncated record payload"},
      {"huge string length", header + "01 00 00 00 04 ff ff ff ff 61", "truncated record payload"},
      {"overlong utf-8", header + "01 00 00 00 04 02 00 00 00 c0 af", "invalid UTF-8 in record string"},
      {"surrogate", header + "01 00 00 00 04 03 00 00 00 ed a0 80", "invalid UTF-8 in record string"},
      {"trailing byte", header + "01 00 00 00 04 00 00 00 00 00", "trailing bytes in record payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty case string gives empty input, which tests the shortest truncation.
    auto rec = decode_record_payload(hex(c.bytes), s.fields, "id", s.id());
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().text(), std::string("format error: ") + c.error);
  }
}

TEST(RecordPayload, ValueDecoderFaults) {
  struct Case {
    const char* name;
    FieldType type;
    const char* bytes;
    const char* error;
  };
  // The presence byte of an optional must be 00 or 01. Huge list counts fail as truncation even
  // when each item would take no bytes. In the "three objects" case, three objects that each hold
  // an empty object must fail in four bytes.
  const Case cases[] = {
      {"optional byte 02", FieldType::optional(kInt), "02", "record payload type does not match schema"},
      {"optional without byte", FieldType::optional(kInt), "", "truncated record payload"},
      {"huge list count", FieldType::list(kInt), "ff ff ff ff 01", "truncated record payload"},
      {"huge count of empty lists", FieldType::list(FieldType::list(kInt)), "ff ff ff ff 00 00 00 00",
       "truncated record payload"},
      {"huge count of empty objects", FieldType::list(FieldType::object({})), "ff ff ff ff",
       "truncated record payload"},
      {"three objects of two empty values in four bytes",
       FieldType::list(FieldType::object({field("e", FieldType::object({}))})), "03 00 00 00",
       "truncated record payload"},
      {"short list count", FieldType::list(kInt), "01 00", "truncated record payload"},
      {"bad item", FieldType::list(kStr), "01 00 00 00 04 01 00 00 00 ff", "invalid UTF-8 in record string"},
      {"short uuid", prim(FieldTypeTag::Uuid), "06 00 01 02", "truncated record payload"},
      {"enum tag", FieldType::enumeration({"a"}), "05 01 00 00 00 61", "record payload type does not match schema"},
      {"object member", FieldType::object({field("a", kInt)}), "01 00", "truncated record payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = hex(c.bytes);
    ByteReader r(in);
    auto v = decode_row_value(r, c.type);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), std::string("format error: ") + c.error);
  }
}

// Empty objects take no bytes, so a payload holds at most as many of them as
// it has bytes; the writer refuses more, so that all it writes reads back.
TEST(RecordPayload, EmptyObjectsAreBoundedByThePayloadLength) {
  const std::vector<FieldDef> fields = {field("id", kInt),
                                        field("le", FieldType::list(FieldType::object({})))};
  // Builds a payload whose only value is a list of n empty objects. Each object takes no bytes, so
  // only the list count grows with n.
  auto encode = [&](size_t n) {
    Row row;
    row.set("le", RowValue(List(n, RowValue(FieldMap{}))));
    return encode_record_payload_from_row(1, 1, RecordOp::Insert, ScalarValue(int64_t{1}),
                                          fields[0], fields, row);
  };
  // 15 bytes of header and key, the value count and the list count.
  constexpr size_t kPayloadBytes = 28;
  // 28 empty objects in a 28-byte payload is accepted, and decoding returns the same count.
  auto most = encode(kPayloadBytes);
  ASSERT_TRUE(most);
  ASSERT_EQ(most->size(), kPayloadBytes);
  auto rec = decode_record_payload(*most, fields, "id", fields[0]);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->values.find("le")->as_list()->size(), kPayloadBytes);

  // One more is refused at encode time, with a schema error instead of a format error.
  auto refused = encode(kPayloadBytes + 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("schema error")) << refused.error().text();

  Bytes forged = *most;
  // The list count is the last four bytes, so this raises its low byte from 28 to 29. That exceeds
  // the payload length, and decoding must report truncation.
  forged[kPayloadBytes - 4] += 1;  // the list count
  auto read = decode_record_payload(forged, fields, "id", fields[0]);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "format error: truncated record payload");
}

TEST(RecordPayload, BoolReadsAnyNonZeroAsTrue) {
  // Tag 00 is bool, and its data byte 02 is neither 00 nor 01.
  Bytes in = hex("00 02");
  ByteReader r(in);
  auto v = decode_tagged_scalar(r, prim(FieldTypeTag::Bool));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, ScalarValue(true));
}

TEST(RecordPayload, FloatBitsSurvive) {
  // Negative zero, NaN and negative infinity are compared by bit pattern, because == would fail
  // for NaN and would not tell -0.0 from 0.0.
  for (double d : {-0.0, std::nan(""), -HUGE_VAL}) {
    Bytes out;
    ASSERT_TRUE(encode_tagged_scalar(ScalarValue(d), prim(FieldTypeTag::Float64), out));
    ByteReader r(out);
    auto v = decode_tagged_scalar(r, prim(FieldTypeTag::Float64));
    ASSERT_TRUE(v);
    EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(*v)), std::bit_cast<uint64_t>(d));
  }
}

TEST(RecordPayload, Version1) {
  std::vector<FieldDef> fields = {field("id", kInt), field("name", kStr), field("n", prim(FieldTypeTag::Uint64))};
  // Version 1 header: collection 2, schema version 5.
  const std::string head = "01 00 02 00 00 00 05 00 00 00";
  const std::string key = "01 07 00 00 00 00 00 00 00";
  // Op 02 is replace. The count of 2 is followed by tagged primitives in non-primary field order,
  // name then n.
  auto rec = decode_record_payload(
      hex(head + "02" + key + "02 00 00 00 04 01 00 00 00 78 02 09 00 00 00 00 00 00 00"), fields, "id",
      fields[0]);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->collection_id, 2u);
  EXPECT_EQ(rec->schema_version, 5u);
  EXPECT_EQ(rec->op, RecordOp::Replace);
  Row want;
  want.set("name", RowValue(std::string("x")));
  want.set("n", RowValue(uint64_t{9}));
  EXPECT_EQ(rec->values, want);

  // Composite fields cannot be read from version 1, except when no value is read.
  std::vector<FieldDef> composite = {field("id", kInt), field("opt", FieldType::optional(kInt))};
  // The optional field makes a version 1 value unreadable, so the error names the unsupported
  // type.
  auto bad = decode_record_payload(hex(head + "01" + key + "01 00 00 00 01 05 00 00 00 00 00 00 00"),
                                   composite, "id", composite[0]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "format error: unsupported type in record payload v1");
  // The count claims one value but no bytes follow, so truncation is reported before any type
  // check.
  auto no_tag = decode_record_payload(hex(head + "01" + key + "01 00 00 00"), composite, "id", composite[0]);
  ASSERT_FALSE(no_tag);
  EXPECT_EQ(no_tag.error().text(), "format error: truncated record payload");
  // A delete with a zero count reads no value, so the composite schema does not matter.
  auto del = decode_record_payload(hex(head + "03" + key + "00 00 00 00"), composite, "id", composite[0]);
  ASSERT_TRUE(del) << del.error().text();
  EXPECT_TRUE(del->values.empty());
  // The extra byte after a delete is still rejected.
  auto trailing = decode_record_payload(hex(head + "03" + key + "00 00 00 00 00"), composite, "id",
                                        composite[0]);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "format error: trailing bytes in record payload");
}

}  // namespace
}  // namespace velmo
