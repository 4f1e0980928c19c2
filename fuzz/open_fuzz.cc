// Whole images: open (validation, tail recovery, checkpoint load, replay),
// then a few reads and writes on whatever opened, then compaction to a file.
// A compacted image must open again and hold the same collections and the
// same row keys (its rows may differ in form: an absent optional field is
// written as Null, and indexes are derived again from the rows).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/db/db.h"

namespace {

using namespace velmo;

// Reads, deletes and stores again one row of each collection.
void touch_rows(Db& db) {
  for (const CollectionInfo& c : collections_sorted_by_id(db.view().catalog)) {
    (void)db.resolve_collection_id(c.name);
    const CollectionRows* rows = db.view().latest_rows.collection(c.id);
    if (!rows || rows->empty() || !c.primary_field) continue;
    Row row = rows->begin()->row->decode();
    const RowValue* pk = row.find(*c.primary_field);
    if (!pk) continue;
    auto key = row_value_as_scalar(*pk);
    if (!key) continue;
    (void)db.get(c.id, *key);
    (void)db.delete_row(c.id, *key);
    (void)db.insert(c.id, std::move(row));
  }
}

void add_collection(Db& db) {
  std::vector<FieldDef> fields = {
      {FieldPath{{"id"}}, FieldType::primitive(FieldTypeTag::Int64), {}},
      {FieldPath{{"name"}}, FieldType::primitive(FieldTypeTag::String), {}}};
  std::vector<IndexDef> indexes = {{"by_name", FieldPath{{"name"}}, IndexKind::NonUnique}};
  auto made = db.register_collection("fuzz_added", fields, indexes, "id");
  if (!made) return;
  Row row;
  row.set("id", RowValue(int64_t{1}));
  row.set("name", RowValue(std::string("x")));
  (void)db.insert(made->collection_id, std::move(row));
}

bool same_keys(const DbState& a, const DbState& b) {
  if (a.latest_rows.size() != b.latest_rows.size()) return false;
  for (const auto& [id, rows] : a.latest_rows.by_collection())
    for (const auto& entry : rows)
      if (!b.latest_rows.find(id, entry.key())) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dest =
      (std::filesystem::temp_directory_path() / ("velmo_open_fuzz_" + std::to_string(getpid())))
          .string();
  auto db = Db::open_snapshot_bytes(std::vector<uint8_t>(data, data + size));
  if (!db) return 0;
  touch_rows(*db);
  add_collection(*db);
  touch_rows(*db);
  if (db->compact_to(dest)) {
    auto again = Db::open(dest);
    if (!again) abort();
    if (collections_sorted_by_id(again->view().catalog) !=
            collections_sorted_by_id(db->view().catalog) ||
        !same_keys(again->view(), db->view()))
      abort();
  }
  ::unlink(dest.c_str());
  return 0;
}
