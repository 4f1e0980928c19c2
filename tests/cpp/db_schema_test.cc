// Collections and schema versions: registration rules, checked and forced
// versions, plans, and the index maps a version keeps in step with its
// definitions.
#include <gtest/gtest.h>

#include "core/db/db.h"
#include "core/index/index.h"
#include "tests/cpp/db_ops_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// Takes the list by value, so the caller's vector is left as it was and the returned copy has
// `extra` appended last.
std::vector<FieldDef> plus(std::vector<FieldDef> fields, FieldDef extra) {
  fields.push_back(std::move(extra));
  return fields;
}
std::vector<IndexDef> plus_index(std::vector<IndexDef> indexes, IndexDef extra) {
  indexes.push_back(std::move(extra));
  return indexes;
}

// In a fresh in-memory database the first collection gets id 1 at schema version 1, the next gets
// 2, and surrounding whitespace, including a newline, is cut from both the name and the primary
// field before they are stored.
TEST(DbRegister, IdsCountFromOneAndNamesAreTrimmed) {
  Db db = Db::open_in_memory().value();
  auto a = db.register_collection("  people\n", people_fields(), {}, " id ").value();
  EXPECT_EQ(a.collection_id, 1u);
  EXPECT_EQ(a.schema_version, 1u);
  EXPECT_EQ(db.register_collection("pets", people_fields(), {}, "id").value().collection_id, 2u);
  EXPECT_EQ(db.resolve_collection_id("people").value(), 1u);
  EXPECT_EQ(*collection_by_id(db.view().catalog, 1)->primary_field, "id");
  // The registration reaches the store: a reopen rebuilds the same catalog.
  EXPECT_TRUE(reopened(db).view() == db.view());
}

struct RegisterCase {
  const char* name;
  std::string collection;
  std::string primary;
  const char* expected;
};

// Each refusal is tried in autocommit and inside a transaction. Either way the store keeps its
// length, no transaction id is used, nothing is staged, and next_id stays at 2 because people_db
// already holds collection 1. The "blank primary" case shows the primary is trimmed before the
// error is built; the "name checked before primary" case shows an empty name is reported even when
// the primary is empty too.
TEST(DbRegister, RefusalsWriteNothing) {
  const RegisterCase cases[] = {
      {"blank name", " \t", "id", "schema error: invalid collection name"},
      {"name of 1024 bytes", std::string(1024, 'n'), "id", "schema error: invalid collection name"},
      {"empty primary", "c", "", "schema error: primary field \"\" not found as a top-level field"},
      {"blank primary", "c", "  ", "schema error: primary field \"\" not found as a top-level field"},
      {"name checked before primary", "", "", "schema error: invalid collection name"},
      {"primary not a top-level field", "c", " nope ",
       "schema error: primary field \"nope\" not found as a top-level field"},
      {"name in use", "people", "id", "schema error: duplicate collection name: \"people\""},
  };
  for (bool in_txn : {false, true}) {
    for (const RegisterCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_txn ? " (in a transaction)" : ""));
      Db db = people_db();
      uint64_t len = store_len(db);
      if (in_txn) {
        ASSERT_TRUE(db.begin_transaction());
      }
      // Read after begin_transaction, so the id that begin itself takes is not counted against the
      // refusal.
      uint64_t counter = db.txn_counter();
      EXPECT_EQ(outcome(db.register_collection(c.collection, people_fields(), {}, c.primary)),
                c.expected);
      EXPECT_EQ(db.txn_counter(), counter);
      if (in_txn) {
        EXPECT_TRUE(db.txn()->pending.empty());
        ASSERT_TRUE(db.commit());
      }
      EXPECT_EQ(store_len(db), len);
      // A refused registration takes no collection id.
      EXPECT_EQ(db.view().catalog.next_id, 2u);
    }
  }
}

// A collection registered in a transaction can be resolved and written at once, and a second
// registration of the same name is refused. Rollback removes it and also restores next_id, so the
// next registration gets id 2 again.
TEST(DbRegister, InsideATransactionVisibleThenGoneAfterRollback) {
  Db db = people_db();
  ASSERT_TRUE(db.begin_transaction());
  EXPECT_EQ(db.register_collection("pets", people_fields(), {}, "id").value().collection_id, 2u);
  EXPECT_EQ(db.resolve_collection_id("pets").value(), 2u);
  ASSERT_TRUE(db.insert(2, person(1, "a@x")));
  EXPECT_EQ(outcome(db.register_collection("pets", people_fields(), {}, "id")),
            "schema error: duplicate collection name: \"pets\"");
  db.rollback();
  EXPECT_FALSE(db.resolve_collection_id("pets"));
  EXPECT_EQ(db.register_collection("birds", people_fields(), {}, "id").value().collection_id, 2u);
}

// Adding an optional field is accepted without a migration. The version becomes 2, the stored row
// reads back unchanged, and rows written afterwards carry version 2 in their record payload.
TEST(DbSchemaVersion, SafeChangeBumpsTheVersionAndKeepsStoredRows) {
  Db db = people_db();
  ASSERT_TRUE(db.insert(1, person(1, "a@x")));
  RowPtr before = db.get(1, int64_t{1}).value();
  auto fields = plus(people_fields(), F(P({"nick"}), Opt(Str())));
  EXPECT_EQ(db.register_schema_version(1, fields, people_indexes()).value(), 2u);
  EXPECT_EQ(collection_by_id(db.view().catalog, 1)->schema_version, 2u);
  EXPECT_EQ(*db.get(1, int64_t{1}).value(), *before);
  // Rows written now carry version 2.
  uint64_t len = store_len(db);
  ASSERT_TRUE(db.insert(1, person(2, "b@x")));
  // The first Record segment appended after `len` is the one row 2 just wrote.
  EXPECT_EQ(record_schema_version(payloads_from(db, len, SegmentKind::Record).at(0)), 2u);
  EXPECT_TRUE(reopened(db).view() == db.view());
}

struct VersionCase {
  const char* name;
  uint32_t collection;
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
  const char* registered;  // register_schema_version
  const char* forced;      // force_schema_version
  const char* plan;        // change kind, then the steps
};

// Gives the error text for a failed plan. Otherwise it gives the change-kind name followed by each
// step in brackets, with "[]" for a step that holds no text, as in "needs_migration []" for a new
// unique index.
std::string describe(const Result<SchemaPlan>& plan) {
  if (!plan) return plan.error().text();
  std::string out = plan->change.name();
  for (const auto& step : plan->steps) out += step ? " [" + *step + "]" : " []";
  return out;
}

// register_schema_version accepts only a safe change and refuses one that needs a migration or
// breaks the schema. force_schema_version accepts all of these except an unknown collection or a
// dropped primary field. The "same schema" case still moves the version to 2. fields[3] is age and
// fields[0] is id, which gives the two removal cases.
TEST(DbSchemaVersion, ClassificationPlansAndRefusals) {
  auto fields = people_fields();
  auto indexes = people_indexes();
  const VersionCase cases[] = {
      {"unknown collection", 5, fields, indexes, "schema error: unknown collection id 5",
       "schema error: unknown collection id 5", "schema error: unknown collection id 5"},
      {"same schema", 1, fields, indexes, "ok", "ok", "safe"},
      {"new required field", 1, plus(fields, F(P({"nick"}), Str())), indexes,
       "schema error: migration required: new required field [\"nick\"] needs backfill", "ok",
       "needs_migration [new required field [\"nick\"] needs backfill]"},
      {"new unique index", 1, fields, {indexes[0], indexes[1], Idx("by_age", P({"age"}))},
       "schema error: migration required: new unique index \"by_age\" needs rebuild/validation",
       "ok", "needs_migration []"},
      {"field removed", 1, {fields[0], fields[1], fields[2]}, indexes,
       "schema error: incompatible schema change: field removed: [\"age\"]", "ok", "breaking"},
      {"primary dropped", 1, {fields[1], fields[2], fields[3]}, indexes,
       "schema error: incompatible schema change: field removed: [\"id\"]",
       "schema error: schema update must retain top-level primary field \"id\"", "breaking"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Db db = people_db();
      uint64_t len = store_len(db);
      // Planning only reads: the store length is checked right after.
      auto plan = db.plan_schema_version(c.collection, c.fields, c.indexes);
      EXPECT_EQ(describe(plan), c.plan);
      EXPECT_EQ(store_len(db), len);
      auto registered = db.register_schema_version(c.collection, c.fields, c.indexes);
      EXPECT_EQ(outcome(registered), c.registered);
      if (!registered) {
        EXPECT_EQ(store_len(db), len);
        // Id 1 was used by people_db's own registration; a refused version takes none.
        EXPECT_EQ(db.txn_counter(), 1u);
      }
    }
    Db db = people_db();
    uint64_t len = store_len(db);
    auto forced = db.force_schema_version(c.collection, c.fields, c.indexes);
    EXPECT_EQ(outcome(forced), c.forced);
    if (forced) {
      EXPECT_EQ(*forced, 2u);
    } else {
      EXPECT_EQ(store_len(db), len);
      EXPECT_EQ(db.txn_counter(), 1u);
    }
  }
}

// A forced version without the primary field is refused before anything is staged. Two accepted
// forces in one transaction number 2 and then 3, and rollback returns the collection to version 1.
TEST(DbSchemaVersion, RefusedVersionInATransactionStagesNothing) {
  Db db = people_db();
  ASSERT_TRUE(db.begin_transaction());
  auto fields = people_fields();
  EXPECT_FALSE(db.force_schema_version(1, {fields[1]}, {}));
  EXPECT_TRUE(db.txn()->pending.empty());
  EXPECT_EQ(db.force_schema_version(1, fields, {}).value(), 2u);
  EXPECT_EQ(db.force_schema_version(1, fields, {}).value(), 3u);
  db.rollback();
  EXPECT_EQ(collection_by_id(db.view().catalog, 1)->schema_version, 1u);
}

// The match is a case-sensitive substring test, and empty text never matches.
TEST(DbSchemaVersion, MentionsNewRequiredField) {
  EXPECT_TRUE(mentions_new_required_field("x new required field y"));
  EXPECT_FALSE(mentions_new_required_field("new Required field"));
  EXPECT_FALSE(mentions_new_required_field(""));
}

// A people database of three rows: 1 and 2 in Oslo, 3 in Rome with age 30.
Db three_people() {
  Db db = people_db();
  EXPECT_TRUE(db.insert(1, person(1, "a@x", "Oslo")));
  EXPECT_TRUE(db.insert(1, person(2, "b@x", "Oslo")));
  Row third = person(3, "c@x", "Rome");
  // Only row 3 has an age, so an index on age gets exactly one entry from these rows.
  third.set("age", int64_t{30});
  EXPECT_TRUE(db.insert(1, std::move(third)));
  return db;
}

// Adding an index fills it from the rows already stored, and it does so in the same transaction as
// the catalog entry. The log shows one begin, the catalog entry, one index batch holding the fill,
// and then the commit and its commit record.
TEST(DbSchemaVersion, AddedIndexIsFilledFromExistingRowsInTheSameTransaction) {
  Db db = three_people();
  uint64_t len = store_len(db);
  auto indexes = plus_index(people_indexes(), Idx("by_age", P({"age"}), IndexKind::NonUnique));
  ASSERT_EQ(db.register_schema_version(1, people_fields(), indexes).value(), 2u);
  EXPECT_EQ(lookup(db, 1, "by_age", int64_t{30}), std::vector<KeyBytes>{key_of(3)});
  EXPECT_EQ(kinds_from(db, len),
            (std::vector<SegmentKind>{SegmentKind::TxnBegin, SegmentKind::CatalogEntry,
                                      SegmentKind::IndexBatch, SegmentKind::TxnCommit,
                                      SegmentKind::CommitRecord}));
  EXPECT_TRUE(reopened(db).view() == db.view());
}

TEST(DbSchemaVersion, DroppedIndexLosesItsEntriesAndANewOneOfTheSameNameStartsClean) {
  Db db = three_people();
  auto without_city = std::vector<IndexDef>{people_indexes()[0]};
  ASSERT_TRUE(db.force_schema_version(1, people_fields(), without_city));
  EXPECT_TRUE(lookup(db, 1, "by_city", std::string("Oslo")).empty());
  // With by_city gone, this Oslo row adds nothing to any city map.
  ASSERT_TRUE(db.insert(1, person(4, "d@x", "Oslo")));  // no index of that name now

  // The name comes back over another path: only what that path holds.
  auto email_as_city = plus_index(without_city, Idx("by_city", P({"email"}), IndexKind::NonUnique));
  // The re-added by_city is built from the email values of the rows now stored, so no entry left
  // from the old path survives.
  ASSERT_TRUE(db.force_schema_version(1, people_fields(), email_as_city));
  EXPECT_TRUE(lookup(db, 1, "by_city", std::string("Oslo")).empty());
  EXPECT_EQ(lookup(db, 1, "by_city", std::string("d@x")), std::vector<KeyBytes>{key_of(4)});
  EXPECT_TRUE(reopened(db).view() == db.view());
}

// Deleting row 2 leaves one row in Oslo and one in Rome, so a unique index on city can be built.
// After the rebuild, the by_city maps together hold one entry per remaining row (rows 1 and 3),
// under the new path and kind.
TEST(DbSchemaVersion, ChangedIndexIsRebuiltUnderItsNewPathAndKind) {
  const std::pair<const char*, IndexDef> changes[] = {
      {"path", Idx("by_city", P({"email"}), IndexKind::NonUnique)},
      {"kind", Idx("by_city", P({"city"}), IndexKind::Unique)},
  };
  for (const auto& [name, changed] : changes) {
    SCOPED_TRACE(name);
    Db db = three_people();
    ASSERT_TRUE(db.delete_row(1, int64_t{2}));  // leaves the cities unique
    auto indexes = std::vector<IndexDef>{people_indexes()[0], changed};
    ASSERT_TRUE(db.force_schema_version(1, people_fields(), indexes));
    const IndexState& maps = db.view().indexes;
    // A collection that has no by_city map of this kind counts as zero instead of being looked up.
    size_t unique = maps.unique_indexes.contains(IndexId{1, "by_city"})
                        ? maps.unique_indexes.at(IndexId{1, "by_city"}).size()
                        : 0;
    size_t non_unique = maps.non_unique_indexes.contains(IndexId{1, "by_city"})
                            ? maps.non_unique_indexes.at(IndexId{1, "by_city"}).size()
                            : 0;
    EXPECT_EQ(unique + non_unique, 2u);
    if (changed.kind == IndexKind::Unique) {
      EXPECT_EQ(non_unique, 0u);
      EXPECT_EQ(*unique_lookup(db, 1, "by_city", std::string("Rome")), key_of(3));
    } else {
      EXPECT_EQ(lookup(db, 1, "by_city", std::string("c@x")), std::vector<KeyBytes>{key_of(3)});
    }
    EXPECT_TRUE(reopened(db).view() == db.view());
  }
}

// Rows 1 and 2 are both in Oslo, so the new unique index one_city cannot be built. The version
// fails in both modes with the log length, the transaction counter, the staged list and the whole
// state unchanged.
TEST(DbSchemaVersion, UniqueClashAmongExistingRowsFailsTheVersionAndWritesNothing) {
  for (bool in_txn : {false, true}) {
    SCOPED_TRACE(in_txn ? "in a transaction" : "autocommit");
    Db db = three_people();
    DbState before = db.view();
    uint64_t len = store_len(db);
    if (in_txn) {
      ASSERT_TRUE(db.begin_transaction());
    }
    uint64_t counter = db.txn_counter();
    auto indexes = plus_index(people_indexes(), Idx("one_city", P({"city"})));
    EXPECT_EQ(outcome(db.force_schema_version(1, people_fields(), indexes)),
              "schema error: unique index violation");
    EXPECT_EQ(db.txn_counter(), counter);
    if (in_txn) {
      EXPECT_TRUE(db.txn()->pending.empty());
      db.rollback();
    }
    EXPECT_EQ(store_len(db), len);
    EXPECT_TRUE(db.view() == before);
  }
}

// Forcing a version that keeps only by_age drops by_email and fills by_age within the transaction.
// Rollback brings back both the old maps and the old catalog.
TEST(DbSchemaVersion, IndexChangesInATransactionRollBack) {
  Db db = three_people();
  DbState before = db.view();
  ASSERT_TRUE(db.begin_transaction());
  auto indexes = std::vector<IndexDef>{Idx("by_age", P({"age"}), IndexKind::NonUnique)};
  ASSERT_TRUE(db.force_schema_version(1, people_fields(), indexes));
  EXPECT_EQ(lookup(db, 1, "by_age", int64_t{30}), std::vector<KeyBytes>{key_of(3)});
  EXPECT_EQ(unique_lookup(db, 1, "by_email", std::string("a@x")), std::nullopt);
  db.rollback();
  EXPECT_TRUE(db.view() == before);
}

}  // namespace
}  // namespace velmo
