// Collections of many fields: an int64 primary key and state.range(0) int64
// fields, named so that definition order is the reverse of name order. Each
// case times one step on such a collection; the time per field should stay
// about the same from 10,000 fields up (past 10,000 the fields no longer fit
// the caches, which costs a step once).
//   register  registering the collection in an empty in-memory database
//   insert    one insert of a row that fills every field
//   open      opening an in-memory image that holds the collection and one row
// Items are fields: items_per_second is fields per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"

namespace velmo {
namespace {

std::string field_name(int64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%07lld", static_cast<long long>(i));
  return buf;
}

std::vector<FieldDef> wide_fields(int64_t n) {
  std::vector<FieldDef> fields;
  fields.reserve(static_cast<size_t>(n) + 1);
  fields.push_back(FieldDef{FieldPath{{"id"}}, FieldType::primitive(FieldTypeTag::Int64), {}});
  for (int64_t i = n; i-- > 0;)
    fields.push_back(FieldDef{FieldPath{{field_name(i)}}, FieldType::primitive(FieldTypeTag::Int64), {}});
  return fields;
}

Row wide_row(int64_t n) {
  Row row;
  row.reserve(static_cast<size_t>(n) + 1);
  for (int64_t i = 0; i < n; ++i) row.set(field_name(i), i);
  row.set("id", int64_t{1});
  return row;
}

Db wide_db(int64_t n) {
  Db db = Db::open_in_memory().value();
  if (!db.register_collection("wide", wide_fields(n), {}, "id")) std::abort();
  return db;
}

void BM_WideRegister(benchmark::State& state) {
  int64_t n = state.range(0);
  std::vector<FieldDef> fields = wide_fields(n);
  std::optional<Db> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    db.emplace(Db::open_in_memory().value());
    std::vector<FieldDef> copy = fields;
    state.ResumeTiming();
    if (!db->register_collection("wide", std::move(copy), {}, "id")) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_WideInsert(benchmark::State& state) {
  int64_t n = state.range(0);
  std::optional<Db> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    db.emplace(wide_db(n));
    Row row = wide_row(n);
    state.ResumeTiming();
    if (!db->insert(1, std::move(row))) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_WideOpen(benchmark::State& state) {
  int64_t n = state.range(0);
  Db db = wide_db(n);
  if (!db.insert(1, wide_row(n))) std::abort();
  std::vector<uint8_t> image = db.snapshot_bytes().value();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> bytes = image;
    state.ResumeTiming();
    if (!Db::open_snapshot_bytes(std::move(bytes))) std::abort();
  }
  state.counters["image_bytes"] = static_cast<double>(image.size());
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_WideRegister)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideInsert)->Arg(10'000)->Arg(100'000)->Arg(200'000)->Arg(400'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideOpen)->Arg(10'000)->Arg(100'000)->Arg(200'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmo
