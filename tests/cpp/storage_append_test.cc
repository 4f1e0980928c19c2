/*
 * Tests appending transactions to a store image. Each test starts from the fresh image that
 * write_fresh_image lays on a RecordingStore, and clears its log of writes, syncs and reads so
 * that only the test's own I/O is checked. The helpers read back the file header and either
 * superblock slot, wrap payloads as Record entries for append_transaction, and list the segments
 * that scan_segments finds from kLogStart. The tests fix the byte offsets of a first append, the
 * order of write, sync and superblock write, the raising of the header's format minor, and the
 * slot that publish_commit writes. They also show how cut_back_append undoes a failed append from
 * the AppendMark that the append filled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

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

// Serves as a generation that cannot be raised further and as an offset so near the top of the
// range that no segment fits after it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A store holding the fresh image, with its creation left out of the log.
RecordingStore fresh_store() {
  RecordingStore s;
  EXPECT_TRUE(testing::write_fresh_image(s));
  // Clearing the log after the image is written makes events()[0] the first I/O of whatever the
  // test does next.
  s.clear_events();
  return s;
}

// Reads both slots and picks one; a slot that does not decode fails the test and yields a default
// Superblock, so the comparison that follows still runs.
Superblock slot(Store& s, SuperblockSlot which) {
  auto slots = read_superblock_slots(s);
  EXPECT_TRUE(slots);
  auto sb = which == SuperblockSlot::A ? slots->a : slots->b;
  EXPECT_TRUE(sb.has_value());
  return sb.value_or(Superblock{});
}

// The file header is the image's first 32 bytes; a header that does not decode yields a default
// FileHeader.
FileHeader header(Store& s) {
  std::vector<uint8_t> b(32);
  EXPECT_TRUE(s.read_at(0, b));
  return decode_file_header(b).value_or(FileHeader{});
}

// minor is passed by reference because append_transaction may raise the header's format minor. The
// mark is copied out even when the append fails, so a test can hand it to cut_back_append.
Status append(Store& s, uint16_t& minor, uint64_t id, const std::vector<std::vector<uint8_t>>& payloads,
              AppendMark* mark_out = nullptr) {
  std::vector<LogEntry> entries;
  for (const auto& p : payloads) entries.push_back({K::Record, p});
  AppendMark mark;
  auto ok = append_transaction(s, kLogStart, minor, id, entries, mark);
  if (mark_out) *mark_out = mark;
  return ok;
}

// Gives the offset and kind of every segment from kLogStart. If the strict scan fails, it reports
// a test failure and gives an empty list.
std::vector<std::pair<uint64_t, K>> layout_of(Store& s) {
  std::vector<std::pair<uint64_t, K>> out;
  auto segs = scan_segments(s, kLogStart);
  EXPECT_TRUE(segs) << segs.error().text();
  for (const auto& i : segs.value_or(std::vector<SegmentInfo>{})) out.push_back({i.offset, i.kind});
  return out;
}

TEST(Append, FreshImageShape) {
  RecordingStore s = fresh_store();
  // The image is the 32-byte header, then two 4096-byte superblock slots ending at 8224, then one
  // commit-record segment of a 32-byte header and an 18-byte payload: 8224 + 50 = 8274 bytes. Slot
  // B, at generation 2, names that record and is current.
  EXPECT_EQ(s.image().size(), 8274u);
  EXPECT_EQ(header(s), (FileHeader{0, 6, 32, 0}));
  EXPECT_EQ(slot(s, SuperblockSlot::A), (Superblock{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slot(s, SuperblockSlot::B), (Superblock{2, 8224, 18, 0, 0, 0}));
  EXPECT_EQ(read_superblocks(s)->generation, 2u);
  auto segs = *scan_segments(s, kLogStart);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], (SegmentInfo{8224, 18, segs[0].payload_crc, K::CommitRecord}));
  // A commit record's payload holds the offset of its own segment and that segment's length, 50.
  EXPECT_EQ(*read_segment_payload(s, segs[0]), encode_commit_record(8224, 50));
}

TEST(Append, FirstAppendLandsAtTheFixedOffsets) {
  RecordingStore s = fresh_store();
  // n is the length of the 13-byte payload, so every offset after the CatalogEntry shifts by it.
  const uint64_t n = 13;
  uint16_t minor = 6;
  std::vector<LogEntry> entries = {{K::CatalogEntry, {}}};
  auto payload = bytes_of("registration!");
  entries[0].payload = payload;
  AppendMark mark;
  ASSERT_TRUE(append_transaction(s, kLogStart, minor, 1, entries, mark));

  // A marker segment is 32 + 24 = 56 bytes. TxnBegin sits at 8274, and the entry at 8330 spans 32
  // + 13 bytes to 8375. TxnCommit ends at 8431, and the commit record adds 50 to reach 8481.
  EXPECT_EQ(layout_of(s), (std::vector<std::pair<uint64_t, K>>{{8224, K::CommitRecord},
                                                               {8274, K::TxnBegin},
                                                               {8330, K::CatalogEntry},
                                                               {8362 + n, K::TxnCommit},
                                                               {8418 + n, K::CommitRecord}}));
  EXPECT_EQ(s.image().size(), 8468 + n);
  // Slot B was current at generation 2, so the new superblock goes to slot A at generation 3 and
  // names the new commit record with its 18-byte payload.
  EXPECT_EQ(slot(s, SuperblockSlot::A), (Superblock{3, 8418 + n, 18, 0, 0, 0}));
  EXPECT_EQ(read_superblocks(s)->generation, 3u);
  // mark.len is the image length before the append, the length a cut back returns to.
  EXPECT_EQ(*mark.len, 8274u);

  auto segs = *scan_segments(s, kLogStart);
  EXPECT_EQ(*decode_txn_marker(*read_segment_payload(s, segs[1])), 1u);
  EXPECT_EQ(*read_segment_payload(s, segs[2]), payload);
  EXPECT_EQ(*decode_txn_marker(*read_segment_payload(s, segs[3])), 1u);
  EXPECT_EQ(*read_segment_payload(s, segs[4]), encode_commit_record(8418 + n, 50));

  // An empty transaction is only TxnBegin and TxnCommit, 112 bytes. It publishes into slot B at
  // generation 4, so publication alternates between the slots.
  ASSERT_TRUE(append(s, minor, 2, {}));
  EXPECT_EQ(slot(s, SuperblockSlot::B).generation, 4u);
  EXPECT_EQ(slot(s, SuperblockSlot::B).commit_offset, 8468 + n + 112);
}

// A transaction staged into a FramedTxn past the size its buffer keeps on
// the heap still goes out as one write of the same segments, and the
// FramedTxn is left as it was for another attempt.
TEST(Append, LargeFramedTransactionIsOneWriteOfItsSegments) {
  RecordingStore s = fresh_store();
  uint16_t minor = 6;
  FramedTxn txn(9);
  std::vector<std::vector<uint8_t>> payloads;
  // Payloads of 1000 to 1006 bytes, each filled with its own index, are added until their total
  // passes three times PageBuffer::kMappedFrom.
  for (size_t total = 0; total < 3 * PageBuffer::kMappedFrom; total += payloads.back().size()) {
    payloads.push_back(std::vector<uint8_t>(1000 + payloads.size() % 7, static_cast<uint8_t>(payloads.size())));
    txn.add(K::Record, payloads.back());
  }
  EXPECT_EQ(txn.size(), payloads.size());
  AppendMark mark;
  ASSERT_TRUE(append_transaction(s, kLogStart, minor, txn, mark));
  ASSERT_EQ(s.events().size(), 3u);  // the transaction, a sync, the superblock
  EXPECT_EQ(s.events()[0].op, Op::Write);

  auto segs = *scan_segments(s, kLogStart);
  ASSERT_EQ(segs.size(), payloads.size() + 4);  // the old commit record, the markers, the new one
  EXPECT_EQ(*decode_txn_marker(*read_segment_payload(s, segs[1])), 9u);
  for (size_t i = 0; i < payloads.size(); ++i)
    ASSERT_EQ(*read_segment_payload(s, segs[2 + i]), payloads[i]) << i;
  EXPECT_EQ(segs[payloads.size() + 2].kind, K::TxnCommit);
  EXPECT_EQ(segs.back().kind, K::CommitRecord);

  // Written again at the new end, the same transaction gives the same bytes.
  auto first = s.events()[0].bytes;
  s.clear_events();
  ASSERT_TRUE(append_transaction(s, kLogStart, minor, txn, mark));
  auto second = s.events()[0].bytes;
  ASSERT_EQ(first.size(), second.size());
  // The commit record's payload names its own offset, so only the final kCommitSegmentLen bytes
  // may differ between the two writes. The rest matching at a different offset shows the FramedTxn
  // was left unchanged.
  size_t commit_record = first.size() - kCommitSegmentLen;
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + commit_record, second.begin()));
}

// The commit record is durable before a superblock names it: one write of
// the transaction and its commit record, a sync, the superblock; the
// superblock waits for the next append's sync.
TEST(Append, SyncsOnceBeforeTheSuperblock) {
  RecordingStore s = fresh_store();
  uint16_t minor = 6;
  ASSERT_TRUE(append(s, minor, 1, {bytes_of("a"), bytes_of("bc")}));
  const auto& ev = s.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].op, Op::Write);
  EXPECT_EQ(ev[0].offset, 8274u);
  // The write holds TxnBegin (56), the two records (32 + 1 and 32 + 2), TxnCommit (56) and the
  // commit record (50): 229 bytes starting at the old end, 8274.
  EXPECT_EQ(ev[0].bytes.size(), 56u + 33 + 34 + 56 + 50);
  EXPECT_EQ(ev[1].op, Op::Sync);
  EXPECT_EQ(ev[2].op, Op::Write);
  EXPECT_EQ(ev[2].offset, kSlotAOffset);
  EXPECT_EQ(ev[2].bytes.size(), 4096u);
  // The superblock names the commit record at 8274 + 179 = 8453, the last segment in that single
  // write.
  EXPECT_EQ(decode_superblock(ev[2].bytes)->commit_offset, 8274u + 56 + 33 + 34 + 56);

  // Only the synced write reached the disk: the old superblock still
  // names the old end and the scan keeps the whole transaction.
  auto crashed = RecordingStore::replay(fresh_store().image(), std::span(ev).first(2));
  VecStore after(crashed);
  EXPECT_EQ(read_superblocks(after)->commit_offset, 8224u);
  // With 8274 still published, the complete transaction and its commit record are both kept: the
  // report gives the full length and no cut reason.
  EXPECT_EQ(*scan_log_tail(after, kLogStart, 6, 8274), (LogTailReport{crashed.size(), std::nullopt}));

  // The next append's sync is the first one after the superblock write.
  s.clear_events();
  ASSERT_TRUE(append(s, minor, 2, {bytes_of("d")}));
  ASSERT_EQ(s.events().size(), 3u);
  EXPECT_EQ(s.events()[0].op, Op::Write);
  EXPECT_EQ(s.events()[1].op, Op::Sync);
  // The superblock now goes to slot B, because the first append made slot A current.
  EXPECT_EQ(s.events()[2].offset, kSlotBOffset);
}

TEST(Append, HeaderRaisesToMinorSix) {
  struct Case { uint16_t from; std::vector<uint16_t> rewrites; };
  // Starting from minor 3, the header is rewritten once per step, to 4, then 5, then 6; a header
  // already at 6 is not rewritten.
  const Case cases[] = {{3, {4, 5, 6}}, {4, {5, 6}}, {5, {6}}, {6, {}}};
  for (const auto& c : cases) {
    RecordingStore s = fresh_store();
    // An unusual header_len of 64 and a reserved value show that every rewrite carries both over.
    ASSERT_TRUE(s.write_at(0, encode_file_header(0, c.from, 64, 0xDEADBEEF)));
    s.mutable_image()[25] = 0x77;  // bytes 20..32 are written zero again
    s.clear_events();
    uint16_t minor = c.from;
    ASSERT_TRUE(append(s, minor, 1, {bytes_of("x")}));
    EXPECT_EQ(minor, 6);
    std::vector<uint16_t> seen;
    const auto& ev = s.events();
    size_t i = 0;
    // Header rewrites come as pairs: a write at offset 0, then a sync. So the loop steps by two
    // until the append's own events begin.
    for (; i < ev.size() && ev[i].op == Op::Write && ev[i].offset == 0; i += 2) {
      seen.push_back(decode_file_header(ev[i].bytes)->format_minor);
      EXPECT_EQ(decode_file_header(ev[i].bytes)->header_len, 64u);
      EXPECT_EQ(decode_file_header(ev[i].bytes)->header_reserved, 0xDEADBEEFu);
      EXPECT_EQ(ev[i].bytes[25], 0);
      ASSERT_EQ(ev[i + 1].op, Op::Sync) << "each rewrite is synced";
    }
    EXPECT_EQ(seen, c.rewrites) << c.from;
    EXPECT_EQ(ev.size() - i, 3u) << "then the append itself";
  }
}

TEST(Append, UpgradeHeaderMinor5) {
  struct Case { uint16_t from, to; size_t writes; };
  // Minors 3 and 4 are raised to 5 with one write and its sync. Minor 5 is left alone, and minor 6
  // is not lowered.
  const Case cases[] = {{3, 5, 1}, {4, 5, 1}, {5, 5, 0}, {6, 6, 0}};
  for (const auto& c : cases) {
    RecordingStore s = fresh_store();
    ASSERT_TRUE(s.write_at(0, encode_file_header(0, c.from, 32, 0)));
    s.clear_events();
    uint16_t minor = c.from;
    ASSERT_TRUE(upgrade_header_minor5(s, minor));
    EXPECT_EQ(minor, c.to);
    EXPECT_EQ(header(s).format_minor, c.to);
    EXPECT_EQ(s.events().size(), 2 * c.writes) << c.from;
  }
  // A failed sync leaves the header and the caller's minor raised.
  RecordingStore s = fresh_store();
  ASSERT_TRUE(s.write_at(0, encode_file_header(0, 3, 32, 0)));
  // Fails the first sync, the one that follows the header write.
  s.fail_nth(Op::Sync, 0);
  uint16_t minor = 3;
  EXPECT_FALSE(upgrade_header_minor5(s, minor));
  EXPECT_EQ(minor, 5);
  EXPECT_EQ(header(s).format_minor, 5);
  // A header that does not decode is not rewritten.
  s.mutable_image()[0] = 'X';
  minor = 3;
  EXPECT_EQ(upgrade_header_minor5(s, minor).error().inner_text(),
            "bad magic bytes: expected \"VDB0\", got [58, 44, 42, 30]");
  EXPECT_EQ(minor, 3);
}

TEST(Append, PublishCommitTargetsTheSlotNotCurrent) {
  // A valid slot carrying checkpoint offset 555 and flag 1, values that are expected to reappear
  // in the newly written superblock.
  auto valid = [](uint64_t gen) { return encode_superblock(Superblock{gen, 100, 18, 0, 555, 1}); };
  std::vector<uint8_t> invalid(4096, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> a, b;
    SuperblockSlot target;
    Superblock want;
  };
  // The slot written is the one that is not current: A wins ties and B wins only when strictly
  // newer. The new generation is one past the current one, held at kMax. With no valid slot, the
  // write goes to slot B at generation 1 with zero checkpoint fields.
  const Case cases[] = {
      {"both invalid", invalid, invalid, SuperblockSlot::B, {1, 8224, 18, 0, 0, 0}},
      {"A invalid", invalid, valid(7), SuperblockSlot::A, {8, 8224, 18, 0, 555, 1}},
      {"B invalid", valid(7), invalid, SuperblockSlot::B, {8, 8224, 18, 0, 555, 1}},
      {"equal", valid(4), valid(4), SuperblockSlot::B, {5, 8224, 18, 0, 555, 1}},
      {"B newer", valid(3), valid(4), SuperblockSlot::A, {5, 8224, 18, 0, 555, 1}},
      {"generation held at max", valid(kMax), valid(1), SuperblockSlot::B, {kMax, 8224, 18, 0, 555, 1}},
  };
  for (const auto& c : cases) {
    VecStore s;
    ASSERT_TRUE(s.write_at(0, encode_file_header(0, 6, 32, 0)));
    ASSERT_TRUE(s.write_at(kSlotAOffset, c.a));
    ASSERT_TRUE(s.write_at(kSlotBOffset, c.b));
    // With no log, the image ends at 8224, and publish_commit appends the 50-byte commit record
    // there.
    ASSERT_EQ(s.bytes().size(), 8224u);
    ASSERT_TRUE(publish_commit(s, kLogStart));
    EXPECT_EQ(slot(s, c.target), c.want) << c.what;
    EXPECT_EQ(s.bytes().size(), 8274u);
  }
  // Below log_start the commit record still goes to 8224; the gap is zeros.
  VecStore s(std::vector<uint8_t>(100, 0));
  ASSERT_TRUE(publish_commit(s, kLogStart));
  EXPECT_EQ(s.bytes().size(), 8274u);
  EXPECT_EQ(slot(s, SuperblockSlot::B), (Superblock{1, 8224, 18, 0, 0, 0}));
  // Bytes from the end of the original 100 up to byte 4128 must come out as zeros.
  EXPECT_TRUE(std::all_of(s.bytes().begin() + 100, s.bytes().begin() + 4128, [](uint8_t b) { return b == 0; }));
}

TEST(Append, InitSuperblocks) {
  VecStore s;
  // Only the two slots are laid down. A at generation 1 is current, while B, with every field
  // zero, still decodes as generation 0.
  ASSERT_TRUE(init_superblocks(s));
  EXPECT_EQ(s.bytes().size(), 8224u);
  EXPECT_EQ(slot(s, SuperblockSlot::A), (Superblock{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slot(s, SuperblockSlot::B), (Superblock{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(read_superblocks(s)->generation, 1u);
}

TEST(Append, AppendSegment) {
  VecStore s(std::vector<uint8_t>(8224));
  SegmentWriter w{s, 8224};
  auto payload = bytes_of("spill run");
  // append_segment returns the offset it wrote at and advances w.offset by 32 plus the payload
  // length. A 9-byte payload puts the next segment at 8265, and an empty payload takes only its
  // header.
  EXPECT_EQ(*append_segment(w, K::SpillRun, payload), 8224u);
  EXPECT_EQ(*append_segment(w, K::SpillRun, {}), 8224u + 32 + 9);
  EXPECT_EQ(w.offset, 8224u + 32 + 9 + 32);
  auto segs = *scan_segments(s, kLogStart);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(*read_segment_payload(s, segs[0]), payload);

  // At kMax - 20 even the 32-byte header overflows the offset, so the call fails, writes nothing
  // and leaves the writer where it was.
  SegmentWriter far{s, kMax - 20};
  auto r = append_segment(far, K::SpillRun, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().inner_text(), "overflow");
  EXPECT_EQ(far.offset, kMax - 20);
  EXPECT_EQ(s.bytes().size(), 8224u + 32 + 9 + 32);
}

// A failed append is cut back: the image, the current superblock and the
// next append's offset are as if it had never run.
TEST(Append, FailedAppendIsCutBack) {
  struct Case {
    const char* what;
    Op op;
    size_t nth;
    size_t keep;
    bool wrote_superblock;
  };
  // Each case fails one I/O of the second append, and keep is how many bytes of the failing write
  // still land. The superblock is the append's second write, and only that case expects
  // written_slot to be set.
  const Case cases[] = {
      {"transaction write, nothing landed", Op::Write, 0, 0, false},
      {"transaction write, part landed", Op::Write, 0, 100, false},
      {"sync before the superblock", Op::Sync, 0, 0, false},
      {"reading the slots", Op::Read, 0, 0, false},
      {"superblock write, part landed", Op::Write, 1, 1000, true},
  };
  for (const auto& c : cases) {
    RecordingStore s = fresh_store();
    uint16_t minor = 6;
    ASSERT_TRUE(append(s, minor, 1, {bytes_of("first")}));
    const auto before = s.image();
    const Superblock current = *read_superblocks(s);

    s.fail_nth(c.op, c.nth, c.keep);
    AppendMark mark;
    ASSERT_FALSE(append(s, minor, 2, {bytes_of("second, failing")}, &mark)) << c.what;
    EXPECT_EQ(minor, 6);
    // In every case mark.len equals the length before the failed append.
    EXPECT_EQ(mark.len, before.size()) << c.what;
    EXPECT_EQ(mark.written_slot.has_value(), c.wrote_superblock) << c.what;

    s.clear_events();
    // The cut ends with a sync. Afterwards the image length and the current superblock match the
    // state before the failed append.
    ASSERT_TRUE(cut_back_append(s, mark)) << c.what;
    EXPECT_EQ(s.events().back().op, Op::Sync) << c.what;
    EXPECT_EQ(s.image().size(), before.size()) << c.what;
    EXPECT_EQ(*read_superblocks(s), current) << c.what;

    ASSERT_TRUE(append(s, minor, 2, {bytes_of("second")})) << c.what;
    auto segs = *scan_segments(s, kLogStart);
    // Nine segments: the fresh commit record, then TxnBegin, Record, TxnCommit and commit record
    // for each of the two appends. The retry's TxnBegin sits exactly at the old end.
    ASSERT_EQ(segs.size(), 9u) << c.what;
    EXPECT_EQ(segs[5].offset, before.size()) << c.what;
    EXPECT_EQ(segs[5].kind, K::TxnBegin);
    // The generation moves up by one from before the failure, so the failed attempt left no trace
    // in it.
    EXPECT_EQ(read_superblocks(s)->generation, current.generation + 1) << c.what;
    EXPECT_EQ(read_superblocks(s)->commit_offset, segs[8].offset) << c.what;
    // At the new published end there is no tail to cut.
    EXPECT_EQ(*scan_log_tail(s, kLogStart, 6, published_end(*read_superblocks(s))),
              (LogTailReport{s.image().size(), std::nullopt}))
        << c.what;
  }
}

TEST(Append, FailureBeforeAnySegmentNeedsNoCut) {
  RecordingStore s = fresh_store();
  ASSERT_TRUE(s.write_at(0, encode_file_header(0, 3, 32, 0)));
  s.fail_nth(Op::Sync, 1);  // the second header rewrite's sync
  uint16_t minor = 3;
  AppendMark mark;
  ASSERT_FALSE(append(s, minor, 1, {bytes_of("x")}, &mark));
  // The 3-to-4 rewrite completed, and the 4-to-5 header write landed before its sync failed, so
  // the minor reads 5.
  EXPECT_EQ(minor, 5);
  // No segment was reached, so mark.len stays empty and cut_back_append does no I/O at all.
  EXPECT_FALSE(mark.len.has_value());
  s.clear_events();
  EXPECT_TRUE(cut_back_append(s, mark));
  EXPECT_TRUE(s.events().empty());
  EXPECT_EQ(s.image().size(), 8274u);
}

}  // namespace
}  // namespace velmo
