// Rollback of row writes made by insert and delete: their undo entries hold
// only the row slot, and rollback derives the index changes again. Each case
// stages a mix of writes, then checks that rollback restores the whole state
// and that a commit instead gives the state a reopen finds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "tests/cpp/db_ops_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;

Row aged(int64_t id, std::string email, std::optional<std::string> city, int64_t age) {
  Row row = person(id, std::move(email), std::move(city));
  row.set("age", RowValue(age));
  return row;
}

// people with rows 1 and 2 committed; the maps of both indexes exist.
Db two_people() {
  Db db = people_db();
  EXPECT_TRUE(db.insert(1, person(1, "a@x", "Oslo")));
  EXPECT_TRUE(db.insert(1, person(2, "b@x", "Oslo")));
  return db;
}

// A collection (id 2) with 40 unique indexes, one per field: one row write
// has more index changes than a row undo entry can mark.
constexpr int kWideFields = 40;
Db many_indexes_db() { return wide_db(kWideFields); }
Row wide(int64_t id, int64_t base) { return wide_row(id, base, kWideFields); }

struct UndoCase {
  const char* name;
  std::function<Db()> setup;
  std::function<void(Db&)> staged;  // the writes of the transaction
};

const UndoCase kCases[] = {
    {"replace, delete, reinsert and a freed unique key taken", two_people,
     [](Db& db) {
       ASSERT_TRUE(db.insert(1, person(1, "new@x", "Rome")));
       ASSERT_TRUE(db.delete_row(1, int64_t{2}));
       ASSERT_TRUE(db.insert(1, person(3, "a@x")));
       ASSERT_TRUE(db.insert(1, person(2, "b@x", "Oslo")));
       ASSERT_TRUE(db.delete_row(1, int64_t{2}));
       EXPECT_FALSE(db.insert(1, person(4, "new@x")));
     }},
    {"first entries of an index create its key map", people_db,
     [](Db& db) {
       ASSERT_TRUE(db.insert(1, person(1, "a@x")));  // no city: by_city gets no map yet
       ASSERT_TRUE(db.insert(1, person(2, "b@x", "Oslo")));
       ASSERT_TRUE(db.delete_row(1, int64_t{2}));
     }},
    {"writes on both sides of a schema version that changes the indexes", two_people,
     [](Db& db) {
       ASSERT_TRUE(db.insert(1, person(3, "c@x", "Rome")));
       std::vector<IndexDef> indexes = {Idx("by_email", P({"email"})),
                                        Idx("by_age", P({"age"}), IndexKind::NonUnique)};
       ASSERT_TRUE(db.force_schema_version(1, people_fields(), indexes));
       ASSERT_TRUE(db.insert(1, aged(3, "c2@x", "Rome", 40)));  // written before the version
       ASSERT_TRUE(db.insert(1, aged(4, "d@x", std::nullopt, 40)));
       ASSERT_TRUE(db.delete_row(1, int64_t{1}));
       ASSERT_TRUE(db.force_schema_version(1, people_fields(), people_indexes()));
       ASSERT_TRUE(db.insert(1, aged(4, "d2@x", "Oslo", 41)));
     }},
    {"more staged bytes than the staging buffer keeps on the heap", two_people,
     [](Db& db) {
       for (int64_t id = 3; id < 3000; ++id)
         ASSERT_TRUE(db.insert(1, person(id, std::to_string(id) + "@x", "Oslo")));
       for (int64_t id = 1; id < 3000; id += 3) ASSERT_TRUE(db.delete_row(1, id));
     }},
    {"a row write with more index changes than one undo entry marks", many_indexes_db,
     [](Db& db) {
       ASSERT_TRUE(db.insert(2, wide(1, 100)));
       ASSERT_TRUE(db.insert(2, wide(1, 200)));  // 80 changes: its slots are logged one by one
       ASSERT_TRUE(db.insert(2, wide(2, 100)));
       ASSERT_TRUE(db.delete_row(2, int64_t{1}));
     }},
};

TEST(DbRowUndo, RollbackRestoresTheWholeStateAndCommitWhatAReopenFinds) {
  for (const UndoCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Db db = c.setup();
    const DbState before = db.view();
    ASSERT_TRUE(db.begin_transaction());
    c.staged(db);
    EXPECT_FALSE(db.view() == before);
    db.rollback();
    EXPECT_TRUE(db.view() == before);

    Db committed = c.setup();
    ASSERT_TRUE(committed.begin_transaction());
    c.staged(committed);
    ASSERT_TRUE(committed.commit());
    EXPECT_TRUE(reopened(committed).view() == committed.view());
  }
}

// A write whose index change finds the maps already holding it changes
// nothing there, and its rollback must leave that entry in place.
TEST(DbRowUndo, EntriesTheMapsAlreadyHeldStay) {
  Db db = two_people();
  // A stale entry for row 5, which does not exist.
  ASSERT_TRUE(db.edit().apply_index({1, "by_city", IndexKind::NonUnique, IndexOp::Insert,
                                     scalar_key_bytes(std::string("Oslo")), key_of(5)}));
  const DbState before = db.view();
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(1, person(5, "e@x", "Oslo")));
  ASSERT_TRUE(db.insert(1, person(5, "e@x", "Rome")));
  db.rollback();
  EXPECT_TRUE(db.view() == before);
  EXPECT_EQ(lookup(db, 1, "by_city", std::string("Oslo")),
            (std::vector<KeyBytes>{key_of(1), key_of(2), key_of(5)}));
}

}  // namespace
}  // namespace velmo
