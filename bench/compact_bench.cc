// Compaction of a file database of small rows: every live row is inserted
// again, one autocommitted transaction each, into an in-memory image that is
// then written to the destination file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/db/db.h"

namespace velmo {
namespace {

std::vector<FieldDef> small_fields() {
  return {FieldDef{FieldPath{{"id"}}, FieldType::primitive(FieldTypeTag::Int64), {}},
          FieldDef{FieldPath{{"name"}}, FieldType::primitive(FieldTypeTag::String), {}},
          FieldDef{FieldPath{{"group"}}, FieldType::primitive(FieldTypeTag::Int64), {}}};
}

// A scratch directory, removed at exit.
const std::string& scratch() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return pattern;
  }();
  return dir;
}

// The source database: `rows` small rows written in one transaction,
// optionally with a non-unique index over `group` (1000 distinct values); a
// tenth of the rows then replaced. Built once per shape.
Db& source(int64_t rows, bool indexed) {
  static std::map<std::pair<int64_t, bool>, std::unique_ptr<Db>> built;
  std::unique_ptr<Db>& slot = built[{rows, indexed}];
  if (slot) return *slot;
  std::string path = scratch() + "/source-" + std::to_string(rows) + (indexed ? "-indexed" : "") + ".vdb";
  slot = std::make_unique<Db>(Db::open(path).value());
  Db* db = slot.get();
  std::vector<IndexDef> indexes;
  if (indexed) indexes.push_back(IndexDef{"by_group", FieldPath{{"group"}}, IndexKind::NonUnique});
  uint32_t id = db->register_collection("small", small_fields(), indexes, "id")->collection_id;
  if (!db->begin_transaction()) std::abort();
  for (int64_t i = 0; i < rows + rows / 10; ++i) {
    int64_t key = i < rows ? i : (i - rows) * 10;
    Row row;
    row.set("id", key);
    row.set("name", "row-" + std::to_string(i));
    row.set("group", key % 1000);
    if (!db->insert(id, std::move(row))) std::abort();
  }
  if (!db->commit()) std::abort();
  return *db;
}

void BM_CompactTo(benchmark::State& state) {
  Db& db = source(state.range(0), state.range(1) != 0);
  std::string dest = scratch() + "/compacted.vdb";
  for (auto _ : state) {
    if (auto st = db.compact_to(dest); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
  state.counters["source_bytes"] = static_cast<double>(db.store().len().value());
  state.counters["image_bytes"] = static_cast<double>(std::filesystem::file_size(dest));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompactTo)
    ->ArgNames({"rows", "indexed"})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace velmo
