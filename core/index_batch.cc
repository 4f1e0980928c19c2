// The IndexBatch payload: a u16 version, a u32 count, then per entry the
// collection id, kind byte, op byte (version 2 only), index name, key and
// primary key, the last three u32-length-prefixed.
#include <algorithm>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/index.h"
#include "core/text.h"

namespace velmo {

namespace {

constexpr uint8_t kKindUnique = 1, kKindNonUnique = 2;
constexpr uint8_t kOpInsert = 1, kOpDelete = 2;
// Entries reserved ahead of reading, whatever count the payload announces.
constexpr size_t kMaxEntryReserve = 1024;
// Smallest version-1 entry: id, kind, three lengths and a one-byte name.
constexpr size_t kMinEntryBytes = 4 + 1 + 4 * 3 + 1;

// Every decode fault, truncation included, is reported as an invalid-catalog error carrying the
// text.
DbError bad(std::string text) { return DbError(fmt_err::invalid_catalog(std::move(text))); }
DbError eof() { return bad("unexpected eof"); }

}  // namespace

Bytes encode_index_batch(std::span<const IndexEntry> entries) {
  // 6 is the u16 version plus the u32 count. 18 per entry is the u32 id, the kind and op bytes and
  // three u32 length prefixes, so one entry with a 3-byte name, 2-byte key and 8-byte primary key
  // reserves 6 + 18 + 13 = 37 bytes.
  size_t size = 6;
  for (const IndexEntry& e : entries)
    size += 18 + e.index_name.size() + e.key.size() + e.primary_key.size();
  Bytes out;
  out.reserve(size);
  ByteWriter w(out);
  w.u16(kIndexBatchVersion);
  w.u32(static_cast<uint32_t>(entries.size()));
  for (const IndexEntry& e : entries) {
    w.u32(e.collection_id);
    w.u8(e.kind == IndexKind::Unique ? kKindUnique : kKindNonUnique);
    w.u8(e.op == IndexOp::Insert ? kOpInsert : kOpDelete);
    w.str(e.index_name);
    w.str(e.key);
    w.str(e.primary_key);
  }
  return out;
}

Result<std::vector<IndexEntry>> decode_index_batch(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  auto version = r.u16();
  if (!version) return Err(eof());
  // Version 0 and any version above kIndexBatchVersion are refused before the count is read.
  if (*version == 0 || *version > kIndexBatchVersion)
    return Err(DbError(fmt_err::unsupported_version(0, *version)));
  auto count = r.u32();
  if (!count) return Err(eof());

  std::vector<IndexEntry> entries;
  // The announced count is bounded by reserve_hint for entries of at least kMinEntryBytes and then
  // by kMaxEntryReserve, so a huge count cannot force a huge allocation before any entry is read.
  entries.reserve(std::min(r.reserve_hint(*count, kMinEntryBytes), kMaxEntryReserve));
  for (uint32_t i = 0; i < *count; ++i) {
    // The entry is appended before its fields are read, but on a fault the vector is dropped with
    // the error, so no partial list is returned.
    IndexEntry& e = entries.emplace_back();
    auto id = r.u32();
    if (!id) return Err(eof());
    e.collection_id = *id;

    auto kind = r.u8();
    if (!kind) return Err(eof());
    if (*kind == kKindUnique) e.kind = IndexKind::Unique;
    else if (*kind == kKindNonUnique) e.kind = IndexKind::NonUnique;
    else return Err(bad(("unknown index kind tag " + std::to_string(*kind))));

    // Version 1 carries no op byte, so its entries are all Inserts.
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
    // Only the name must be non-empty; an empty key or primary key is accepted.
    if (*name_len == 0) return Err(bad("empty index name"));
    auto name = r.take(*name_len);
    if (!name) return Err(eof());
    e.index_name.assign(name->begin(), name->end());
    if (!is_valid_utf8(e.index_name)) return Err(bad("invalid utf-8 in index name"));

    auto key = r.len_prefixed();
    if (!key) return Err(eof());
    e.key.assign(key->begin(), key->end());
    auto pk = r.len_prefixed();
    if (!pk) return Err(eof());
    e.primary_key.assign(pk->begin(), pk->end());
  }
  // Bytes left after the announced count of entries are a fault, so the count must match the
  // payload exactly.
  if (!r.at_end()) return Err(bad("trailing bytes in index payload"));
  return entries;
}

}  // namespace velmo
