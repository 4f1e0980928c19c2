// Several connections on one database file: one writes at a time, a write
// after another connection's write is refused without writing anything,
// opening cuts no tail another writer may be appending, and in-place
// compaction holds the lock and keeps symbolic links and the owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "core/storage/vec_store.h"
#include "core/storage/writer_lock.h"
#include "tests/cpp/db_ops_fixture.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using namespace velmo::testing;
namespace fs = std::filesystem;

constexpr const char* kChanged = "database file was changed by another connection; reopen the database";
constexpr const char* kLocked = "database file is locked by another writer";

// The I/O error's own text, "ok", or the whole text of another error.
template <class T>
std::string io_outcome(const Result<T>& r) {
  if (r) return "ok";
  if (r.error().variant() != DbError::Variant::Io) return r.error().text();
  return r.error().inner_text();
}

// A file database holding the people collection (id 1).
void make_people_file(const std::string& path) {
  Db db = Db::open(path).value();
  ASSERT_TRUE(db.register_collection("people", people_fields(), people_indexes(), "id"));
}

bool has_row(const Db& db, int64_t id) { return db.get(1, id).value() != nullptr; }

// Holds the file's exclusive flock through a descriptor of its own, as
// another connection's write does.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~ForeignLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The lock of the file at path, held through a descriptor of its own and
// let go from another thread once the given time has passed, after
// `before_release` has run with that descriptor.
class LockLetGoLater {
 public:
  LockLetGoLater(const std::string& path, std::chrono::milliseconds after,
                 std::function<void(int fd)> before_release = {})
      : held_(path), thread_([this, after, before_release = std::move(before_release)] {
          std::this_thread::sleep_for(after);
          if (before_release) before_release(held_.fd());
          held_.release();
        }) {}
  ~LockLetGoLater() { thread_.join(); }

 private:
  ForeignLock held_;
  std::thread thread_;
};

TEST(DbOneWriter, ASecondConnectionsWriteAfterAnotherIsRefusedAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_people_file(path);
  Db a = Db::open(path).value();
  Db b = Db::open(path).value();

  ASSERT_EQ(io_outcome(a.insert(1, person(1, "one@x"))), "ok");
  uint64_t len = fs::file_size(path);
  // Every kind of write from b: autocommit, a transaction's commit, a
  // collection registration, a unique value a already holds.
  EXPECT_EQ(io_outcome(b.insert(1, person(2, "two@x"))), kChanged);
  EXPECT_EQ(io_outcome(b.insert(1, person(3, "one@x"))), kChanged);
  EXPECT_EQ(io_outcome(b.register_collection("pets", people_fields(), {}, "id")), kChanged);
  ASSERT_TRUE(b.begin_transaction());
  ASSERT_TRUE(b.insert(1, person(4, "four@x")));
  ASSERT_TRUE(b.delete_row(1, int64_t{4}));
  ASSERT_TRUE(b.insert(1, person(5, "five@x")));
  EXPECT_EQ(io_outcome(b.commit()), kChanged);
  EXPECT_EQ(fs::file_size(path), len);
  // b keeps the state it loaded, readable; the refused writes are not in it.
  EXPECT_FALSE(b.in_transaction());
  for (int64_t id : {1, 2, 3, 4, 5}) EXPECT_FALSE(has_row(b, id)) << id;
  EXPECT_FALSE(b.resolve_collection_id("pets"));

  // Reopened, b sees a's row and writes; now a is the stale one.
  b = Db::open(path).value();
  EXPECT_TRUE(has_row(b, 1));
  ASSERT_EQ(io_outcome(b.insert(1, person(2, "two@x"))), "ok");
  EXPECT_EQ(io_outcome(a.insert(1, person(6, "two@x"))), kChanged);
  EXPECT_EQ(io_outcome(a.compact_in_place()), kChanged);
  ASSERT_EQ(io_outcome(b.register_collection("pets", people_fields(), {}, "id")), "ok");
  ASSERT_EQ(io_outcome(b.insert(1, person(3, "three@x"))), "ok");

  Db reopened = Db::open(path).value();
  EXPECT_TRUE(has_row(reopened, 1));
  EXPECT_TRUE(has_row(reopened, 2));
  EXPECT_TRUE(has_row(reopened, 3));
  EXPECT_FALSE(has_row(reopened, 6));
  EXPECT_EQ(reopened.resolve_collection_id("pets").value(), 2u);
}

TEST(DbOneWriter, AWriteWaitsBoundedlyForTheLock) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_people_file(path);
  Db db = Db::open(path).value();
  uint64_t len = fs::file_size(path);
  {
    ForeignLock held(path);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(io_outcome(db.insert(1, person(1, "one@x"))), kLocked);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kWriterLockWait);
    EXPECT_EQ(fs::file_size(path), len);
    EXPECT_FALSE(has_row(db, 1));
  }
  // Nobody wrote meanwhile: the write goes through once the lock is free.
  ASSERT_EQ(io_outcome(db.insert(1, person(1, "one@x"))), "ok");
  EXPECT_TRUE(has_row(Db::open(path).value(), 1));
}

TEST(DbOneWriter, OpeningLeavesAnIncompleteTailAloneWhileAnotherWriterHoldsTheLock) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_people_file(path);
  { ASSERT_TRUE(Db::open(path).value().insert(1, person(1, "one@x"))); }
  const uint64_t clean = fs::file_size(path);
  { std::ofstream(path, std::ios::binary | std::ios::app) << std::string(20, '\x7f'); }

  Db db = [&] {
    ShortLockWait short_wait;
    ForeignLock held(path);
    Db opened = Db::open(path).value();
    EXPECT_EQ(fs::file_size(path), clean + 20);
    return opened;
  }();
  EXPECT_TRUE(has_row(db, 1));
  // The file is not as this connection read it: its writes are refused.
  EXPECT_EQ(io_outcome(db.insert(1, person(2, "two@x"))), kChanged);
  EXPECT_EQ(fs::file_size(path), clean + 20);

  // Unlocked, opening cuts the tail and the connection writes.
  db = Db::open(path).value();
  EXPECT_EQ(fs::file_size(path), clean);
  ASSERT_EQ(io_outcome(db.insert(1, person(2, "two@x"))), "ok");
  EXPECT_TRUE(has_row(Db::open(path).value(), 2));
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file whose log ends in a complete transaction the superblock does not
// name, as a crash after the transaction's log was synced and before its
// superblock was leaves it, with or without a torn tail after it; `written`
// is the file as the writer left it.
struct UnpublishedFile {
  std::vector<uint8_t> written, unpublished, torn;
};

UnpublishedFile make_unpublished_file(const std::string& path) {
  make_people_file(path);
  EXPECT_TRUE(Db::open(path).value().insert(1, person(1, "one@x")));
  const std::vector<uint8_t> published = file_bytes(path);
  EXPECT_TRUE(Db::open(path).value().insert(1, person(2, "two@x")));
  UnpublishedFile f;
  f.written = file_bytes(path);
  f.unpublished = f.written;
  std::copy(published.begin() + kSlotAOffset, published.begin() + kLogStart,
            f.unpublished.begin() + kSlotAOffset);
  f.torn = f.unpublished;
  f.torn.insert(f.torn.end(), 20, 0x7f);
  return f;
}

// An open of such a file while another connection holds the writer lock
// waits for it as a write does. Once it has the lock, the transaction is
// kept and published and the torn tail cut (a file the process may only
// read is never written); when the holder keeps the lock longer than that,
// the open stops at the published end and changes nothing.
TEST(DbOneWriter, AnUnpublishedTransactionIsKeptOnceTheOpenHasTheLock) {
  TempDir dir;
  const std::string path = dir.file("db");
  const UnpublishedFile f = make_unpublished_file(path);
  ASSERT_FALSE(::testing::Test::HasFailure());

  enum class Holder { kNone, kLetGoDuringTheWait, kKeptPastTheWait };
  std::vector<bool> read_only_modes = {false};
#ifdef VELMO_TEST_HOOKS
  read_only_modes.push_back(true);
#endif
  for (bool with_torn_tail : {false, true}) {
    for (bool read_only : read_only_modes) {
      for (Holder holder : {Holder::kNone, Holder::kLetGoDuringTheWait, Holder::kKeptPastTheWait}) {
        SCOPED_TRACE(std::string(with_torn_tail ? "torn tail" : "no torn tail") +
                     (read_only ? ", read-only" : ", writable") +
                     (holder == Holder::kNone                 ? ", lock free"
                      : holder == Holder::kLetGoDuringTheWait ? ", lock let go during the wait"
                                                              : ", lock kept past the wait"));
        const std::vector<uint8_t>& image = with_torn_tail ? f.torn : f.unpublished;
        write_file(path, image);
        std::optional<ShortLockWait> short_wait;
        std::optional<ForeignLock> kept;
        std::optional<LockLetGoLater> let_go;
        if (holder == Holder::kKeptPastTheWait) {
          short_wait.emplace();
          kept.emplace(path);
        }
        if (holder == Holder::kLetGoDuringTheWait) let_go.emplace(path, std::chrono::milliseconds{300});
#ifdef VELMO_TEST_HOOKS
        set_open_for_writing_fault(read_only ? EACCES : 0);
#endif
        auto db = Db::open(path);
#ifdef VELMO_TEST_HOOKS
        set_open_for_writing_fault(0);
#endif
        let_go.reset();
        ASSERT_TRUE(db.has_value()) << db.error().text();
        EXPECT_EQ(db->store().read_only(), read_only);
        EXPECT_TRUE(has_row(*db, 1));
        const bool kept_past = holder == Holder::kKeptPastTheWait;
        EXPECT_EQ(has_row(*db, 2), !kept_past);
        EXPECT_EQ(file_bytes(path), kept_past || read_only ? image : f.written);
      }
    }
  }
}

// The same file while a writer holds the lock and then ends its append in
// flight: it publishes it, undoes it (a failed append cut back), or dies
// with part of it written. The open that waited reads the file as the
// writer left it, and the last one as a crash leaves it.
TEST(DbOneWriter, AnOpenThatWaitedForAWriterReadsWhatItsAppendLeft) {
  TempDir dir;
  const std::string path = dir.file("db");
  const UnpublishedFile f = make_unpublished_file(path);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const uint64_t published_len = [&] {
    VecStore published(f.unpublished);
    return published_end(read_superblocks(published).value());
  }();
  const std::vector<uint8_t> before(f.unpublished.begin(),
                                    f.unpublished.begin() + static_cast<ptrdiff_t>(published_len));
  struct Case {
    const char* name;
    std::function<void(int fd)> ends_its_append;
    bool shows_the_row;
    const std::vector<uint8_t>& file_after;
  };
  const Case cases[] = {
      {"published",
       [&](int fd) {
         ASSERT_EQ(::pwrite(fd, f.written.data() + kSlotAOffset, kLogStart - kSlotAOffset, kSlotAOffset),
                   static_cast<ssize_t>(kLogStart - kSlotAOffset));
       },
       true, f.written},
      {"undone",
       [&](int fd) { ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(published_len)), 0); },
       false, before},
      {"died with part of it written",
       [&](int fd) {
         const std::vector<uint8_t> part(20, 0x7f);
         ASSERT_EQ(::pwrite(fd, part.data(), part.size(), static_cast<off_t>(f.unpublished.size())),
                   static_cast<ssize_t>(part.size()));
       },
       true, f.written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, f.unpublished);
    std::optional<Result<Db>> db;
    {
      LockLetGoLater writer(path, std::chrono::milliseconds{300}, c.ends_its_append);
      db.emplace(Db::open(path));
    }
    ASSERT_TRUE(db->has_value()) << (*db).error().text();
    EXPECT_TRUE(has_row(**db, 1));
    EXPECT_EQ(has_row(**db, 2), c.shows_the_row);
    EXPECT_EQ(file_bytes(path), c.file_after);
    // Its view is the file's: it writes on.
    EXPECT_EQ(io_outcome((*db)->insert(1, person(3, "three@x"))), "ok");
  }
}

// A power loss may leave closed transactions past the published end and
// after them part of the next append. The open that keeps them cuts the
// rest and publishes them, so the file is as the last acknowledged insert
// left it: a later open changes nothing, and the first connection writes
// on. A read-only open, or one whose wait for another writer's lock runs
// out, writes nothing.
TEST(DbOneWriter, AnOpenPublishesTheTransactionsItKeepsWhateverFollowsThem) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_people_file(path);
  // snaps[i]: the file after rows 1..i were inserted one by one.
  std::vector<std::vector<uint8_t>> snaps = {file_bytes(path)};
  for (int64_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(Db::open(path).value().insert(1, person(id, "p" + std::to_string(id) + "@x")));
    snaps.push_back(file_bytes(path));
  }
  constexpr uint64_t kBeginLen = kSegmentHeaderLen + kTxnMarkerLen;
  constexpr uint64_t kEndLen = kBeginLen + kCommitSegmentLen;  // TxnCommit and commit record
  struct Case {
    const char* what;
    size_t published;  // rows the superblock publishes
    size_t closed;     // rows whose transactions lie whole in the log
    // How many bytes of the next row's append landed.
    std::function<uint64_t(uint64_t append_len)> landed;
  };
  const Case cases[] = {
      {"nothing of the next append", 1, 2, [](uint64_t) { return 0; }},
      {"half the next TxnBegin's header", 1, 2, [](uint64_t) { return 20; }},
      {"the next TxnBegin's header and part of its marker", 1, 2, [](uint64_t) { return 40; }},
      {"the next TxnBegin whole", 1, 2, [](uint64_t) { return kBeginLen; }},
      {"part of the next transaction's record", 1, 2, [](uint64_t) { return 70; }},
      {"the next transaction up to part of its TxnCommit", 1, 2,
       [](uint64_t n) { return n - kEndLen + 10; }},
      {"two closed transactions, then part of a record", 1, 3, [](uint64_t) { return 70; }},
      {"two closed transactions, then a TxnBegin", 0, 2, [](uint64_t) { return kBeginLen; }},
  };
  enum class Mode { kWritable, kReadOnly, kLockKeptPastTheWait };
  std::vector<Mode> modes = {Mode::kWritable, Mode::kLockKeptPastTheWait};
#ifdef VELMO_TEST_HOOKS
  modes.push_back(Mode::kReadOnly);
#endif
  for (const Case& c : cases) {
    for (Mode mode : modes) {
      SCOPED_TRACE(std::string(c.what) + (mode == Mode::kWritable   ? ", writable"
                                          : mode == Mode::kReadOnly ? ", read-only"
                                                                    : ", lock kept past the wait"));
      const std::vector<uint8_t>& published = snaps[c.published];
      const std::vector<uint8_t>& kept = snaps[c.closed];
      const std::vector<uint8_t>& next = snaps[c.closed + 1];
      const uint64_t end = kept.size() + c.landed(next.size() - kept.size());
      std::vector<uint8_t> image = published;
      image.insert(image.end(), next.begin() + static_cast<ptrdiff_t>(published.size()),
                   next.begin() + static_cast<ptrdiff_t>(end));
      write_file(path, image);

      std::optional<ShortLockWait> short_wait;
      std::optional<ForeignLock> held;
      if (mode == Mode::kLockKeptPastTheWait) {
        short_wait.emplace();
        held.emplace(path);
      }
#ifdef VELMO_TEST_HOOKS
      set_open_for_writing_fault(mode == Mode::kReadOnly ? EACCES : 0);
#endif
      auto db = Db::open(path);
#ifdef VELMO_TEST_HOOKS
      set_open_for_writing_fault(0);
#endif
      held.reset();
      short_wait.reset();
      ASSERT_TRUE(db.has_value()) << db.error().text();
      const size_t rows = mode == Mode::kLockKeptPastTheWait ? c.published : c.closed;
      for (int64_t id = 1; id <= 4; ++id) EXPECT_EQ(has_row(*db, id), id <= int64_t(rows)) << id;
      if (mode != Mode::kWritable) {
        EXPECT_EQ(file_bytes(path), image);
        continue;
      }
      // The log as the last acknowledged insert left it, all published; with
      // one transaction unpublished, the superblocks are as that insert
      // left them too.
      const std::vector<uint8_t> after = file_bytes(path);
      ASSERT_EQ(after.size(), kept.size());
      EXPECT_TRUE(std::equal(after.begin() + kLogStart, after.end(), kept.begin() + kLogStart));
      VecStore settled(after);
      EXPECT_EQ(published_end(read_superblocks(settled).value()), kept.size());
      if (c.closed == c.published + 1) {
        EXPECT_EQ(after, kept);
      }
      { ASSERT_TRUE(Db::open(path)); }
      EXPECT_EQ(file_bytes(path), after);
      EXPECT_EQ(io_outcome(db->insert(1, person(9, "nine@x"))), "ok");
      Db reopened = Db::open(path).value();
      for (int64_t id = 1; id <= 4; ++id) EXPECT_EQ(has_row(reopened, id), id <= int64_t(rows)) << id;
      EXPECT_TRUE(has_row(reopened, 9));
    }
  }
}

// Compaction onto a file another connection writes takes that file's
// writer lock for the whole write, as an append does: it waits for a writer
// and fails when the wait ends, and afterwards the connection finds the
// file changed instead of appending to an image it never read.
TEST(DbOneWriter, CompactionOntoAnotherConnectionsFileTakesItsLock) {
  TempDir dir;
  const std::string dest = dir.file("dest.db");
  make_people_file(dest);
  Db on_dest = Db::open(dest).value();
  ASSERT_TRUE(on_dest.insert(1, person(1, "old@x")));
  Db source = Db::open(dir.file("source.db")).value();
  ASSERT_TRUE(source.register_collection("pets", people_fields(), {}, "id"));
  ASSERT_TRUE(source.register_collection("people", people_fields(), people_indexes(), "id"));
  for (int64_t id = 2; id <= 4; ++id) ASSERT_TRUE(source.insert(2, person(id, "new@" + std::to_string(id))));

  const std::vector<uint8_t> held_image = [&] {
    std::ifstream in(dest, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  {
    ForeignLock held(dest);
    EXPECT_EQ(io_outcome(source.compact_to(dest)), kLocked);
  }
  EXPECT_EQ(fs::file_size(dest), held_image.size());
  EXPECT_TRUE(Db::open(dest).value().view() == on_dest.view());

  ASSERT_EQ(io_outcome(source.compact_to(dest)), "ok");
  EXPECT_EQ(io_outcome(on_dest.insert(1, person(5, "five@x"))), kChanged);
  EXPECT_TRUE(Db::open(dest).value().view() == source.view());
}

// An image of the same length as the file it replaces leaves the
// connection on that file no length to tell the change by; it is refused
// all the same.
TEST(DbOneWriter, CompactionOntoAnotherConnectionsFileOfTheSameLengthIsNoticed) {
  TempDir dir;
  const std::string dest = dir.file("dest.db");
  Db source = Db::open(dir.file("source.db")).value();
  ASSERT_TRUE(source.register_collection("people", people_fields(), people_indexes(), "id"));
  ASSERT_TRUE(source.insert(1, person(1, "a@x")));
  ASSERT_TRUE(source.compact_to(dest));
  const uint64_t len = fs::file_size(dest);
  Db on_dest = Db::open(dest).value();
  ASSERT_TRUE(source.insert(1, person(1, "b@x")));

  ASSERT_EQ(io_outcome(source.compact_to(dest)), "ok");
  ASSERT_EQ(fs::file_size(dest), len);
  EXPECT_EQ(io_outcome(on_dest.insert(1, person(2, "c@x"))), kChanged);
  Db reopened = Db::open(dest).value();
  EXPECT_TRUE(reopened.view() == source.view());
  ASSERT_EQ(io_outcome(reopened.insert(1, person(2, "a@x"))), "ok");
}

// A file cut short before the end its superblock publishes fails to open
// and is left byte for byte as it was, whether or not another connection
// holds the writer lock: ten autocommits, the file cut anywhere from the end
// of the ninth to the end of the tenth, and right after the fifth.
TEST(DbOneWriter, AFileCutBeforeItsPublishedEndFailsToOpenAndStaysAsItWas) {
  TempDir dir;
  const std::string path = dir.file("db");
  make_people_file(path);
  std::vector<uint64_t> ends;
  {
    Db db = Db::open(path).value();
    for (int64_t k = 1; k <= 10; ++k) {
      ASSERT_EQ(io_outcome(db.insert(1, person(k, std::to_string(k) + "@x"))), "ok");
      ends.push_back(fs::file_size(path));
    }
  }
  const std::vector<uint8_t> whole = file_bytes(path);
  std::vector<uint64_t> cuts = {ends[4]};
  for (uint64_t cut = ends[8]; cut < ends[9]; ++cut) cuts.push_back(cut);
  const std::string cut_path = dir.file("cut");
  for (uint64_t cut : cuts) {
    const std::vector<uint8_t> image(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
    write_file(cut_path, image);
    for (bool locked : {false, true}) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + (locked ? ", lock held" : ""));
      std::optional<ForeignLock> held;
      if (locked) held.emplace(cut_path);
      auto db = Db::open(cut_path);
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().text(), "format error: " + cut_short_error(whole, cut));
      EXPECT_EQ(file_bytes(cut_path), image);
    }
  }
}

TEST(DbOneWriter, CompactionInPlaceKeepsTheSymlinkAndTheOwnerAndRefusesOtherConnections) {
  TempDir dir;
  const std::string real = dir.file("real.db");
  const std::string link = dir.file("link.db");
  make_people_file(real);
  fs::create_symlink("real.db", link);
  ASSERT_EQ(::chown(real.c_str(), 4321, 4321), 0) << "needs root";  // tests run as root
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);

  Db db = Db::open(link).value();
  for (int64_t id = 1; id <= 20; ++id) ASSERT_TRUE(db.insert(1, person(id, "p@" + std::to_string(id))));
  for (int64_t id = 1; id <= 10; ++id) ASSERT_TRUE(db.delete_row(1, id));
  Db other = Db::open(real).value();
  uint64_t before = fs::file_size(real);
  ASSERT_EQ(io_outcome(db.compact_in_place()), "ok");

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real.db");
  EXPECT_LT(fs::file_size(real), before);
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // The connection on the replaced file reads what it loaded, writes nothing.
  EXPECT_TRUE(has_row(other, 11));
  EXPECT_EQ(io_outcome(other.insert(1, person(30, "p@30"))), kChanged);
  EXPECT_EQ(io_outcome(other.compact_in_place()), kChanged);
  // The compacting connection goes on writing into the new file.
  ASSERT_EQ(io_outcome(db.insert(1, person(21, "p@21"))), "ok");

  Db reopened = Db::open(link).value();
  for (int64_t id = 1; id <= 21; ++id) EXPECT_EQ(has_row(reopened, id), id > 10) << id;
  EXPECT_FALSE(has_row(reopened, 30));
}

}  // namespace
}  // namespace velmo
