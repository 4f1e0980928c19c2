// How a database file is reached: a symbolic link whose target is missing
// gets its target created, a new file appears under its name complete or
// not at all (also when several creators race), and a file the process may
// only read opens read-only and refuses every write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/db/db.h"
#include "core/storage/file.h"
#include "core/storage/layout.h"
#include "core/storage/pager.h"
#include "tests/cpp/db_ops_fixture.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using namespace velmo::testing;

namespace fs = std::filesystem;

TEST(OpenFile, DanglingSymbolicLinkGetsItsTargetCreated) {
  TempDir dir;
  fs::create_symlink("target.vdb", dir.file("link"));      // relative to the link's folder
  fs::create_symlink(dir.file("link"), dir.file("chain"));  // a link to the link
  {
    auto db = Db::open(dir.file("chain"));
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_EQ(db->path(), dir.file("chain"));
    ASSERT_TRUE(db->register_collection("people", people_fields(), {}, "id"));
  }
  EXPECT_TRUE(fs::is_symlink(dir.file("link")));
  EXPECT_TRUE(fs::is_symlink(dir.file("chain")));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"chain", "link", "target.vdb"}));
  auto target = Db::open(dir.file("target.vdb"));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->view().catalog.collections.size(), 1u);

  // A compaction destination behind a dangling link, likewise.
  fs::create_symlink("copy.vdb", dir.file("copy-link"));
  ASSERT_TRUE(target->compact_to(dir.file("copy-link")));
  EXPECT_TRUE(fs::is_symlink(dir.file("copy-link")));
  EXPECT_EQ(file_bytes(dir.file("copy.vdb")).size(), fs::file_size(dir.file("copy-link")));
}

TEST(OpenFile, LinksThatLeadNowhereFail) {
  TempDir dir;
  fs::create_symlink("no/such/folder.vdb", dir.file("into-nothing"));
  fs::create_symlink("loop-b", dir.file("loop-a"));
  fs::create_symlink("loop-a", dir.file("loop-b"));
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"into-nothing", "No such file or directory (os error 2)"},
      {"loop-a", "Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Db::open(dir.file(c.name));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().inner_text(), c.error);
    auto file = open_file(dir.file(c.name), OpenMode::kOpenOrCreate);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().inner_text(), c.error);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"into-nothing", "loop-a", "loop-b"}));
}

#ifdef VELMO_TEST_HOOKS
// Every file-system change of a creation fails in turn, with and without
// unnamed files: the path then names nothing, or (once the name is in place)
// the whole fresh image, and no temporary file is left.
TEST(OpenFile, CreationThatFailsLeavesNothingOrTheWholeImage) {
  for (bool unnamed : {true, false}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed files" : "no unnamed files") + ", call " +
                   std::to_string(n) + " fails");
      TempDir dir;
      const std::string path = dir.file("new.vdb");
      Result<Db> db = Err(IoError::other("not run"));
      std::optional<FileCall> failed =
          with_file_change_failing(n, unnamed, [&] { db = Db::open(path); });
      if (!failed) {
        ASSERT_TRUE(db.has_value()) << db.error().text();
        EXPECT_GT(n, 3) << "a creation writes, syncs and links its file";
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new.vdb"});
        break;
      }
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().inner_text(), "Input/output error (os error 5)");
      if (*failed != FileCall::kSyncDirectory) {
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
        continue;
      }
      // The name was in place, only the folder's sync failed.
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new.vdb"});
      EXPECT_EQ(file_bytes(path), *Db::open_in_memory()->snapshot_bytes());
    }
  }
}
#endif

// Threads racing to create one file all end on the one image, and every
// write of theirs lands in it.
TEST(OpenFile, ConcurrentCreatorsShareOneImage) {
  TempDir dir;
  const std::string path = dir.file("raced.vdb");
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<ino_t> inodes(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      auto db = Db::open(path);
      if (!db) {
        errors[i] = db.error().text();
        return;
      }
      struct stat st;
      ::fstat(static_cast<FileStore&>(db->store()).pager().file().fd(), &st);
      inodes[i] = st.st_ino;
      // A write after another connection's is refused: reopen and retry.
      for (int tries = 0; tries < 1000; ++tries) {
        auto made = db->register_collection("c" + std::to_string(i), people_fields(), {}, "id");
        if (made) return;
        if (!made.error().is<IoError>()) break;
        db = Db::open(path);
        if (!db) break;
      }
      errors[i] = "no registration";
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(inodes[i], inodes[0]) << i;
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"raced.vdb"});
  auto db = Db::open(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->view().catalog.collections.size(), size_t{kThreads});
}

// A name that keeps turning from the file into a symbolic link to it and
// back while connections open it: every open opens that file, whichever the
// name is when it is looked at.
TEST(OpenFile, ANameTurningIntoALinkToItsFileAndBackStillOpensIt) {
  TempDir dir;
  {
    Db db = Db::open(dir.file("real")).value();
    ASSERT_TRUE(db.register_collection("people", people_fields(), {}, "id"));
  }
  ASSERT_EQ(::link(dir.file("real").c_str(), dir.file("db").c_str()), 0);
  struct stat real;
  ASSERT_EQ(::stat(dir.file("real").c_str(), &real), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> turns{0};
  std::thread turner([&] {
    while (!stop.load()) {
      fs::create_symlink("real", dir.file("db.link"));
      fs::rename(dir.file("db.link"), dir.file("db"));
      fs::create_hard_link(dir.file("real"), dir.file("db.file"));
      fs::rename(dir.file("db.file"), dir.file("db"));
      turns.fetch_add(1);
    }
  });
  std::string error;
  for (int i = 0; (i < 2000 || turns.load() < 100) && error.empty(); ++i) {
    auto db = Db::open(dir.file("db"));
    if (!db) {
      error = db.error().text();
      break;
    }
    struct stat opened;
    ::fstat(static_cast<FileStore&>(db->store()).pager().file().fd(), &opened);
    if (opened.st_ino != real.st_ino) error = "another file opened";
    if (db->view().catalog.collections.size() != 1) error = "another image read";
  }
  stop.store(true);
  turner.join();
  EXPECT_EQ(error, "");
}

#ifdef VELMO_TEST_HOOKS
// ---- A file the process may only read ----

class ReadOnlyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    Db db = Db::open(path_).value();
    ASSERT_TRUE(db.register_collection("people", people_fields(), people_indexes(), "id"));
    ASSERT_TRUE(db.insert(1, person(1, "one@x")));
    ASSERT_TRUE(db.insert(1, person(2, "two@x", "Oslo")));
    // A field the stored rows lack, for the backfill.
    ASSERT_TRUE(db.register_schema_version(1, with_nick(), people_indexes()));
  }
  static std::vector<FieldDef> with_nick() {
    std::vector<FieldDef> fields = people_fields();
    fields.push_back(F(P({"nick"}), Opt(Str())));
    return fields;
  }
  void TearDown() override { set_open_for_writing_fault(0); }

  TempDir dir_;
  const std::string path_ = dir_.file("ro.vdb");
};

TEST_F(ReadOnlyFile, ReadsWorkAndEveryWriteIsRefusedChangingNothing) {
  {  // an incomplete tail: part of a segment header
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out.write("VSG0\x01\x02", 6);
  }
  const std::vector<uint8_t> before = file_bytes(path_);
  for (int code : {EACCES, EROFS, EPERM}) {
    SCOPED_TRACE(code);
    set_open_for_writing_fault(code);
    auto opened = Db::open(path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    Db& db = *opened;
    EXPECT_TRUE(db.store().read_only());
    ASSERT_NE(db.get(1, int64_t{2}).value(), nullptr);
    const DbState state = db.view();

    std::vector<FieldDef> one_more_field = with_nick();
    one_more_field.push_back(F(P({"nick2"}), Opt(I64())));
    struct Write {
      const char* name;
      std::function<Status()> call;
    };
    const Write writes[] = {
        {"insert", [&] { return db.insert(1, person(3, "three@x")); }},
        {"replace", [&] { return db.insert(1, person(1, "uno@x")); }},
        {"delete", [&] { return db.delete_row(1, int64_t{1}); }},
        {"register_collection",
         [&]() -> Status {
           auto r = db.register_collection("pets", people_fields(), {}, "id");
           return r ? Status{} : Err(r.error());
         }},
        {"register_schema_version",
         [&]() -> Status {
           auto r = db.register_schema_version(1, one_more_field, people_indexes());
           return r ? Status{} : Err(r.error());
         }},
        {"force_schema_version",
         [&]() -> Status {
           auto r = db.force_schema_version(1, one_more_field, {});
           return r ? Status{} : Err(r.error());
         }},
        {"backfill", [&] { return db.backfill_top_level_field(1, "nick", RowValue(std::string("x"))); }},
        {"rebuild_indexes", [&] { return db.rebuild_indexes(1); }},
        {"compact_in_place", [&] { return db.compact_in_place(); }},
        {"transaction commit",
         [&]() -> Status {
           if (auto st = db.begin_transaction(); !st) return st;
           if (auto st = db.insert(1, person(4, "four@x")); !st) return st;
           return db.commit();
         }},
    };
    for (const Write& w : writes) {
      SCOPED_TRACE(w.name);
      EXPECT_EQ(outcome(w.call()), "i/o error: database file is read-only");
      EXPECT_FALSE(db.in_transaction());
      EXPECT_TRUE(db.view() == state);
    }
    // The tail is ignored, not cut; the file is as it was.
    EXPECT_EQ(file_bytes(path_), before);

    // A copy elsewhere only reads this file.
    const std::string copy = dir_.file("copy" + std::to_string(code) + ".vdb");
    ASSERT_EQ(outcome(db.compact_to(copy)), "ok");
    set_open_for_writing_fault(0);
    auto copied = Db::open(copy);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(copied->view().latest_rows.size(), 2u);
  }
  // Writable again, the next open cuts the tail as usual.
  ASSERT_TRUE(Db::open(path_));
  EXPECT_EQ(fs::file_size(path_), before.size() - 6);
}

// A compaction from another database does not replace a file it may not
// write, although it could rename a new file over it.
TEST_F(ReadOnlyFile, CompactionOntoItIsRefused) {
  Db source = Db::open(dir_.file("source.vdb")).value();
  ASSERT_TRUE(source.register_collection("pets", people_fields(), {}, "id"));
  const std::vector<uint8_t> before = file_bytes(path_);
  for (int code : {EACCES, EROFS, EPERM}) {
    SCOPED_TRACE(code);
    set_open_for_writing_fault(code);
    Status st = source.compact_to(path_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().inner_text(), IoError::os(code).text());
    EXPECT_EQ(file_bytes(path_), before);
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"ro.vdb", "source.vdb"}));
  }
}

TEST_F(ReadOnlyFile, EmptyFileOpensEmptyAndStaysEmpty) {
  std::ofstream(dir_.file("empty.vdb"), std::ios::binary);
  set_open_for_writing_fault(EACCES);
  auto db = Db::open(dir_.file("empty.vdb"));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  EXPECT_TRUE(db->view().catalog.collections.empty());
  EXPECT_EQ(outcome(db->register_collection("pets", people_fields(), {}, "id")),
            "i/o error: database file is read-only");
  EXPECT_EQ(fs::file_size(dir_.file("empty.vdb")), 0u);
}
#endif

}  // namespace
}  // namespace velmo
