#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "tests/cpp/image_builder.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using testing::ImageBuilder;
using K = SegmentKind;

void expect_fresh(const Db& db) {
  EXPECT_EQ(db.view().catalog.next_id, 1u);
  EXPECT_TRUE(db.view().catalog.collections.empty());
  EXPECT_TRUE(db.view().latest_rows.empty());
  EXPECT_TRUE(db.view().indexes.unique_indexes.empty());
  EXPECT_TRUE(db.view().indexes.non_unique_indexes.empty());
  EXPECT_EQ(db.txn_counter(), 0u);
  EXPECT_EQ(db.log_start(), kLogStart);
  EXPECT_FALSE(db.in_transaction());
}

TEST(Open, EmptyStoreAndEmptySnapshotGiveTheFreshImage) {
  ImageBuilder reference;
  for (auto* open : {+[] { return Db::open_in_memory(); },
                     +[] { return Db::open_snapshot_bytes({}); }}) {
    auto db = open();
    ASSERT_TRUE(db.has_value());
    expect_fresh(*db);
    EXPECT_EQ(db->format_minor(), 6);
    EXPECT_EQ(db->path(), ":memory:");
    EXPECT_EQ(*db->snapshot_bytes(), reference.bytes());
    EXPECT_EQ(db->snapshot_bytes()->size(), 8274u);
  }
}

TEST(Open, FileIsCreatedWithTheFreshImage) {
  testing::TempDir dir;
  std::string path = dir.file("new.vdb");
  auto db = Db::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  expect_fresh(*db);
  EXPECT_FALSE(db->is_in_memory());
  EXPECT_FALSE(db->snapshot_bytes().has_value());
  EXPECT_EQ(db->path(), path);
  EXPECT_EQ(db->absolute_path(), std::filesystem::path(path));
  EXPECT_EQ(std::filesystem::file_size(path), 8274u);
  EXPECT_EQ(Db::into_store(std::move(*db)), nullptr);
}

TEST(Open, RelativePathIsResolvedAtOpen) {
  testing::TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto db = Db::open("rel.vdb");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(db->path(), "rel.vdb");
  EXPECT_EQ(db->absolute_path(), std::filesystem::path(dir.path()) / "rel.vdb");
}

TEST(Open, MissingDirectoryIsAnIoError) {
  testing::TempDir dir;
  auto db = Db::open(dir.file("no/such/dir.vdb"));
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<IoError>());
  EXPECT_EQ(db.error().text(), "i/o error: No such file or directory (os error 2)");
}

TEST(Open, BareMinor2HeaderBecomesAMinor3Image) {
  Bytes image = encode_file_header(0, 2, 99, 1234);
  auto db = Db::open_snapshot_bytes(image);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  expect_fresh(*db);
  EXPECT_EQ(db->format_minor(), 3);
  Bytes bytes = *db->snapshot_bytes();
  ASSERT_EQ(bytes.size(), 8274u);
  auto header = decode_file_header(std::span(bytes).first(32));
  EXPECT_EQ(*header, (FileHeader{0, 3, 32, 0}));
  ImageBuilder minor3(3);
  EXPECT_EQ(bytes, minor3.bytes());
}

TEST(Open, ImagesThatDoNotOpen) {
  ImageBuilder both_bad;
  both_bad.txn(1, {{K::CatalogEntry, testing::create_c()}});
  both_bad.store().mutable_bytes().resize(both_bad.len() - 5);  // an incomplete tail
  both_bad.store().mutable_bytes()[40] ^= 1;
  both_bad.store().mutable_bytes()[4136] ^= 1;
  Bytes minor6_100 = encode_file_header(0, 6, 32, 0);
  minor6_100.resize(100);
  Bytes minor2_33 = encode_file_header(0, 2, 32, 0);
  minor2_33.push_back(0);
  struct Case {
    const char* name;
    Bytes image;
    const char* error;
  };
  const Case cases[] = {
      {"five bytes", Bytes(5, 0), "format error: truncated header: got 5 bytes, expected 32"},
      {"minor 2 with a byte after the header", minor2_33, "format error: unsupported format version 0.2"},
      {"minor 7", encode_file_header(0, 7, 32, 0), "format error: unsupported format version 0.7"},
      {"a minor-6 header in 100 bytes", minor6_100,
       "format error: truncated superblock: got 100 bytes, expected 8224"},
      {"both superblocks damaged", both_bad.bytes(), "format error: superblock checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Db::open_snapshot_bytes(c.image);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().text(), c.error);
  }
  // On a file: nothing is cut before a superblock is known to be good.
  testing::TempDir dir;
  std::string path = dir.file("bad.vdb");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(both_bad.bytes().data()),
             static_cast<std::streamsize>(both_bad.len()));
  EXPECT_FALSE(Db::open(path).has_value());
  EXPECT_EQ(std::filesystem::file_size(path), both_bad.len());
}

TEST(Open, UncommittedTransactionIsCutAndTheNextAppendLandsThere) {
  ImageBuilder img;
  img.txn(1, {{K::CatalogEntry, testing::create_c()}});
  img.publish();
  uint64_t cut = img.begin(2);
  img.seg(K::Record, testing::record(1, 1, RecordOp::Insert, 1));
  auto owned = std::make_unique<testing::RecordingStore>(img.bytes());
  testing::RecordingStore* store = owned.get();
  auto db = Db::open_image(kInMemoryPath, std::move(owned));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(store->image().size(), cut);
  EXPECT_TRUE(db->view().latest_rows.empty());
  EXPECT_EQ(db->view().catalog.collections.size(), 1u);
  store->clear_events();
  ASSERT_TRUE(testing::put_row(*db, 1, testing::make_row({{"id", RowValue(int64_t{5})},
                                                          {"name", RowValue(std::string("a"))}})));
  EXPECT_EQ(store->events().front().offset, cut);
}

// Hands a store to an open, which takes its store over, and keeps it for
// the test to look at afterwards.
class LentStore final : public Store {
 public:
  explicit LentStore(Store& owner) : owner_(owner) {}
  Status read_at(uint64_t o, std::span<uint8_t> b) override { return owner_.read_at(o, b); }
  Status write_at(uint64_t o, std::span<const uint8_t> b) override { return owner_.write_at(o, b); }
  Result<uint64_t> len() override { return owner_.len(); }
  Status sync() override { return owner_.sync(); }
  Status set_len(uint64_t n) override { return owner_.set_len(n); }

 private:
  Store& owner_;
};

// The image of collection c after `inserts` autocommitted inserts, and its
// length after each commit (the registration first).
struct Autocommits {
  explicit Autocommits(int inserts) {
    Db db = Db::open_in_memory().value();
    EXPECT_TRUE(testing::register_collection(db, "c", testing::c_fields(), {}, "id"));
    ends.push_back(db.snapshot_bytes()->size());
    for (int64_t k = 1; k <= inserts; ++k) {
      EXPECT_TRUE(testing::put_row(db, 1, testing::make_row({{"id", RowValue(k)},
                                                              {"name", RowValue(std::string("n"))}})));
      ends.push_back(db.snapshot_bytes()->size());
    }
    image = *db.snapshot_bytes();
  }
  Bytes image;
  std::vector<uint64_t> ends;
};

// A log cut short anywhere before the end that the current superblock
// publishes has lost published commits: the open fails and neither cuts nor
// writes, whether the cut falls on a segment boundary, inside a header,
// inside a payload or after a TxnBegin, framed or not.
TEST(Open, LogCutBeforeThePublishedEndFailsAndChangesNothing) {
  Autocommits ten(10);
  ImageBuilder minor5(5);
  minor5.seg(K::CatalogEntry, testing::create_c());
  minor5.publish();
  minor5.seg(K::Record, testing::record(1, 1, RecordOp::Insert, 1));
  minor5.publish();
  const uint64_t minor5_previous = minor5.len();
  minor5.seg(K::Record, testing::record(1, 1, RecordOp::Insert, 2));
  minor5.seg(K::Record, testing::record(1, 1, RecordOp::Insert, 3));
  minor5.publish();
  struct Case {
    const char* name;
    Bytes image;
    std::vector<uint64_t> cuts;
  };
  auto from = [](uint64_t first, uint64_t end) {
    std::vector<uint64_t> cuts;
    for (uint64_t c = first; c < end; ++c) cuts.push_back(c);
    return cuts;
  };
  std::vector<uint64_t> ten_cuts = from(ten.ends[9], ten.ends[10]);
  ten_cuts.push_back(ten.ends[5]);  // after the fifth insert
  const Case cases[] = {
      {"ten autocommits", ten.image, ten_cuts},
      {"minor 5", minor5.bytes(), from(minor5_previous, minor5.len())},
  };
  for (const Case& c : cases) {
    VecStore whole(c.image);
    ASSERT_EQ(published_end(*read_superblocks(whole)), c.image.size()) << c.name;
    for (uint64_t cut : c.cuts) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      const Bytes image(c.image.begin(), c.image.begin() + static_cast<ptrdiff_t>(cut));
      testing::RecordingStore store(image);
      auto db = Db::open_image(kInMemoryPath, std::make_unique<LentStore>(store));
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(testing::error_text(db), testing::cut_short_error(c.image, cut));
      EXPECT_TRUE(store.events().empty());
      EXPECT_EQ(store.image(), image);
    }
  }
}

// Another connection's append lands between the open's length query and its
// superblock read, which then publishes past the length first read: the
// open starts again and reads the longer image instead of failing.
TEST(Open, AnAppendLandingWhileTheOpenReadsIsNoCutLog) {
  class GrowingStore final : public Store {
   public:
    GrowingStore(Bytes image, uint64_t first_len) : inner_(std::move(image)), first_len_(first_len) {}
    Status read_at(uint64_t o, std::span<uint8_t> b) override { return inner_.read_at(o, b); }
    Status write_at(uint64_t o, std::span<const uint8_t> b) override { return inner_.write_at(o, b); }
    Result<uint64_t> len() override {
      if (asked_++ == 0) return first_len_;  // asked before the append landed
      return inner_.len();
    }
    Status sync() override { return {}; }
    Status set_len(uint64_t n) override { return inner_.set_len(n); }

   private:
    VecStore inner_;
    uint64_t first_len_;
    int asked_ = 0;
  };
  Autocommits eleven(11);
  auto db = Db::open_image(kInMemoryPath, std::make_unique<GrowingStore>(eleven.image, eleven.ends[10]));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(db->view().latest_rows.size(), 11u);
}

// Another connection changes the image while the open reads it: it cuts
// the log back to an earlier image, or compacts another state onto the
// file. Whichever read meets the change, the open
// reads the image afresh and settles on the one or the other; its reads
// running past the end, or into rewritten bytes, never fail it.
TEST(Open, AnImageChangedWhileTheOpenReadsItIsReadAfresh) {
  // The first image, until the given number of reads and length queries
  // have passed; then the second.
  class ChangingStore final : public Store {
   public:
    ChangingStore(Bytes first, Bytes then, size_t steps)
        : inner_(std::move(first)), then_(std::move(then)), steps_(steps) {}
    Status read_at(uint64_t o, std::span<uint8_t> b) override {
      step();
      return inner_.read_at(o, b);
    }
    Status write_at(uint64_t o, std::span<const uint8_t> b) override { return inner_.write_at(o, b); }
    Result<uint64_t> len() override {
      step();
      return inner_.len();
    }
    Status sync() override { return {}; }
    Status set_len(uint64_t n) override { return inner_.set_len(n); }
    size_t taken() const { return taken_; }

   private:
    void step() {
      if (taken_++ == steps_) inner_.mutable_bytes() = then_;
    }
    VecStore inner_;
    Bytes then_;
    size_t steps_;
    size_t taken_ = 0;
  };
  Autocommits ten(10);
  testing::TempDir dir;
  const std::string compacted_path = dir.file("compacted.vdb");
  {
    Db db = Db::open_snapshot_bytes(ten.image).value();
    for (int64_t k = 1; k <= 4; ++k) ASSERT_TRUE(testing::delete_row(db, 1, ScalarValue(k)));
    ASSERT_TRUE(db.compact_to(compacted_path));
  }
  std::ifstream in(compacted_path, std::ios::binary);
  const Bytes compacted{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_LT(compacted.size(), ten.image.size());
  const DbState state = Db::open_snapshot_bytes(ten.image).value().view();
  struct Case {
    const char* name;
    Bytes then;
  };
  const Case cases[] = {
      {"cut back", Autocommits(5).image},
      {"compacted", compacted},
  };
  for (const Case& c : cases) {
    const DbState then_state = Db::open_snapshot_bytes(c.then).value().view();
    ChangingStore counter(ten.image, c.then, SIZE_MAX);
    ASSERT_TRUE(Db::open_image(kInMemoryPath, std::make_unique<LentStore>(counter)));
    for (size_t steps = 0; steps <= counter.taken(); ++steps) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(steps) + " steps");
      auto db = Db::open_image(kInMemoryPath, std::make_unique<ChangingStore>(ten.image, c.then, steps));
      ASSERT_TRUE(db.has_value()) << db.error().text();
      EXPECT_TRUE(db->view() == state || db->view() == then_state);
    }
  }
}

// A tail that a crash leaves after the published end (the next append cut
// anywhere) is still cut off: back to the published end while the
// transaction lacks its TxnCommit, else to the end of its TxnCommit.
TEST(Open, CrashShapedTailAfterThePublishedEndIsCut) {
  Autocommits eleven(11);
  const uint64_t published = eleven.ends[10];
  const uint64_t txn_end = eleven.ends[11] - kCommitSegmentLen;
  // The image as the tenth insert left it, with the eleventh append's log
  // bytes after it but not its superblock.
  Bytes whole = Autocommits(10).image;
  whole.insert(whole.end(), eleven.image.begin() + static_cast<ptrdiff_t>(published),
               eleven.image.end());
  for (uint64_t cut = published + 1; cut < eleven.ends[11]; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    testing::RecordingStore store(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)));
    auto db = Db::open_image(kInMemoryPath, std::make_unique<LentStore>(store));
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_EQ(store.image().size(), cut < txn_end ? published : txn_end);
    EXPECT_EQ(db->view().latest_rows.size(), cut < txn_end ? 10u : 11u);
  }
}

TEST(Open, TwoDbsOnOneFileKeepSeparateStatesAndCounters) {
  testing::TempDir dir;
  std::string path = dir.file("two.vdb");
  auto a = Db::open(path);
  auto b = Db::open(path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(testing::register_collection(*a, "c", testing::c_fields(), {}, "id"));
  EXPECT_EQ(a->txn_counter(), 1u);
  EXPECT_TRUE(b->view().catalog.collections.empty());
  EXPECT_EQ(b->txn_counter(), 0u);
  auto c = Db::open(path);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->view() == a->view());
  EXPECT_EQ(c->txn_counter(), 0u);
}

}  // namespace
}  // namespace velmo
