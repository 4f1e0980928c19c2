// Walks over the segment log. Both walks check every segment header and
// every payload checksum they pass (Checkpoint and SpillRun payloads are
// read but not compared).
//
// scan_log_tail, run at every open, decides how much of the log the image
// keeps: an incomplete end is reported for cutting, other damage fails.
// scan_segments lists the segments for replay and tolerates nothing.
#ifndef VELMO_CORE_STORAGE_SCAN_H_
#define VELMO_CORE_STORAGE_SCAN_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/storage/layout.h"
#include "core/storage/log_reader.h"
#include "core/storage/store.h"

namespace velmo {

struct SegmentInfo {
  uint64_t offset = 0;  // of the segment's header
  uint64_t payload_len = 0;
  uint32_t payload_crc = 0;
  SegmentKind kind = SegmentKind::CatalogEntry;

  // Where the next segment begins.
  uint64_t end() const { return offset + kSegmentHeaderLen + payload_len; }
  bool operator==(const SegmentInfo&) const = default;
};

// Checks segments of a store of length n one at a time, reading the log
// front to back in long windows (LogReader).
class SegmentChecker {
 public:
  SegmentChecker(Store& store, uint64_t n) : reader_(store, n) {}

  // The segment at p, which has at least 32 bytes after it: none when its
  // payload reaches past the end of the store. A header that does not
  // decode or a payload checksum mismatch is a FormatError; a read failure
  // the store's error. Checkpoint and SpillRun payloads are read, not compared.
  Result<std::optional<SegmentInfo>> check(uint64_t p);

  // The payload of a segment that check returned, valid until the next call.
  Result<std::span<const uint8_t>> payload(const SegmentInfo& info);

 private:
  LogReader reader_;
};

// Checks every segment from start to the end of the store, in log order,
// and calls visit(segment, checker) for each, which returns a Status (the
// checker gives the segment's payload). Fewer than 32 bytes at the end fail
// with TruncatedSegmentHeader, a payload reaching past the end with
// SegmentPastEnd; a failure of visit ends the walk.
template <class Visit>
Status walk_segments(Store& store, uint64_t start, Visit&& visit) {
  auto n = store.len();
  if (!n) return Err(n.error());
  SegmentChecker checker(store, *n);
  for (uint64_t p = start; p < *n;) {
    if (*n - p < kSegmentHeaderLen) {
      return Err(fmt_err::truncated_segment_header(*n - p, kSegmentHeaderLen));
    }
    auto seg = checker.check(p);
    if (!seg) return Err(seg.error());
    if (!*seg) return Err(format_error(FormatError::Code::SegmentPastEnd));
    if (auto st = visit(**seg, checker); !st) return st;
    p = (*seg)->end();
  }
  return {};
}

struct LogTailReport {
  uint64_t safe_end = 0;  // the length the image may keep
  // Absent when nothing is to be cut; else "torn_tail", "torn_tail_pre_v6"
  // or "uncommitted_transaction".
  std::optional<std::string> reason;
  bool operator==(const LogTailReport&) const = default;
};

// The segments from start to the end of the store, in log order. Fewer than
// 32 bytes at the end fail with TruncatedSegmentHeader, a payload reaching
// past the end with SegmentPastEnd.
Result<std::vector<SegmentInfo>> scan_segments(Store& store, uint64_t start);

// One segment's payload. A payload reaching past the end of the store fails
// with the store's read error before a buffer of its size is made.
Result<std::vector<uint8_t>> read_segment_payload(Store& store, const SegmentInfo& info);

// The recovery scan in steps, so that the log can be walked in parts (an
// open checks the published log first and what lies after it later, under
// the writer lock): each walk goes on where the last one stopped, with the
// state it left, and the report is the one scan_log_tail gives for the
// whole walk.
class LogTailScan {
 public:
  LogTailScan(uint64_t start, uint16_t format_minor, uint64_t published_end);

  // Walks on over the segments of store that lie wholly before `until`. Up
  // to the store's length (an `until` at or past it) the walk is the last
  // one: an incomplete end stops it as scan_log_tail's walk stops. Before
  // it, a segment reaching past `until` is left for the next walk.
  Status walk(Store& store, uint64_t until);
  // Moves the end of the last publication on to `end`, for a publication
  // made since the walk began; an earlier end changes nothing.
  void published_up_to(uint64_t end) { published_end_ = std::max(published_end_, end); }
  // What scan_log_tail reports, once a last walk has been made.
  Result<LogTailReport> report() const;
  // The offset of the commit record that ends where the log may be kept
  // up to `end`, when the walk kept one there outside a transaction,
  // whatever follows it (a transaction begun after it and never closed is
  // cut at its TxnBegin, which is where the record ends).
  std::optional<uint64_t> commit_record_ending_at(uint64_t end) const;

 private:
  uint64_t published_end_;
  bool framed_;
  uint64_t n_ = 0;        // the store's length at the last walk
  bool stopped_ = false;  // a last walk was made, or the walk met unpublished damage
  uint64_t p_;            // where the next segment begins
  // The decision, made segment by segment: the log may keep only closed
  // transactions.
  std::optional<DbError> decision_fault_;
  bool deciding_;
  bool open_ = false;
  uint64_t open_id_ = 0;
  uint64_t open_at_ = 0;
  uint64_t safe_end_;  // while a transaction is open, its TxnBegin's offset
  std::optional<uint64_t> commit_at_;  // a commit record's offset that ends at safe_end_
};

// The recovery scan from start, with the image's format minor; transaction
// markers are interpreted at minor 6 only. An incomplete end is reported:
// fewer than 32 trailing bytes, a payload reaching past the end, and at
// minor 6 a transaction never closed (cut at its TxnBegin).
//
// published_end is where the last publication ends (published_end() of the
// current superblock). Damage in a segment starting at or past it (a header
// that does not decode, a payload checksum mismatch, a marker that does not
// decode) belongs to an append that never completed: the log is cut at the
// TxnBegin of the transaction it lies in, or at the damaged segment when no
// transaction is open. The same damage before it fails the scan, and so does
// a log that ends before it: a segment cut short by the end of the store
// (SegmentPastEnd), or an end on a segment boundary or inside a header
// (TruncatedSegmentHeader with the bytes left, 0 on a boundary).
Result<LogTailReport> scan_log_tail(Store& store, uint64_t start, uint16_t format_minor,
                                    uint64_t published_end);

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_SCAN_H_
