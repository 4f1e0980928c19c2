// Inserts staged in one transaction of an in-memory database: rows of five
// fields (int64 primary key, a string with a unique index, an int64 with a
// non-unique index over 1000 values, a string, a float64), as the Python
// comparison with sqlite3 writes them. The rows are built outside the timed
// part; the end of the transaction is timed on its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"

namespace velmo {
namespace {

FieldDef field(const char* name, FieldTypeTag tag) {
  return FieldDef{FieldPath{{name}}, FieldType::primitive(tag), {}};
}

Db items_db() {
  Db db = Db::open_in_memory().value();
  std::vector<FieldDef> fields = {field("id", FieldTypeTag::Int64), field("email", FieldTypeTag::String),
                                  field("score", FieldTypeTag::Int64), field("name", FieldTypeTag::String),
                                  field("weight", FieldTypeTag::Float64)};
  std::vector<IndexDef> indexes = {IndexDef{"by_email", FieldPath{{"email"}}, IndexKind::Unique},
                                   IndexDef{"by_score", FieldPath{{"score"}}, IndexKind::NonUnique}};
  if (!db.register_collection("items", fields, indexes, "id")) std::abort();
  return db;
}

std::vector<Row> items(int64_t n) {
  std::vector<Row> rows(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    Row& row = rows[static_cast<size_t>(i)];
    row.set("id", i);
    row.set("email", "user" + std::to_string(i) + "@example.com");
    row.set("score", i % 1000);
    row.set("name", "name " + std::to_string(i));
    row.set("weight", static_cast<double>(i) * 0.25);
  }
  return rows;
}

enum class End { kCommit, kRollback };

// Times the inserts (state.range(0) rows) or the end of their transaction;
// building the rows and freeing the database are not timed.
void run(benchmark::State& state, bool time_end, End end) {
  int64_t n = state.range(0);
  std::optional<Db> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    db.emplace(items_db());
    std::vector<Row> rows = items(n);
    if (!db->begin_transaction()) std::abort();
    if (!time_end) state.ResumeTiming();
    for (Row& row : rows)
      if (!db->insert(1, std::move(row))) std::abort();
    if (time_end) {
      state.ResumeTiming();
    } else {
      state.PauseTiming();
    }
    if (end == End::kCommit) {
      if (!db->commit()) std::abort();
    } else {
      db->rollback();
    }
    if (!time_end) state.ResumeTiming();
  }  // the last database is freed after the loop, untimed
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_StagedInsert(benchmark::State& state) { run(state, false, End::kCommit); }
void BM_Commit(benchmark::State& state) { run(state, true, End::kCommit); }
void BM_Rollback(benchmark::State& state) { run(state, true, End::kRollback); }

BENCHMARK(BM_StagedInsert)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Commit)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rollback)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmo
