// Backfill of a top-level field and index rebuild: one transaction each, all
// or nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/db/db.h"
#include "core/index/index.h"
#include "tests/cpp/db_ops_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// people at version 2 with an optional field `extra` of the given type and
// constraints, optionally indexed unique as "by_extra"; rows 1 and 2 were
// written before it, row 3 after with `extra` Null.
Db people_with_extra(FieldType type, std::vector<Constraint> constraints = {},
                     bool unique = false) {
  // Rows 1 and 2 are inserted before the field list gains `extra`, so their stored form has no
  // `extra` at all.
  Db db = people_db();
  EXPECT_TRUE(db.insert(1, person(1, "a@x")));
  EXPECT_TRUE(db.insert(1, person(2, "b@x")));
  auto fields = people_fields();
  fields.push_back(F(P({"extra"}), Opt(std::move(type)), std::move(constraints)));
  auto indexes = people_indexes();
  if (unique) indexes.push_back(Idx("by_extra", P({"extra"})));
  EXPECT_TRUE(db.force_schema_version(1, fields, indexes));
  // Row 3 is written under the new fields, so it holds `extra` explicitly as Null.
  EXPECT_TRUE(db.insert(1, person(3, "c@x")));
  return db;
}

// Returns nullopt when the decoded row has no `extra`. Row `id` must exist, because the pointer
// from get is dereferenced unchecked.
std::optional<RowValue> extra_of(const Db& db, int64_t id) {
  Row row = db.get(1, id).value()->decode();
  const RowValue* v = row.find("extra");
  return v ? std::optional<RowValue>(*v) : std::nullopt;
}

TEST(DbBackfill, FillsRowsLackingTheFieldInOneTransaction) {
  Db db = people_with_extra(Str());
  // The length is taken before the backfill, so kinds_from and payloads_from see only what the
  // backfill appended.
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.backfill_top_level_field(1, "extra", std::string("v")));
  EXPECT_EQ(*extra_of(db, 1), RowValue(std::string("v")));
  EXPECT_EQ(*extra_of(db, 2), RowValue(std::string("v")));
  EXPECT_EQ(*extra_of(db, 3), RowValue(Null{}));  // held the field already, as Null
  auto kinds = kinds_from(db, len);
  // Seven segments: TxnBegin first, four in between, TxnCommit at index 5, and one more after it.
  ASSERT_EQ(kinds.size(), 7u);
  EXPECT_EQ(kinds.front(), SegmentKind::TxnBegin);
  EXPECT_EQ(kinds[5], SegmentKind::TxnCommit);
  // The filled rows are rewritten as replacements, never as fresh inserts.
  for (const auto& record : payloads_from(db, len, SegmentKind::Record))
    EXPECT_EQ(record_op(record), RecordOp::Replace);
  EXPECT_FALSE(db.in_transaction());
  // Reopening replays the log to the same view, so the backfill survives a restart.
  EXPECT_TRUE(reopened(db).view() == db.view());
}

TEST(DbBackfill, NothingToFillWritesNothing) {
  Db db = people_db();
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.backfill_top_level_field(1, "city", std::string("Oslo")));  // no rows
  ASSERT_TRUE(db.insert(1, person(1, "a@x")));
  // The length is re-read after the insert, so the check that follows covers only the second
  // backfill.
  len = store_len(db);
  // Row 1 was written with "city" present as Null, so no row lacks the field and nothing is
  // appended.
  ASSERT_TRUE(db.backfill_top_level_field(1, "city", std::string("Oslo")));  // held as Null
  EXPECT_EQ(store_len(db), len);
  EXPECT_FALSE(db.in_transaction());
}

struct BackfillFailure {
  const char* name;
  FieldType type;
  std::vector<Constraint> constraints;
  bool unique;
  RowValue value;
  const char* expected;
};

TEST(DbBackfill, FirstFailingRowRollsEverythingBack) {
  const BackfillFailure cases[] = {
      {"unique clash", Str(), {}, true, std::string("same"), "schema error: unique index violation"},
      {"constraint", I64(), {Constraint::min_i64(0)}, false, int64_t{-5},
       "validation error at extra: value -5 is below minimum 0"},
      {"type", I64(), {}, false, std::string("x"), "validation error at extra: expected int64"},
  };
  // Each case gets a fresh database. "unique clash" puts "same" in rows 1 and 2 under the unique
  // by_extra index, "constraint" fills -5 against a minimum of 0, and "type" fills a string into
  // an int64 field.
  for (const BackfillFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = people_with_extra(c.type, c.constraints, c.unique);
    DbState before = db.view();
    uint64_t len = store_len(db);
    // On failure the whole backfill is undone: no transaction stays open, the store length is
    // unchanged and the view equals the one taken before.
    EXPECT_EQ(outcome(db.backfill_top_level_field(1, "extra", c.value)), c.expected);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(store_len(db), len);
    EXPECT_TRUE(db.view() == before);
  }
}

TEST(DbMigrate, RefusedWhileATransactionIsOpenOrForBadCollections) {
  const std::pair<const char*, std::function<Status(Db&, uint32_t)>> ops[] = {
      {"backfill",
       [](Db& db, uint32_t id) { return db.backfill_top_level_field(id, "city", std::string("x")); }},
      {"rebuild", [](Db& db, uint32_t id) { return db.rebuild_indexes(id); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Db db = people_db();
    // Collection 2 is created through the catalog with no primary key, which gives the second
    // refusal.
    ASSERT_TRUE(db.edit().apply_catalog(create(2, "keyless", {F(P({"id"}), I64())})));
    EXPECT_EQ(outcome(op(db, 7)), "schema error: unknown collection id 7");
    EXPECT_EQ(outcome(op(db, 2)),
              "schema error: collection 2 has no primary key (upgrade catalog or re-register)");
    // The counter stays at 1 because both refusals come before any transaction begins.
    EXPECT_EQ(db.txn_counter(), 1u);

    // With a transaction already open, the op is refused as nested, and the open transaction keeps
    // its two pending entries and its staged row.
    ASSERT_TRUE(db.begin_transaction());
    ASSERT_TRUE(db.insert(1, person(1, "a@x")));
    EXPECT_EQ(outcome(op(db, 1)), "transaction error: nested transactions are not supported");
    EXPECT_TRUE(db.in_transaction());
    EXPECT_EQ(db.txn()->pending.size(), 2u);
    EXPECT_NE(db.get(1, int64_t{1}).value(), nullptr);
  }
}

TEST(DbRebuild, RestoresMissingEntriesAndRepeatsIdempotently) {
  Db db = people_db();
  ASSERT_TRUE(db.insert(1, person(1, "a@x", "Oslo")));
  ASSERT_TRUE(db.insert(1, person(2, "b@x", "Oslo")));
  ASSERT_TRUE(db.insert(1, person(3, "c@x")));  // no city: no by_city entry
  // The view with complete indexes is snapshotted before both indexes are dropped.
  DbState full = db.view();
  db.edit().drop_index(1, "by_city");
  db.edit().drop_index(1, "by_email");

  // The second round proves the rebuild can be repeated. It again writes one batch of 5 entries:
  // by_city for rows 1 and 2, plus by_email for rows 1, 2 and 3. Existing entries are rewritten,
  // not skipped.
  for (int round = 0; round < 2; ++round) {
    uint64_t len = store_len(db);
    ASSERT_TRUE(db.rebuild_indexes(1));
    EXPECT_TRUE(db.view() == full);
    EXPECT_EQ(kinds_from(db, len),
              (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::IndexBatch,
                                        SegmentKind::TxnCommit, SegmentKind::CommitRecord}));
    EXPECT_EQ(decode_index_batch(payloads_from(db, len, SegmentKind::IndexBatch).at(0))->size(), 5u);
  }
  EXPECT_TRUE(reopened(db).view() == db.view());
}

TEST(DbRebuild, NoRowsWritesNothing) {
  Db db = people_db();
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.rebuild_indexes(1));
  EXPECT_EQ(store_len(db), len);
}

TEST(DbRebuild, UniqueClashWithAStaleEntryRollsBack) {
  Db db = people_db();
  ASSERT_TRUE(db.insert(1, person(1, "a@x")));
  db.edit().drop_index(1, "by_email");
  // A stale by_email entry maps a@x to key 99, so rebuilding row 1's a@x clashes with it.
  ASSERT_TRUE(db.edit().apply_index({1, "by_email", IndexKind::Unique, IndexOp::Insert,
                                     scalar_key_bytes(std::string("a@x")), key_of(99)}));
  DbState before = db.view();
  uint64_t len = store_len(db);
  EXPECT_EQ(outcome(db.rebuild_indexes(1)), "schema error: unique index violation");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(store_len(db), len);
  EXPECT_TRUE(db.view() == before);
}

TEST(DbRebuild, RowsWithoutAUsablePrimaryValue) {
  Db db = people_db();
  ASSERT_TRUE(db.insert(1, person(1, "a@x")));
  // Rows stored under other field lists: one whose primary is another
  // field, so that it holds no "id", and one whose "id" is a string.
  auto plant = [&](std::vector<FieldDef> fields, std::string primary, Row row) {
    // The row is stored directly through edit(), packed under the given field list, so it bypasses
    // the collection's own fields and validation.
    db.edit().put_row(1, PackedRow::pack(RowShape::make(fields, primary), row).value());
  };
  const FieldType text = FieldType::primitive(FieldTypeTag::String);
  auto field = [](std::string name, FieldType type) {
    return FieldDef{FieldPath{{std::move(name)}}, std::move(type), {}};
  };
  plant({field("email", text)}, "email", R({{"email", std::string("n@x")}}));
  plant({field("id", text), field("email", text)}, "id",
        R({{"id", std::string("s")}, {"email", std::string("s@x")}}));
  // Neither planted row has an int64 id, so the rebuild skips both and indexes neither email,
  // while row 1 stays indexed.
  ASSERT_TRUE(db.rebuild_indexes(1));  // both skipped
  EXPECT_EQ(unique_lookup(db, 1, "by_email", std::string("n@x")), std::nullopt);
  EXPECT_EQ(unique_lookup(db, 1, "by_email", std::string("s@x")), std::nullopt);
  ASSERT_NE(unique_lookup(db, 1, "by_email", std::string("a@x")), std::nullopt);

  // This row declares id as optional int64 and holds Null. The rebuild rejects it with a format
  // error before it begins a transaction, so the counter does not move.
  plant({field("email", text), field("id", FieldType::optional(FieldType::primitive(FieldTypeTag::Int64)))},
        "email", R({{"id", Null{}}, {"email", std::string("z@x")}}));
  uint64_t counter = db.txn_counter();
  EXPECT_EQ(outcome(db.rebuild_indexes(1)),
            "format error: record payload type does not match schema");
  EXPECT_EQ(db.txn_counter(), counter);  // failed before its transaction began
}

}  // namespace
}  // namespace velmo
