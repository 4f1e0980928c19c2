/*
 * Rebuilds database state with replay_full_log from logs assembled segment by segment with
 * ImageBuilder, then compares the resulting catalog, rows and indexes or the exact error text. The
 * cases cover transaction framing at format minor 6, markers being ignored below it, and how
 * records apply across schema versions. Fault precedence between catalog entries, index batches
 * and records is checked, with and without a 10,000-row filler collection. The last tests go
 * through Db to check that a reopened snapshot gives the same view after a first write, and after
 * a schema version is added to a populated collection.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/db/replay.h"
#include "tests/cpp/image_builder.h"

namespace velmo {
namespace {

using testing::ImageBuilder;
using testing::create_c;
using testing::c_fields;
using testing::record;
using K = SegmentKind;

// Encodes an int64 key into the same scalar key bytes used for index targets and row lookups, so
// both sides compare equal.
KeyBytes key_of(int64_t k) { return scalar_key_bytes(ScalarValue(k)); }

// Returns the int64 primary keys of one collection, sorted so the result does not depend on map
// order. An absent collection gives an empty vector. std::get throws if a primary key is not
// int64.
std::vector<int64_t> keys_of(const DbState& s, uint32_t cid) {
  std::vector<int64_t> out;
  if (const CollectionRows* rows = s.latest_rows.collection(cid)) {
    for (const auto& [key, row] : *rows) out.push_back(std::get<int64_t>(row->primary_key()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Replay, FreshImageGivesAnEmptyState) {
  ImageBuilder img;
  auto state = replay_full_log(img.store(), kLogStart, 6);
  ASSERT_TRUE(state.has_value());
  // On an empty log the catalog starts handing out ids from 1.
  EXPECT_EQ(state->catalog.next_id, 1u);
  EXPECT_TRUE(state->catalog.collections.empty());
  EXPECT_TRUE(state->latest_rows.empty());
  EXPECT_TRUE(state->indexes.unique_indexes.empty());
  EXPECT_TRUE(state->indexes.non_unique_indexes.empty());
}

// Transaction framing at format minor 6: each case builds a log after the
// fresh image and names the error replay reports, or none.
TEST(Replay, FramingAtMinor6) {
  // Three bytes that do not form a catalog entry. They appear only inside an aborted transaction,
  // to show that aborted contents are never decoded.
  const Bytes bad_catalog = {9, 9, 9};
  struct Case {
    const char* name;
    std::function<void(ImageBuilder&)> build;
    const char* error;  // nullptr: replay succeeds
    std::vector<int64_t> keys;
  };
  const Case cases[] = {
      {"data before the first marker is committed older-format data",
       [](ImageBuilder& b) {
         // These segments come before any marker, so they are taken as older unframed data and
         // applied. Key 1 comes from them and key 2 from the transaction.
         b.seg(K::CatalogEntry, create_c());
         b.seg(K::Record, record(1, 1, RecordOp::Insert, 1));
         b.txn(1, {{K::Record, record(1, 1, RecordOp::Insert, 2)}});
       },
       nullptr, {1, 2}},
      {"data after a marker outside a transaction",
       [](ImageBuilder& b) {
         b.txn(1, {{K::CatalogEntry, create_c()}});
         b.seg(K::Record, record(1, 1, RecordOp::Insert, 1));
       },
       "invalid transaction marker payload: unframed data segment in format minor 6", {}},
      {"data after a lone abort",
       [](ImageBuilder& b) {
         // A lone abort, with no transaction open, still counts as the first marker. After it,
         // unframed data is refused.
         b.abort(4);
         b.seg(K::CatalogEntry, create_c());
       },
       "invalid transaction marker payload: unframed data segment in format minor 6", {}},
      {"nested begin, even one that does not decode",
       [](ImageBuilder& b) {
         b.begin(1);
         // The second begin is rejected for nesting before its three-byte payload is decoded.
         b.seg(K::TxnBegin, Bytes{1, 2, 3});
       },
       "invalid transaction marker payload: nested TxnBegin in replay", {}},
      {"commit whose marker does not decode",
       [](ImageBuilder& b) { b.seg(K::TxnCommit, Bytes{1, 2, 3}); },
       "invalid transaction marker payload: expected 24 bytes, got 3", {}},
      {"commit outside a transaction",
       [](ImageBuilder& b) { b.commit(1); },
       "invalid transaction marker payload: TxnCommit outside transaction in replay", {}},
      {"commit of another id",
       [](ImageBuilder& b) {
         b.begin(1);
         b.commit(2);
       },
       "invalid transaction marker payload: TxnCommit txn_id mismatch in replay", {}},
      {"unclosed transaction",
       [](ImageBuilder& b) {
         b.txn(1, {{K::CatalogEntry, create_c()}});
         // The log ends inside transaction 2, and replay reports this rather than dropping the
         // open transaction.
         b.begin(2);
         b.seg(K::Record, record(1, 1, RecordOp::Insert, 1));
       },
       "invalid transaction marker payload: unclosed transaction at end of log (recovery should "
       "truncate)",
       {}},
      {"aborted transactions are dropped undecoded, whatever id the abort names",
       [bad_catalog](ImageBuilder& b) {
         // Neither abort has to match an open transaction. Abort 3 still drops transaction 2 with
         // its undecodable catalog entry and its record for key 9.
         b.abort(7);
         b.txn(1, {{K::CatalogEntry, create_c()}});
         b.begin(2);
         b.seg(K::CatalogEntry, bad_catalog);
         b.seg(K::Record, record(1, 1, RecordOp::Insert, 9));
         b.abort(3);
       },
       nullptr, {}},
      {"two transactions with one id both apply",
       [](ImageBuilder& b) {
         b.txn(5, {{K::CatalogEntry, create_c()}});
         // Transaction ids need not be unique. The second transaction with id 5 still applies key
         // 1.
         b.txn(5, {{K::Record, record(1, 1, RecordOp::Insert, 1)}});
       },
       nullptr, {1}},
      {"commit records, checkpoints and spill runs are skipped unread",
       [](ImageBuilder& b) {
         b.seg(K::Checkpoint, Bytes{1});
         b.txn(1, {{K::CatalogEntry, create_c()}});
         b.publish();
         b.begin(2);
         b.seg(K::SpillRun, Bytes{7, 7});
         b.seg(K::Record, record(1, 1, RecordOp::Insert, 1));
         b.commit(2);
         // A spill run after the commit sits outside any transaction but is not reported as
         // unframed data. Only data segments need framing.
         b.seg(K::SpillRun, Bytes{7});
       },
       nullptr, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder img;
    c.build(img);
    auto state = replay_full_log(img.store(), kLogStart, 6);
    if (c.error) {
      ASSERT_FALSE(state.has_value());
      // The error is checked both for its kind and for its text. The text carries the "format
      // error: " prefix ahead of the table's message.
      EXPECT_TRUE(state.error().is<FormatError>());
      EXPECT_EQ(state.error().text(), std::string("format error: ") + c.error);
    } else {
      ASSERT_TRUE(state.has_value()) << state.error().text();
      EXPECT_EQ(keys_of(*state, 1), c.keys);
    }
  }
}

TEST(Replay, BelowMinor6MarkersAreIgnored) {
  ImageBuilder img(5);
  img.seg(K::CatalogEntry, create_c());
  img.begin(1);
  img.seg(K::Record, record(1, 1, RecordOp::Insert, 1));
  // Below minor 6, abort(1) does not drop the record before it, so key 1 survives.
  img.abort(1);
  img.seg(K::TxnCommit, Bytes{0});  // not decoded below 6
  auto state = replay_full_log(img.store(), kLogStart, 5);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  EXPECT_EQ(keys_of(*state, 1), (std::vector<int64_t>{1}));
}

// The record step, over one committed transaction per case.
TEST(Replay, Records) {
  // Version 2 adds an optional "extra" field. v2_values gives the values of name and extra for the
  // record written under that version.
  auto v2_fields = c_fields();
  v2_fields.push_back(testing::field("extra", FieldType::optional(testing::prim(FieldTypeTag::Int64))));
  const std::vector<RowValue> v2_values = {RowValue(std::string("m")), RowValue(int64_t{5})};
  // A field path of two segments, used to show that replay refuses nested fields as "not
  // implemented".
  const FieldDef nested{FieldPath{{"a", "b"}}, testing::prim(FieldTypeTag::Int64), {}};
  struct Case {
    const char* name;
    std::vector<std::pair<K, Bytes>> entries;
    const char* error;
    std::vector<int64_t> keys;
  };
  const Case cases[] = {
      {"insert then delete",
       {{K::CatalogEntry, create_c()},
        {K::Record, record(1, 1, RecordOp::Insert, 1)},
        {K::Record, record(1, 1, RecordOp::Delete, 1)}},
       nullptr, {}},
      {"delete then insert, and a delete of an absent key",
       {{K::CatalogEntry, create_c()},
        {K::Record, record(1, 1, RecordOp::Delete, 1)},
        {K::Record, record(1, 1, RecordOp::Insert, 1)},
        {K::Record, record(1, 1, RecordOp::Delete, 3)}},
       nullptr, {1}},
      {"a catalog entry after the records of its collection",
       {{K::Record, record(1, 1, RecordOp::Insert, 2)}, {K::CatalogEntry, create_c()}},
       nullptr, {2}},
      {"a collection without a primary field ignores records",
       {{K::CatalogEntry, create_c(1, std::nullopt)}, {K::Record, record(1, 1, RecordOp::Insert, 2)}},
       nullptr, {}},
      {"records of each schema version decode with that version's fields",
       {{K::CatalogEntry, create_c()},
        {K::Record, record(1, 1, RecordOp::Insert, 1)},
        {K::Record, record(1, 1, RecordOp::Insert, 2)},
        {K::CatalogEntry, testing::new_version(1, 2, v2_fields)},
        {K::Record, record(1, 2, RecordOp::Insert, 3, v2_fields, v2_values)},
        {K::Record, record(1, 1, RecordOp::Delete, 2)}},
       nullptr, {1, 3}},
      {"a version the collection never had",
       {{K::CatalogEntry, create_c()},
        {K::CatalogEntry, testing::new_version(1, 2, c_fields())},
        {K::Record, record(1, 3, RecordOp::Insert, 1)}},
       "schema error: invalid schema version: expected 2, got 3", {}},
      {"a field path of two segments",
       {{K::CatalogEntry, create_c(1, "id", {c_fields()[0], c_fields()[1], nested})},
        {K::Record, record(1, 1, RecordOp::Insert, 1)}},
       "not implemented", {}},
      {"an unknown collection",
       {{K::CatalogEntry, create_c()}, {K::Record, record(9, 1, RecordOp::Insert, 1)}},
       "schema error: unknown collection id 9", {}},
      {"a record of five bytes",
       {{K::CatalogEntry, create_c()}, {K::Record, Bytes{2, 0, 1, 0, 0}}},
       "format error: truncated record payload", {}},
      // Faults are reported by kind: catalog entries, index batches, records.
      {"a faulty record before a clashing index batch",
       {{K::CatalogEntry, create_c()},
        {K::Record, record(9, 1, RecordOp::Insert, 1)},
        {K::IndexBatch, testing::index_batch({{1, "u", IndexKind::Unique, IndexOp::Insert, "k", key_of(1)},
                                              {1, "u", IndexKind::Unique, IndexOp::Insert, "k", key_of(2)}})}},
       "schema error: unique index violation", {}},
      {"a clashing unique entry before an index batch that does not decode",
       {{K::CatalogEntry, create_c()},
        {K::IndexBatch, testing::index_batch({{1, "u", IndexKind::Unique, IndexOp::Insert, "k", key_of(1)},
                                              {1, "n", IndexKind::NonUnique, IndexOp::Insert, "k", key_of(1)},
                                              {1, "u", IndexKind::Unique, IndexOp::Insert, "k", key_of(2)}})},
        {K::IndexBatch, Bytes{2, 0}}},
       "schema error: unique index violation", {}},
      {"an index batch that does not decode before a clashing one",
       {{K::CatalogEntry, create_c()},
        {K::IndexBatch, testing::index_batch({{1, "u", IndexKind::Unique, IndexOp::Insert, "k", key_of(1)}})},
        {K::IndexBatch, Bytes{2, 0}},
        {K::IndexBatch, testing::index_batch({{1, "u", IndexKind::Unique, IndexOp::Insert, "k", key_of(2)}})}},
       "format error: invalid catalog payload: unexpected eof", {}},
      {"a faulty record before a catalog entry that does not decode",
       {{K::CatalogEntry, create_c()},
        {K::Record, record(9, 1, RecordOp::Insert, 1)},
        {K::CatalogEntry, Bytes{0}}},
       "format error: invalid catalog payload: UnexpectedEof", {}},
  };
  // Each case also runs with a second collection of 10,000 rows after it:
  // a log that long replays its records on a thread of their own, and must
  // report the same fault and build the same rows.
  constexpr int64_t kFiller = 10000;
  // Each pass reruns every case. The long pass appends collection 2 and its filler records to the
  // end of the same transaction.
  for (bool long_log : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (long_log ? ", long log" : ""));
      std::vector<std::pair<K, Bytes>> entries = c.entries;
      if (long_log) {
        entries.push_back({K::CatalogEntry, create_c(2, "id", c_fields(), "filler")});
        for (int64_t k = 0; k < kFiller; ++k) entries.push_back({K::Record, record(2, 1, RecordOp::Insert, k)});
      }
      ImageBuilder img;
      img.txn(1, entries);
      auto state = replay_full_log(img.store(), kLogStart, 6);
      if (c.error) {
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error().text(), c.error);
      } else {
        ASSERT_TRUE(state.has_value()) << state.error().text();
        EXPECT_EQ(keys_of(*state, 1), c.keys);
        // Collection 2 exists only in the long pass, where it must hold every filler key.
        EXPECT_EQ(keys_of(*state, 2).size(), long_log ? size_t{kFiller} : 0u);
      }
    }
  }
}

TEST(Replay, RowsKeepTheShapeOfTheVersionTheyWereWrittenUnder) {
  auto v2_fields = c_fields();
  v2_fields.push_back(testing::field("extra", FieldType::optional(testing::prim(FieldTypeTag::Int64))));
  ImageBuilder img;
  img.txn(1, {{K::CatalogEntry, create_c()}, {K::Record, record(1, 1, RecordOp::Insert, 1)}});
  img.txn(2, {{K::CatalogEntry, testing::new_version(1, 2, v2_fields)}});
  // Row 2 is written under version 2 with "extra" set to Null.
  img.txn(3, {{K::Record, record(1, 2, RecordOp::Insert, 2, v2_fields,
                                 {RowValue(std::string("m")), RowValue(Null{})})}});
  auto state = replay_full_log(img.store(), kLogStart, 6);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  const RowPtr* old = state->latest_rows.find(1, key_of(1));
  const RowPtr* young = state->latest_rows.find(1, key_of(2));
  ASSERT_TRUE(old && young);
  // Row 1 was written under version 1 and keeps only id and name. It gains no "extra" field after
  // version 2 is added.
  EXPECT_EQ(**old, testing::make_row({{"id", RowValue(int64_t{1})}, {"name", RowValue(std::string("n"))}}));
  EXPECT_EQ(**young, testing::make_row({{"id", RowValue(int64_t{2})},
                                        {"name", RowValue(std::string("m"))},
                                        {"extra", RowValue(Null{})}}));
}

// Index maps come from index batches only; records add nothing to them.
TEST(Replay, IndexMapsHoldExactlyWhatTheBatchesPutThere) {
  IndexEntry in{1, "u", IndexKind::Unique, IndexOp::Insert, "k", key_of(1)};
  IndexEntry dup{1, "u", IndexKind::Unique, IndexOp::Insert, "k", key_of(2)};
  ImageBuilder img;
  img.txn(1, {{K::CatalogEntry, create_c()},
              {K::IndexBatch, testing::index_batch({in})},
              {K::Record, record(1, 1, RecordOp::Insert, 1)}});
  auto state = replay_full_log(img.store(), kLogStart, 6);
  ASSERT_TRUE(state.has_value());
  // The unique entry comes from the batch alone. The record for key 1 adds nothing to the
  // non-unique map or to any other index.
  EXPECT_EQ(*unique_index_get(state->indexes, 1, "u", "k"), key_of(1));
  EXPECT_TRUE(state->indexes.non_unique_indexes.empty());

  // The builder is reused, so transaction 2 is appended to the same log and the replay starts
  // again from the beginning. The earlier entry for "k" is still present, so the duplicate
  // clashes.
  img.txn(2, {{K::IndexBatch, testing::index_batch({dup})}});
  auto clash = replay_full_log(img.store(), kLogStart, 6);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().text(), "schema error: unique index violation");
}

// A minor-3 image holding data stays openable after its first write raises
// it to minor 6: its unframed segments precede the first marker.
TEST(Replay, OlderImageStaysOpenableAfterItsFirstWrite) {
  ImageBuilder img(3);
  img.seg(K::CatalogEntry, create_c());
  img.seg(K::Record, record(1, 1, RecordOp::Insert, 1));
  // The image is published at minor 3 with only unframed segments and no markers.
  img.publish();
  auto db = Db::open_snapshot_bytes(img.bytes());
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(db->format_minor(), 3);
  ASSERT_TRUE(testing::put_row(*db, 1, testing::make_row({{"id", RowValue(int64_t{2})},
                                                          {"name", RowValue(std::string("x"))}})));
  EXPECT_EQ(db->format_minor(), 6);
  // After the write, the old unframed segments come before the first marker. A minor-6 reopen
  // accepts them, like the first framing case, and yields keys 1 and 2.
  auto again = Db::open_snapshot_bytes(*db->snapshot_bytes());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->format_minor(), 6);
  EXPECT_TRUE(again->view() == db->view());
  EXPECT_EQ(keys_of(again->view(), 1), (std::vector<int64_t>{1, 2}));
}

// A schema version on a collection that holds rows leaves it openable with
// the same state.
TEST(Replay, ReopenAfterASchemaVersionGivesTheSameState) {
  auto db = Db::open_in_memory();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(testing::register_collection(*db, "c", c_fields(), {}, "id"));
  Row row = testing::make_row({{"id", RowValue(int64_t{1})}, {"name", RowValue(std::string("a"))}});
  ASSERT_TRUE(testing::put_row(*db, 1, row));
  auto fields = c_fields();
  fields[1].type = FieldType::optional(fields[1].type);  // a safe change
  ASSERT_TRUE(testing::new_schema_version(*db, 1, fields, {}));
  // The same row object, given id 2, is written again, this time under schema version 2.
  row.set("id", RowValue(int64_t{2}));
  ASSERT_TRUE(testing::put_row(*db, 1, row));
  auto again = Db::open_snapshot_bytes(*db->snapshot_bytes());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The reopened state must match, including row 1 written under version 1 and row 2 written under
  // version 2.
  EXPECT_TRUE(again->view() == db->view());
}

}  // namespace
}  // namespace velmo
