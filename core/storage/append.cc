#include "core/storage/append.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/bytes.h"
#include "core/crc32c.h"

namespace velmo {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMarkerSegmentLen = kSegmentHeaderLen + kTxnMarkerLen;

// Appends a whole segment, header and payload, to the buffer.
void write_segment(ByteWriter& w, SegmentKind kind, std::span<const uint8_t> payload) {
  write_segment_header(w, payload.size(), crc32c(payload), kind);
  w.raw(payload.data(), payload.size());
}

// Appends the commit record segment that will lie at offset `at`.
void write_commit_segment(ByteWriter& w, uint64_t at) {
  std::vector<uint8_t> record = encode_commit_record(at, kCommitSegmentLen);
  write_segment(w, SegmentKind::CommitRecord, record);
}

// Where the next segment goes: the store's length, at least log_start.
Result<uint64_t> log_end(Store& store, uint64_t log_start) {
  auto len = store.len();
  if (!len) return Err(len.error());
  return std::max(*len, log_start);
}

// Rewrites the header with format minor m when format_minor is below m,
// keeping the stored major, header length and reserved field; then syncs.
Status raise_header(Store& store, uint16_t& format_minor, uint16_t m) {
  if (format_minor >= m) return {};
  std::vector<uint8_t> buf(kFileHeaderLen);
  if (auto ok = store.read_at(0, buf); !ok) return ok;
  auto header = decode_file_header(buf);
  if (!header) return Err(header.error());
  auto bytes = encode_file_header(header->format_major, m, header->header_len, header->header_reserved);
  if (auto ok = store.write_at(0, bytes); !ok) return ok;
  format_minor = m;
  return store.sync();
}

// Makes everything written so far durable, then writes the superblock that
// names the commit record at commit_offset into the slot that is not
// current. Records the slot in mark before writing it.
//
// The superblock write is not synced: it reaches the disk with the next
// sync. Until then a crash leaves the other slot current (a torn slot fails
// its checksum), and the transaction, already durable, lies wholly after
// the end that slot publishes, where the recovery scan keeps every closed
// transaction.
Status publish_superblock(Store& store, uint64_t commit_offset, AppendMark* mark) {
  if (auto ok = store.sync(); !ok) return ok;
  auto slots = read_superblock_slots(store);
  if (!slots) return Err(slots.error());
  std::optional<SuperblockSlot> current = current_superblock_slot(*slots);
  std::optional<Superblock> newest;
  if (current) newest = *current == SuperblockSlot::A ? slots->a : slots->b;
  SuperblockSlot target = current == SuperblockSlot::B ? SuperblockSlot::A : SuperblockSlot::B;

  Superblock next;
  next.generation = !newest ? 1 : newest->generation == kMaxU64 ? kMaxU64 : newest->generation + 1;
  next.commit_offset = commit_offset;
  next.commit_len = static_cast<uint32_t>(kCommitRecordLen);
  if (newest) {
    next.reserved_byte = newest->reserved_byte;
    next.checkpoint_offset = newest->checkpoint_offset;
    next.checkpoint_flag = newest->checkpoint_flag;
  }
  if (mark) {
    mark->written_slot = target;
    mark->previous = newest;
  }
  return store.write_at(superblock_slot_offset(target), encode_superblock(next));
}

}  // namespace

Result<uint64_t> append_segment(SegmentWriter& writer, SegmentKind kind,
                                std::span<const uint8_t> payload) {
  auto header = encode_segment_header(payload.size(), crc32c(payload), kind);
  uint64_t o = writer.offset;
  if (auto ok = writer.store.write_at(o, header); !ok) return Err(ok.error());
  writer.offset = o + kSegmentHeaderLen;
  if (auto ok = writer.store.write_at(writer.offset, payload); !ok) return Err(ok.error());
  writer.offset += payload.size();
  return o;
}

Status upgrade_header_minor5(Store& store, uint16_t& format_minor) {
  return raise_header(store, format_minor, kFormatMinorRowWrites);
}

FramedTxn::FramedTxn(uint64_t txn_id) : txn_id_(txn_id) {
  write(SegmentKind::TxnBegin, encode_txn_marker(txn_id));
}

void FramedTxn::add(SegmentKind kind, std::span<const uint8_t> payload) {
  write(kind, payload);
  ++count_;
}

void FramedTxn::write(SegmentKind kind, std::span<const uint8_t> payload) {
  bytes_.append(segment_header_bytes(payload.size(), crc32c(payload), kind));
  bytes_.append(payload);
}

Status append_transaction(Store& store, uint64_t log_start, uint16_t& format_minor,
                          FramedTxn& txn, AppendMark& mark) {
  mark = AppendMark{};
  if (auto ok = raise_header(store, format_minor, kFormatMinorAppended); !ok) return ok;
  if (auto ok = upgrade_header_minor5(store, format_minor); !ok) return ok;
  if (auto ok = raise_header(store, format_minor, kFormatMinorFramed); !ok) return ok;

  auto len = store.len();
  if (!len) return Err(len.error());
  mark.len = *len;
  uint64_t start = std::max(*len, log_start);

  // The whole transaction and its commit record go out in one write.
  size_t staged = txn.bytes_.size();
  txn.write(SegmentKind::TxnCommit, encode_txn_marker(txn.txn_id_));
  uint64_t commit_offset = start + txn.bytes_.size();  // an overflow fails the write below
  std::vector<uint8_t> commit;
  ByteWriter w(commit);
  write_commit_segment(w, commit_offset);
  txn.bytes_.append(commit);

  auto written = store.write_at(start, txn.bytes_.bytes());
  txn.bytes_.truncate(staged);
  if (!written) return written;
  return publish_superblock(store, commit_offset, &mark);
}

Status append_transaction(Store& store, uint64_t log_start, uint16_t& format_minor,
                          uint64_t txn_id, std::span<const LogEntry> entries,
                          AppendMark& mark) {
  FramedTxn txn(txn_id);
  for (const LogEntry& e : entries) txn.add(e.kind, e.payload);
  return append_transaction(store, log_start, format_minor, txn, mark);
}

Status cut_back_append(Store& store, const AppendMark& mark) {
  if (!mark.len) return {};
  if (mark.written_slot) {
    // A copy of the superblock that was current makes it current again;
    // zeros leave the slot invalid as it was. It is durable before the cut,
    // so that no crash or reader meets a superblock publishing bytes the cut
    // removed (the failed write may have landed).
    std::vector<uint8_t> bytes =
        mark.previous ? encode_superblock(*mark.previous) : std::vector<uint8_t>(kSuperblockLen, 0);
    if (auto ok = store.write_at(superblock_slot_offset(*mark.written_slot), bytes); !ok) return ok;
    if (auto ok = store.sync(); !ok) return ok;
  }
  if (auto ok = store.set_len(*mark.len); !ok) return ok;
  return store.sync();
}

Status publish_commit(Store& store, uint64_t log_start) {
  auto at = log_end(store, log_start);
  if (!at) return Err(at.error());
  std::vector<uint8_t> buf;
  buf.reserve(kCommitSegmentLen);
  ByteWriter w(buf);
  write_commit_segment(w, *at);
  if (auto ok = store.write_at(*at, buf); !ok) return ok;
  return publish_superblock(store, *at, nullptr);
}

Status publish_written_commit(Store& store, uint64_t commit_offset) {
  if (auto ok = publish_superblock(store, commit_offset, nullptr); !ok) return ok;
  return store.sync();
}

Status init_superblocks(Store& store) {
  const uint8_t zero = 0;
  if (auto ok = store.write_at(kLogStart - 1, {&zero, 1}); !ok) return ok;
  Superblock a;
  a.generation = 1;
  if (auto ok = store.write_at(kSlotAOffset, encode_superblock(a)); !ok) return ok;
  return store.write_at(kSlotBOffset, encode_superblock(Superblock{}));
}

}  // namespace velmo
