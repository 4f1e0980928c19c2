// The IndexBatch payload: a u16 version, a u32 count, then per entry the
// collection id, kind byte, op byte (version 2 only), index name, key and
// primary key, the last three u32-length-prefixed.
#include <algorithm>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/index/index.h"
#include "core/text.h"

namespace velmo {

namespace {

constexpr uint8_t kKindUnique = 1, kKindNonUnique = 2;
constexpr uint8_t kOpInsert = 1, kOpDelete = 2;
// Entries reserved ahead of reading, whatever count the payload announces.
constexpr size_t kMaxEntryReserve = 1024;
// Smallest version-1 entry: id, kind, three lengths and a one-byte name.
constexpr size_t kMinEntryBytes = 4 + 1 + 4 * 3 + 1;

DbError bad(std::string text) { return DbError(fmt_err::invalid_catalog(std::move(text))); }
DbError eof() { return bad("unexpected eof"); }

// Room for the version, the count, and per entry its fixed fields and the
// lengths of its three strings.
constexpr size_t kBatchHeadBytes = 6;
constexpr size_t kEntryFixedBytes = 4 + 1 + 1 + 4 * 3;

void write_entry(ByteWriter& w, uint32_t collection_id, IndexKind kind, IndexOp op,
                 std::string_view name, std::string_view key, std::string_view primary_key) {
  w.u32(collection_id);
  w.u8(kind == IndexKind::Unique ? kKindUnique : kKindNonUnique);
  w.u8(op == IndexOp::Insert ? kOpInsert : kOpDelete);
  w.str(name);
  w.str(key);
  w.str(primary_key);
}

// The payload of `count` entries that write_entries writes, `size` bytes in
// all.
template <class WriteEntries>
Bytes batch_payload(size_t count, size_t size, WriteEntries write_entries) {
  Bytes out;
  out.reserve(size);
  ByteWriter w(out);
  w.u16(kIndexBatchVersion);
  w.u32(static_cast<uint32_t>(count));
  write_entries(w);
  return out;
}

}  // namespace

Bytes encode_index_batch(std::span<const IndexEntry> entries) {
  size_t size = kBatchHeadBytes;
  for (const IndexEntry& e : entries)
    size += kEntryFixedBytes + e.index_name.size() + e.key.size() + e.primary_key.size();
  return batch_payload(entries.size(), size, [&](ByteWriter& w) {
    for (const IndexEntry& e : entries)
      write_entry(w, e.collection_id, e.kind, e.op, e.index_name, e.key, e.primary_key);
  });
}

Bytes encode_index_batch(uint32_t collection_id, std::span<const IndexChange> changes,
                         std::string_view primary_key) {
  size_t size = kBatchHeadBytes;
  for (const IndexChange& c : changes)
    size += kEntryFixedBytes + c.def->name.size() + c.key.size() + primary_key.size();
  return batch_payload(changes.size(), size, [&](ByteWriter& w) {
    for (const IndexChange& c : changes)
      write_entry(w, collection_id, c.def->kind, c.op, c.def->name, c.key, primary_key);
  });
}

namespace {

// Reads the payload's entries in order, handing each to visit as views into
// the payload; stops at the first fault. `reserve(n)` learns how many
// entries to expect, bounded by what the payload can hold.
template <class Reserve, class Visit>
Status walk_index_batch(std::span<const uint8_t> payload, Reserve reserve, Visit visit) {
  ByteReader r(payload);
  auto version = r.u16();
  if (!version) return Err(eof());
  if (*version == 0 || *version > kIndexBatchVersion)
    return Err(DbError(fmt_err::unsupported_version(0, *version)));
  auto count = r.u32();
  if (!count) return Err(eof());

  reserve(std::min(r.reserve_hint(*count, kMinEntryBytes), kMaxEntryReserve));
  auto text = [](std::span<const uint8_t> s) {
    return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
  };
  for (uint32_t i = 0; i < *count; ++i) {
    IndexEntryRef e;
    auto id = r.u32();
    if (!id) return Err(eof());
    e.collection_id = *id;

    auto kind = r.u8();
    if (!kind) return Err(eof());
    if (*kind == kKindUnique) e.kind = IndexKind::Unique;
    else if (*kind == kKindNonUnique) e.kind = IndexKind::NonUnique;
    else return Err(bad(("unknown index kind tag " + std::to_string(*kind))));

    if (*version == 1) {
      e.op = IndexOp::Insert;
    } else {
      auto op = r.u8();
      if (!op) return Err(eof());
      if (*op == kOpInsert) e.op = IndexOp::Insert;
      else if (*op == kOpDelete) e.op = IndexOp::Delete;
      else return Err(bad(("unknown index op tag " + std::to_string(*op))));
    }

    auto name_len = r.u32();
    if (!name_len) return Err(eof());
    if (*name_len == 0) return Err(bad("empty index name"));
    auto name = r.take(*name_len);
    if (!name) return Err(eof());
    e.index_name = text(*name);
    if (!is_valid_utf8(e.index_name)) return Err(bad("invalid utf-8 in index name"));

    auto key = r.len_prefixed();
    if (!key) return Err(eof());
    e.key = text(*key);
    auto pk = r.len_prefixed();
    if (!pk) return Err(eof());
    e.primary_key = text(*pk);
    visit(e);
  }
  if (!r.at_end()) return Err(bad("trailing bytes in index payload"));
  return {};
}

}  // namespace

Result<std::vector<IndexEntry>> decode_index_batch(std::span<const uint8_t> payload) {
  std::vector<IndexEntry> entries;
  Status st = walk_index_batch(
      payload, [&](size_t n) { entries.reserve(n); },
      [&](const IndexEntryRef& e) {
        entries.push_back(IndexEntry{e.collection_id, std::string(e.index_name), e.kind, e.op,
                                     KeyBytes(e.key), KeyBytes(e.primary_key)});
      });
  if (!st) return Err(std::move(st.error()));
  return entries;
}

Status decode_index_batch_refs(std::span<const uint8_t> payload, std::vector<IndexEntryRef>& out) {
  out.clear();
  return walk_index_batch(
      payload, [&](size_t n) { out.reserve(n); }, [&](const IndexEntryRef& e) { out.push_back(e); });
}

}  // namespace velmo
