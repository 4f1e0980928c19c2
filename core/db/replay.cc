#include "core/db/replay.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include "core/db/stored_row.h"
#include "core/index/index.h"
#include "core/storage/layout.h"
#include "core/storage/scan.h"
#include "core/record/payload.h"

namespace velmo {

namespace {

// Offsets of the record fields that replay reads ahead: the collection id
// and the op byte (after the u16 payload version and the u32 schema version).
constexpr size_t kRecordCollectionAt = 2;
constexpr size_t kRecordOpAt = 10;

// What committed_segments reserves room for: one segment per this many
// bytes of log, and at most this many segments.
constexpr uint64_t kTypicalSegmentBytes = 96;
constexpr uint64_t kMaxSegmentReserve = uint64_t{1} << 24;

// One committed data segment. Catalog entries are few and their payloads
// kept; index batches and records are read again from the log when applied.
struct CommittedSegment {
  SegmentInfo info;
  uint32_t collection_id = 0;  // records: as far as the payload holds it
  bool insert = false;         // records: the op byte is Insert
};

// The committed data segments in log order, and the catalog entries' payloads.
struct Committed {
  std::vector<CommittedSegment> segments;
  std::vector<Bytes> catalog_entries;
};

DbError framing_error(const char* text) { return DbError(fmt_err::invalid_txn_marker(text)); }

bool is_data_kind(SegmentKind kind) {
  return kind == SegmentKind::CatalogEntry || kind == SegmentKind::Record || kind == SegmentKind::IndexBatch;
}
bool is_marker_kind(SegmentKind kind) {
  return kind == SegmentKind::TxnBegin || kind == SegmentKind::TxnCommit || kind == SegmentKind::TxnAbort;
}

// Which data segments count as committed, decided segment by segment as the
// log is walked. At format minor 6 a data segment counts only when a
// TxnCommit with the id of its TxnBegin closes it; below, every one counts.
// The first framing fault is kept and reported once the walk has checked
// the whole log, as a checksum fault anywhere comes first.
class Framing {
 public:
  Framing(bool framed, bool unframed_prefix) : framed_(framed), seen_marker_(!unframed_prefix) {}

  void add(const SegmentInfo& seg, std::span<const uint8_t> payload) {
    if (fault_) return;
    if (is_data_kind(seg.kind)) {
      if (framed_ && !open_ && seen_marker_) return fail(framing_error("unframed data segment in format minor 6"));
      // Before the first marker: committed data of an older format. An open
      // transaction's segments are taken back unless a TxnCommit closes it.
      keep(seg, payload);
      return;
    }
    if (!framed_ || !is_marker_kind(seg.kind)) return;  // commit records, checkpoints, spill runs
    seen_marker_ = true;
    if (seg.kind == SegmentKind::TxnBegin && open_) return fail(framing_error("nested TxnBegin in replay"));
    auto id = decode_txn_marker(payload);
    if (!id) return fail(id.error());
    if (seg.kind == SegmentKind::TxnBegin) {
      open_id_ = *id;
      open_ = true;
      open_segments_ = out_.segments.size();
      open_entries_ = out_.catalog_entries.size();
    } else if (seg.kind == SegmentKind::TxnCommit) {
      if (!open_) return fail(framing_error("TxnCommit outside transaction in replay"));
      if (*id != open_id_) return fail(framing_error("TxnCommit txn_id mismatch in replay"));
      open_ = false;
    } else {  // TxnAbort: whatever is open is dropped, whichever id it names
      drop_open();
    }
  }

  void reserve(size_t n) { out_.segments.reserve(n); }

  // The committed segments in log order, or the first fault.
  Result<Committed> finish() {
    if (fault_) return Err(std::move(*fault_));
    if (open_) {
      return Err(framing_error("unclosed transaction at end of log (recovery should truncate)"));
    }
    return std::move(out_);
  }

 private:
  void fail(DbError e) { fault_ = std::move(e); }

  void keep(const SegmentInfo& seg, std::span<const uint8_t> payload) {
    CommittedSegment c{seg, 0, false};
    if (seg.kind == SegmentKind::CatalogEntry) {
      out_.catalog_entries.emplace_back(payload.begin(), payload.end());
    } else if (seg.kind == SegmentKind::Record && payload.size() > kRecordOpAt) {
      ByteReader r(payload.subspan(kRecordCollectionAt));
      c.collection_id = *r.u32();
      c.insert = payload[kRecordOpAt] == static_cast<uint8_t>(RecordOp::Insert);
    }
    out_.segments.push_back(c);
  }

  void drop_open() {
    if (!open_) return;
    out_.segments.resize(open_segments_);
    out_.catalog_entries.resize(open_entries_);
    open_ = false;
  }

  bool framed_;
  bool seen_marker_;
  bool open_ = false;
  uint64_t open_id_ = 0;
  size_t open_segments_ = 0;  // where the open transaction's segments begin
  size_t open_entries_ = 0;
  Committed out_;
  std::optional<DbError> fault_;
};

// Walks the whole log from start (every header and checksum checked, as
// scan_segments does) and frames it on the way.
Result<Committed> committed_segments(Store& store, uint64_t start, uint16_t format_minor,
                                     bool unframed_prefix) {
  Framing framing(format_minor >= kFormatMinorFramed, unframed_prefix);
  // Room for the usual log up front (a data segment rarely takes less than
  // kTypicalSegmentBytes): growing the list step by step would copy it and
  // touch its memory twice. Pages never filled cost nothing.
  if (auto len = store.len(); len && *len > start)
    framing.reserve(std::min<uint64_t>((*len - start) / kTypicalSegmentBytes, kMaxSegmentReserve));
  auto st = walk_segments(store, start, [&](const SegmentInfo& seg, SegmentChecker& checker) -> Status {
    if (!is_data_kind(seg.kind) && !is_marker_kind(seg.kind)) return {};
    auto payload = checker.payload(seg);
    if (!payload) return Err(payload.error());
    framing.add(seg, *payload);
    return {};
  });
  if (!st) return Err(st.error());
  return framing.finish();
}

// Applies the batch's entries, or only those of one kind: the unique and
// the non-unique maps are separate parts of the state.
Status apply_index_batch(std::span<const uint8_t> payload, IndexState& indexes,
                         std::vector<IndexEntryRef>& entries, std::optional<IndexKind> only) {
  if (auto st = decode_index_batch_refs(payload, entries); !st) return st;
  for (const IndexEntryRef& e : entries) {
    if (only && e.kind != *only) continue;
    if (auto r = apply_index_entry(indexes, e); !r) return r;
  }
  return {};
}

// Logs with at least this many records replay records and index batches on
// threads of their own.
constexpr size_t kParallelRecordsFrom = 8192;

// Applies payloads of one kind in the order added, through `apply`, and
// keeps the first fault; the later payloads are then skipped. On a thread of
// its own, it takes copies of the payloads in batches through a short queue.
class SegmentApplier {
 public:
  using Apply = std::function<Status(std::span<const uint8_t>)>;

  SegmentApplier(Apply apply, bool threaded) : apply_fn_(std::move(apply)) {
    if (threaded) worker_ = std::thread([this] { work(); });
  }
  ~SegmentApplier() { stop(); }

  // Whether a payload has failed (known at once only when not threaded).
  bool failed() const { return !worker_.joinable() && fault_.has_value(); }

  void add(std::span<const uint8_t> payload) {
    if (!worker_.joinable()) {
      apply(payload);
      return;
    }
    filling_.ends.push_back(filling_.bytes.size() + payload.size());
    filling_.bytes.insert(filling_.bytes.end(), payload.begin(), payload.end());
    if (filling_.ends.size() >= kBatchPayloads || filling_.bytes.size() >= kBatchBytes) hand_over();
  }

  // The first fault and the number of payloads added before the one that
  // had it.
  struct Fault {
    DbError error;
    uint64_t at;
  };

  // Waits for every payload added; the first fault, if any.
  std::optional<Fault> finish() {
    if (worker_.joinable()) {
      hand_over();
      stop();
      if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }
    if (!fault_) return std::nullopt;
    return Fault{std::move(*fault_), fault_at_};
  }

 private:
  static constexpr size_t kBatchPayloads = 4096;
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  static constexpr size_t kMaxQueued = 4;

  struct Batch {
    Bytes bytes;
    std::vector<size_t> ends;  // where each payload ends in bytes
  };

  void apply(std::span<const uint8_t> payload) {
    uint64_t at = applied_++;
    if (fault_) return;
    auto st = apply_fn_(payload);
    if (!st) {
      fault_ = std::move(st.error());
      fault_at_ = at;
    }
  }

  void hand_over() {
    if (filling_.ends.empty()) return;
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kMaxQueued || dead_; });
    if (!dead_) queue_.push_back(std::move(filling_));
    // The next batch reuses one the worker is done with: its memory is
    // already there, and a fresh one would be faulted in page by page.
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      filling_ = Batch{};
      filling_.bytes.reserve(kBatchBytes + kBatchBytes / 4);
      filling_.ends.reserve(kBatchPayloads);
    }
    lock.unlock();
    ready_.notify_one();
    filling_.bytes.clear();
    filling_.ends.clear();
  }

  // Lets the worker finish what is queued and joins it.
  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    ready_.notify_all();
    worker_.join();
  }

  void work() {
    try {
      for (;;) {
        Batch batch;
        {
          std::unique_lock<std::mutex> lock(mu_);
          ready_.wait(lock, [&] { return !queue_.empty() || done_; });
          if (queue_.empty()) return;
          batch = std::move(queue_.front());
          queue_.pop_front();
        }
        room_.notify_one();
        size_t begin = 0;
        for (size_t end : batch.ends) {
          apply(std::span<const uint8_t>(batch.bytes).subspan(begin, end - begin));
          begin = end;
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (spare_.size() < kMaxQueued) spare_.push_back(std::move(batch));
      }
    } catch (...) {
      // Memory ran out: the caller rethrows it. The queue is drained so
      // that the feeding thread never waits for room.
      std::lock_guard<std::mutex> lock(mu_);
      failure_ = std::current_exception();
      queue_.clear();
      dead_ = true;
      room_.notify_all();
    }
  }

  Apply apply_fn_;
  std::optional<DbError> fault_;
  uint64_t applied_ = 0;   // payloads applied or skipped so far
  uint64_t fault_at_ = 0;

  Batch filling_;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Batch> queue_;
  std::vector<Batch> spare_;  // applied batches, for the feeding thread to refill
  bool done_ = false;
  bool dead_ = false;
  std::exception_ptr failure_;
};

}  // namespace

Status apply_record_segment(std::span<const uint8_t> payload, const Catalog& catalog,
                            const SchemaHistory& history, LatestRows& rows,
                            ShapesByFields& shapes) {
  if (payload.size() < 6) return Err(format_error(FormatError::Code::TruncatedRecordPayload));
  ByteReader head(payload.subspan(2));
  uint32_t collection_id = *head.u32();
  const CollectionInfo* info = collection_by_id(catalog, collection_id);
  if (!info) {
    return Err(DbError(schema_err::with_id(SchemaError::Code::UnknownCollectionId, collection_id)));
  }
  if (!info->primary_field) return {};
  const std::string& primary_name = *info->primary_field;

  // The fields of the version the record names; the current ones when the
  // version cannot be read or the collection never had it (the decoder or
  // the version test below then reports it).
  const std::vector<FieldDef>* fields = &info->fields;
  if (auto version = head.u32()) {
    if (const auto* old = history.fields(collection_id, *version)) fields = old;
  }
  const ShapesByFields::Layout& layout = shapes.layout(*fields, primary_name);
  // Rows of a field list with nested paths cannot be stored; a delete needs
  // only the key, and the engine writes one for a row stored before such a
  // list became current.
  if (layout.nested && !is_delete_record(payload)) return Err(DbError(NotImplementedError{}));
  const FieldDef* primary_def = layout.primary;
  if (!primary_def) {
    return Err(DbError(
        schema_err::with_name(SchemaError::Code::PrimaryFieldNotTopLevel, primary_name)));
  }
  auto record = read_stored_record(payload, *fields, *primary_def, shapes);
  if (!record) return Err(record.error());
  if (record->schema_version != info->schema_version &&
      !history.fields(collection_id, record->schema_version)) {
    return Err(DbError(schema_err::with_pair(SchemaError::Code::InvalidSchemaVersion,
                                             info->schema_version, record->schema_version)));
  }
  apply_stored_record(rows, std::move(*record));
  return {};
}

Status replay_log_from(Store& store, uint64_t start, uint16_t format_minor, bool unframed_prefix,
                       DbState& state, SchemaHistory& history) {
  auto committed = committed_segments(store, start, format_minor, unframed_prefix);
  if (!committed) return Err(committed.error());

  for (Bytes& payload : committed->catalog_entries) {
    auto entry = decode_catalog_entry(payload);
    if (!entry) return Err(entry.error());
    if (auto st = history.apply(state.catalog, std::move(*entry)); !st) return st;
  }
  absl::flat_hash_map<uint32_t, size_t> inserts;  // per collection, to size the row maps
  for (const CommittedSegment& seg : committed->segments) {
    if (seg.insert) ++inserts[seg.collection_id];
  }
  // A unique index of the current schema usually takes one key per row. A
  // map sized here that no entry then touches is dropped again below.
  std::vector<IndexId> sized;
  for (const auto& [collection_id, count] : inserts) {
    state.latest_rows.reserve(collection_id, count);
    const CollectionInfo* info = collection_by_id(state.catalog, collection_id);
    if (!info) continue;
    for (const IndexDef& def : info->indexes) {
      if (def.kind != IndexKind::Unique) continue;
      IndexId id{collection_id, def.name};
      auto [it, fresh] = state.indexes.unique_indexes.try_emplace(id);
      if (!fresh) continue;
      it->second.reserve(count);
      sized.push_back(std::move(id));
    }
  }

  // Index batches and records, in one more pass over the log. They change
  // different parts of the state, so they are applied as they come; every
  // index batch still goes before any record in the order faults are
  // reported: a record's fault waits until the last index batch is applied.
  //
  // A long log hands its records and its index batches to a thread each:
  // the rows and the index maps are separate parts of the state, and the
  // catalog and the history no longer change.
  auto n = store.len();
  if (!n) return Err(n.error());
  SegmentChecker reader(store, *n);
  size_t record_count = 0;
  for (const CommittedSegment& seg : committed->segments)
    record_count += seg.info.kind == SegmentKind::Record;
  const bool threaded = record_count >= kParallelRecordsFrom;
  ShapesByFields shapes;
  SegmentApplier records(
      [&](std::span<const uint8_t> payload) {
        return apply_record_segment(payload, state.catalog, history, state.latest_rows, shapes);
      },
      threaded);
  // Threaded, the unique and the non-unique entries of each batch are
  // applied by a thread each, both reading every batch.
  std::vector<IndexEntryRef> entries, more_entries;  // one batch's entries, reused
  SegmentApplier indexes(
      [&](std::span<const uint8_t> payload) {
        return apply_index_batch(payload, state.indexes, entries,
                                 threaded ? std::optional(IndexKind::Unique) : std::nullopt);
      },
      threaded);
  std::optional<SegmentApplier> non_unique;
  if (threaded) {
    non_unique.emplace(
        [&](std::span<const uint8_t> payload) {
          return apply_index_batch(payload, state.indexes, more_entries, IndexKind::NonUnique);
        },
        true);
  }
  Status read_status;
  for (const CommittedSegment& seg : committed->segments) {
    if (seg.info.kind == SegmentKind::CatalogEntry) continue;
    const bool record = seg.info.kind == SegmentKind::Record;
    if (record ? records.failed() : indexes.failed()) {
      if (!record) break;  // an index batch fault ends the replay
      continue;
    }
    auto payload = reader.payload(seg.info);
    if (!payload) {
      read_status = Err(payload.error());
      break;
    }
    if (record) {
      records.add(*payload);
    } else {
      indexes.add(*payload);
      if (non_unique) non_unique->add(*payload);
    }
  }
  // The first index batch fault comes first (the earlier of the two
  // threads'; a batch that does not decode fails on both), then a read
  // failure (which lies after every batch handed over), then the first
  // record fault.
  std::optional<SegmentApplier::Fault> index_fault = indexes.finish();
  if (non_unique) {
    std::optional<SegmentApplier::Fault> other = non_unique->finish();
    if (other && (!index_fault || other->at < index_fault->at)) index_fault = std::move(other);
  }
  std::optional<SegmentApplier::Fault> record_fault = records.finish();
  if (index_fault) return Err(std::move(index_fault->error));
  if (!read_status) return read_status;
  for (const IndexId& id : sized) {
    auto it = state.indexes.unique_indexes.find(id);
    if (it != state.indexes.unique_indexes.end() && it->second.empty())
      state.indexes.unique_indexes.erase(it);
  }
  if (record_fault) return Err(std::move(record_fault->error));
  return {};
}

Result<DbState> replay_full_log(Store& store, uint64_t start, uint16_t format_minor) {
  DbState state;
  SchemaHistory history;
  if (auto st = replay_log_from(store, start, format_minor, true, state, history); !st) {
    return Err(st.error());
  }
  return state;
}

}  // namespace velmo
