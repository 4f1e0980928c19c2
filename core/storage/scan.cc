#include "core/storage/scan.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "core/crc32c.h"
#include "core/storage/log_reader.h"

namespace velmo {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Damage of the log's own bytes, as opposed to a failure to read them.
bool is_damage(const DbError& e) { return e.is<FormatError>(); }

bool is_marker(SegmentKind kind) {
  return kind == SegmentKind::TxnBegin || kind == SegmentKind::TxnCommit ||
         kind == SegmentKind::TxnAbort;
}

LogTailReport tail_report(uint64_t safe_end, uint64_t n, const char* reason) {
  if (safe_end < n) return {safe_end, reason};
  return {n, std::nullopt};
}

}  // namespace

Result<std::optional<SegmentInfo>> SegmentChecker::check(uint64_t p) {
  auto raw = reader_.view(p, kSegmentHeaderLen);
  if (!raw) return Err(raw.error());
  auto header = decode_segment_header(*raw);
  if (!header) return Err(header.error());
  SegmentInfo info{p, header->payload_len, header->payload_crc, header->kind};
  uint64_t payload_at = p + kSegmentHeaderLen;
  if (info.payload_len > reader_.len() - payload_at) return std::optional<SegmentInfo>();

  bool compare = info.kind != SegmentKind::Checkpoint && info.kind != SegmentKind::SpillRun;
  uint32_t crc = 0;
  for (uint64_t done = 0; done < info.payload_len;) {
    uint64_t take = std::min<uint64_t>(kLogWindow, info.payload_len - done);
    auto piece = reader_.view(payload_at + done, take);
    if (!piece) return Err(piece.error());
    if (compare) crc = crc32c_extend(crc, *piece);
    done += take;
  }
  if (compare && crc != info.payload_crc) {
    return Err(format_error(FormatError::Code::SegmentPayloadChecksum));
  }
  return std::optional<SegmentInfo>(info);
}

Result<std::span<const uint8_t>> SegmentChecker::payload(const SegmentInfo& info) {
  return reader_.view(info.offset + kSegmentHeaderLen, info.payload_len);
}

Result<std::vector<SegmentInfo>> scan_segments(Store& store, uint64_t start) {
  std::vector<SegmentInfo> out;
  auto st = walk_segments(store, start, [&](const SegmentInfo& seg, SegmentChecker&) -> Status {
    out.push_back(seg);
    return {};
  });
  if (!st) return Err(st.error());
  return out;
}

Result<std::vector<uint8_t>> read_segment_payload(Store& store, const SegmentInfo& info) {
  uint64_t at = info.offset + kSegmentHeaderLen;
  auto n = store.len();
  if (!n) return Err(n.error());
  if (at > *n || info.payload_len > *n - at) {
    // Let the store report the read that cannot succeed, through a read
    // of its last byte (or of nothing, for an empty payload).
    uint8_t byte;
    Status ok = info.payload_len == 0 ? store.read_at(at, {})
                : info.payload_len - 1 > kMaxU64 - at
                    ? store.read_at(kMaxU64, {&byte, 1})
                    : store.read_at(at + info.payload_len - 1, {&byte, 1});
    if (!ok) return Err(ok.error());
  }
  std::vector<uint8_t> payload(static_cast<size_t>(info.payload_len));
  if (auto ok = store.read_at(at, payload); !ok) return Err(ok.error());
  return payload;
}

LogTailScan::LogTailScan(uint64_t start, uint16_t format_minor, uint64_t published_end)
    : published_end_(published_end),
      framed_(format_minor >= kNewestFormatMinor),
      p_(start),
      deciding_(framed_),
      safe_end_(start) {}

Status LogTailScan::walk(Store& store, uint64_t until) {
  auto len = store.len();
  if (!len) return Err(len.error());
  const bool last = until >= *len;
  const uint64_t n = last ? *len : until;
  if (last) n_ = n;
  if (stopped_) return {};
  if (last) stopped_ = true;

  // The walk: complete segments up to an incomplete end or unpublished damage.
  // Everything before published_end was published whole: a segment there
  // that is cut short is damage like any other, never a tail to cut.
  // Markers are decoded as they are passed, while their bytes are at hand.
  //
  // The decision, made segment by segment on the way: the log may keep only
  // closed transactions. A fault of the decision is reported only once the
  // walk has passed the whole log without a fault of its own, and the
  // decision stops at a damaged marker past published_end.
  SegmentChecker checker(store, n);
  while (p_ < n && n - p_ >= kSegmentHeaderLen) {
    auto seg = checker.check(p_);
    if (!seg) {
      if (is_damage(seg.error()) && p_ >= published_end_) {
        stopped_ = true;
        break;
      }
      return Err(seg.error());
    }
    if (!*seg) {
      if (!last) break;  // the next walk reads the rest of it
      if (p_ < published_end_) return Err(format_error(FormatError::Code::SegmentPastEnd));
      break;
    }
    const SegmentInfo s = **seg;
    p_ = s.end();
    if (!deciding_) continue;
    const bool marker = is_marker(s.kind);
    uint64_t id = 0;
    if (marker) {
      auto payload = checker.payload(s);
      Result<uint64_t> decoded = payload ? decode_txn_marker(*payload) : Err(payload.error());
      if (!decoded) {
        deciding_ = false;
        if (!(is_damage(decoded.error()) && s.offset >= published_end_))
          decision_fault_ = std::move(decoded.error());
        continue;
      }
      id = *decoded;
    }
    auto fail = [&](DbError e) {
      deciding_ = false;
      decision_fault_ = std::move(e);
    };
    auto keep_to = [&](const SegmentInfo& kept) {
      safe_end_ = kept.end();
      commit_at_ = kept.kind == SegmentKind::CommitRecord ? std::optional<uint64_t>(kept.offset)
                                                          : std::nullopt;
    };
    switch (s.kind) {
      case SegmentKind::TxnBegin:
        if (open_) {
          fail(fmt_err::invalid_txn_marker("nested TxnBegin before TxnCommit"));
          break;
        }
        // Outside a transaction every segment is kept, so the log is kept
        // up to here already, with the commit record that may end it.
        open_ = true;
        open_id_ = id;
        open_at_ = s.offset;
        break;
      case SegmentKind::TxnCommit:
        if (!open_) {
          fail(fmt_err::invalid_txn_marker("TxnCommit outside transaction"));
          break;
        }
        if (id != open_id_) {
          fail(fmt_err::invalid_txn_marker("TxnCommit txn_id does not match TxnBegin"));
          break;
        }
        open_ = false;
        keep_to(s);
        break;
      case SegmentKind::TxnAbort:
        open_ = false;
        keep_to(s);
        break;
      default:
        if (!open_) keep_to(s);
        break;
    }
  }
  return {};
}

Result<LogTailReport> LogTailScan::report() const {
  // The log ends before the end of the last publication, on a segment
  // boundary or inside a header: published commits are missing.
  if (p_ < published_end_) return Err(fmt_err::truncated_segment_header(n_ - p_, kSegmentHeaderLen));

  if (!framed_) return tail_report(p_, n_, "torn_tail_pre_v6");
  if (decision_fault_) return Err(*decision_fault_);
  if (open_) return LogTailReport{open_at_, "uncommitted_transaction"};
  return tail_report(safe_end_, n_, "torn_tail");
}

std::optional<uint64_t> LogTailScan::commit_record_ending_at(uint64_t end) const {
  if (decision_fault_ || safe_end_ != end) return std::nullopt;
  return commit_at_;
}

Result<LogTailReport> scan_log_tail(Store& store, uint64_t start, uint16_t format_minor,
                                    uint64_t published_end) {
  auto len = store.len();
  if (!len) return Err(len.error());
  LogTailScan scan(start, format_minor, published_end);
  if (auto st = scan.walk(store, *len); !st) return Err(st.error());
  return scan.report();
}

}  // namespace velmo
