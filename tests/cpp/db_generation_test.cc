// The generation number: every change of the current view moves it, reads
// and refused writes leave it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "tests/cpp/catalog_builders.h"
#include "tests/cpp/db_ops_fixture.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using testing::F;
using testing::I64;
using testing::Opt;
using testing::P;
using testing::people_fields;
using testing::people_indexes;
using testing::person;
using testing::Str;
using testing::TempDir;

// The people fields plus an optional string field "nick", so rows that were stored before this
// list lack a field that backfill can fill.
std::vector<FieldDef> people_fields_with_nick() {
  std::vector<FieldDef> fields = people_fields();
  fields.push_back(F(P({"nick"}), Opt(Str())));
  return fields;
}

// The kind sets both checks in the test: whether the action must report success, and whether the
// generation must rise or stay equal.
enum class Kind {
  kChange,   // succeeds and moves the generation
  kRead,     // succeeds and leaves it
  kRefused,  // fails and leaves it
};

// Setup runs after the two base rows are inserted and before the generation is read, so a
// transaction it begins is not counted against the action.
struct Case {
  const char* name;
  std::function<void(Db&)> setup;   // before the first read
  std::function<bool(Db&)> action;  // whether it succeeded
  Kind kind;
};

// Each case runs on people (id 1) holding row 1 (a@x, Oslo) and row 2 (b@x). So "replace" reuses
// id 1, "delete of an absent key" succeeds on id 99 yet counts as a read, and "unique violation"
// reuses row 1's email a@x.
const Case kCases[] = {
    // Changes of the view.
    {"insert", nullptr, [](Db& db) { return !!db.insert(1, person(9, "n@x")); }, Kind::kChange},
    {"replace", nullptr, [](Db& db) { return !!db.insert(1, person(1, "other@x")); },
     Kind::kChange},
    {"delete", nullptr, [](Db& db) { return !!db.delete_row(1, int64_t{1}); }, Kind::kChange},
    {"staged insert", [](Db& db) { db.begin_transaction().value(); },
     [](Db& db) { return !!db.insert(1, person(9, "n@x")); }, Kind::kChange},
    {"staged delete", [](Db& db) { db.begin_transaction().value(); },
     [](Db& db) { return !!db.delete_row(1, int64_t{2}); }, Kind::kChange},
    {"commit",
     [](Db& db) {
       // The staged insert gives the commit a pending change to publish.
       db.begin_transaction().value();
       db.insert(1, person(9, "n@x")).value();
     },
     [](Db& db) { return !!db.commit(); }, Kind::kChange},
    {"rollback",
     [](Db& db) {
       // Rollback here discards a staged row, which moves the view back, so it counts as a change.
       db.begin_transaction().value();
       db.insert(1, person(9, "n@x")).value();
     },
     [](Db& db) {
       // The rollback returns no status here, so the case reports success itself.
       db.rollback();
       return true;
     },
     Kind::kChange},
    {"register collection", nullptr,
     [](Db& db) { return !!db.register_collection("more", people_fields(), {}, "id"); },
     Kind::kChange},
    {"staged register collection", [](Db& db) { db.begin_transaction().value(); },
     [](Db& db) { return !!db.register_collection("more", people_fields(), {}, "id"); },
     Kind::kChange},
    {"schema version", nullptr,
     [](Db& db) {
       return !!db.register_schema_version(1, people_fields_with_nick(), people_indexes());
     },
     Kind::kChange},
    {"forced schema version dropping an index", nullptr,
     [](Db& db) { return !!db.force_schema_version(1, people_fields(), {}); }, Kind::kChange},
    {"backfill",
     [](Db& db) {
       // Setup adds the "nick" field first, so rows 1 and 2 lack it and the backfill has rows to
       // fill.
       db.register_schema_version(1, people_fields_with_nick(), people_indexes()).value();
     },
     [](Db& db) { return !!db.backfill_top_level_field(1, "nick", RowValue(std::string("n"))); },
     Kind::kChange},
    {"rebuild indexes", nullptr, [](Db& db) { return !!db.rebuild_indexes(1); }, Kind::kChange},
    {"compaction in place", nullptr, [](Db& db) { return !!db.compact_in_place(); }, Kind::kChange},

    // Reads.
    {"get", nullptr, [](Db& db) { return db.get(1, int64_t{1}).value() != nullptr; }, Kind::kRead},
    {"resolve name", nullptr, [](Db& db) { return db.resolve_collection_id("people") == 1u; },
     Kind::kRead},
    {"plan schema version", nullptr,
     [](Db& db) { return !!db.plan_schema_version(1, people_fields_with_nick(), {}); },
     Kind::kRead},
    {"compact to another file", nullptr,
     [](Db& db) { return !!db.compact_to(db.path() + ".copy"); }, Kind::kRead},
    {"delete of an absent key", nullptr, [](Db& db) { return !!db.delete_row(1, int64_t{99}); },
     Kind::kRead},

    // Refused writes.
    {"unique violation", nullptr, [](Db& db) { return !!db.insert(1, person(9, "a@x")); },
     Kind::kRefused},
    {"invalid row", nullptr,
     [](Db& db) {
       // A negative age makes the row invalid, so the insert must be refused.
       Row row = person(9, "n@x");
       row.set("age", int64_t{-1});
       return !!db.insert(1, std::move(row));
     },
     Kind::kRefused},
    {"unknown collection", nullptr, [](Db& db) { return !!db.insert(7, person(9, "n@x")); },
     Kind::kRefused},
    {"duplicate collection name", nullptr,
     [](Db& db) { return !!db.register_collection("people", people_fields(), {}, "id"); },
     Kind::kRefused},
    {"incompatible schema version", nullptr,
     [](Db& db) { return !!db.register_schema_version(1, {F(P({"id"}), Str())}, {}); },
     Kind::kRefused},
    {"staged unique violation", [](Db& db) { db.begin_transaction().value(); },
     [](Db& db) { return !!db.insert(1, person(9, "a@x")); }, Kind::kRefused},
    {"backfill inside a transaction", [](Db& db) { db.begin_transaction().value(); },
     [](Db& db) { return !!db.backfill_top_level_field(1, "city", RowValue(std::string("c"))); },
     Kind::kRefused},
    {"compaction inside a transaction", [](Db& db) { db.begin_transaction().value(); },
     [](Db& db) { return !!db.compact_in_place(); }, Kind::kRefused},
};

// Every case gets a fresh file and the same two base rows, so no case sees another's state.
TEST(DbGenerationTest, EveryChangeOfTheViewAndNothingElse) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Db db = Db::open(dir.file("db.velmo")).value();
    db.register_collection("people", people_fields(), people_indexes(), "id").value();
    db.insert(1, person(1, "a@x", "Oslo")).value();
    db.insert(1, person(2, "b@x")).value();
    if (c.setup) c.setup(db);

    // The generation is read after setup, so only the action is measured.
    uint64_t before = db.generation();
    // Changes and reads must succeed; refused writes must fail.
    EXPECT_EQ(c.action(db), c.kind != Kind::kRefused) << c.name;
    if (c.kind == Kind::kChange) {
      // Only a strict increase is required; the size of the step is not checked.
      EXPECT_GT(db.generation(), before) << c.name;
    } else {
      EXPECT_EQ(db.generation(), before) << c.name;
    }
  }
}

// Each later open gets a larger number than the earlier ones, whether it reopens the same file or
// opens in memory.
TEST(DbGenerationTest, OpeningGivesANewerNumber) {
  TempDir dir;
  uint64_t first = Db::open(dir.file("a.velmo")).value().generation();
  Db again = Db::open(dir.file("a.velmo")).value();
  Db memory = Db::open_in_memory().value();
  EXPECT_GT(again.generation(), first);
  EXPECT_GT(memory.generation(), again.generation());
}

}  // namespace
}  // namespace velmo
