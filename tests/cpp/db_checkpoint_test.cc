/*
 * Tests how an open picks up the checkpoint segment the superblock names. base_image gives a log
 * whose collection 1 holds row 1, and add_checkpoint appends a checkpoint payload, usually holding
 * row 7, and names it. keys reads back collection 1's primary keys, so {1} shows the whole log was
 * replayed and {7} that the checkpoint alone was used. An unusable checkpoint must fall back to
 * the log, while a log cut short or a position inside a transaction fails the open.
 * state_from_checkpoint and load_checkpoint are also tested directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/db/checkpoint.h"
#include "core/db/db.h"
#include "tests/cpp/image_builder.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using testing::ImageBuilder;
using testing::create_c;
using testing::record;
using K = SegmentKind;

// Fields of a checkpoint payload, with defaults that give a usable checkpoint of collection c
// holding row 7; tests override single fields with designated initialisers.
struct Payload {
  uint16_t version = 0;
  uint64_t position = 0;
  std::vector<Bytes> catalog = {create_c()};
  std::vector<Bytes> records = {record(1, 1, RecordOp::Insert, 7)};
  Bytes batch = testing::index_batch({});

  // The layout is version (2 bytes), position (8), catalog count (4) and entries, record count (4)
  // and records, then the index batch. So the catalog count starts at payload byte 10.
  Bytes encode() const {
    Bytes out;
    ByteWriter w(out);
    w.u16(version);
    w.u64(position);
    w.u32(static_cast<uint32_t>(catalog.size()));
    for (const Bytes& c : catalog) w.bytes(c);
    w.u32(static_cast<uint32_t>(records.size()));
    for (const Bytes& r : records) w.bytes(r);
    w.bytes(batch);
    return out;
  }
};

// The log holds collection c with row 1; the checkpoint usually holds c
// with row 7, so the keys show which of the two the open used.
ImageBuilder base_image() {
  ImageBuilder img;
  img.txn(1, {{K::CatalogEntry, create_c()}, {K::Record, record(1, 1, RecordOp::Insert, 1)}});
  img.publish();
  return img;
}

// Appends the checkpoint segment and names it; a position of `kEnd` means
// the image's end after the segment.
constexpr uint64_t kEnd = ~uint64_t{0};
uint64_t add_checkpoint(ImageBuilder& img, Payload p, uint32_t flag = 1) {
  uint64_t offset = img.len();
  // Encoding with the kEnd placeholder still gives the right size, because the position is always
  // written in eight bytes whatever its value.
  if (p.position == kEnd) p.position = offset + kSegmentHeaderLen + p.encode().size();
  img.seg(K::Checkpoint, p.encode());
  // The checkpoint is named by the offset where its segment begins, which is the image length
  // before the append.
  img.name_checkpoint(offset, flag);
  return offset;
}

// Sorting makes the result independent of the row container's iteration order. A state without
// collection 1 gives an empty vector.
std::vector<int64_t> keys(const DbState& s) {
  std::vector<int64_t> out;
  if (const CollectionRows* rows = s.latest_rows.collection(1)) {
    for (const auto& [key, row] : *rows) out.push_back(std::get<int64_t>(row->primary_key()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<int64_t> kLog = {1};         // the whole log was replayed
const std::vector<int64_t> kCheckpoint = {7};  // the checkpoint alone was used

TEST(Checkpoint, OpenUsesAUsableCheckpointAndFallsBackOtherwise) {
  struct Case {
    const char* name;
    std::function<void(ImageBuilder&)> build;
    std::vector<int64_t> keys;
  };
  const Case cases[] = {
      {"usable, position at the end of the image",
       [](ImageBuilder& b) { add_checkpoint(b, {.position = kEnd}); }, kCheckpoint},
      {"flag 0", [](ImageBuilder& b) { add_checkpoint(b, {.position = kEnd}, 0); }, kLog},
      {"offset 0",
       [](ImageBuilder& b) {
         add_checkpoint(b, {.position = kEnd});
         // The segment stays in the image, but its name is moved to offset 0, before the log.
         b.name_checkpoint(0, 1);
       },
       kLog},
      {"offset 8223",
       [](ImageBuilder& b) {
         add_checkpoint(b, {.position = kEnd});
         b.name_checkpoint(kLogStart - 1, 1);
       },
       kLog},
      {"offset within the last 31 bytes",
       [](ImageBuilder& b) {
         add_checkpoint(b, {.position = kEnd});
         // Only 31 bytes remain between the named offset and the image end.
         b.name_checkpoint(b.len() - 31, 1);
       },
       kLog},
      {"offset of a segment of another kind",
       [](ImageBuilder& b) {
         add_checkpoint(b, {.position = kEnd});
         // The log's first segment belongs to transaction 1, not to a checkpoint.
         b.name_checkpoint(kLogStart, 1);
       },
       kLog},
      {"offset that is no segment header",
       [](ImageBuilder& b) { b.name_checkpoint(add_checkpoint(b, {.position = kEnd}) + 40, 1); },
       kLog},
      {"payload checksum mismatch",
       [](ImageBuilder& b) {
         uint64_t at = add_checkpoint(b, {.position = kEnd});
         // Byte 12 of the payload lies within the catalog count. The open must notice the checksum
         // mismatch and fall back rather than read the damaged count.
         b.store().mutable_bytes()[at + kSegmentHeaderLen + 12] ^= 1;
       },
       kLog},
      {"payload version 1", [](ImageBuilder& b) { add_checkpoint(b, {.version = 1, .position = kEnd}); },
       kLog},
      {"a record of a collection without a primary field",
       [](ImageBuilder& b) {
         add_checkpoint(b, {.position = kEnd, .catalog = {create_c(1, std::nullopt)}});
       },
       kLog},
      {"position 0 lies outside the log",
       [](ImageBuilder& b) { add_checkpoint(b, {.position = 0}); }, kLog},
      {"position 8223 lies outside the log",
       [](ImageBuilder& b) { add_checkpoint(b, {.position = kLogStart - 1}); }, kLog},
      {"position past the end of the image",
       [](ImageBuilder& b) {
         Payload p;
         // One byte past where the image ends once the segment is appended.
         p.position = b.len() + kSegmentHeaderLen + p.encode().size() + 1;
         add_checkpoint(b, p);
       },
       kLog},
      {"a Delete record removes the row",
       [](ImageBuilder& b) {
         add_checkpoint(b, {.position = kEnd,
                            .records = {record(1, 1, RecordOp::Insert, 7),
                                        record(1, 1, RecordOp::Insert, 8),
                                        record(1, 1, RecordOp::Delete, 7)}});
       },
       {8}},
      {"the later of two records of one key is the row",
       [](ImageBuilder& b) {
         add_checkpoint(b, {.position = kEnd,
                            .records = {record(1, 1, RecordOp::Insert, 7),
                                        record(1, 1, RecordOp::Replace, 7, testing::c_fields(),
                                               {RowValue(std::string("later"))})}});
       },
       kCheckpoint},
      {"the log after the position is replayed onto the checkpoint",
       [](ImageBuilder& b) {
         Payload p;
         // The position is the image end right after the checkpoint, so only transaction 2,
         // appended next, is replayed on top of row 7. Row 1 from before the position is not,
         // giving {7, 9}.
         p.position = b.len() + kSegmentHeaderLen + p.encode().size();
         add_checkpoint(b, p);
         b.txn(2, {{K::Record, record(1, 1, RecordOp::Insert, 9)}});
         b.publish();
       },
       {7, 9}},
      {"an empty checkpoint at 8224 replays the whole log",
       [](ImageBuilder& b) {
         // An empty checkpoint positioned at the log's start makes the open replay everything,
         // which brings back row 1.
         add_checkpoint(b, {.position = kLogStart, .catalog = {}, .records = {}});
       },
       kLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh base image, so no case sees another's segments.
    ImageBuilder img = base_image();
    c.build(img);
    auto db = Db::open_snapshot_bytes(img.bytes());
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_EQ(keys(db->view()), c.keys);
  }
}

// A usable checkpoint does not make up for a log cut short before the end
// the superblock publishes: every such cut fails the open.
TEST(Checkpoint, LogCutBeforeThePublishedEndFailsTheOpen) {
  ImageBuilder img = base_image();
  const uint64_t previous = img.len();
  Payload p;
  p.position = img.len() + kSegmentHeaderLen + p.encode().size();
  add_checkpoint(img, p);
  img.txn(2, {{K::Record, record(1, 1, RecordOp::Insert, 9)}});
  img.publish();
  const Bytes whole = img.bytes();
  auto db = Db::open_snapshot_bytes(whole);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  ASSERT_EQ(keys(db->view()), (std::vector<int64_t>{7, 9}));
  // Each cut runs from the length before the checkpoint up to one byte short of the whole image.
  // Each one must fail the open with the error cut_short_error gives for that length, even though
  // the checkpoint itself may be intact.
  for (uint64_t cut = previous; cut < whole.size(); ++cut) {
    auto cut_db = Db::open_snapshot_bytes(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)));
    EXPECT_EQ(testing::error_text(cut_db), testing::cut_short_error(whole, cut)) << cut;
  }
}

TEST(Checkpoint, PositionInsideATransactionFailsTheOpen) {
  ImageBuilder img = base_image();
  // Unlike a position outside the log, which only makes the open fall back, a position that lands
  // inside a transaction fails the open.
  add_checkpoint(img, {.position = kLogStart + 50 + 56});  // the catalog entry inside txn 1
  auto db = Db::open_snapshot_bytes(img.bytes());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().text(),
            "format error: invalid transaction marker payload: unframed data segment in format "
            "minor 6");
}

TEST(Checkpoint, LoadErrors) {
  const Bytes good = Payload{}.encode();
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes too_many = Payload{.catalog = {create_c()}}.encode();
  // Byte 10 is the first byte of the four-byte catalog count, after the version and the position.
  too_many[10] = 5;  // five catalog entries announced, one present
  const Case cases[] = {
      {"one byte", Bytes{0}, "format error: invalid catalog payload: unexpected eof"},
      {"no log position", Bytes{0, 0, 1, 2}, "format error: invalid catalog payload: unexpected eof"},
      {"ends inside the records", Bytes(good.begin(), good.end() - 10),
       "format error: invalid catalog payload: unexpected eof"},
      {"version 3", Payload{.version = 3}.encode(), "format error: unsupported format version 0.3"},
      {"one byte after the index batch", trailing,
       "format error: invalid catalog payload: trailing bytes in checkpoint payload"},
      {"more catalog entries announced than present", too_many, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decodes a bare payload, with no segment header and no checksum.
    auto state = state_from_checkpoint(c.payload);
    ASSERT_FALSE(state.has_value());
    if (c.error) {
      EXPECT_EQ(state.error().text(), c.error);
    }
  }
  auto loaded = state_from_checkpoint(good);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(keys(loaded->state), kCheckpoint);
}

TEST(Checkpoint, LoadCheckpointReadsAndChecksTheSegment) {
  ImageBuilder img = base_image();
  uint64_t at = add_checkpoint(img, {.position = kEnd});
  // A result holding an empty optional means there is no usable checkpoint: here flag 0, and on
  // the next line an offset that holds a commit record. Neither is an error.
  EXPECT_FALSE(load_checkpoint(img.store(), at, 0)->has_value());
  EXPECT_FALSE(load_checkpoint(img.store(), kLogStart, 1)->has_value());  // a commit record
  auto ok = load_checkpoint(img.store(), at, 1);
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  // With the kEnd position, the log position read back equals the image length.
  EXPECT_EQ((*ok)->log_position, img.len());

  // Byte 3 falls in the position field. Here the checksum mismatch comes back as an error, whereas
  // the open given the same damage falls back to the log.
  img.store().mutable_bytes()[at + kSegmentHeaderLen + 3] ^= 1;
  auto bad = load_checkpoint(img.store(), at, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "format error: segment payload checksum mismatch");

  // A header announcing a payload far beyond the image fails on the read.
  uint64_t huge_at = img.len();
  // A header claiming a payload of 2^60 bytes, written at the image's end.
  ASSERT_TRUE(
      img.store().write_at(huge_at, encode_segment_header(uint64_t{1} << 60, 0, K::Checkpoint)));
  auto huge = load_checkpoint(img.store(), huge_at, 1);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().is<IoError>()) << huge.error().text();
}

}  // namespace
}  // namespace velmo
