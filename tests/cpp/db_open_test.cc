#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST(Open, SuperblockNamingACommitBeyondTheEndOpens) {
  ImageBuilder img;
  img.txn(1, {{K::CatalogEntry, testing::create_c()}});
  img.publish();
  Bytes bytes = img.bytes();
  bytes.resize(bytes.size() - 50);  // drop the commit record the superblock names
  auto db = Db::open_snapshot_bytes(bytes);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_EQ(db->view().catalog.collections.size(), 1u);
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
