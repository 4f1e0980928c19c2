#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/crc32c.h"
#include "core/storage/file.h"
#include "core/storage/new_file.h"
#include "core/storage/pager.h"
#include "core/storage/vec_store.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using testing::error_text;
using testing::SleepingChild;
using testing::TempDir;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return v;
}

std::span<const uint8_t> as_bytes(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

template <class T>
Status status_of(const Result<T>& r) {
  if (r) return {};
  return Err(r.error());
}

void expect_io(const Status& st, IoError::Kind kind, const std::string& text) {
  ASSERT_FALSE(st.has_value());
  const IoError* e = st.error().get<IoError>();
  ASSERT_NE(e, nullptr) << st.error().text();
  EXPECT_EQ(e->kind, kind);
  EXPECT_EQ(e->text(), text);
}

TEST(Crc32c, KnownVectors) {
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), ascending(32);
  std::iota(ascending.begin(), ascending.end(), 0);
  struct Case { std::vector<uint8_t> data; uint32_t crc; };
  const auto digits = as_bytes("123456789");
  const Case cases[] = {
      {{}, 0},
      {{digits.begin(), digits.end()}, 0xE3069283},
      {zeros, 0x8A9136AA},
      {ones, 0x62A8AB43},
      {ascending, 0x46DD794E},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(c.data), c.crc) << c.data.size();
    // Chaining across every split gives the same result.
    for (size_t cut = 0; cut <= c.data.size(); ++cut) {
      std::span<const uint8_t> all(c.data);
      EXPECT_EQ(crc32c_extend(crc32c(all.first(cut)), all.subspan(cut)), c.crc) << cut;
    }
  }
}

// ---- Behaviour shared by both stores ----

struct StoreMaker {
  const char* name;
  std::function<std::unique_ptr<Store>(const TempDir&)> make;
  const char* past_end_text;
  friend void PrintTo(const StoreMaker& m, std::ostream* os) { *os << m.name; }
};

class BothStores : public ::testing::TestWithParam<StoreMaker> {
 protected:
  void SetUp() override { store_ = GetParam().make(dir_); }
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_P(BothStores, ReadsWhatWasWrittenAndReportsItsEnd) {
  Store& s = *store_;
  auto data = pattern(40000);
  ASSERT_TRUE(s.write_at(0, data));
  ASSERT_EQ(*s.len(), 40000u);
  // Overwrite a range crossing a page boundary after it has been read.
  std::vector<uint8_t> got(40000);
  ASSERT_TRUE(s.read_at(0, got));
  EXPECT_EQ(got, data);
  auto patch = pattern(3000, 99);
  ASSERT_TRUE(s.write_at(15000, patch));
  std::copy(patch.begin(), patch.end(), data.begin() + 15000);
  ASSERT_TRUE(s.read_at(0, got));
  EXPECT_EQ(got, data);

  std::vector<uint8_t> none;
  EXPECT_TRUE(s.read_at(40000, none));
  uint8_t one;
  expect_io(s.read_at(40000, {&one, 1}), IoError::Kind::UnexpectedEof, GetParam().past_end_text);
  expect_io(s.read_at(39990, got), IoError::Kind::UnexpectedEof, GetParam().past_end_text);
}

TEST_P(BothStores, WriteBeyondEndFillsTheGapWithZeros) {
  Store& s = *store_;
  ASSERT_TRUE(s.write_at(0, as_bytes("abc")));
  ASSERT_TRUE(s.write_at(20000, as_bytes("xyz")));
  EXPECT_EQ(*s.len(), 20003u);
  std::vector<uint8_t> got(20003);
  ASSERT_TRUE(s.read_at(0, got));
  EXPECT_EQ(got[2], 'c');
  EXPECT_TRUE(std::all_of(got.begin() + 3, got.begin() + 20000, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(got[20002], 'z');
}

TEST_P(BothStores, SetLenCutsAndLaterReadsSeeTheCut) {
  Store& s = *store_;
  auto data = pattern(40000);
  ASSERT_TRUE(s.write_at(0, data));
  std::vector<uint8_t> got(40000);
  ASSERT_TRUE(s.read_at(0, got));  // fills the cache on a file
  ASSERT_TRUE(s.set_len(20000));
  EXPECT_EQ(*s.len(), 20000u);
  uint8_t one;
  expect_io(s.read_at(20000, {&one, 1}), IoError::Kind::UnexpectedEof, GetParam().past_end_text);
  // Grow again: the bytes past the old cut read as zeros, not as the old data.
  ASSERT_TRUE(s.set_len(30000));
  std::vector<uint8_t> tail(10000);
  ASSERT_TRUE(s.read_at(20000, tail));
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; }));
  std::vector<uint8_t> head(20000);
  ASSERT_TRUE(s.read_at(0, head));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
  EXPECT_TRUE(s.sync());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, BothStores,
    ::testing::Values(
        StoreMaker{"Vec", [](const TempDir&) { return std::make_unique<VecStore>(); },
                   "read past end of VecStore"},
        StoreMaker{"File",
                   [](const TempDir& dir) -> std::unique_ptr<Store> {
                     auto f = open_file(dir.file("db"), OpenMode::kOpenOrCreate);
                     if (!f) return nullptr;
                     return file_store_new(std::move(*f));
                   },
                   "read past end of store"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- VecStore ----

TEST(VecStore, OverflowingRanges) {
  VecStore s(pattern(10));
  uint8_t buf[8];
  // A read whose end passes 2^64 - 1 is simply past the end.
  expect_io(s.read_at(kMax - 2, buf), IoError::Kind::UnexpectedEof, "read past end of VecStore");
  expect_io(s.write_at(kMax - 2, {buf, 8}), IoError::Kind::InvalidInput, "overflow");
  EXPECT_EQ(s.bytes(), pattern(10));
}

// ---- Pager and FileStore on a real file ----

class PagerTest : public ::testing::Test {
 protected:
  // A Pager over a file holding the given bytes.
  std::unique_ptr<Pager> pager_over(const std::vector<uint8_t>& content, uint64_t page_size,
                                    uint64_t cache_bytes = kPageCacheBytes) {
    auto f = open_file(path_, OpenMode::kCreateTruncate);
    EXPECT_TRUE(f);
    EXPECT_TRUE(f->write_all_at(0, content));
    return std::make_unique<Pager>(std::move(*f), page_size, cache_bytes);
  }
  std::vector<uint64_t> cached(const Pager& p) { return *p.cached_pages(); }

  TempDir dir_;
  std::string path_ = dir_.file("pages");
};

TEST_F(PagerTest, PageSizeHasAFloorOf512) {
  EXPECT_EQ(pager_over({}, 100)->page_size(), 512u);
  EXPECT_EQ(pager_over({}, 16384)->page_size(), 16384u);
}

TEST_F(PagerTest, LastPageIsZeroFilledAndAWriteEvictsIt) {
  auto data = pattern(20000);
  auto p = pager_over(data, 16384);
  std::vector<uint8_t> got(20000);
  ASSERT_TRUE(p->read_at(0, got));
  EXPECT_EQ(got, data);
  EXPECT_EQ(cached(*p), (std::vector<uint64_t>{0, 1}));
  auto page1 = **p->cached_page(1);
  ASSERT_EQ(page1.size(), 16384u);
  EXPECT_TRUE(std::equal(page1.begin(), page1.begin() + 3616, data.begin() + 16384));
  EXPECT_TRUE(std::all_of(page1.begin() + 3616, page1.end(), [](uint8_t b) { return b == 0; }));

  ASSERT_TRUE(p->write_at(20000, as_bytes("fresh")));
  EXPECT_EQ(cached(*p), (std::vector<uint64_t>{0}));
  std::vector<uint8_t> tail(5);
  ASSERT_TRUE(p->read_at(20000, tail));
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "fresh");
}

TEST_F(PagerTest, ReadSpanningThreePagesFetchesEach) {
  auto data = pattern(2048);
  auto p = pager_over(data, 512);
  std::vector<uint8_t> few(10);
  ASSERT_TRUE(p->read_at(600, few));
  EXPECT_EQ(cached(*p), (std::vector<uint64_t>{1}));
  std::vector<uint8_t> got(1000);
  ASSERT_TRUE(p->read_at(300, got));  // pages 0, 1 (cached) and 2
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 300));
  EXPECT_EQ(cached(*p), (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(PagerTest, WritesEvictEveryTouchedPageAndNoOther) {
  auto p = pager_over(pattern(4096), 512);
  std::vector<uint8_t> all(4096);
  ASSERT_TRUE(p->read_at(0, all));
  struct Case { uint64_t offset; size_t len; std::vector<uint64_t> left; };
  const Case cases[] = {
      {0, 0, {0, 1, 2, 3, 4, 5, 6, 7}},  // an empty write evicts nothing
      {511, 2, {2, 3, 4, 5, 6, 7}},
      {1024, 512, {3, 4, 5, 6, 7}},
      {3000, 2000, {3, 4}},  // pages 5 to 9, past the old end too
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(p->write_at(c.offset, pattern(c.len, 42)));
    EXPECT_EQ(cached(*p), c.left) << c.offset;
  }
  // What the cache serves afterwards is what the file holds.
  auto expect = pattern(4096);
  vec_store_write_at(expect, 511, pattern(2, 42)).value();
  vec_store_write_at(expect, 1024, pattern(512, 42)).value();
  vec_store_write_at(expect, 3000, pattern(2000, 42)).value();
  std::vector<uint8_t> got(5000);
  ASSERT_TRUE(p->read_at(0, got));
  EXPECT_EQ(got, expect);
}

TEST_F(PagerTest, SetLenKeepsOnlyPagesWhollyInside) {
  struct Case { uint64_t new_len; std::vector<uint64_t> left; };
  const Case cases[] = {
      {16384, {0}},     // page 1 starts at the new end
      {16383, {}},      // page 0 straddles it
      {40000, {0, 1}},  // growing: page 1 [16384, 32768) is wholly inside
      {30000, {0}},     // page 1 straddles the grown end: dropped
      {32768, {0, 1}},  // page 1 ends exactly at the new end
  };
  for (const auto& c : cases) {
    auto p = pager_over(pattern(20000), 16384);
    std::vector<uint8_t> all(20000);
    ASSERT_TRUE(p->read_at(0, all));
    ASSERT_TRUE(p->set_len(c.new_len));
    EXPECT_EQ(cached(*p), c.left) << c.new_len;
    EXPECT_EQ(*p->len(), c.new_len);
  }
}

// The cache keeps the most recently used pages up to its capacity; long
// reads go to the file and leave it as it was.
TEST_F(PagerTest, CacheKeepsTheMostRecentlyUsedPages) {
  EXPECT_EQ(pager_over({}, 16384)->cache_capacity(), kPageCacheBytes / 16384);
  EXPECT_EQ(pager_over({}, 512, 100)->cache_capacity(), 1u);

  auto data = pattern(kDirectReadLen + 5000);
  auto p = pager_over(data, 512, 4 * 512);
  struct Case { uint64_t offset; size_t len; std::vector<uint64_t> cached; };
  const Case cases[] = {
      {0, 2048, {0, 1, 2, 3}},
      {10, 1, {0, 1, 2, 3}},                  // a hit: page 0 is now the most recent
      {2048, 1, {0, 2, 3, 4}},                // page 1 was the least recent
      {2560, 1024, {0, 4, 5, 6}},             // pages 5 and 6 push out 2 and 3
      {100, kDirectReadLen, {0, 4, 5, 6}},    // straight from the file
      {0, kDirectReadLen + 5000, {0, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> got(c.len);
    ASSERT_TRUE(p->read_at(c.offset, got)) << c.offset;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + c.offset)) << c.offset;
    EXPECT_EQ(cached(*p), c.cached) << c.offset << "+" << c.len;
  }
  // A long read sees what was written since.
  ASSERT_TRUE(p->write_at(70000, pattern(100, 9)));
  vec_store_write_at(data, 70000, pattern(100, 9)).value();
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(p->read_at(0, got));
  EXPECT_EQ(got, data);
  std::vector<uint8_t> past(kDirectReadLen);
  expect_io(p->read_at(data.size() - 10, past), IoError::Kind::UnexpectedEof,
            "read past end of store");
}

// Changes made through another handle: the length is asked again before a
// read fails and on every miss.
TEST_F(PagerTest, SeesLengthChangesMadeElsewhere) {
  auto p = pager_over(pattern(2000), 512);
  std::vector<uint8_t> got(10);
  ASSERT_TRUE(p->read_at(0, got));  // page 0 cached
  auto other = open_file(path_, OpenMode::kOpenExisting);
  ASSERT_TRUE(other);

  ASSERT_TRUE(other->write_all_at(2000, as_bytes("grown")));
  std::vector<uint8_t> tail(5);
  ASSERT_TRUE(p->read_at(2000, tail));
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "grown");

  ASSERT_TRUE(other->set_size(100));
  expect_io(p->read_at(600, got), IoError::Kind::UnexpectedEof, "read past end of store");  // a miss
  std::vector<uint8_t> more(200);
  expect_io(p->read_at(0, more), IoError::Kind::UnexpectedEof, "read past end of store");
  EXPECT_TRUE(p->read_at(0, got));
  expect_io(p->read_at(kMax - 2, got), IoError::Kind::InvalidInput, "overflow");
}

// ---- The file layer ----

TEST(FileLayer, OpenModes) {
  TempDir dir;
  std::string path = dir.file("f");
  expect_io(status_of(open_file(path, OpenMode::kOpenExisting)), IoError::Kind::Os,
            "No such file or directory (os error 2)");

  auto created = open_file(path, OpenMode::kOpenOrCreate);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->write_all_at(0, pattern(100)));
  ASSERT_TRUE(created->sync());
  EXPECT_TRUE(std::filesystem::exists(path));

  auto reopened = open_file(path, OpenMode::kOpenOrCreate);  // not truncated
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->size(), 100u);
  auto existing = open_file(path, OpenMode::kOpenExisting);
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing->size(), 100u);
  auto truncated = open_file(path, OpenMode::kCreateTruncate);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(*truncated->size(), 0u);
  EXPECT_EQ(::fcntl(truncated->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto fresh = open_file(dir.file("g"), OpenMode::kCreateTruncate);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(std::filesystem::status(dir.file("g")).permissions() & std::filesystem::perms::owner_write,
            std::filesystem::perms::owner_write);
}

TEST(FileLayer, ErrorsCarryTheSystemText) {
  TempDir dir;
  expect_io(status_of(open_file(dir.file("missing/db"), OpenMode::kOpenOrCreate)),
            IoError::Kind::Os, "No such file or directory (os error 2)");
  expect_io(sync_parent_directory(dir.file("missing/db")), IoError::Kind::Os,
            "No such file or directory (os error 2)");
  EXPECT_TRUE(sync_parent_directory(dir.file("db")));

  auto f = open_file(dir.file("db"), OpenMode::kOpenOrCreate);
  ASSERT_TRUE(f);
  std::vector<uint8_t> buf(10);
  expect_io(f->read_exact_at(0, buf), IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
  // A read-only handle cannot be written: the system's EBADF.
  File ro = open_file(dir.file("db"), OpenMode::kReadOnly).value();
  expect_io(ro.write_all_at(0, buf), IoError::Kind::Os, "Bad file descriptor (os error 9)");
  expect_io(ro.set_size(5), IoError::Kind::Os, "Invalid argument (os error 22)");
}

// Whether the lock of the file at path is free now, asked through a
// description of its own.
bool lock_is_free(const std::string& path) {
  File other = open_file(path, OpenMode::kOpenExisting).value();
  bool free = other.lock_exclusive(std::chrono::milliseconds{0}).value();
  other.unlock();
  return free;
}

// The ways a File that holds the lock lets go of it.
struct LetGo {
  const char* name;
  void (*let_go)(std::optional<File>& held, const std::string& path);
};
const LetGo kLetGos[] = {
    {"unlock", [](std::optional<File>& held, const std::string&) { held->unlock(); }},
    {"drop", [](std::optional<File>& held, const std::string&) { held.reset(); }},
    {"move another over it",
     [](std::optional<File>& held, const std::string& path) {
       *held = open_file(path, OpenMode::kOpenExisting).value();
     }},
    {"move it away and drop that",
     [](std::optional<File>& held, const std::string&) { File moved(std::move(*held)); }},
};

// A lock belongs to the process that took it. However a parent lets go of
// a File holding it, the lock is free at once, though a forked child keeps
// a copy of the descriptor; however a forked child lets go of its copy of
// that File, the lock stays with the parent.
TEST(FileLayer, OnlyTheProcessThatTookALockGivesItBack) {
  for (bool in_child : {false, true}) {
    for (const LetGo& way : kLetGos) {
      SCOPED_TRACE(std::string(way.name) + (in_child ? ", in the child" : ", in the parent"));
      TempDir dir;
      const std::string path = dir.file("db");
      std::optional<File> held = open_file(path, OpenMode::kOpenOrCreate).value();
      ASSERT_TRUE(held->lock_exclusive(std::chrono::milliseconds{0}).value());
      if (!in_child) {
        SleepingChild child;
        ASSERT_TRUE(child.started());
        way.let_go(held, path);
        EXPECT_TRUE(lock_is_free(path));
        continue;
      }
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        way.let_go(held, path);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_FALSE(lock_is_free(path));
      held->unlock();
      EXPECT_TRUE(lock_is_free(path));
    }
  }
}

// What the descriptors of this process that lead into dir lead to.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> found;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return {"(/proc/self/fd cannot be read)"};
  while (const struct dirent* e = ::readdir(fds)) {
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0) continue;
    std::string_view to(target, static_cast<size_t>(n));
    if (to == dir || to.starts_with(dir + "/")) found.emplace_back(to);
  }
  ::closedir(fds);
  return found;
}

// Runs `body` in a child made by fork() and returns what it returned.
std::string in_forked_child(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "(no pipe)";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    const std::string said = body();
    ssize_t n = ::write(pipe_ends[1], said.data(), said.size());
    ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string said;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_ends[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    said += "(the child failed)";
  return said;
}

// A child made by fork() has no copy of a file its parent's Files hold,
// locked or not: its copies refer to /dev/null, fail every read, write,
// sync and lock with EBADF, and close cleanly. The parent's lock is the
// parent's throughout.
TEST(FileLayer, AForkedChildHasNoFileOfItsParent) {
  TempDir dir;
  const std::string in_dir = std::filesystem::canonical(dir.path()).string();
  const std::string path = dir.file("db");
  std::optional<File> db = open_file(path, OpenMode::kOpenOrCreate).value();
  ASSERT_TRUE(db->write_all_at(0, as_bytes("data")));
  ASSERT_TRUE(db->lock_exclusive(std::chrono::milliseconds{0}).value());
  std::optional<FolderEntry> at = open_folder_entry(path).value();
  std::optional<File> unnamed = open_unnamed_temp_file(dir.path()).value();
  std::optional<File> unlinked = create_unlinked_temp_file(dir.path()).value();
  ASSERT_EQ(files_in(in_dir).size(), 4u);

  std::string said = in_forked_child([&] {
    std::string said;
    for (const std::string& file : files_in(in_dir)) said += "kept " + file + "; ";
    for (File* f : {&*db, &at->folder, &*unnamed, &*unlinked}) {
      std::vector<uint8_t> buf(4);
      const std::string calls[] = {
          error_text(f->read_exact_at(0, buf)),
          error_text(f->write_all_at(0, buf)),
          error_text(f->sync()),
          error_text(f->lock_exclusive(std::chrono::milliseconds{0})),
      };
      for (const std::string& got : calls) {
        if (got != "Bad file descriptor (os error 9)")
          said += "fd " + std::to_string(f->fd()) + ": " + got + "; ";
      }
    }
    db->unlock();
    db.reset();
    at.reset();
    unnamed.reset();
    unlinked.reset();
    return said;
  });
  EXPECT_EQ(said, "");
  EXPECT_FALSE(lock_is_free(path));
  db->unlock();
  EXPECT_TRUE(lock_is_free(path));
}

// A fork by one thread while others open and drop Files of every kind:
// no child has a copy of any of them, whatever moment of an open the fork
// met.
TEST(FileLayer, ChildrenForkedWhileThreadsOpenFilesHaveNoneOfThem) {
  TempDir dir;
  const std::string in_dir = std::filesystem::canonical(dir.path()).string();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const std::string path = dir.file("db" + std::to_string(t));
      const std::vector<uint8_t> contents = pattern(64);
      while (!stop.load()) {
        auto at = open_folder_entry(path);
        auto made = at ? create_file_in(*at, contents) : Err(at.error());
        auto db = open_file(path, OpenMode::kOpenExisting);
        auto unnamed = open_unnamed_temp_file(dir.path());
        auto unlinked = create_unlinked_temp_file(dir.path());
        bool locked = db && db->lock_exclusive(std::chrono::milliseconds{0}).value_or(false);
        if (!made || !*made || !locked || !unnamed || !unlinked) ++failures;
        ::unlink(path.c_str());
      }
    });
  }
  std::string said;
  for (int i = 0; i < 200 && said.empty(); ++i) {
    said = in_forked_child([&] {
      std::string kept;
      for (const std::string& file : files_in(in_dir)) kept += file + "; ";
      return kept;
    });
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(said, "");
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velmo
