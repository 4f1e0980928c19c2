/*
 * Rebuilds the database state by replaying log segments from a start offset. Segments are first
 * reduced to the committed ones: at format minor 6 and above, TxnBegin/TxnCommit/TxnAbort markers
 * frame them; below that, every data segment counts. The committed list is then applied in three
 * passes by kind: catalog entries, then index batches, then records. Each pass keeps log order
 * within its kind, so every record is decoded against the catalog and schema history built from
 * all catalog entries.
 */
#include "core/replay.h"

#include <utility>
#include <vector>

#include "core/db/stored_row.h"
#include "core/index.h"
#include "core/storage/layout.h"
#include "core/storage/scan.h"
#include "core/record/payload.h"

namespace velmo {

namespace {

// One committed data segment. At format minor 6 its payload was read while
// framing; below 6 each pass reads the payloads of its own kind.
struct CommittedSegment {
  // When loaded is false, payload is empty and the payload is read again in each pass.
  SegmentInfo info;
  Bytes payload;
  bool loaded = false;
};

DbError framing_error(const char* text) { return DbError(fmt_err::invalid_txn_marker(text)); }

bool is_data_kind(SegmentKind kind) {
  return kind == SegmentKind::CatalogEntry || kind == SegmentKind::Record || kind == SegmentKind::IndexBatch;
}
bool is_marker_kind(SegmentKind kind) {
  return kind == SegmentKind::TxnBegin || kind == SegmentKind::TxnCommit || kind == SegmentKind::TxnAbort;
}

Result<uint64_t> read_marker(Store& store, const SegmentInfo& seg) {
  auto payload = read_segment_payload(store, seg);
  if (!payload) return Err(payload.error());
  return decode_txn_marker(*payload);
}

// The transaction framing of format minor 6: data segments count only when
// a TxnCommit with the id of their TxnBegin closes them.
Result<std::vector<CommittedSegment>> framed_segments(Store& store,
                                                      const std::vector<SegmentInfo>& segments,
                                                      bool unframed_prefix) {
  std::vector<CommittedSegment> committed;
  std::vector<CommittedSegment> buffer;
  bool open = false;
  // With unframed_prefix, data that appears before any marker is accepted as committed.
  bool seen_marker = !unframed_prefix;
  uint64_t open_id = 0;
  for (const SegmentInfo& seg : segments) {
    if (is_data_kind(seg.kind)) {
      // Once a marker has been seen, every data segment must sit inside an open transaction.
      if (!open && seen_marker) return Err(framing_error("unframed data segment in format minor 6"));
      auto payload = read_segment_payload(store, seg);
      if (!payload) return Err(payload.error());
      // Before the first marker: committed data of an older format.
      (open ? buffer : committed).push_back({seg, std::move(*payload), true});
      continue;
    }
    // Other segment kinds pass through framing untouched.
    if (!is_marker_kind(seg.kind)) continue;  // commit records, checkpoints, spill runs
    seen_marker = true;
    if (seg.kind == SegmentKind::TxnBegin) {
      if (open) return Err(framing_error("nested TxnBegin in replay"));
      auto id = read_marker(store, seg);
      if (!id) return Err(id.error());
      open_id = *id;
      buffer.clear();
      open = true;
    } else if (seg.kind == SegmentKind::TxnCommit) {
      auto id = read_marker(store, seg);
      if (!id) return Err(id.error());
      // The commit's id is decoded before the open check, so a bad marker payload is reported
      // first.
      if (!open) return Err(framing_error("TxnCommit outside transaction in replay"));
      if (*id != open_id) return Err(framing_error("TxnCommit txn_id mismatch in replay"));
      // Only a matching commit moves the buffered segments into the committed list; data between
      // TxnBegin and a TxnAbort never reaches it.
      for (CommittedSegment& s : buffer) committed.push_back(std::move(s));
      buffer.clear();
      open = false;
    } else {  // TxnAbort: whatever is open is dropped, whichever id it names
      auto id = read_marker(store, seg);
      if (!id) return Err(id.error());
      buffer.clear();
      open = false;
    }
  }
  // Ending the log inside a transaction is an error rather than a silent drop.
  if (open) {
    return Err(framing_error("unclosed transaction at end of log (recovery should truncate)"));
  }
  return committed;
}

// Below format minor 6 every data segment is committed; markers are ignored.
std::vector<CommittedSegment> unframed_segments(const std::vector<SegmentInfo>& segments) {
  std::vector<CommittedSegment> committed;
  for (const SegmentInfo& seg : segments) {
    if (is_data_kind(seg.kind)) committed.push_back({seg, {}, false});
  }
  return committed;
}

// Calls fn(payload) for every committed segment of one kind, in log order.
template <class Fn>
Status for_each_payload(Store& store, std::vector<CommittedSegment>& committed, SegmentKind kind,
                        Fn&& fn) {
  // Segments not loaded during framing are read here, once per pass.
  for (CommittedSegment& seg : committed) {
    if (seg.info.kind != kind) continue;
    if (seg.loaded) {
      if (auto st = fn(std::span<const uint8_t>(seg.payload)); !st) return st;
      continue;
    }
    auto payload = read_segment_payload(store, seg.info);
    if (!payload) return Err(payload.error());
    if (auto st = fn(std::span<const uint8_t>(*payload)); !st) return st;
  }
  return {};
}

}  // namespace

Status apply_record_segment(std::span<const uint8_t> payload, const Catalog& catalog,
                            const SchemaHistory& history, LatestRows& rows) {
  // Six bytes are the minimum: two leading bytes that are skipped, then the u32 collection id read
  // through the subspan.
  if (payload.size() < 6) return Err(format_error(FormatError::Code::TruncatedRecordPayload));
  ByteReader head(payload.subspan(2));
  uint32_t collection_id = *head.u32();
  const CollectionInfo* info = collection_by_id(catalog, collection_id);
  if (!info) {
    return Err(DbError(schema_err::with_id(SchemaError::Code::UnknownCollectionId, collection_id)));
  }
  // Records of a collection without a primary field are ignored.
  if (!info->primary_field) return {};
  const std::string& primary_name = *info->primary_field;

  // The fields of the version the record names; the current ones when the
  // version cannot be read or the collection never had it (the decoder or
  // the version test below then reports it).
  const std::vector<FieldDef>* fields = &info->fields;
  // The version is read only if at least four more bytes remain; otherwise the current fields are
  // used.
  if (auto version = head.u32()) {
    if (const auto* old = history.fields(collection_id, *version)) fields = old;
  }
  // Any nested field, in the chosen version, stops replay with NotImplementedError.
  if (has_nested_field(*fields)) return Err(DbError(NotImplementedError{}));
  const FieldDef* primary_def = top_level_field(*fields, primary_name);
  if (!primary_def) {
    return Err(DbError(
        schema_err::with_name(SchemaError::Code::PrimaryFieldNotTopLevel, primary_name)));
  }
  auto record = decode_record_payload(payload, *fields, primary_name, *primary_def);
  if (!record) return Err(record.error());
  // The record's version must be the current one or one kept in the history.
  if (record->schema_version != info->schema_version &&
      !history.fields(collection_id, record->schema_version)) {
    return Err(DbError(schema_err::with_pair(SchemaError::Code::InvalidSchemaVersion,
                                             info->schema_version, record->schema_version)));
  }
  apply_decoded_record(rows, collection_id, std::move(*record), primary_name);
  return {};
}

Status replay_log_from(Store& store, uint64_t start, uint16_t format_minor, bool unframed_prefix,
                       DbState& state, SchemaHistory& history) {
  auto segments = scan_segments(store, start);
  if (!segments) return Err(segments.error());
  std::vector<CommittedSegment> committed;
  // Framing failures abort the whole replay before any state is applied.
  if (format_minor >= 6) {
    auto framed = framed_segments(store, *segments, unframed_prefix);
    if (!framed) return Err(framed.error());
    committed = std::move(*framed);
  } else {
    committed = unframed_segments(*segments);
  }

  // Catalog entries come first because record decoding looks up the collection and its schema
  // history.
  auto st = for_each_payload(store, committed, SegmentKind::CatalogEntry, [&](std::span<const uint8_t> p) -> Status {
    auto entry = decode_catalog_entry(p);
    if (!entry) return Err(entry.error());
    return history.apply(state.catalog, std::move(*entry));
  });
  if (!st) return st;
  st = for_each_payload(store, committed, SegmentKind::IndexBatch, [&](std::span<const uint8_t> p) -> Status {
    auto entries = decode_index_batch(p);
    if (!entries) return Err(entries.error());
    for (IndexEntry& e : *entries) {
      if (auto r = apply_index_entry(state.indexes, std::move(e)); !r) return r;
    }
    return {};
  });
  if (!st) return st;
  return for_each_payload(store, committed, SegmentKind::Record, [&](std::span<const uint8_t> p) {
    return apply_record_segment(p, state.catalog, history, state.latest_rows);
  });
}

Result<DbState> replay_full_log(Store& store, uint64_t start, uint16_t format_minor) {
  DbState state;
  SchemaHistory history;
  // A full replay accepts an unframed prefix, because data segments of an older format can appear
  // before the first marker.
  if (auto st = replay_log_from(store, start, format_minor, true, state, history); !st) {
    return Err(st.error());
  }
  return state;
}

}  // namespace velmo
