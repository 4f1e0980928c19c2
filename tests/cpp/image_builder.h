// Builds images segment by segment for the open, replay and checkpoint
// tests, and encodes the payloads they hold.
#ifndef VELMO_TESTS_CPP_IMAGE_BUILDER_H_
#define VELMO_TESTS_CPP_IMAGE_BUILDER_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/codec.h"
#include "core/index/index.h"
#include "core/record/payload.h"
#include "core/storage/append.h"
#include "core/storage/layout.h"
#include "core/storage/vec_store.h"
#include "tests/cpp/db_test_util.h"

namespace velmo::testing {

// Setup writes go to a VecStore and never fail; one that does ends the run,
// as the image would not be the one the test means.
inline void must(const Status& st, const char* what) {
  if (st) return;
  std::fprintf(stderr, "image setup failed: %s: %s\n", what, st.error().text().c_str());
  std::abort();
}
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "image setup failed: %s: %s\n", what, r.error().text().c_str());
    std::abort();
  }
  return std::move(*r);
}

class ImageBuilder {
 public:
  // The fresh image of that format minor: header, superblocks, first commit.
  explicit ImageBuilder(uint16_t minor = 6) {
    must(store_.write_at(0, encode_file_header(0, minor, 32, 0)), "header");
    must(init_superblocks(store_), "superblocks");
    must(publish_commit(store_, kLogStart), "first commit");
  }

  // Appends one segment at the end; returns its offset.
  uint64_t seg(SegmentKind kind, const Bytes& payload) {
    SegmentWriter w{store_, len()};
    return must(append_segment(w, kind, payload), "segment");
  }
  uint64_t begin(uint64_t id) { return seg(SegmentKind::TxnBegin, encode_txn_marker(id)); }
  uint64_t commit(uint64_t id) { return seg(SegmentKind::TxnCommit, encode_txn_marker(id)); }
  uint64_t abort(uint64_t id) { return seg(SegmentKind::TxnAbort, encode_txn_marker(id)); }
  // One committed transaction holding the payloads.
  void txn(uint64_t id, const std::vector<std::pair<SegmentKind, Bytes>>& entries) {
    begin(id);
    for (const auto& [kind, payload] : entries) seg(kind, payload);
    commit(id);
  }
  void publish() { must(publish_commit(store_, kLogStart), "commit"); }

  // Rewrites the current superblock in place with checkpoint fields.
  void name_checkpoint(uint64_t offset, uint32_t flag) {
    auto slots = must(read_superblock_slots(store_), "superblock slots");
    SuperblockSlot slot = current_superblock_slot(slots).value();
    Superblock sb = slot == SuperblockSlot::A ? *slots.a : *slots.b;
    sb.checkpoint_offset = offset;
    sb.checkpoint_flag = flag;
    must(store_.write_at(superblock_slot_offset(slot), encode_superblock(sb)), "superblock");
  }

  uint64_t len() { return must(store_.len(), "length"); }
  VecStore& store() { return store_; }
  std::vector<uint8_t> bytes() const { return store_.bytes(); }

 private:
  VecStore store_;
};

// Collection "c" {id int64 primary, name string} and its payloads.
inline std::vector<FieldDef> c_fields() {
  return {field("id", prim(FieldTypeTag::Int64)), field("name", prim(FieldTypeTag::String))};
}
inline Bytes create_c(uint32_t id = 1, std::optional<std::string> primary = "id",
                      std::vector<FieldDef> fields = c_fields(), std::string name = "c") {
  return encode_catalog_entry(CatalogEntry(CatalogEntry::CreateCollection{
      id, std::move(name), 1, std::move(fields), {}, std::move(primary)}));
}
inline Bytes new_version(uint32_t id, uint32_t version, std::vector<FieldDef> fields) {
  return encode_catalog_entry(
      CatalogEntry(CatalogEntry::NewSchemaVersion{id, version, std::move(fields), {}}));
}
// A record of key `key` whose values follow `fields` (non-primary, in order).
inline Bytes record(uint32_t cid, uint32_t version, RecordOp op, int64_t key,
                    const std::vector<FieldDef>& fields = c_fields(),
                    const std::vector<RowValue>& values = {RowValue(std::string("n"))}) {
  std::vector<RecordFieldValue> pairs;
  std::vector<const FieldDef*> rest = non_primary_fields(fields, "id");
  for (size_t i = 0; i < rest.size() && op != RecordOp::Delete; ++i) {
    pairs.push_back({rest[i], &values[i]});
  }
  return *encode_record_payload(cid, version, op, ScalarValue(key), fields[0], pairs);
}
inline Bytes index_batch(const std::vector<IndexEntry>& entries) {
  return encode_index_batch(entries);
}

}  // namespace velmo::testing

#endif  // VELMO_TESTS_CPP_IMAGE_BUILDER_H_
