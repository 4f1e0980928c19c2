/*
 * Checks that the packed row built by read_stored_record holds what decode_record_payload yields.
 * It also checks that this holds with the primary key placed under "id". Rows are encoded with
 * encode_record_payload or given as raw bytes, then read both ways and compared through decode,
 * primary_key and scalar_at. It also checks the RowShape name order and slot choice when a field
 * name repeats.
 */
#include "core/record/packed_row.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/db/stored_row.h"
#include "core/record/payload.h"
#include "tests/cpp/db_ops_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// id; o: optional object {x string, s optional string}; l: list of int64;
// e: enum; t: string twice, the later one winning.
std::vector<FieldDef> fields() {
  FieldType inner = FieldType::object({F(P({"x"}), Str()), F(P({"s"}), Opt(Str()))});
  // The second "t" definition is optional, and the tests expect it to win over the first.
  return {F(P({"id"}), I64()), F(P({"o"}), Opt(inner)),
          F(P({"l"}), FieldType::list(I64())),
          F(P({"e"}), FieldType::enumeration({"red", "blue"})), F(P({"t"}), Str()),
          F(P({"t"}), Opt(Str()))};
}

Row object(std::optional<std::string> s) {
  // A null s exercises a missing member inside a present object.
  return R({{"x", std::string("last x")}, {"s", s ? RowValue(*s) : RowValue()}});
}

TEST(PackedRow, ReadsWhatTheDecodedRowHolds) {
  // The values of o, l, e and both t fields.
  struct Case {
    const char* name;
    int64_t id;
    std::vector<RowValue> values;
  };
  std::vector<Case> cases = {
      {"object present", 1,
       {object("text"), List{int64_t{4}}, std::string("blue"), std::string("first"),
        std::string("later")}},
      {"object null", -2, {Null{}, List{}, std::string("red"), std::string("first"), Null{}}},
      {"member null", 3,
       {object(std::nullopt), List{}, std::string("red"), std::string(""), std::string("")}},
  };
  const std::vector<FieldDef> defs = fields();
  const std::vector<FieldPath> paths = {P({"id"}), P({"o"}), P({"o", "x"}), P({"o", "s"}),
                                        P({"o", "absent"}), P({"l"}), P({"l", "x"}), P({"e"}),
                                        P({"t"}), P({"absent"}), P({"id", "x"})};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordFieldValue> values;
    // Values pair with defs from index 1 on, since defs[0] is the primary key and is passed
    // separately to the encoder.
    for (size_t i = 0; i < c.values.size(); ++i) values.push_back({&defs[i + 1], &c.values[i]});
    Bytes payload = encode_record_payload(1, 1, RecordOp::Insert, ScalarValue(c.id), defs[0],
                                          values).value();
    ShapesByFields shapes;
    RowPtr packed = read_stored_record(payload, defs, defs[0], shapes).value().row;
    DecodedRecord record = decode_record_payload(payload, defs, "id", defs[0]).value();
    Row want = record.values;
    // The decoded record keeps the primary key apart from its values, so it is added under "id" to
    // match the packed row's decode.
    want.set("id", RowValue(record.primary_key));
    Row decoded = packed->decode();
    EXPECT_EQ(decoded, want);
    // values[4] is the later "t", so the decoded row must hold that one.
    EXPECT_EQ(decoded.find("t")->v, c.values[4].v);
    EXPECT_EQ(packed->primary_key(), ScalarValue(c.id));
    // got starts as an unrelated string, so a scalar_at that reports found without writing fails
    // the comparison.
    ScalarValue got = std::string("left over");
    // The paths include missing members, a path below a list and one below a scalar, where
    // scalar_at must agree with scalar_at_path that nothing is found.
    for (const FieldPath& p : paths) {
      std::optional<ScalarValue> want = scalar_at_path(decoded, p);
      bool found = packed->scalar_at(p, got);
      EXPECT_EQ(found, want.has_value()) << field_path_debug(p);
      if (found && want) {
        EXPECT_EQ(got, *want) << field_path_debug(p);
      }
    }
  }
}

TEST(PackedRow, ShapeNamesEachFieldOnceInNameOrder) {
  RowShapeRef shape = RowShape::make(fields(), "id");
  std::vector<std::string> names;
  // row_order lists each name once, sorted, even though "t" is defined twice.
  for (const RowShape::Entry& e : shape->row_order()) names.push_back(*e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"e", "id", "l", "o", "t"}));
  // Slot 4 is the index of the second "t" in fields().
  EXPECT_EQ(shape->find("t")->slot, 4u);  // the later "t"
  EXPECT_EQ(shape->find("id")->slot, RowShape::kPrimary);
  EXPECT_EQ(shape->find("x"), nullptr);
}

// Payload bytes from space-separated hex pairs.
Bytes hex_bytes(const std::string& text) {
  Bytes out;
  // Pairs are three characters apart; i + 1 < size stops before a trailing half pair.
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(PackedRow, StoredRowOfEitherVersionIsTheDecodedRow) {
  const std::string key = "01 07 00 00 00 00 00 00 00";
  // Every case shares this header and key; the leading two bytes differ between the versions named
  // in the cases.
  const std::string head = " 01 00 00 00 01 00 00 00 01 " + key;
  // Two top-level fields named a, and a primary name given twice.
  std::vector<FieldDef> repeated = {F(P({"id"}), I64()), F(P({"a"}), I64()), F(P({"a"}), Str())};
  std::vector<FieldDef> two_keys = {F(P({"id"}), I64()), F(P({"id"}), Str()),
                                    F(P({"n"}), FieldType::primitive(FieldTypeTag::Uint64))};
  const std::string a_values = " 02 00 00 00 01 05 00 00 00 00 00 00 00 04 01 00 00 00 78";
  const std::string n_value = " 01 00 00 00 02 09 00 00 00 00 00 00 00";
  struct Case {
    const char* name;
    const std::vector<FieldDef>* fields;
    std::string payload;
  };
  std::vector<Case> cases = {
      {"v1, repeated name", &repeated, "01 00" + head + a_values},
      {"v2, repeated name", &repeated, "02 00" + head + a_values},
      {"v1, repeated primary name", &two_keys, "01 00" + head + n_value},
      {"v2, repeated primary name", &two_keys, "02 00" + head + n_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FieldDef>& defs = *c.fields;
    Bytes payload = hex_bytes(c.payload);
    DecodedRecord record = decode_record_payload(payload, defs, "id", defs[0]).value();
    ShapesByFields shapes;
    auto stored = read_stored_record(payload, defs, defs[0], shapes);
    // The error text is shown before the result is dereferenced.
    ASSERT_TRUE(stored) << stored.error().text();
    Row want = record.values;
    want.set("id", RowValue(record.primary_key));
    // With either version of the leading bytes, the stored row decodes to what
    // decode_record_payload gives plus "id".
    EXPECT_EQ(stored->row->decode(), want);
    EXPECT_EQ(stored->row->primary_key(), ScalarValue(int64_t{7}));
  }
}

}  // namespace
}  // namespace velmo
