// Insert, get and delete: check order and messages, autocommit against
// staging, replaces and deletes with their index entries, the unique
// pre-check and the header raise.
#include <gtest/gtest.h>

#include <functional>

#include "core/db/db.h"
#include "core/index/index.h"
#include "core/storage/layout.h"
#include "tests/cpp/db_ops_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// Collections 2 to 6 next to people (1), each with one flaw; made through the
// catalog directly, since registration refuses some of them.
Db flawed_db() {
  // The five catalog entries are checked with EXPECT_TRUE, not ASSERT_TRUE, because gtest's ASSERT
  // macros only work in functions returning void. A refused entry marks the test failed but still
  // hands back the database. The case tables below refer to these collections only by the ids 2 to
  // 6 given here.
  Db db = people_db();
  StateEditor editor = db.edit();
  FieldType u64 = prim(FieldTypeTag::Uint64);
  // Field "a.b" has a path of two segments. The insert and get cases show this gives "not
  // implemented" for inserts while reads still work.
  EXPECT_TRUE(editor.apply_catalog(create(2, "nested", {F(P({"id"}), I64()), F(P({"a", "b"}), Str())},
                                          {}, "id")));
  // No primary key name is passed, so inserts, gets and deletes on collection 3 all report that it
  // has no primary key.
  EXPECT_TRUE(editor.apply_catalog(create(3, "keyless", {F(P({"id"}), I64())})));
  // The primary field is Optional(Int64), which the insert check rejects as a non-primitive key
  // type.
  EXPECT_TRUE(editor.apply_catalog(create(4, "optkey", {F(P({"id"}), Opt(I64()))}, {}, "id")));
  // Field "a" is listed twice. A row that supplies "a" still fails as missing "a", as the
  // "required field named twice" case expects.
  EXPECT_TRUE(editor.apply_catalog(
      create(5, "twice", {F(P({"id"}), I64()), F(P({"a"}), I64()), F(P({"a"}), I64())}, {}, "id")));
  // The primary is Uint64, so an Int64 key given to get or delete fails the payload type check.
  EXPECT_TRUE(editor.apply_catalog(create(6, "unsigned", {F(P({"id"}), u64)}, {}, "id")));
  return db;
}

// One row of the insert table. The expected text must equal what outcome() makes of the insert's
// result, with "ok" for success.
struct InsertCase {
  const char* name;
  uint32_t collection;
  Row row;
  const char* expected;
};

// The cases are ordered like the checks in insert, and several rows break more than one rule. For
// example, the collection 2 row {x: 1} lacks "id" and has an unknown field, yet only "not
// implemented" is reported, so the nested-field check runs first.
TEST(DbInsert, ChecksInOrderAndWriteNothingWhenRefused) {
  const InsertCase cases[] = {
      {"unknown collection", 99, person(1, "a@x"), "schema error: unknown collection id 99"},
      {"nested field before everything else", 2, R({{"x", int64_t{1}}}), "not implemented"},
      {"nested field with a valid row", 2, R({{"id", int64_t{1}}}), "not implemented"},
      {"no primary field", 3, R({{"id", int64_t{1}}}),
       "schema error: collection 3 has no primary key (upgrade catalog or re-register)"},
      {"primary of a non-primitive type", 4, R({{"id", int64_t{1}}}),
       "validation error: primary key field must use a primitive type "
       "(not optional/list/object/enum)"},
      {"row without primary value", 1, R({{"email", std::string("a@x")}}),
       "schema error: insert row missing primary key field \"id\""},
      {"primary value checked before the other fields", 1,
       R({{"id", std::string("one")}, {"bogus", int64_t{1}}}),
       "validation error at id: expected int64"},
      {"unknown field", 1, R({{"id", int64_t{1}}, {"email", std::string("a")}, {"zz", int64_t{1}}}),
       "validation error at zz: unknown field"},
      {"constraint", 1, R({{"id", int64_t{1}}, {"email", std::string("a")}, {"age", int64_t{-1}}}),
       "validation error at age: value -1 is below minimum 0"},
      {"required field named twice", 5, R({{"id", int64_t{1}}, {"a", int64_t{5}}}),
       "schema error: insert row missing field \"a\""},
      {"unique key held by another row", 1, person(2, "taken@x"),
       "schema error: unique index violation"},
  };
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh database so no earlier case can leave rows, log segments or used
    // transaction ids behind.
    Db db = flawed_db();
    // Person 1 holds "taken@x" so that the last case, person 2 with the same email, hits the
    // unique index.
    ASSERT_TRUE(db.insert(1, person(1, "taken@x")));
    // These three snapshots prove a refused insert leaves everything untouched: no bytes appended
    // to the store, no transaction id consumed, and no change to catalog, rows or indexes.
    uint64_t len = store_len(db);
    uint64_t counter = db.txn_counter();
    DbState before = db.view();
    EXPECT_EQ(outcome(db.insert(c.collection, c.row)), c.expected);
    EXPECT_EQ(store_len(db), len);
    EXPECT_EQ(db.txn_counter(), counter);
    EXPECT_TRUE(db.view() == before);
  }
}

struct KeyCase {
  const char* name;
  uint32_t collection;
  ScalarValue key;
  const char* expected;
};

// Get and delete run the same checks in the same order, so one expected text serves both calls in
// each case. A delete of an absent key also reports "ok".
TEST(DbGetDelete, ChecksAndMessages) {
  const KeyCase cases[] = {
      {"unknown collection", 42, int64_t{1}, "schema error: unknown collection id 42"},
      {"no primary field", 3, int64_t{1},
       "schema error: collection 3 has no primary key (upgrade catalog or re-register)"},
      {"Int64 key on a uint64 primary", 6, int64_t{1},
       "format error: record payload type does not match schema"},
      {"non-primitive primary matches no key", 4, int64_t{1},
       "format error: record payload type does not match schema"},
      {"nested fields do not stop reads", 2, int64_t{1}, "ok"},
      {"absent key", 1, int64_t{77}, "ok"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = flawed_db();
    uint64_t len = store_len(db);
    auto got = db.get(c.collection, c.key);
    EXPECT_EQ(outcome(got), c.expected);
    if (got) {
      EXPECT_EQ(*got, nullptr);
    }
    // Run after get on the same database, this checks that the delete fails with the same message.
    // For the "ok" cases it also checks that removing nothing appends nothing.
    EXPECT_EQ(outcome(db.delete_row(c.collection, c.key)), c.expected);
    EXPECT_EQ(store_len(db), len);
    EXPECT_EQ(db.txn_counter(), 1u);  // the registration's
  }
}

// person(7, "a@x") supplies only id and email. The stored row still carries the optional city and
// age, filled with Null.
TEST(DbInsert, StoredRowHoldsEveryTopLevelFieldAbsentOptionalsAsNull) {
  Db db = people_db();
  ASSERT_TRUE(db.insert(1, person(7, "a@x")));
  RowPtr row = db.get(1, int64_t{7}).value();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(*row, R({{"id", int64_t{7}}, {"email", std::string("a@x")}, {"city", Null{}},
                     {"age", Null{}}}));
  // A Null indexed optional gives no index entry.
  EXPECT_TRUE(db.view().indexes.non_unique_indexes.empty());
  // Reopening from the store must give back the same four-field row, Nulls included.
  EXPECT_EQ(*reopened(db).get(1, int64_t{7}).value(), *row);
}

TEST(DbInsert, AutocommitWritesOneTransactionThenChangesTheState) {
  Db db = people_db();
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.insert(1, person(1, "a@x", "Oslo")));
  EXPECT_EQ(db.txn_counter(), 2u);  // registration took 1
  // One autocommitted insert frames its index batch before its record, between the begin and
  // commit markers, and ends with a commit record.
  EXPECT_EQ(kinds_from(db, len),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::IndexBatch,
                                      SegmentKind::Record, SegmentKind::TxnCommit,
                                      SegmentKind::CommitRecord}));
  auto records = payloads_from(db, len, SegmentKind::Record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(record_op(records[0]), RecordOp::Insert);
  auto batch = decode_index_batch(payloads_from(db, len, SegmentKind::IndexBatch).at(0)).value();
  // The unique by_email entry comes before the non-unique by_city entry. Each is keyed by the
  // field value's scalar key bytes and points to the row's key bytes.
  EXPECT_EQ(batch, (std::vector<IndexEntry>{
                       {1, "by_email", IndexKind::Unique, IndexOp::Insert,
                        scalar_key_bytes(std::string("a@x")), key_of(1)},
                       {1, "by_city", IndexKind::NonUnique, IndexOp::Insert,
                        scalar_key_bytes(std::string("Oslo")), key_of(1)}}));
  EXPECT_TRUE(reopened(db).view() == db.view());
}

TEST(DbInsert, StagedWritesReachTheLogOnlyAtCommit) {
  Db db = people_db();
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(1, person(1, "a@x")));
  ASSERT_TRUE(db.insert(1, person(2, "b@x")));
  ASSERT_TRUE(db.delete_row(1, int64_t{1}));
  // Nothing is appended while the transaction is open. Reads still see the staged state: row 1 is
  // gone after its staged delete and row 2 is present.
  EXPECT_EQ(store_len(db), len);
  EXPECT_EQ(db.get(1, int64_t{1}).value(), nullptr);
  EXPECT_NE(db.get(1, int64_t{2}).value(), nullptr);
  // Two inserts with an index batch each, and a delete with one.
  EXPECT_EQ(db.txn()->pending.size(), 6u);
  ASSERT_TRUE(db.commit());
  // Commit writes the staged pairs in staging order, each index batch before its record, inside a
  // single begin/commit frame.
  EXPECT_EQ(kinds_from(db, len),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::IndexBatch,
                                      SegmentKind::Record, SegmentKind::IndexBatch,
                                      SegmentKind::Record, SegmentKind::IndexBatch,
                                      SegmentKind::Record, SegmentKind::TxnCommit,
                                      SegmentKind::CommitRecord}));
  EXPECT_TRUE(reopened(db).view() == db.view());
}

TEST(DbInsert, RollbackTakesStagedRowsAndIndexEntriesBack) {
  Db db = people_db();
  ASSERT_TRUE(db.insert(1, person(1, "a@x", "Oslo")));
  DbState committed = db.view();
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.begin_transaction());
  // Row 1 already exists, so this staged insert is a replace, which moves its email from "a@x" to
  // "new@x".
  ASSERT_TRUE(db.insert(1, person(1, "new@x", "Rome")));
  ASSERT_TRUE(db.insert(1, person(2, "b@x", "Oslo")));
  // The staged replace freed "a@x" for another row of the same transaction.
  ASSERT_TRUE(db.insert(1, person(3, "a@x")));
  // The clash is with person 2, which was staged earlier in the same transaction. The unique check
  // therefore counts staged entries and not only committed ones.
  EXPECT_EQ(outcome(db.insert(1, person(4, "b@x"))), "schema error: unique index violation");
  db.rollback();
  // Rollback must restore the committed view exactly. Because nothing was written while staging,
  // the log length is unchanged too.
  EXPECT_TRUE(db.view() == committed);
  EXPECT_EQ(store_len(db), len);
}

TEST(DbInsert, FailedInsertInATransactionStagesNothing) {
  Db db = people_db();
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(1, person(1, "a@x")));
  EXPECT_FALSE(db.insert(1, person(2, "a@x")));
  // Only the first insert's index batch and record are staged. The refused insert adds nothing and
  // leaves the transaction open.
  EXPECT_EQ(db.txn()->pending.size(), 2u);
  EXPECT_TRUE(db.in_transaction());
}

TEST(DbInsert, ReplaceRemovesTheOldIndexEntriesAndWritesReplace) {
  Db db = people_db();
  ASSERT_TRUE(db.insert(1, person(1, "a@x", "Oslo")));
  ASSERT_TRUE(db.insert(1, person(2, "b@x", "Oslo")));
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.insert(1, person(1, "c@x", "Rome")));

  // An insert whose key already exists is logged as Replace, not Insert.
  EXPECT_EQ(record_op(payloads_from(db, len, SegmentKind::Record).at(0)), RecordOp::Replace);
  auto batch = decode_index_batch(payloads_from(db, len, SegmentKind::IndexBatch).at(0)).value();
  // Four entries: the old row's by_email and by_city entries are deleted first, then the new row's
  // two entries are inserted.
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[0].op, IndexOp::Delete);
  EXPECT_EQ(batch[0].key, scalar_key_bytes(std::string("a@x")));
  EXPECT_EQ(batch[1].op, IndexOp::Delete);
  EXPECT_EQ(batch[1].key, scalar_key_bytes(std::string("Oslo")));
  EXPECT_EQ(batch[2].op, IndexOp::Insert);
  EXPECT_EQ(batch[3].op, IndexOp::Insert);

  EXPECT_EQ(unique_lookup(db, 1, "by_email", std::string("a@x")), std::nullopt);
  ASSERT_NE(unique_lookup(db, 1, "by_email", std::string("c@x")), std::nullopt);
  // Both rows were in "Oslo". After the replace only row 2 remains there, and row 1 appears under
  // "Rome".
  EXPECT_EQ(lookup(db, 1, "by_city", std::string("Oslo")), std::vector<KeyBytes>{key_of(2)});
  EXPECT_EQ(lookup(db, 1, "by_city", std::string("Rome")), std::vector<KeyBytes>{key_of(1)});
  // The freed unique key is free for another row.
  EXPECT_TRUE(db.insert(1, person(3, "a@x")));
  EXPECT_TRUE(reopened(db).view() == db.view());
}

TEST(DbInsert, ReplaceKeepingItsUniqueValuePassesThePrecheck) {
  Db db = people_db();
  ASSERT_TRUE(db.insert(1, person(1, "a@x", "Oslo")));
  uint64_t len = store_len(db);
  // This replace writes the same email the row already holds. The unique pre-check must not treat
  // the row's own entry as a clash.
  ASSERT_TRUE(db.insert(1, person(1, "a@x", "Oslo")));
  auto batch = decode_index_batch(payloads_from(db, len, SegmentKind::IndexBatch).at(0)).value();
  EXPECT_EQ(batch.size(), 4u);  // removed and added again, unchanged keys included
  ASSERT_NE(unique_lookup(db, 1, "by_email", std::string("a@x")), std::nullopt);
  EXPECT_EQ(*unique_lookup(db, 1, "by_email", std::string("a@x")), key_of(1));
}

TEST(DbInsert, RefusedInsertLeavesItsTransactionIdUntaken) {
  Db db = people_db();
  // Registration took transaction id 1 and this insert took 2. The refused insert that follows
  // takes none.
  ASSERT_TRUE(db.insert(1, person(1, "a@x")));
  EXPECT_FALSE(db.insert(1, person(2, "a@x")));
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.insert(1, person(2, "b@x")));
  auto segments = segments_from(db, len);
  // The first new segment is the TxnBegin marker, as the segment order in the autocommit test
  // shows. Its id is 3, so the refused insert took no id.
  auto marker = read_segment_payload(db.store(), segments.at(0)).value();
  EXPECT_EQ(decode_txn_marker(marker).value(), 3u);
}

TEST(DbDelete, RemovesTheRowAndItsIndexEntries) {
  Db db = people_db();
  ASSERT_TRUE(db.insert(1, person(1, "a@x", "Oslo")));
  ASSERT_TRUE(db.insert(1, person(2, "b@x", "Oslo")));
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.delete_row(1, int64_t{1}));
  EXPECT_EQ(kinds_from(db, len),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::IndexBatch,
                                      SegmentKind::Record, SegmentKind::TxnCommit,
                                      SegmentKind::CommitRecord}));
  auto record = payloads_from(db, len, SegmentKind::Record).at(0);
  // A delete record holds the key but no field values.
  EXPECT_EQ(record_op(record), RecordOp::Delete);
  // The key and a value count of zero: version, ids and op (11), tag and 8 bytes, count.
  EXPECT_EQ(record.size(), 11u + 9u + 4u);
  auto batch = decode_index_batch(payloads_from(db, len, SegmentKind::IndexBatch).at(0)).value();
  // The two entries are the deletes of row 1's by_email and by_city entries.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].op, IndexOp::Delete);

  EXPECT_EQ(db.get(1, int64_t{1}).value(), nullptr);
  EXPECT_EQ(unique_lookup(db, 1, "by_email", std::string("a@x")), std::nullopt);
  EXPECT_EQ(lookup(db, 1, "by_city", std::string("Oslo")), std::vector<KeyBytes>{key_of(2)});
  EXPECT_TRUE(reopened(db).view() == db.view());

  // Deleting it again finds nothing and writes nothing.
  uint64_t counter = db.txn_counter();
  len = store_len(db);
  // Row 1 is already gone, so this delete succeeds without appending segments or taking a
  // transaction id.
  ASSERT_TRUE(db.delete_row(1, int64_t{1}));
  EXPECT_EQ(store_len(db), len);
  EXPECT_EQ(db.txn_counter(), counter);
}

// Row writes outside a transaction with more index changes than 64: an
// insert into a collection with 65 unique indexes, and a replace (two
// changes per index) with 33. Every index must answer for the rows written
// last, and a reopen must find the same state.
TEST(DbInsert, WritesWithMoreThan64IndexChangesOutsideATransaction) {
  // writes performs the case's row operations on a database made by wide_db with the given number
  // of unique indexes. rows lists the rows expected to remain.
  struct Case {
    const char* name;
    int indexes;
    std::function<void(Db&)> writes;
    std::vector<std::pair<int64_t, int64_t>> rows;  // (id, base) of the rows left
  };
  // Changes per write are 65 for the insert, 33 deletes plus 33 inserts (66) for the replace, and
  // 65 for the delete. Each is above 64.
  const Case cases[] = {
      {"insert with 65 indexes", 65,
       [](Db& db) { ASSERT_TRUE(db.insert(2, wide_row(1, 100, 65))); }, {{1, 100}}},
      {"replace with 33 indexes", 33,
       [](Db& db) {
         ASSERT_TRUE(db.insert(2, wide_row(1, 100, 33)));
         ASSERT_TRUE(db.insert(2, wide_row(2, 200, 33)));
         ASSERT_TRUE(db.insert(2, wide_row(1, 300, 33)));
       },
       {{1, 300}, {2, 200}}},
      {"delete with 65 indexes", 65,
       [](Db& db) {
         ASSERT_TRUE(db.insert(2, wide_row(1, 100, 65)));
         ASSERT_TRUE(db.insert(2, wide_row(2, 200, 65)));
         ASSERT_TRUE(db.delete_row(2, int64_t{1}));
       },
       {{2, 200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = wide_db(c.indexes);
    c.writes(db);
    for (int i = 0; i < c.indexes; ++i) {
      std::string index = "by_f" + std::to_string(i);
      // Bases are 100 apart: a key of a row written over or deleted is free.
      for (int64_t base : {100, 200, 300}) {
        // want is the key of the remaining row written with this base, or empty. For the replace
        // case: base 100 was row 1's old values and must be free, 200 maps to row 2, and 300 maps
        // to row 1.
        std::optional<KeyBytes> want;
        for (auto [id, row_base] : c.rows)
          if (row_base == base) want = key_of(id);
        // Index by_f<i> is looked up at base + i, so this expects wide_row(id, base, n) to put
        // base + i in the field that index i covers.
        std::optional<std::string_view> got = unique_lookup(db, 2, index, base + i);
        EXPECT_EQ(got ? std::optional<KeyBytes>(KeyBytes(*got)) : std::nullopt, want)
            << index << " at " << base + i;
      }
    }
    EXPECT_TRUE(reopened(db).view() == db.view());
  }
}

// An in-memory image whose header says format minor 4 and whose log is empty.
Db minor4_db() {
  // Starts from a fresh in-memory image, overwrites its leading bytes with a 32-byte header that
  // declares minor 4, then opens the changed image.
  std::vector<uint8_t> image = *Db::open_in_memory().value().snapshot_bytes();
  std::vector<uint8_t> header = encode_file_header(0, 4, 32, 0);
  std::copy(header.begin(), header.end(), image.begin());
  return Db::open_snapshot_bytes(std::move(image)).value();
}

TEST(DbInsert, InsertAndDeleteRaiseTheHeaderToMinor5EvenWhenTheyFail) {
  const std::pair<const char*, std::function<Status(Db&)>> ops[] = {
      {"failing insert", [](Db& db) { return db.insert(9, person(1, "a@x")); }},
      {"failing delete", [](Db& db) { return db.delete_row(9, int64_t{1}); }},
      {"staged insert",
       [](Db& db) {
         // If begin_transaction fails, its status is returned, so the op still reports failure.
         if (auto st = db.begin_transaction(); !st) return st;
         return db.insert(9, person(1, "a@x"));
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Db db = minor4_db();
    ASSERT_EQ(db.format_minor(), 4);
    EXPECT_FALSE(op(db));
    // The raise to minor 5 must happen both in memory and in the header stored at offset 0, even
    // though the op failed.
    EXPECT_EQ(db.format_minor(), 5);
    std::vector<uint8_t> header(32);
    ASSERT_TRUE(db.store().read_at(0, header));
    EXPECT_EQ(decode_file_header(header).value().format_minor, 5);
  }
  Db db = minor4_db();
  // A get on the unknown collection fails too, but a read must leave the format at minor 4.
  EXPECT_FALSE(db.get(9, int64_t{1}));
  EXPECT_EQ(db.format_minor(), 4);
}

}  // namespace
}  // namespace velmo
