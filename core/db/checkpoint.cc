/*
 * Turns a checkpoint segment into a rebuilt engine state. load_checkpoint reads the segment header
 * at the offset the superblock gives, checks its kind and payload CRC, and hands the payload to
 * state_from_checkpoint. That function decodes the payload fully through decode_checkpoint, then
 * applies it in a fixed order: catalog entries first, then record payloads, then index entries.
 * Records are decoded against the catalog rebuilt in the first step, so the catalog must be
 * complete before any record is read.
 */
#include "core/db/checkpoint.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/bytes.h"
#include "core/crc32c.h"
#include "core/db/stored_row.h"
#include "core/storage/layout.h"
#include "core/storage/scan.h"
#include "core/record/payload.h"

namespace velmo {

namespace {

// Caps each up-front reserve, so a damaged count near 2^32 does not allocate before its items are
// read; the vectors still grow past it when more items are really there.
constexpr size_t kPresize = 1024;

DbError unexpected_eof() { return DbError(fmt_err::invalid_catalog("unexpected eof")); }

// One u32 length and that many bytes.
Result<std::span<const uint8_t>> item(ByteReader& in) {
  auto bytes = in.len_prefixed();
  if (!bytes) return Err(unexpected_eof());
  return *bytes;
}

// The record step: the collection's current fields decode the record; a
// Delete removes the key.
Status apply_checkpoint_record(std::span<const uint8_t> payload, const Catalog& catalog,
                               LatestRows& rows, ShapesByFields& shapes) {
  // The collection id is the u32 at bytes 2 to 5, so six bytes is the least that holds it; a
  // 6-byte payload passes here and read_stored_record judges the rest.
  if (payload.size() < 6) return Err(format_error(FormatError::Code::TruncatedRecordPayload));
  uint32_t collection_id = *ByteReader(payload.subspan(2)).u32();
  const CollectionInfo* info = collection_by_id(catalog, collection_id);
  if (!info) {
    return Err(DbError(schema_err::with_id(SchemaError::Code::UnknownCollectionId, collection_id)));
  }
  if (!info->primary_field) {
    return Err(DbError(schema_err::with_id(SchemaError::Code::NoPrimaryKey, collection_id)));
  }
  const std::string& primary_name = *info->primary_field;
  // The same ShapesByFields is passed to every record, so layouts for one field list can be shared
  // across records of the collection.
  const FieldDef* primary_def = shapes.layout(info->fields, primary_name).primary;
  if (!primary_def) {
    return Err(DbError(
        schema_err::with_name(SchemaError::Code::PrimaryFieldNotTopLevel, primary_name)));
  }
  auto record = read_stored_record(payload, info->fields, *primary_def, shapes);
  if (!record) return Err(record.error());
  apply_stored_record(rows, std::move(*record));
  return {};
}

}  // namespace

Result<Checkpoint> decode_checkpoint(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  auto version = in.u16();
  if (!version) return Err(unexpected_eof());
  // Only version 0 is accepted; any other is refused before the rest is read.
  if (*version != 0) return Err(DbError(fmt_err::unsupported_version(0, *version)));
  Checkpoint cp;
  auto position = in.u64();
  if (!position) return Err(unexpected_eof());
  cp.log_position = *position;

  auto n = in.u32();
  if (!n) return Err(unexpected_eof());
  cp.catalog_entries.reserve(std::min<size_t>(*n, kPresize));
  for (uint32_t i = 0; i < *n; ++i) {
    auto bytes = item(in);
    if (!bytes) return Err(bytes.error());
    auto entry = decode_catalog_entry(*bytes);
    if (!entry) return Err(entry.error());
    cp.catalog_entries.push_back(std::move(*entry));
  }

  auto m = in.u32();
  if (!m) return Err(unexpected_eof());
  cp.record_payloads.reserve(std::min<size_t>(*m, kPresize));
  for (uint32_t i = 0; i < *m; ++i) {
    auto bytes = item(in);
    if (!bytes) return Err(bytes.error());
    // The bytes are copied, since the span points into the caller's payload and the records are
    // decoded only later.
    cp.record_payloads.emplace_back(bytes->begin(), bytes->end());
  }

  // The index batch is one length-prefixed item decoded whole; an empty batch still needs its
  // length prefix.
  auto batch = item(in);
  if (!batch) return Err(batch.error());
  auto entries = decode_index_batch(*batch);
  if (!entries) return Err(entries.error());
  cp.index_entries = std::move(*entries);
  if (!in.at_end()) {
    return Err(DbError(fmt_err::invalid_catalog("trailing bytes in checkpoint payload")));
  }
  return cp;
}

Result<CheckpointState> state_from_checkpoint(std::span<const uint8_t> payload) {
  auto cp = decode_checkpoint(payload);
  if (!cp) return Err(cp.error());
  CheckpointState out;
  out.log_position = cp->log_position;
  DbState& state = out.state;
  // Each entry goes through the schema history, which also updates state.catalog, in the order the
  // checkpoint stores them; the first failure ends the rebuild.
  for (CatalogEntry& entry : cp->catalog_entries) {
    if (auto st = out.history.apply(state.catalog, std::move(entry)); !st) return Err(st.error());
  }
  ShapesByFields shapes;  // the catalog no longer changes
  for (const Bytes& record : cp->record_payloads) {
    if (auto st = apply_checkpoint_record(record, state.catalog, state.latest_rows, shapes); !st) {
      return Err(st.error());
    }
  }
  // Index entries are applied last, after all rows are in place.
  for (IndexEntry& entry : cp->index_entries) {
    if (auto st = apply_index_entry(state.indexes, std::move(entry)); !st) return Err(st.error());
  }
  return out;
}

Result<std::optional<CheckpointState>> load_checkpoint(Store& store, uint64_t offset,
                                                       uint32_t flag) {
  if (offset == 0 || flag == 0) return std::nullopt;
  auto len = store.len();
  if (!len) return Err(len.error());
  // An offset before the log start or at or past the end of the store yields no checkpoint, not an
  // error.
  if (offset < kLogStart || offset >= *len) return std::nullopt;
  std::array<uint8_t, kSegmentHeaderLen> raw;
  if (auto st = store.read_at(offset, raw); !st) return Err(st.error());
  auto header = decode_segment_header(raw);
  if (!header) return Err(header.error());
  if (header->kind != SegmentKind::Checkpoint) return std::nullopt;
  SegmentInfo info{offset, header->payload_len, header->payload_crc, header->kind};
  auto payload = read_segment_payload(store, info);
  if (!payload) return Err(payload.error());
  // The CRC-32C is taken over the whole payload read from the store and must equal the header's
  // value before any decoding starts.
  if (crc32c(*payload) != header->payload_crc) {
    return Err(format_error(FormatError::Code::SegmentPayloadChecksum));
  }
  auto state = state_from_checkpoint(*payload);
  if (!state) return Err(state.error());
  return std::optional<CheckpointState>(std::move(*state));
}

}  // namespace velmo
