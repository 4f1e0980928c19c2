/*
 * Tests the in-memory index state and the byte codec for index batches. IndexStateTest applies
 * entries one by one to a fresh IndexState through apply_index_entry, then reads them back through
 * unique_index_get and non_unique_index_get. The row test checks which field values of a row yield
 * entries. The batch tests pin the encoded bytes, a round trip, the older version 1 layout and the
 * error text for each malformed input, written as hex text that hex() turns into Bytes.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/index/index.h"

namespace velmo {
namespace {

// Keeps only hex digits, so spaces and commas in the test strings are ignored, then reads the
// digits in pairs; an odd last digit is dropped. Example: "02 00," gives the digits 0200 and the
// bytes 02, 00.
Bytes hex(std::string_view s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Key bytes of an int64 as the index stores them, so the expected orders follow the real encoding.
KeyBytes key_of(int64_t v) { return scalar_key_bytes(ScalarValue(v)); }

// Defaults to index ix of collection 1, so most tests name only kind, op, key and primary key.
IndexEntry entry(IndexKind kind, IndexOp op, KeyBytes key, KeyBytes pk, std::string name = "ix",
                 uint32_t collection = 1) {
  return IndexEntry{collection, std::move(name), kind, op, std::move(key), std::move(pk)};
}

// Returns the primary keys under key in set order, or an empty vector when there are none. It also
// checks that a found set is never empty, since a key must go away with its last primary key.
std::vector<KeyBytes> non_unique(const IndexState& s, std::string_view key, std::string name = "ix",
                                 uint32_t collection = 1) {
  const PrimaryKeySet* set = non_unique_index_get(s, collection, name, key);
  EXPECT_TRUE(set == nullptr || !set->empty());
  return set ? std::vector<KeyBytes>(set->begin(), set->end()) : std::vector<KeyBytes>{};
}

// Shorthand for the unique index ix of collection 1.
std::optional<std::string_view> unique(const IndexState& s, std::string_view key) {
  return unique_index_get(s, 1, "ix", key);
}

// Each test gets a new fixture, so state_ starts empty; apply_ok ends the test at the first entry
// that apply_index_entry rejects.
class IndexStateTest : public ::testing::Test {
 protected:
  void apply_ok(const IndexEntry& e) { ASSERT_TRUE(apply_index_entry(state_, e)); }
  IndexState state_;
};

// A unique key has one owner. Inserting it again for the same owner succeeds, while a second owner
// gets a violation and the key stays with p1. A delete must name the current owner to take effect.
TEST_F(IndexStateTest, UniqueInsertAndDelete) {
  apply_ok(entry(IndexKind::Unique, IndexOp::Insert, "k", "p1"));
  apply_ok(entry(IndexKind::Unique, IndexOp::Insert, "k", "p1"));  // same owner: no change

  auto clash = apply_index_entry(state_, entry(IndexKind::Unique, IndexOp::Insert, "k", "p2"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "schema error: unique index violation");
  ASSERT_NE(unique(state_, "k"), std::nullopt);
  EXPECT_EQ(*unique(state_, "k"), "p1");

  apply_ok(entry(IndexKind::Unique, IndexOp::Delete, "k", "p2"));  // another owner: no change
  ASSERT_NE(unique(state_, "k"), std::nullopt);
  EXPECT_EQ(*unique(state_, "k"), "p1");

  apply_ok(entry(IndexKind::Unique, IndexOp::Delete, "k", "p1"));
  EXPECT_EQ(unique(state_, "k"), std::nullopt);
  apply_ok(entry(IndexKind::Unique, IndexOp::Insert, "k", "p2"));  // the key is free again
  EXPECT_EQ(*unique(state_, "k"), "p2");
}

TEST_F(IndexStateTest, NonUniqueSetsKeepBytewiseOrder) {
  // Key bytes of 256 (00 01 ...) sort before 1 (01 00 ...); a prefix sorts
  // first; bytes compare unsigned.
  for (KeyBytes pk : {key_of(1), key_of(256), KeyBytes("\x80"), KeyBytes("\x7f"), KeyBytes("\x7f\x00", 2)})
    apply_ok(entry(IndexKind::NonUnique, IndexOp::Insert, "k", pk));
  apply_ok(entry(IndexKind::NonUnique, IndexOp::Insert, "k", key_of(1)));  // already there
  EXPECT_EQ(non_unique(state_, "k"),
            (std::vector<KeyBytes>{key_of(256), key_of(1), "\x7f", KeyBytes("\x7f\x00", 2), "\x80"}));

  for (KeyBytes pk : {key_of(256), key_of(1), KeyBytes("\x80"), KeyBytes("\x7f")})
    apply_ok(entry(IndexKind::NonUnique, IndexOp::Delete, "k", pk));
  // Deleting a primary key that the set does not hold succeeds and changes nothing.
  apply_ok(entry(IndexKind::NonUnique, IndexOp::Delete, "k", "absent"));
  EXPECT_EQ(non_unique(state_, "k"), (std::vector<KeyBytes>{KeyBytes("\x7f\x00", 2)}));
  apply_ok(entry(IndexKind::NonUnique, IndexOp::Delete, "k", KeyBytes("\x7f\x00", 2)));
  // The key goes with its last primary key: none, not an empty set.
  EXPECT_EQ(non_unique_index_get(state_, 1, "ix", "k"), nullptr);
}

// Entries are kept apart by collection id, index name and kind, so the one key "k" holds four
// different owners. drop_index then clears both kinds of index named ix in collection 1, while
// collection 2 and the index "other" keep their keys.
TEST_F(IndexStateTest, IndexesAreSeparatedByCollectionNameAndKind) {
  apply_ok(entry(IndexKind::Unique, IndexOp::Insert, "k", "a", "ix", 1));
  apply_ok(entry(IndexKind::Unique, IndexOp::Insert, "k", "b", "ix", 2));
  apply_ok(entry(IndexKind::Unique, IndexOp::Insert, "k", "c", "other", 1));
  apply_ok(entry(IndexKind::NonUnique, IndexOp::Insert, "k", "d", "ix", 1));
  EXPECT_EQ(*unique_index_get(state_, 1, "ix", "k"), "a");
  EXPECT_EQ(*unique_index_get(state_, 2, "ix", "k"), "b");
  EXPECT_EQ(*unique_index_get(state_, 1, "other", "k"), "c");
  EXPECT_EQ(non_unique(state_, "k"), (std::vector<KeyBytes>{"d"}));
  EXPECT_EQ(unique_index_get(state_, 3, "ix", "k"), std::nullopt);
  EXPECT_EQ(non_unique_index_get(state_, 2, "ix", "k"), nullptr);

  drop_index(state_, 1, "ix");
  EXPECT_EQ(unique_index_get(state_, 1, "ix", "k"), std::nullopt);
  EXPECT_EQ(non_unique_index_get(state_, 1, "ix", "k"), nullptr);
  EXPECT_EQ(*unique_index_get(state_, 2, "ix", "k"), "b");
  EXPECT_EQ(*unique_index_get(state_, 1, "other", "k"), "c");
}

// A delete on an index never written still registers that index in non_unique_indexes, with no
// keys, and leaves the unique map untouched.
TEST_F(IndexStateTest, DeleteOnUntouchedIndexCreatesAnEmptyKeyMap) {
  apply_ok(entry(IndexKind::NonUnique, IndexOp::Delete, "k", "p"));
  ASSERT_EQ(state_.non_unique_indexes.size(), 1u);
  EXPECT_TRUE(state_.non_unique_indexes.begin()->second.empty());
  EXPECT_TRUE(state_.unique_indexes.empty());
}

// Only scalar values produce entries: the Null b, the absent c, the list d and the object o are
// skipped, while the path o.x reaches the string inside o. Entries follow the order of defs, so
// by_o_x comes before by_a. A string key is its raw bytes, as "deep" shows.
TEST(IndexEntriesForRow, OneEntryPerScalarInDefinitionOrder) {
  FieldMap inner;
  inner.set("x", RowValue(std::string("deep")));
  Row row;
  row.set("a", RowValue(int64_t{5}));
  row.set("b", RowValue());
  row.set("d", RowValue(List{RowValue(int64_t{1})}));
  row.set("o", RowValue(inner));
  std::vector<IndexDef> defs = {
      {"by_o_x", FieldPath{{"o", "x"}}, IndexKind::NonUnique},
      {"by_b", FieldPath{{"b"}}, IndexKind::Unique},      // Null
      {"by_c", FieldPath{{"c"}}, IndexKind::Unique},      // absent
      {"by_d", FieldPath{{"d"}}, IndexKind::NonUnique},   // list
      {"by_o", FieldPath{{"o"}}, IndexKind::NonUnique},   // object
      {"by_a", FieldPath{{"a"}}, IndexKind::Unique},
  };
  ScalarValue pk(std::string("id1"));
  // The delete helper and index_entries_for_row with IndexOp::Insert pick out the same two fields;
  // only the op differs.
  auto entries = index_delete_entries_for_row(9, defs, pk, row);
  std::vector<IndexEntry> want = {
      {9, "by_o_x", IndexKind::NonUnique, IndexOp::Delete, "deep", "id1"},
      {9, "by_a", IndexKind::Unique, IndexOp::Delete, key_of(5), "id1"},
  };
  EXPECT_EQ(entries, want);
  auto inserts = index_entries_for_row(9, defs, pk, row, IndexOp::Insert);
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(inserts[1].op, IndexOp::Insert);
}

// An empty batch still carries its version and a zero count. For one entry, the bytes follow the
// IndexEntry fields in order: version, count, collection id, kind and op tags, then name, key and
// primary key. Each of the last three follows a four-byte little-endian length.
TEST(IndexBatch, Bytes) {
  EXPECT_EQ(encode_index_batch({}), hex("02 00 00 00 00 00"));
  auto empty = decode_index_batch(hex("02 00 00 00 00 00"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  IndexEntry one{1, "u", IndexKind::Unique, IndexOp::Insert, "\x07", "\x01"};
  EXPECT_EQ(encode_index_batch({&one, 1}),
            hex("02 00, 01 00 00 00, 01 00 00 00, 01, 01, 01 00 00 00 75, 01 00 00 00 07, 01 00 00 00 01"));
}

// Covers an empty key and primary key, the largest collection id, NUL and 0xff bytes in a key, and
// a multibyte UTF-8 name.
TEST(IndexBatch, RoundTrip) {
  std::vector<IndexEntry> entries = {
      {1, "u", IndexKind::Unique, IndexOp::Delete, "k", "p"},
      {7, "n\xc3\xa9", IndexKind::NonUnique, IndexOp::Insert, "", ""},
      {0xffffffffu, "x", IndexKind::NonUnique, IndexOp::Delete, std::string("\0\xff", 2), "q"},
  };
  auto back = decode_index_batch(encode_index_batch(entries));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, entries);
}

// Version 1 entries carry no op byte and decode as inserts. The kind tags match version 2: in the
// expected entries, 02 gives NonUnique and 01 gives Unique.
TEST(IndexBatch, Version1EntriesAreInserts) {
  auto v1 = decode_index_batch(hex(
      "01 00, 02 00 00 00,"
      " 03 00 00 00, 02, 01 00 00 00 61, 01 00 00 00 6b, 00 00 00 00,"
      " 04 00 00 00, 01, 01 00 00 00 62, 00 00 00 00, 01 00 00 00 70"));
  ASSERT_TRUE(v1) << v1.error().text();
  std::vector<IndexEntry> want = {
      {3, "a", IndexKind::NonUnique, IndexOp::Insert, "k", ""},
      {4, "b", IndexKind::Unique, IndexOp::Insert, "", "p"},
  };
  EXPECT_EQ(*v1, want);
}

// Each case must fail with its message under the "format error: " prefix. A count far above the
// bytes present fails with unexpected eof once the first entry runs short.
TEST(IndexBatch, DecoderFaults) {
  const std::string one = "02 00 01 00 00 00 01 00 00 00 ";  // version 2, count 1, collection 1
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The cases extend one. Kind and op tags are checked before the name, and an empty or non-UTF-8
  // name is rejected even when key and primary key follow. One byte past the last entry counts as
  // trailing bytes in both versions.
  const Case cases[] = {
      {"empty", "", "invalid catalog payload: unexpected eof"},
      {"one byte", "02", "invalid catalog payload: unexpected eof"},
      {"version 0", "00 00 00 00 00 00", "unsupported format version 0.0"},
      {"version 3", "03 00 00 00 00 00", "unsupported format version 0.3"},
      {"no count", "02 00 00 00", "invalid catalog payload: unexpected eof"},
      {"huge count", "02 00 ff ff ff ff 01", "invalid catalog payload: unexpected eof"},
      {"short id", "02 00 01 00 00 00 01", "invalid catalog payload: unexpected eof"},
      {"no kind", one, "invalid catalog payload: unexpected eof"},
      {"kind 3", one + "03 01", "invalid catalog payload: unknown index kind tag 3"},
      {"kind 0", one + "00", "invalid catalog payload: unknown index kind tag 0"},
      {"no op", one + "01", "invalid catalog payload: unexpected eof"},
      {"op 0", one + "01 00", "invalid catalog payload: unknown index op tag 0"},
      {"op 255", one + "01 ff", "invalid catalog payload: unknown index op tag 255"},
      {"empty name", one + "01 01 00 00 00 00 00 00 00 00 00 00 00 00",
       "invalid catalog payload: empty index name"},
      {"short name", one + "01 01 02 00 00 00 61", "invalid catalog payload: unexpected eof"},
      {"bad utf-8 name", one + "01 01 01 00 00 00 ff 00 00 00 00 00 00 00 00",
       "invalid catalog payload: invalid utf-8 in index name"},
      {"no key", one + "01 01 01 00 00 00 61", "invalid catalog payload: unexpected eof"},
      {"short key", one + "01 01 01 00 00 00 61 05 00 00 00 6b", "invalid catalog payload: unexpected eof"},
      {"no primary key", one + "01 01 01 00 00 00 61 00 00 00 00", "invalid catalog payload: unexpected eof"},
      {"trailing", one + "01 01 01 00 00 00 61 00 00 00 00 00 00 00 00 00",
       "invalid catalog payload: trailing bytes in index payload"},
      {"v1 trailing", "01 00 00 00 00 00 00", "invalid catalog payload: trailing bytes in index payload"},
  };
  for (const Case& c : cases) {
    // All cases share one loop, so the trace names the failing case in the output.
    SCOPED_TRACE(c.name);
    auto r = decode_index_batch(hex(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string("format error: ") + c.error);
  }
}

}  // namespace
}  // namespace velmo
