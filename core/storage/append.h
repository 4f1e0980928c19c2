// Writing into an image: whole transactions with their markers, the commit
// record and superblock that publish them, the header raises to format
// minor 6, the superblocks of a new image, and single segments.
//
// One append at format minor 6 writes, in this order and as one store
// write, the TxnBegin segment, the data segments, the TxnCommit segment and
// the commit record; then syncs; then writes the next superblock, which is
// not synced. A superblock therefore never names bytes that are not yet
// durable. A crash before the sync leaves at most an unpublished tail that
// the recovery scan cuts off; a crash after it keeps the transaction even
// when the superblock write is lost or torn: the other slot stays current,
// and the scan keeps the closed transaction that lies after the end it
// publishes. The next sync (the next append's) makes the superblock durable.
#ifndef VELMO_CORE_STORAGE_APPEND_H_
#define VELMO_CORE_STORAGE_APPEND_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/storage/layout.h"
#include "core/storage/page_buffer.h"
#include "core/storage/store.h"

namespace velmo {

// One log entry of a transaction: a data kind (1, 2 or 5) and its payload,
// which the caller keeps alive for the call.
struct LogEntry {
  SegmentKind kind;
  std::span<const uint8_t> payload;
};

// Appends segments one after another from offset.
struct SegmentWriter {
  Store& store;
  uint64_t offset;
};

// Writes the segment's header, then its payload, at the writer's offset and
// returns that offset. The writer advances past each part written; a
// failure stops there.
Result<uint64_t> append_segment(SegmentWriter& writer, SegmentKind kind,
                                std::span<const uint8_t> payload);

// What an append has done, for undoing it when it fails (cut_back_append).
struct AppendMark {
  // The store's length before the first segment; none when the append
  // failed before it wrote any segment.
  std::optional<uint64_t> len;
  // Set once the append has written a superblock: the slot it wrote, and
  // the superblock that was current before (none when no slot was valid).
  std::optional<SuperblockSlot> written_slot;
  std::optional<Superblock> previous;
};

// One transaction laid out as it will lie in the log: its TxnBegin segment,
// then every data segment added, each header checksummed as it comes. A
// transaction staged into one keeps its payloads in a single buffer that is
// written as it is.
class FramedTxn {
 public:
  explicit FramedTxn(uint64_t txn_id);

  // Adds a data segment (kind 1, 2 or 5) with the payload.
  void add(SegmentKind kind, std::span<const uint8_t> payload);

  uint64_t txn_id() const { return txn_id_; }
  // The number of data segments added.
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  friend Status append_transaction(Store& store, uint64_t log_start, uint16_t& format_minor,
                                   FramedTxn& txn, AppendMark& mark);

  // Appends a whole segment, header and payload.
  void write(SegmentKind kind, std::span<const uint8_t> payload);

  uint64_t txn_id_;
  size_t count_ = 0;
  PageBuffer bytes_;
};

// Completes the transaction with its TxnCommit segment and commit record,
// writes it in one store write and publishes it. First raises the header to
// minor 6 when it is below (format_minor follows each rewrite). Fills mark as
// it goes. txn is left as it was.
Status append_transaction(Store& store, uint64_t log_start, uint16_t& format_minor,
                          FramedTxn& txn, AppendMark& mark);

// The same for a transaction with txn_id and the entries in order.
Status append_transaction(Store& store, uint64_t log_start, uint16_t& format_minor,
                          uint64_t txn_id, std::span<const LogEntry> entries,
                          AppendMark& mark);

// Undoes a failed append: puts back the superblock slot it rewrote and
// syncs, then cuts the store back to its length before the append and
// syncs. The next append then lands where the failed one began. Header
// raises stay.
Status cut_back_append(Store& store, const AppendMark& mark);

// Raises a header below format minor 5 to 5 (one rewrite and a sync).
Status upgrade_header_minor5(Store& store, uint16_t& format_minor);

// Writes a commit record at the larger of the store's length and
// log_start, syncs, writes the next superblock into the slot that is not
// current (generation one higher, checkpoint fields carried over). The
// superblock is not synced.
Status publish_commit(Store& store, uint64_t log_start);

// Publishes a commit record already in the log, at commit_offset: syncs,
// writes the next superblock naming it as publish_commit does, and syncs
// that too. For a log whose last transaction is durable but not yet
// published.
Status publish_written_commit(Store& store, uint64_t commit_offset);

// Makes the image at least 8224 bytes long and writes slot A {generation 1}
// and slot B {generation 0}. No sync.
Status init_superblocks(Store& store);

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_APPEND_H_
