/*
 * Tests the recovery scan, scan_log_tail and its resumable form LogTailScan, against the strict
 * scan_segments, on logs built segment by segment after the fresh image. The published end, read
 * from the current superblock, splits the log in two. Damage before it fails the scan. Damage
 * after it is an unfinished append, and the scan reports where to cut, with a reason of torn_tail,
 * uncommitted_transaction, or torn_tail_pre_v6 below minor 6. Most cases also check that a scan
 * interrupted at any byte and then resumed reports the same result. The last tests cover
 * read_segment_payload bounds and SegmentChecker on logs longer than one read window.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/crc32c.h"
#include "core/storage/file.h"
#include "core/storage/pager.h"
#include "core/storage/append.h"
#include "core/storage/layout.h"
#include "core/storage/scan.h"
#include "core/storage/vec_store.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using testing::bytes_of;
using testing::error_text;
using testing::RecordingStore;
using Op = RecordingStore::Op;
using K = SegmentKind;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const std::string kMarkerPrefix = "invalid transaction marker payload: ";

// Builds a log segment by segment on a fresh image.
class Log {
 public:
  // A Log starts as the fresh image, whose published end is 8274, so every segment added stays
  // unpublished until publish() runs.
  Log() { EXPECT_TRUE(testing::write_fresh_image(store)); }

  // Appends at the current image end and returns the offset of the new segment.
  uint64_t seg(K kind, std::vector<uint8_t> payload) {
    SegmentWriter w{store, store.image().size()};
    return *append_segment(w, kind, payload);
  }
  uint64_t begin(uint64_t id) { return seg(K::TxnBegin, encode_txn_marker(id)); }
  uint64_t commit(uint64_t id) { return seg(K::TxnCommit, encode_txn_marker(id)); }
  uint64_t data(const std::string& s) { return seg(K::Record, bytes_of(s)); }
  // A closed transaction with one record; returns its TxnBegin's offset.
  uint64_t txn(uint64_t id) {
    uint64_t at = begin(id);
    data("row " + std::to_string(id));
    commit(id);
    return at;
  }
  // Appends bytes without segment framing, to make torn tails.
  void raw(const std::vector<uint8_t>& b) { ASSERT_TRUE(store.write_at(end(), b)); }
  // Makes the current superblock name a commit record at the end.
  void publish() { ASSERT_TRUE(publish_commit(store, kLogStart)); }
  uint64_t end() { return store.image().size(); }
  // The end of the commit record named by the current superblock.
  uint64_t published() { return published_end(*read_superblocks(store)); }
  std::vector<uint8_t>& image() { return store.mutable_image(); }

  RecordingStore store;
};

// Replaces a segment's payload, with a header whose checksums match it.
void rewrite_segment(std::vector<uint8_t>& image, uint64_t at, K kind, const std::vector<uint8_t>& payload) {
  // The header's length and CRC match the new payload, so only the payload's meaning can fail.
  // Callers replace a marker with a marker of the same 24 bytes, so nothing after the segment
  // moves.
  auto h = encode_segment_header(payload.size(), crc32c(payload), kind);
  std::copy(h.begin(), h.end(), image.begin() + at);
  std::copy(payload.begin(), payload.end(), image.begin() + at + 32);
}

// The recovery scan walked in two parts, split at every offset from the
// log's start to its end, reports what the scan in one walk reports, and
// finds the same commit record ending the log it keeps.
void expect_the_same_in_two_walks(Store& store, uint16_t minor, uint64_t published,
                                  const std::string& what) {
  auto whole = scan_log_tail(store, kLogStart, minor, published);
  // One uninterrupted walk of the resumable scan, kept to compare commit_record_ending_at against.
  LogTailScan one(kLogStart, minor, published);
  (void)one.walk(store, kMax);
  const uint64_t n = store.len().value();
  // For each until, walk up to that point and then resume to the end; a failure in either walk
  // takes the place of the report.
  for (uint64_t until = kLogStart; until <= n; ++until) {
    LogTailScan scan(kLogStart, minor, published);
    Status walked = scan.walk(store, until);
    if (walked) walked = scan.walk(store, n);
    Result<LogTailReport> parts = walked ? scan.report() : Err(walked.error());
    ASSERT_EQ(error_text(parts), error_text(whole)) << what << ", split at " << until;
    // When the whole scan fails, only the error texts are compared.
    if (!whole) continue;
    ASSERT_EQ(*parts, *whole) << what << ", split at " << until;
    ASSERT_EQ(scan.commit_record_ending_at(whole->safe_end), one.commit_record_ending_at(whole->safe_end))
        << what << ", split at " << until;
  }
}

// ---- What the recovery scan cuts, and what scan_segments says ----

struct TailCase {
  const char* what;
  uint16_t minor;
  // Builds the log; returns the report expected.
  std::function<LogTailReport(Log&)> build;
  const char* strict;  // scan_segments' outcome
};

TEST(ScanLogTail, IncompleteEnds) {
  const TailCase cases[] = {
      {"no log at all, nothing published", 6, [](Log& l) {
         // Dropping the fresh commit record and laying empty slots leaves a published end of 0 and
         // no log, so the safe end is kLogStart.
         l.image().resize(kLogStart);
         EXPECT_TRUE(init_superblocks(l.store));
         return LogTailReport{kLogStart, std::nullopt};
       }, "ok"},
      {"stray bytes after a transaction", 6, [](Log& l) {
         l.txn(1);
         uint64_t end = l.end();
         l.raw(std::vector<uint8_t>(20, 0xAB));
         // Outside a transaction, the cut falls where the unframed bytes begin, reported as a torn
         // tail.
         return LogTailReport{end, "torn_tail"};
       }, "truncated segment header: got 20 bytes, expected 32"},
      {"31 bytes left", 6, [](Log& l) {
         uint64_t end = l.end();
         l.raw(std::vector<uint8_t>(31, 0));
         return LogTailReport{end, "torn_tail"};
       }, "truncated segment header: got 31 bytes, expected 32"},
      {"transaction never closed", 6, [](Log& l) {
         l.txn(1);
         uint64_t at = l.begin(2);
         l.data("a");
         l.data("b");
         // Inside a transaction that was never closed, the cut goes back to its TxnBegin and drops
         // the records after it.
         return LogTailReport{at, "uncommitted_transaction"};
       }, "ok"},
      {"payload cut short inside a transaction", 6, [](Log& l) {
         uint64_t at = l.begin(2);
         l.data("0123456789");
         // Removing 3 bytes shortens the Record's payload; because this is inside a transaction,
         // the cut is still at TxnBegin.
         l.image().resize(l.end() - 3);
         return LogTailReport{at, "uncommitted_transaction"};
       }, "segment payload extends past end of file"},
      {"payload cut short outside a transaction", 6, [](Log& l) {
         l.txn(1);
         uint64_t at = l.seg(K::SpillRun, bytes_of("sorted run"));
         l.image().resize(l.end() - 1);
         return LogTailReport{at, "torn_tail"};
       }, "segment payload extends past end of file"},
      {"payload length near 2^64", 6, [](Log& l) {
         uint64_t at = l.end();
         // A payload length of kMax - 15 makes the segment's end overflow, and the scan treats it
         // like a payload running past the file.
         l.raw(encode_segment_header(kMax - 15, 0, K::Record));
         l.raw(bytes_of("some bytes"));
         return LogTailReport{at, "torn_tail"};
       }, "segment payload extends past end of file"},
      {"abort without begin, spill run and commit record outside", 6, [](Log& l) {
         // A TxnAbort with no open transaction, a SpillRun and a CommitRecord standing outside any
         // transaction are all kept.
         l.seg(K::TxnAbort, encode_txn_marker(9));
         l.seg(K::SpillRun, bytes_of("run"));
         l.seg(K::CommitRecord, encode_commit_record(1, 50));
         return LogTailReport{l.end(), std::nullopt};
       }, "ok"},
      {"abort closes a transaction", 6, [](Log& l) {
         l.begin(3);
         l.data("x");
         // The abort closes the open transaction even though its id differs, so nothing is cut.
         l.seg(K::TxnAbort, encode_txn_marker(4));
         return LogTailReport{l.end(), std::nullopt};
       }, "ok"},
      {"checkpoint and spill run checksums are not compared", 6, [](Log& l) {
         uint64_t a = l.seg(K::Checkpoint, bytes_of("checkpoint"));
         uint64_t b = l.seg(K::SpillRun, bytes_of("run"));
         // Payload bytes of a Checkpoint and a SpillRun are flipped, yet both scans keep the two
         // segments.
         l.image()[a + 32] ^= 1;
         l.image()[b + 33] ^= 1;
         return LogTailReport{l.end(), std::nullopt};
       }, "ok"},
      {"minor 5 reads markers as plain segments", 5, [](Log& l) {
         // At minor 5, a TxnBegin left open causes no cut.
         l.begin(1);
         return LogTailReport{l.end(), std::nullopt};
       }, "ok"},
      {"minor 3 ending in half a header", 3, [](Log& l) {
         l.data("old");
         uint64_t end = l.end();
         auto h = encode_segment_header(1, 0, K::Record);
         // Half a segment header below minor 6 is cut with the pre-v6 reason.
         l.raw({h.begin(), h.begin() + 16});
         return LogTailReport{end, "torn_tail_pre_v6"};
       }, "truncated segment header: got 16 bytes, expected 32"},
  };
  for (const auto& c : cases) {
    Log l;
    LogTailReport want = c.build(l);
    // The published end is still the fresh image's, so every tail built here is unpublished.
    EXPECT_EQ(*scan_log_tail(l.store, kLogStart, c.minor, l.published()), want) << c.what;
    // scan_segments does not track transactions or the published end; it fails only on framing and
    // checksums.
    EXPECT_EQ(error_text(scan_segments(l.store, kLogStart)), c.strict) << c.what;
    expect_the_same_in_two_walks(l.store, c.minor, l.published(), c.what);
  }
}

// ---- Damage inside the published log fails the scan ----

struct DamageCase {
  const char* what;
  std::function<void(Log&)> build;
  const char* text;
  bool strict_fails;  // scan_segments meets the same error
};

TEST(ScanLogTail, DamageFails) {
  const DamageCase cases[] = {
      {"record payload checksum", [](Log& l) {
         l.begin(1);
         uint64_t at = l.data("payload");
         l.commit(1);
         // Flips the third payload byte of the record, inside the published log.
         l.image()[at + 35] ^= 1;
       }, "segment payload checksum mismatch", true},
      {"segment magic", [](Log& l) {
         uint64_t at = l.txn(1);
         l.txn(2);
         // The first of two transactions is damaged; the intact one after it does not hide the
         // error.
         l.image()[at] = 'X';
       }, "bad segment magic bytes: expected \"VSG0\", got [58, 53, 47, 30]", true},
      {"segment header checksum", [](Log& l) {
         uint64_t at = l.txn(1);
         l.image()[at + 12] ^= 1;
       }, "segment header checksum mismatch", true},
      {"nested TxnBegin", [](Log& l) {
         l.begin(1);
         l.data("a");
         l.begin(2);
         l.commit(2);
       }, "nested TxnBegin before TxnCommit", false},
      {"TxnCommit outside a transaction", [](Log& l) {
         l.txn(1);
         l.commit(1);
       }, "TxnCommit outside transaction", false},
      {"TxnCommit with another id", [](Log& l) {
         l.begin(1);
         l.commit(2);
       }, "TxnCommit txn_id does not match TxnBegin", false},
      {"TxnBegin marker of 10 bytes", [](Log& l) {
         // A 10-byte TxnBegin payload is framed correctly but fails as a marker.
         l.seg(K::TxnBegin, std::vector<uint8_t>(10, 0));
         l.commit(0);
       }, "expected 24 bytes, got 10", false},
      {"TxnAbort marker version", [](Log& l) {
         auto m = encode_txn_marker(1);
         m[0] = 1;
         l.seg(K::TxnAbort, m);
       }, "unsupported txn payload version 1", false},
      {"payload checksums come before marker errors", [](Log& l) {
         l.begin(1);
         l.begin(2);
         uint64_t at = l.data("late");
         // The nested TxnBegin comes first in the log, yet the error reported is the later
         // record's payload checksum.
         l.image()[at + 32] ^= 1;
       }, "segment payload checksum mismatch", true},
  };
  for (const auto& c : cases) {
    Log l;
    c.build(l);
    l.publish();  // the damage lies before the published end
    // Texts starting with s or b are segment-level errors; the others are marker errors and carry
    // the marker prefix.
    bool marker = c.text[0] != 's' && c.text[0] != 'b';
    std::string want = (marker ? kMarkerPrefix : "") + c.text;
    EXPECT_EQ(error_text(scan_log_tail(l.store, kLogStart, 6, l.published())), want) << c.what;
    // The strict scan meets only the checksum and framing errors, never the transaction-structure
    // ones.
    EXPECT_EQ(error_text(scan_segments(l.store, kLogStart)), c.strict_fails ? want : "ok") << c.what;
    expect_the_same_in_two_walks(l.store, 6, l.published(), c.what);
  }
}

// A published image cut short by something other than an append: the
// segments before the published end are incomplete, which is damage.
TEST(ScanLogTail, PublishedSegmentCutShortFails) {
  struct Case {
    const char* what;
    uint64_t keep_after;  // bytes kept after the record segment's offset
  };
  const Case cases[] = {
      {"payload reaching past the end", 32 + 3},
      {"header complete, payload gone", 32},
      {"header cut short", 20},
  };
  for (uint16_t minor : {5, 6}) {
    for (const Case& c : cases) {
      Log l;
      l.txn(1);
      l.begin(2);
      uint64_t at = l.data("a record that is cut off");
      l.commit(2);
      l.publish();
      // Cutting the image after publishing leaves incomplete segments before the published end.
      // The recovery scan must report them just as the strict scan does, at minor 5 and 6 alike.
      l.image().resize(at + c.keep_after);
      std::string strict = error_text(scan_segments(l.store, kLogStart));
      ASSERT_NE(strict, "ok") << c.what;
      EXPECT_EQ(error_text(scan_log_tail(l.store, kLogStart, minor, l.published())), strict)
          << c.what << " at minor " << minor;
    }
  }
}

// A log that ends anywhere between the end of the previous publication and
// the end of the last one has lost published commits, whatever the format
// minor: the scan fails, also where the end falls on a segment boundary or
// after a TxnBegin, and reports nothing to cut.
TEST(ScanLogTail, LogEndingBeforeThePublishedEndFails) {
  for (uint16_t minor : {3, 5, 6}) {
    Log l;
    l.txn(1);
    l.publish();
    const uint64_t previous = l.published();
    l.txn(2);
    l.publish();
    const uint64_t published = l.published();
    ASSERT_EQ(published, l.end());
    const std::vector<uint8_t> whole = l.image();
    // Tries every length from the previous published end up to one byte short of the latest,
    // including lengths that fall on segment boundaries.
    for (uint64_t cut = previous; cut < published; ++cut) {
      l.image().assign(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
      EXPECT_EQ(error_text(scan_log_tail(l.store, kLogStart, minor, published)),
                testing::cut_short_error(whole, cut))
          << "minor " << minor << ", cut at " << cut;
    }
  }
}

TEST(ScanLogTail, TransactionLeftByAFailedAppendBlocksTheNext) {
  Log l;
  uint16_t minor = 6;
  AppendMark mark;
  auto first = bytes_of("first");
  std::vector<LogEntry> entries = {{K::Record, first}};
  // TxnBegin and the record land, the TxnCommit does not; nothing cuts back.
  l.store.fail_nth(Op::Write, 0, 56 + 32 + first.size());
  ASSERT_FALSE(append_transaction(l.store, kLogStart, minor, 1, entries, mark));
  // With no cut back, the second append starts after the open TxnBegin. Once it publishes, that
  // leftover sits inside the published log, and the scan fails.
  ASSERT_TRUE(append_transaction(l.store, kLogStart, minor, 2, entries, mark));
  EXPECT_EQ(error_text(scan_log_tail(l.store, kLogStart, 6, l.published())),
            kMarkerPrefix + "nested TxnBegin before TxnCommit");
}

TEST(ScanLogTail, ReadFailureFails) {
  Log l;
  l.txn(1);
  // The published end is the fresh image's; a fault on the first read still fails the scan rather
  // than causing a cut.
  uint64_t published = l.published();
  l.store.fail_nth(Op::Read, 0);  // the log is read in one window
  EXPECT_EQ(error_text(scan_log_tail(l.store, kLogStart, 6, published)), "injected fault");
}

// ---- Damage past the published end is an unfinished append ----

// The image after one published transaction and a second one whose bytes
// all landed but whose superblock was never written.
struct Unpublished {
  Unpublished() {
    uint16_t minor = 6;
    AppendMark mark;
    auto row = bytes_of("a row of some length");
    std::vector<LogEntry> entries = {{K::Record, row}};
    EXPECT_TRUE(append_transaction(log.store, kLogStart, minor, 1, entries, mark));
    // Failing the sync stops the second append after its transaction write, so its four segments
    // landed but no superblock names them.
    log.store.fail_nth(Op::Sync, 0);
    EXPECT_FALSE(append_transaction(log.store, kLogStart, minor, 2, entries, mark));
    auto segs = *scan_segments(log.store, kLogStart);
    EXPECT_EQ(segs.size(), 9u);
    // segs[0] is the fresh image's commit record; first and second hold the four segments of each
    // append.
    first = {segs.begin() + 1, segs.begin() + 5};
    second = {segs.begin() + 5, segs.end()};
    // The published end is the end of the first append's commit record, which is also where the
    // second transaction starts.
    EXPECT_EQ(log.published(), second[0].offset);
  }
  Log log;
  std::vector<SegmentInfo> first, second;  // TxnBegin, Record, TxnCommit, CommitRecord
};

TEST(ScanLogTail, DamageAfterThePublishedEndIsCut) {
  struct Case {
    const char* what;
    size_t segment;  // which segment of the transaction is damaged
    std::function<void(std::vector<uint8_t>&, const SegmentInfo&)> damage;
    bool cut_at_begin;  // else at the damaged segment
    const char* error;  // the same damage in the published transaction
  };
  // Segment index 0 is TxnBegin, 1 Record, 2 TxnCommit, 3 CommitRecord. Damage after a whole
  // TxnBegin cuts back to it as uncommitted. Damage to the TxnBegin or to the commit record itself
  // cuts at that segment as a torn tail.
  const Case cases[] = {
      {"record payload checksum", 1, [](auto& img, const SegmentInfo& s) { img[s.offset + 40] ^= 1; },
       true, "segment payload checksum mismatch"},
      {"TxnCommit header never written", 2,
       [](auto& img, const SegmentInfo& s) { std::fill_n(img.begin() + s.offset, 32, 0); },
       true, "bad segment magic bytes: expected \"VSG0\", got [00, 00, 00, 00]"},
      {"TxnCommit marker does not decode", 2,
       [](auto& img, const SegmentInfo& s) {
         auto m = encode_txn_marker(2);
         m[0] = 7;
         rewrite_segment(img, s.offset, K::TxnCommit, m);
       },
       true, "invalid transaction marker payload: unsupported txn payload version 7"},
      {"the rest never written", 1,
       [](auto& img, const SegmentInfo& s) { std::fill(img.begin() + s.offset + 10, img.end(), 0); },
       true, "segment header checksum mismatch"},
      {"TxnBegin header damaged", 0, [](auto& img, const SegmentInfo& s) { img[s.offset + 8] = 0; },
       false, "unsupported format version 0.0"},
      {"TxnBegin marker does not decode", 0,
       [](auto& img, const SegmentInfo& s) {
         auto m = encode_txn_marker(2);
         m[20] ^= 1;
         rewrite_segment(img, s.offset, K::TxnBegin, m);
       },
       false, "invalid transaction marker payload: txn payload crc mismatch"},
      {"commit record payload checksum", 3, [](auto& img, const SegmentInfo& s) { img[s.offset + 40] ^= 1; },
       false, "segment payload checksum mismatch"},
  };
  for (const auto& c : cases) {
    {
      Unpublished u;
      c.damage(u.log.image(), u.second[c.segment]);
      uint64_t cut = c.cut_at_begin ? u.second[0].offset : u.second[c.segment].offset;
      const char* reason = c.cut_at_begin ? "uncommitted_transaction" : "torn_tail";
      EXPECT_EQ(*scan_log_tail(u.log.store, kLogStart, 6, u.log.published()), (LogTailReport{cut, reason}))
          << c.what;
      expect_the_same_in_two_walks(u.log.store, 6, u.log.published(), c.what);
    }
    {
      Unpublished u;
      // The same damage in the first, published transaction is an error.
      c.damage(u.log.image(), u.first[c.segment]);
      EXPECT_EQ(error_text(scan_log_tail(u.log.store, kLogStart, 6, u.log.published())), c.error) << c.what;
      expect_the_same_in_two_walks(u.log.store, 6, u.log.published(), c.what);
      // A superblock naming a commit record past the end protects the whole log.
      Unpublished v;
      c.damage(v.log.image(), v.second[c.segment]);
      // With kMax as the published end, all of the log lies before it, so the damage counts as
      // published and the scan fails.
      EXPECT_FALSE(scan_log_tail(v.log.store, kLogStart, 6, kMax)) << c.what;
    }
  }
}

// The commit record that ends the kept log past the published end, which an
// open publishes: found whatever the cut tail after it holds.
TEST(ScanLogTail, CommitRecordEndingTheKeptLog) {
  struct Case {
    const char* what;
    uint16_t minor;
    // Builds the log after the published end; returns the record expected.
    std::function<std::optional<uint64_t>(Log&)> build;
  };
  // A commit-record segment ends 50 bytes after its offset; a case that finds one expects the safe
  // end exactly there.
  auto record = [](Log& l) { return l.seg(K::CommitRecord, encode_commit_record(1, 50)); };
  const Case cases[] = {
      {"nothing after it", 6, [&](Log& l) {
         l.txn(1);
         return std::optional<uint64_t>(record(l));
       }},
      {"stray bytes after it", 6, [&](Log& l) {
         l.txn(1);
         uint64_t at = record(l);
         l.raw(std::vector<uint8_t>(20, 0xAB));
         return std::optional<uint64_t>(at);
       }},
      {"a TxnBegin cut short after it", 6, [&](Log& l) {
         l.txn(1);
         uint64_t at = record(l);
         l.begin(2);
         l.image().resize(l.end() - 5);
         return std::optional<uint64_t>(at);
       }},
      {"a whole TxnBegin after it", 6, [&](Log& l) {
         l.txn(1);
         uint64_t at = record(l);
         l.begin(2);
         return std::optional<uint64_t>(at);
       }},
      {"a transaction never closed after it", 6, [&](Log& l) {
         l.txn(1);
         uint64_t at = record(l);
         l.begin(2);
         l.data("a");
         l.image().resize(l.end() - 3);
         return std::optional<uint64_t>(at);
       }},
      {"two closed transactions, then one never closed", 6, [&](Log& l) {
         l.txn(1);
         record(l);
         l.txn(2);
         uint64_t at = record(l);
         l.begin(3);
         l.data("a");
         return std::optional<uint64_t>(at);
       }},
      {"a TxnBegin whose marker does not decode after it", 6, [&](Log& l) {
         l.txn(1);
         uint64_t at = record(l);
         auto m = encode_txn_marker(2);
         m[20] ^= 1;
         l.seg(K::TxnBegin, m);
         l.data("a");
         return std::optional<uint64_t>(at);
       }},
      {"a transaction damaged in its TxnCommit after it", 6, [&](Log& l) {
         l.txn(1);
         uint64_t at = record(l);
         l.begin(2);
         l.data("a");
         auto m = encode_txn_marker(2);
         m[0] = 7;
         l.seg(K::TxnCommit, m);
         return std::optional<uint64_t>(at);
       }},
      {"a closed transaction without its record", 6, [&](Log& l) {
         l.txn(1);
         record(l);
         l.txn(2);
         // The kept log ends with a TxnCommit, so no record ends at the safe end.
         return std::optional<uint64_t>();
       }},
      {"a TxnBegin right after a TxnCommit", 6, [&](Log& l) {
         l.txn(1);
         l.begin(2);
         // The open TxnBegin is cut, and what precedes the cut is a TxnCommit, not a record.
         return std::optional<uint64_t>();
       }},
      {"a spill run after it", 6, [&](Log& l) {
         l.txn(1);
         record(l);
         l.seg(K::SpillRun, bytes_of("run"));
         // The spill run after the record is kept, so the log no longer ends at the record.
         return std::optional<uint64_t>();
       }},
      {"minor 5", 5, [&](Log& l) {
         l.data("a");
         record(l);
         // At minor 5 the TxnBegin is kept as a plain segment and ends the log.
         l.begin(2);
         return std::optional<uint64_t>();
       }},
  };
  for (const auto& c : cases) {
    Log l;
    const uint64_t published = l.published();
    std::optional<uint64_t> want = c.build(l);
    LogTailScan scan(kLogStart, c.minor, published);
    ASSERT_TRUE(scan.walk(l.store, kMax)) << c.what;
    auto report = scan.report();
    ASSERT_TRUE(report) << c.what;
    EXPECT_EQ(scan.commit_record_ending_at(report->safe_end), want) << c.what;
    if (want) {
      EXPECT_EQ(report->safe_end, *want + kCommitSegmentLen) << c.what;
    }
    expect_the_same_in_two_walks(l.store, c.minor, published, c.what);
  }
}

TEST(ScanLogTail, DamageAfterThePublishedEndBelowMinorSix) {
  Log l;
  l.data("published");
  l.publish();
  uint64_t pe = l.published();
  uint64_t at = l.data("never published");
  l.data("more");
  // Flips the second payload byte of an unpublished record. At minor 5 the cut falls at that
  // segment with the pre-v6 reason, dropping the record after it.
  l.image()[at + 33] ^= 1;
  EXPECT_EQ(*scan_log_tail(l.store, kLogStart, 5, pe), (LogTailReport{at, "torn_tail_pre_v6"}));
  // A published end of at + 1 places the damaged segment's start before it, so the damage counts
  // as published and the scan fails.
  EXPECT_EQ(error_text(scan_log_tail(l.store, kLogStart, 5, at + 1)), "segment payload checksum mismatch");
  expect_the_same_in_two_walks(l.store, 5, pe, "minor 5");
  expect_the_same_in_two_walks(l.store, 5, at + 1, "minor 5, damage published");
}

// ---- read_segment_payload ----

TEST(ReadSegmentPayload, ReadsOrFailsWithTheStoreError) {
  Log l;
  uint64_t at = l.data("hello");
  // A CRC of 0 still reads back the payload, so only the offset and length of the SegmentInfo are
  // used here.
  EXPECT_EQ(*read_segment_payload(l.store, SegmentInfo{at, 5, 0, K::Record}), bytes_of("hello"));
  struct Case { uint64_t offset, len; };
  // Each request ends past the image, including ones whose offset plus length overflows; the error
  // is the store's own.
  const Case past[] = {{at, 6}, {at, kMax - 4}, {at + 100, 0}, {kMax - 40, 100}};
  for (const auto& c : past) {
    EXPECT_EQ(error_text(read_segment_payload(l.store, SegmentInfo{c.offset, c.len, 0, K::Record})),
              "read past end of VecStore")
        << c.offset << " " << c.len;
  }
}

// ---- Logs longer than one read window ----

// Segments that straddle window ends and a payload longer than a window are
// checked and given back whole; a file log is read past the page cache (a
// log of about 23 MB).
TEST(SegmentChecker, ReadsAcrossWindowsAndLeavesThePageCacheEmpty) {
  testing::TempDir dir;
  auto file = open_file(dir.file("log"), OpenMode::kCreateTruncate);
  ASSERT_TRUE(file);
  FileStore store(std::move(*file));
  ASSERT_TRUE(testing::write_fresh_image(store));
  std::vector<std::vector<uint8_t>> payloads;
  // Twenty payloads each of about 70000 bytes, then of a little over kLogWindow, then of about 5
  // bytes, each filled with its index.
  for (size_t len : {size_t{70000}, size_t(kLogWindow + 12345), size_t{5}}) {
    for (int i = 0; i < 20; ++i) {
      payloads.push_back(std::vector<uint8_t>(len + i, static_cast<uint8_t>(payloads.size())));
    }
  }
  uint64_t end = *store.len();
  std::vector<uint64_t> offsets;
  for (const auto& p : payloads) {
    SegmentWriter w{store, end};
    offsets.push_back(*append_segment(w, K::Record, p));
    end = w.offset;
  }
  auto segs = scan_segments(store, kLogStart);
  ASSERT_TRUE(segs) << segs.error().text();
  ASSERT_EQ(segs->size(), payloads.size() + 1);  // the fresh image's commit record first
  // check must both succeed and find a segment at every written offset, and payload must return
  // exactly the bytes written.
  SegmentChecker checker(store, end);
  for (size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_EQ((*segs)[i + 1].offset, offsets[i]);
    auto seg = checker.check(offsets[i]);
    ASSERT_TRUE(seg && *seg) << i;
    auto payload = checker.payload(**seg);
    ASSERT_TRUE(payload) << i;
    EXPECT_TRUE(std::equal(payload->begin(), payload->end(), payloads[i].begin(), payloads[i].end())) << i;
  }
  // The whole file is published, so the scan cuts nothing.
  EXPECT_EQ(*scan_log_tail(store, kLogStart, 6, end), (LogTailReport{end, std::nullopt}));
  // Only a window shorter than a direct read, at the very end, goes through it.
  EXPECT_LE(store.pager().cached_pages()->size(), kDirectReadLen / kFileStorePageSize + 1);
}

}  // namespace
}  // namespace velmo
