// Compaction to another file and in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/db/db.h"
#include "core/storage/file.h"
#include "core/storage/new_file.h"
#include "core/storage/pager.h"
#include "tests/cpp/db_ops_fixture.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using namespace velmo::testing;
namespace fs = std::filesystem;

// A file database at `path` with people (id 1) and pets (id 2, version 3):
// rows replaced many times (in one transaction), some deleted, and one more collection without
// rows (id 3).
Db busy_db(const std::string& path) {
  Db db = Db::open(path).value();
  EXPECT_TRUE(db.register_collection("people", people_fields(), people_indexes(), "id"));
  EXPECT_TRUE(db.register_collection("pets", people_fields(), {}, "id"));
  EXPECT_TRUE(db.register_collection("empty", people_fields(), {}, "id"));
  EXPECT_TRUE(db.begin_transaction());
  for (int round = 0; round < 10; ++round) {
    for (int64_t id = 1; id <= 20; ++id) {
      std::string city = round % 2 ? "Oslo" : "Rome";
      EXPECT_TRUE(db.insert(1, person(id, "p" + std::to_string(id) + "@" + city, city)));
      EXPECT_TRUE(db.insert(2, person(id, "pet" + std::to_string(round))));
    }
  }
  EXPECT_TRUE(db.commit());
  for (int64_t id = 1; id <= 5; ++id) EXPECT_TRUE(db.delete_row(1, id));
  EXPECT_TRUE(db.force_schema_version(2, people_fields(), {}));
  EXPECT_TRUE(db.force_schema_version(2, people_fields(), {}));
  return db;
}

TEST(DbCompact, EmptyDatabaseGivesTheFreshImage) {
  TempDir dir;
  Db db = Db::open(dir.file("db")).value();
  ASSERT_TRUE(db.compact_to(dir.file("out")));
  EXPECT_EQ(fs::file_size(dir.file("out")), 8274u);
}

TEST(DbCompact, ToAnotherFileKeepsTheLiveStateInASmallerFile) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  std::vector<uint8_t> source = file_bytes(dir.file("db"));
  ASSERT_TRUE(db.compact_to(dir.file("out")));
  EXPECT_EQ(file_bytes(dir.file("db")), source);
  EXPECT_LT(fs::file_size(dir.file("out")) * 3, source.size());

  Db copy = Db::open(dir.file("out")).value();
  EXPECT_TRUE(copy.view() == db.view());
  EXPECT_EQ(collection_by_id(copy.view().catalog, 2)->schema_version, 3u);
  EXPECT_EQ(collection_by_id(copy.view().catalog, 3)->name, "empty");
  EXPECT_EQ(lookup(copy, 1, "by_city", std::string("Oslo")).size(), 15u);
  // Every record of pets is written at its current version.
  auto records = payloads_from(copy, kLogStart, SegmentKind::Record);
  EXPECT_EQ(records.size(), 35u);
  for (const auto& record : records) {
    EXPECT_EQ(record_op(record), RecordOp::Insert);
    if (record.at(2) == 2) {
      EXPECT_EQ(record_schema_version(record), 3u);
    }
  }
}

TEST(DbCompact, OntoAnExistingFileReplacesItsContent) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  {
    std::ofstream junk(dir.file("out"), std::ios::binary);
    junk << std::string(1 << 20, 'x');
  }
  ASSERT_TRUE(db.compact_to(dir.file("out")));
  EXPECT_LT(fs::file_size(dir.file("out")), 1u << 20);
  EXPECT_TRUE(Db::open(dir.file("out")).value().view() == db.view());
}

TEST(DbCompact, InsideATransactionTheImageHoldsTheStagedRows) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(3, person(1, "staged@x")));
  ASSERT_TRUE(db.compact_to(dir.file("out")));
  EXPECT_TRUE(db.in_transaction());
  EXPECT_EQ(db.txn()->pending.size(), 1u);
  EXPECT_NE(Db::open(dir.file("out")).value().get(3, int64_t{1}).value(), nullptr);
  db.rollback();
  EXPECT_EQ(db.get(3, int64_t{1}).value(), nullptr);
}

struct BuildFailure {
  const char* name;
  std::function<void(Db&)> spoil;
  const char* expected;
};

TEST(DbCompact, FailureWhileBuildingTouchesNoFile) {
  const BuildFailure cases[] = {
      {"collection without primary field",
       [](Db& db) { ASSERT_TRUE(db.edit().apply_catalog(create(4, "keyless", {F(P({"id"}), I64())}))); },
       "schema error: collection 4 has no primary key (upgrade catalog or re-register)"},
      {"row no longer valid",
       [](Db& db) {
         auto fields = people_fields();
         fields.push_back(F(P({"nick"}), Str()));
         ASSERT_TRUE(db.force_schema_version(2, fields, {}));
       },
       "validation error at nick: missing field"},
      {"nested field with rows",
       [](Db& db) {
         auto fields = people_fields();
         fields.push_back(F(P({"a", "b"}), Opt(Str())));
         ASSERT_TRUE(db.force_schema_version(2, fields, {}));
       },
       "not implemented"},
  };
  for (const BuildFailure& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Db db = busy_db(dir.file("db"));
    c.spoil(db);
    std::vector<uint8_t> source = file_bytes(dir.file("db"));
    EXPECT_EQ(outcome(db.compact_to(dir.file("out"))), c.expected);
    EXPECT_FALSE(fs::exists(dir.file("out")));
    EXPECT_EQ(outcome(db.compact_in_place()), c.expected);
    EXPECT_EQ(file_bytes(dir.file("db")), source);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(DbCompact, NestedFieldWithoutRowsCompacts) {
  TempDir dir;
  Db db = Db::open(dir.file("db")).value();
  ASSERT_TRUE(db.register_collection("c", {F(P({"id"}), I64()), F(P({"a", "b"}), Str())}, {}, "id"));
  ASSERT_TRUE(db.compact_to(dir.file("out")));
  EXPECT_TRUE(Db::open(dir.file("out")).value().view() == db.view());
}

TEST(DbCompact, InPlaceShrinksTheFileAndReopensIt) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  DbState state = db.view();
  uint64_t before = fs::file_size(dir.file("db"));
  ASSERT_TRUE(db.compact_in_place());
  EXPECT_LT(fs::file_size(dir.file("db")) * 3, before);
  EXPECT_EQ(db.path(), dir.file("db"));
  EXPECT_EQ(db.txn_counter(), 0u);
  EXPECT_EQ(db.format_minor(), 6);
  EXPECT_TRUE(db.view() == state);

  ASSERT_TRUE(db.insert(3, person(9, "late@x")));
  EXPECT_EQ(db.txn_counter(), 1u);
  EXPECT_NE(Db::open(dir.file("db")).value().get(3, int64_t{9}).value(), nullptr);
}

// The live file is never written over: a second name for the old file still
// holds the old image, the new image arrives under the database's name by a
// rename, no temporary file stays behind and the file keeps its mode.
TEST(DbCompact, InPlaceSwapsInANewFileByRename) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  ASSERT_EQ(::chmod(dir.file("db").c_str(), 0640), 0);
  ASSERT_EQ(::link(dir.file("db").c_str(), dir.file("old").c_str()), 0);
  std::vector<uint8_t> old_image = file_bytes(dir.file("db"));

  ASSERT_TRUE(db.compact_in_place());
  EXPECT_EQ(file_bytes(dir.file("old")), old_image);
  EXPECT_NE(fs::file_size(dir.file("db")), old_image.size());
  EXPECT_FALSE(fs::equivalent(dir.file("db"), dir.file("old")));
  struct stat st;
  ASSERT_EQ(::stat(dir.file("db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db", "old"}));
}

// Plants a file of mode 0200 holding part of an image, as a compaction or a
// creation killed while it wrote leaves its temporary file.
void plant_leftover(const std::string& path) {
  std::ofstream(path) << "partial image";
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
}

// A compaction or a creation killed while it wrote left its temporary file;
// the next compaction of that file removes it, and nothing else: not another
// file's, not a name off the pattern, not one a running compaction or
// creation holds locked, not what is not a regular file.
TEST(DbCompact, InPlaceRemovesWhatKilledCompactionsOfTheFileLeft) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  DbState state = db.view();
  struct Planted {
    const char* name;
    bool removed;
  };
  const Planted planted[] = {
      {"db.compact-a1B2c3", true},      {"db.compact-XXXXXX", true},
      {"db.compact-a1B2c", false},      {"db.compact-a1B2c3d", false},
      {"db.compact-a1B2c!", false},     {"db.compact-a1B2c3.bak", false},
      {"other.compact-a1B2c3", false},  {"xdb.compact-a1B2c3", false},
      {"db.compact-Run123", false},  // locked below, as by a running compaction
      {"db.create-0123456789", true},   {"db.create-abcdefwxyz", true},
      {"db.create-012345678", false},   {"db.create-0123456789a", false},
      {"db.create-01234567A9", false},  {"db.create-0123456789.bak", false},
      {"other.create-0123456789", false}, {"db.create-", false},
      {"db.create-run4567890", false},  // locked below, as by a running creation
  };
  for (const Planted& p : planted) plant_leftover(dir.file(p.name));
  fs::create_directory(dir.file("db.compact-Dir123"));
  fs::create_symlink(dir.file("db.compact-a1B2c3d"), dir.file("db.compact-Lnk123"));
  std::vector<int> running;
  for (const char* name : {"db.compact-Run123", "db.create-run4567890"}) {
    running.push_back(::open(dir.file(name).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(running.back(), 0);
    ASSERT_EQ(::flock(running.back(), LOCK_EX | LOCK_NB), 0);
  }

  ASSERT_TRUE(db.compact_in_place());
  for (int fd : running) ::close(fd);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
  std::set<std::string> expected = {"db", "db.compact-Dir123", "db.compact-Lnk123"};
  for (const Planted& p : planted)
    if (!p.removed) expected.insert(p.name);
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(Db::open(dir.file("db")).value().view() == state);
}

// An existing destination is replaced by a new file, never written over: a
// symbolic link to it now leads to the new file, which took the old one's
// owner, group and mode; another hard link to the old file keeps the old
// image; nothing is left beside it. A missing destination is created with
// mode 0666 less the umask.
TEST(DbCompact, ToAnotherFileReplacesItsTargetByANewFile) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  fs::create_directory(dir.file("out"));
  const std::string real = dir.file("out/real"), link = dir.file("out/link");
  ASSERT_TRUE(Db::open(real).value().register_collection("old", people_fields(), {}, "id"));
  ASSERT_EQ(::chown(real.c_str(), 4321, 4321), 0) << "needs root";  // tests run as root
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  ASSERT_EQ(::link(real.c_str(), dir.file("out/hard").c_str()), 0);
  fs::create_symlink("real", link);
  const std::vector<uint8_t> old_image = file_bytes(real);
  struct stat before;
  ASSERT_EQ(::stat(real.c_str(), &before), 0);

  ASSERT_TRUE(db.compact_to(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real");
  struct stat after;
  ASSERT_EQ(::stat(real.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 4321u);
  EXPECT_EQ(after.st_gid, 4321u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_TRUE(Db::open(real).value().view() == db.view());
  EXPECT_EQ(file_bytes(dir.file("out/hard")), old_image);
  EXPECT_EQ(names_in(dir.file("out")), (std::vector<std::string>{"hard", "link", "real"}));

  const mode_t mask = ::umask(0027);
  Status made = db.compact_to(dir.file("out/new"));
  ::umask(mask);
  ASSERT_TRUE(made);
  ASSERT_EQ(::stat(dir.file("out/new").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_TRUE(Db::open(dir.file("out/new")).value().view() == db.view());
}

#ifdef VELMO_TEST_HOOKS
// For the scope, files made beside a path get a temporary name, as on a
// file system without unnamed files.
class NoUnnamedFiles {
 public:
  explicit NoUnnamedFiles(bool none) { set_no_unnamed_files(none); }
  ~NoUnnamedFiles() { set_no_unnamed_files(false); }
};

// A file's name may take all of the folder's limit (255 bytes here): its
// temporary names are cut short to fit, so that it is created, compacted and
// compacted onto, through unnamed files and through named ones, and nothing
// is left beside it.
TEST(DbCompact, FilesWhoseNamesTakeTheWholeLimitAreMadeAndCompacted) {
  const std::string names[] = {
      std::string(241, 'n'), std::string(250, 'n'), std::string(255, 'n'),
      "x" + [] {  // 255 bytes of two-byte characters, cut between two
        std::string s;
        for (int i = 0; i < 127; ++i) s += "\xc3\xa9";
        return s;
      }(),
  };
  for (bool unnamed : {true, false}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::to_string(name.size()) + " bytes" +
                   (unnamed ? "" : ", no unnamed files"));
      NoUnnamedFiles hook(!unnamed);
      TempDir dir;
      fs::create_directory(dir.file("out"));
      const std::string path = dir.file(name), dest = dir.file("out/" + name);
      auto made = Db::open(path);
      ASSERT_TRUE(made) << made.error().text();
      Db db = std::move(*made);
      ASSERT_TRUE(db.register_collection("people", people_fields(), {}, "id"));
      for (int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(db.insert(1, person(id, "old@x")));
      ASSERT_TRUE(db.insert(1, person(2, "new@x")));
      uint64_t before = fs::file_size(path);

      Status in_place = db.compact_in_place();
      ASSERT_TRUE(in_place) << in_place.error().text();
      EXPECT_LT(fs::file_size(path), before);
      ASSERT_TRUE(db.insert(1, person(4, "late@x")));
      Status created = db.compact_to(dest);
      ASSERT_TRUE(created) << created.error().text();
      ASSERT_TRUE(db.delete_row(1, 4));
      Status replaced = db.compact_to(dest);
      ASSERT_TRUE(replaced) << replaced.error().text();

      std::vector<std::string> expected = {name, "out"};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names_in(dir.path()), expected);
      EXPECT_EQ(names_in(dir.file("out")), std::vector<std::string>{name});
      EXPECT_TRUE(Db::open(path).value().view() == db.view());
      EXPECT_TRUE(Db::open(dest).value().view() == db.view());
    }
  }
}

// A child forked at a step of a compaction keeps open what the process had
// open then: the new file, locked until the compaction is done, and the
// file it replaces. Once the compaction has returned, the database and the
// destination take writes at once while the child lives.
TEST(DbCompact, AChildForkedDuringACompactionHoldsNoLock) {
  enum class Kind { kInPlace, kToNewFile, kOntoFile };
  struct Case {
    const char* name;
    Kind kind;
    FileCall fork_at;
  };
  const Case cases[] = {
      {"in place, at the new file's sync", Kind::kInPlace, FileCall::kSync},
      {"in place, at the rename", Kind::kInPlace, FileCall::kRename},
      {"in place, at the folder's sync", Kind::kInPlace, FileCall::kSyncDirectory},
      {"to a new file, at its sync", Kind::kToNewFile, FileCall::kSync},
      {"to a new file, at the link", Kind::kToNewFile, FileCall::kLink},
      {"to a new file, at the folder's sync", Kind::kToNewFile, FileCall::kSyncDirectory},
      {"onto a file, at the new file's sync", Kind::kOntoFile, FileCall::kSync},
      {"onto a file, at the rename", Kind::kOntoFile, FileCall::kRename},
      {"onto a file, at the folder's sync", Kind::kOntoFile, FileCall::kSyncDirectory},
  };
  ShortLockWait short_wait;
  for (bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (unnamed ? "" : ", no unnamed files"));
      TempDir dir;
      const std::string path = dir.file("db"), dest = dir.file("out");
      Db db = busy_db(path);
      if (c.kind == Kind::kOntoFile) {
        ASSERT_TRUE(Db::open(dest).value().register_collection("old", people_fields(), {}, "id"));
      }
      NoUnnamedFiles no_unnamed(!unnamed);
      std::optional<SleepingChild> child;
      set_file_fault_hook([&](FileCall call) {
        if (call == c.fork_at && !child) child.emplace();
        return 0;
      });
      Status done = c.kind == Kind::kInPlace ? db.compact_in_place() : db.compact_to(dest);
      set_file_fault_hook(nullptr);
      ASSERT_TRUE(done) << done.error().text();
      ASSERT_TRUE(child && child->started());

      auto wrote = db.insert(1, person(100, "late@x"));
      EXPECT_TRUE(wrote) << error_text(wrote);
      if (c.kind != Kind::kInPlace) {
        Db copy = Db::open(dest).value();
        auto copied = copy.insert(1, person(100, "late@x"));
        EXPECT_TRUE(copied) << error_text(copied);
      }
    }
  }
}

// A process forks a child with fork(), which runs the fork handlers, then
// is killed holding the writer lock: at a step of a write or a compaction,
// or right after it took the lock through a File of its own. The child,
// alive, holds none of its files, so another connection writes and
// compacts at once.
TEST(DbCompact, AChildOfAProcessKilledHoldingTheLockHoldsNoLock) {
  enum class Kind { kFileLock, kInsert, kInPlace };
  struct Case {
    const char* name;
    Kind kind;
    FileCall kill_at;
  };
  const Case cases[] = {
      {"a File's lock", Kind::kFileLock, FileCall::kWrite},
      {"an insert, at its write", Kind::kInsert, FileCall::kWrite},
      {"an insert, at its sync", Kind::kInsert, FileCall::kSync},
      {"in place, at the new file's sync", Kind::kInPlace, FileCall::kSync},
      {"in place, at the rename", Kind::kInPlace, FileCall::kRename},
  };
  ShortLockWait short_wait;
  // The child, orphaned by the kill, is then this process's to wait for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db");
    busy_db(path);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    pid_t killed = ::fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
      std::optional<Db> db;
      std::optional<File> held;
      if (c.kind == Kind::kFileLock) {
        held = open_file(path, OpenMode::kOpenExisting).value();
        if (!held->lock_exclusive(std::chrono::milliseconds{0}).value()) ::_exit(1);
      } else {
        db = Db::open(path).value();
      }
      pid_t child = ::fork();
      if (child == 0) {
        for (;;) ::pause();
      }
      if (::write(pipe_ends[1], &child, sizeof child) != sizeof child) ::_exit(1);
      if (c.kind == Kind::kFileLock) ::raise(SIGKILL);
      set_file_fault_hook([&](FileCall call) {
        if (call == c.kill_at) ::raise(SIGKILL);
        return 0;
      });
      if (c.kind == Kind::kInsert) (void)db->insert(1, person(100, "late@x"));
      if (c.kind == Kind::kInPlace) (void)db->compact_in_place();
      ::_exit(1);
    }
    ::close(pipe_ends[1]);
    pid_t child = 0;
    EXPECT_EQ(::read(pipe_ends[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(killed, &status, 0), killed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    if (child <= 0) continue;

    auto after = Db::open(path);
    ASSERT_TRUE(after) << error_text(after);
    auto wrote = after->insert(1, person(101, "after@x"));
    EXPECT_TRUE(wrote) << error_text(wrote);
    Status compacted = after->compact_in_place();
    EXPECT_TRUE(compacted) << error_text(compacted);
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // alive throughout
    ::kill(child, SIGKILL);
    EXPECT_EQ(::waitpid(child, &status, 0), child);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}
#endif

// What killed compactions and creations of a file with a long name left
// under the shortened temporary names is removed as for any file; names
// that only resemble them stay.
TEST(DbCompact, LeftoversOfALongNameAreRemovedInTheirShortenedForm) {
  std::string two_byte;
  for (int i = 0; i < 127; ++i) two_byte += "\xc3\xa9";
  struct Case {
    std::string name;
    std::vector<std::string> removed, kept;
  };
  const Case cases[] = {
      {std::string(255, 'L'),
       {std::string(240, 'L') + ".compact-a1B2c3", std::string(237, 'L') + ".create-0123456789"},
       {std::string(239, 'L') + ".compact-a1B2c3", std::string(240, 'L') + ".compact-a1B2c",
        std::string(236, 'L') + ".create-0123456789", std::string(240, 'M') + ".compact-a1B2c3"}},
      // Cut before a character, not inside it.
      {"x" + two_byte,
       {"x" + two_byte.substr(0, 238) + ".compact-a1B2c3",
        "x" + two_byte.substr(0, 236) + ".create-0123456789"},
       {"x" + two_byte.substr(0, 239) + ".compact-a1B2c3",
        "x" + two_byte.substr(0, 235) + ".create-0123456789"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Db db = busy_db(dir.file(c.name));
    DbState state = db.view();
    for (const auto& planted : {c.removed, c.kept})
      for (const std::string& name : planted) plant_leftover(dir.file(name));
    ASSERT_TRUE(db.compact_in_place());
    std::vector<std::string> expected = c.kept;
    expected.push_back(c.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_TRUE(Db::open(dir.file(c.name)).value().view() == state);
  }
}

// "é" n times.
std::string accents(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xc3\xa9";
  return s;
}

// A database with one row, whose email is `email`.
Db one_row_db(const std::string& path, const std::string& email) {
  Db db = Db::open(path).value();
  EXPECT_TRUE(db.register_collection("people", people_fields(), {}, "id"));
  EXPECT_TRUE(db.insert(1, person(1, email)));
  return db;
}

// The email of row 1 in the database at path; "missing" when it cannot be
// read.
std::string email_in(const std::string& path) {
  if (!fs::exists(path)) return "missing";
  auto db = Db::open(path);
  if (!db) return "missing";
  auto row = db->get(1, int64_t{1});
  if (!row || !*row) return "missing";
  const Row decoded = (*row)->decode();
  const RowValue* email = decoded.find("email");
  const std::string* text = email ? std::get_if<std::string>(&email->v) : nullptr;
  return text ? *text : "missing";
}

// Databases a user named like the temporary files of another database, in
// full or in the form shortened for a long name, survive every compaction
// of that database and onto it, whether a connection has them open or not;
// a file a killed compaction left (mode 0200) goes.
TEST(DbCompact, DatabasesNamedLikeLeftoversSurviveCompaction) {
  struct Names {
    std::string target, open_victim, closed_victim, leftover;
  };
  const Names names[] = {
      {"s.velmo", "s.velmo.compact-Velmo1", "s.velmo.create-0123456789",
       "s.velmo.compact-a1B2c3"},
      // 254 bytes: its temporary names keep 240 and 236 of them.
      {accents(124) + ".velmo", accents(120) + ".compact-Velmo1",
       accents(118) + ".create-0123456789", accents(120) + ".compact-a1B2c3"},
  };
  enum class Call { kInPlace, kOntoExisting, kOntoMissing };
  const std::pair<Call, const char*> calls[] = {{Call::kInPlace, "compact()"},
                                                {Call::kOntoExisting, "compact_to onto it"},
                                                {Call::kOntoMissing, "compact_to a missing file"}};
  for (const Names& n : names) {
    for (const auto& [call, call_name] : calls) {
      SCOPED_TRACE(std::to_string(n.target.size()) + " bytes, " + call_name);
      TempDir dir;
      const std::string target = dir.file(n.target);
      Db source = one_row_db(dir.file("source"), "source@x");
      std::optional<Db> db;
      if (call != Call::kOntoMissing) db.emplace(one_row_db(target, "target@x"));
      Db open_victim = one_row_db(dir.file(n.open_victim), "open@x");
      one_row_db(dir.file(n.closed_victim), "closed@x");
      plant_leftover(dir.file(n.leftover));

      Status st = call == Call::kInPlace ? db->compact_in_place() : source.compact_to(target);
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(email_in(target), call == Call::kInPlace ? "target@x" : "source@x");
      EXPECT_EQ(email_in(dir.file(n.open_victim)), "open@x");
      EXPECT_EQ(email_in(dir.file(n.closed_victim)), "closed@x");
      EXPECT_FALSE(fs::exists(dir.file(n.leftover)));
      // The open one is still the file its connection writes.
      ASSERT_TRUE(open_victim.insert(1, person(1, "later@x")));
      EXPECT_EQ(email_in(dir.file(n.open_victim)), "later@x");
    }
  }
}

#ifdef VELMO_TEST_HOOKS
// Two databases whose long names share the first 240 bytes share the
// temporary names of their compactions. A compaction that creates its
// temporary file meets the other's removal of leftovers before it has
// locked the file (which has the mark of temporary files from the start, and
// goes), or finds the lock taken by one looking at the file: it goes on with
// a new temporary file, and leaves nothing beside the file.
TEST(DbCompact, TemporaryFilesSharedByTwoLongNamesAreNotTakenFromTheirMaker) {
  const std::string a = std::string(240, 'n') + "-a.velmo", b = std::string(240, 'n') + "-b.velmo";
  enum class Meet { kRemoval, kLockTaken };
  for (Meet meet : {Meet::kRemoval, Meet::kLockTaken}) {
    for (bool in_place : {true, false}) {
      SCOPED_TRACE(std::string(meet == Meet::kRemoval ? "removal" : "lock taken") +
                   (in_place ? ", compact()" : ", compact_to"));
      NoUnnamedFiles hook(true);
      TempDir dir;
      Db db = one_row_db(dir.file(a), "a@x");
      one_row_db(dir.file(b), "b@x");
      Db source = one_row_db(dir.file("source"), "source@x");
      auto other = open_folder_entry(dir.file(b));
      ASSERT_TRUE(other);
      std::vector<int> holders;
      int created = 0;
      set_temp_created_hook([&](const File& folder, const std::string& name) {
        if (++created > 1) return;
        if (meet == Meet::kRemoval) {
          remove_leftover_temp_files(*other, {".compact-", 6, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"});
        } else {
          int fd = ::openat(folder.fd(), name.c_str(), O_RDWR | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
          holders.push_back(fd);
        }
      });
      Status st = in_place ? db.compact_in_place() : source.compact_to(dir.file(a));
      set_temp_created_hook(nullptr);
      for (int fd : holders) ::close(fd);
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(created, 2);
      EXPECT_EQ(email_in(dir.file(a)), in_place ? "a@x" : "source@x");
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{a, b, "source"}));
    }
  }
}
#endif

TEST(DbCompact, ToSomethingOtherThanARegularFileIsRefused) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  EXPECT_EQ(outcome(db.compact_to(dir.file("fifo"))), "i/o error: Invalid argument (os error 22)");
  EXPECT_TRUE(fs::is_fifo(dir.file("fifo")));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"db", "fifo"}));
}

#ifdef VELMO_TEST_HOOKS
// Every file-system change of a compaction onto another file fails in turn,
// with and without unnamed files: an existing destination stays byte for
// byte as it was, a missing one stays missing, and nothing is left beside
// it; only once the new file is in place (the folder's sync fails) does the
// destination hold the whole new image.
TEST(DbCompact, ToAnotherFileThatFailsLeavesTheDestinationAsItWas) {
  for (bool unnamed : {true, false}) {
    for (bool existing : {true, false}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(unnamed ? "unnamed files" : "no unnamed files") +
                     (existing ? ", existing" : ", missing") + " destination, call " +
                     std::to_string(n) + " fails");
        TempDir dir;
        Db db = Db::open(dir.file("db")).value();
        ASSERT_TRUE(db.register_collection("people", people_fields(), {}, "id"));
        ASSERT_TRUE(db.insert(1, person(1, "new@x")));
        fs::create_directory(dir.file("out"));
        const std::string dest = dir.file("out/dest");
        std::vector<std::string> names;
        if (existing) {
          busy_db(dest);  // larger than the new image
          names = {"dest"};
        }
        const std::vector<uint8_t> old_image = file_bytes(dest);
        Status st;
        std::optional<FileCall> failed =
            with_file_change_failing(n, unnamed, [&] { st = db.compact_to(dest); });
        if (!failed) {
          ASSERT_TRUE(st) << st.error().text();
          EXPECT_GT(n, 4) << "writes, syncs, links or renames, syncs the folder";
          EXPECT_EQ(names_in(dir.file("out")), std::vector<std::string>{"dest"});
          break;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().inner_text(), "Input/output error (os error 5)");
        if (*failed == FileCall::kSyncDirectory) {
          EXPECT_EQ(names_in(dir.file("out")), std::vector<std::string>{"dest"});
          EXPECT_TRUE(Db::open(dest).value().view() == db.view());
          continue;
        }
        EXPECT_EQ(names_in(dir.file("out")), names);
        EXPECT_EQ(file_bytes(dest), old_image);
      }
    }
  }
}

// For the scope, setting a file's access ACL fails with `code`.
class AclSetFailing {
 public:
  explicit AclSetFailing(int code) {
    set_file_fault_hook([code](FileCall call) { return call == FileCall::kSetAcl ? code : 0; });
  }
  ~AclSetFailing() { set_file_fault_hook(nullptr); }
};

// The access ACL of the file at path as stored; empty when it has none.
std::vector<char> access_acl(const std::string& path) {
  std::vector<char> acl(1024);
  ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  acl.resize(size < 0 ? 0 : static_cast<size_t>(size));
  return acl;
}

// An ACL as the kernel stores it: version 2, then (tag, permissions, id)
// entries.
std::vector<char> acl_bytes(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::vector<char> bytes = {2, 0, 0, 0};
  for (const auto& [tag, perm, id] : entries) {
    for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(tag >> (8 * i)));
    for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(perm >> (8 * i)));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(id >> (8 * i)));
  }
  return bytes;
}
constexpr uint32_t kNoId = 0xFFFFFFFF;
// Owner rw-, owning group r--, group 1234 rw-, mask rw-, other ---.
const std::vector<char> kGroupAcl =
    acl_bytes({{0x01, 6, kNoId}, {0x04, 4, kNoId}, {0x08, 6, 1234}, {0x10, 6, kNoId},
               {0x20, 0, kNoId}});
// Owner rwx, user nobody rw-, owning group r-x, mask rwx, other --- (a
// folder's default ACL, as `setfacl -d -m u:nobody:rw` leaves it on a folder
// of mode 0750).
const std::vector<char> kNobodyDefaultAcl =
    acl_bytes({{0x01, 7, kNoId}, {0x02, 6, 65534}, {0x04, 5, kNoId}, {0x10, 7, kNoId},
               {0x20, 0, kNoId}});

// Sets the ACL `name` ("system.posix_acl_access" or "..._default") of the
// file at path; false where the file system has no ACLs.
bool set_acl(const std::string& path, const char* name, const std::vector<char>& acl) {
  if (::setxattr(path.c_str(), name, acl.data(), acl.size(), 0) == 0) return true;
  EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << errno;
  return false;
}

// A file replaced by a compaction keeps its access ACL, or, in a folder
// with a default ACL, keeps having none, through unnamed and named new
// files; where the ACL cannot be set on the new file, or the one it took
// from its folder removed, the compaction is refused and the file stays as
// it was.
TEST(DbCompact, ReplacementKeepsTheAccessAclOrIsRefused) {
  struct Case {
    const char* name;
    std::vector<char> acl;  // the file's; none in a folder with a default ACL
  };
  const Case cases[] = {{"an access ACL", kGroupAcl},
                        {"no access ACL in a folder with a default ACL", {}}};
  for (const Case& c : cases) {
    for (bool in_place : {true, false}) {
      for (bool unnamed : {true, false}) {
        for (int fault : {0, ENOSPC}) {
          SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ", onto the file") +
                       (unnamed ? ", unnamed files" : ", no unnamed files") +
                       (fault ? ", the ACL cannot be set" : ""));
          TempDir dir;
          const std::vector<char>& acl = c.acl;
          if (acl.empty() && !set_acl(dir.path(), "system.posix_acl_default", kNobodyDefaultAcl))
            GTEST_SKIP() << "the file system has no ACLs";
          const std::string path = fs::canonical(dir.path()).string() + "/db";
          busy_db(path);
          if (acl.empty()) {
            ASSERT_FALSE(access_acl(path).empty());  // taken from the folder
            ASSERT_EQ(::removexattr(path.c_str(), "system.posix_acl_access"), 0);
          }
          ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
          if (!acl.empty() && !set_acl(path, "system.posix_acl_access", acl))
            GTEST_SKIP() << "the file system has no ACLs";
          ASSERT_EQ(access_acl(path), acl);
          Db source = Db::open(dir.file("source")).value();
          ASSERT_TRUE(source.register_collection("people", people_fields(), {}, "id"));
          Db db = Db::open(path).value();
          const DbState state = db.view();
          const std::vector<uint8_t> old_image = file_bytes(path);
          struct stat before;
          ASSERT_EQ(::stat(path.c_str(), &before), 0);

          Status st;
          {
            NoUnnamedFiles names(!unnamed);
            AclSetFailing failing(fault);
            st = in_place ? db.compact_in_place() : source.compact_to(path);
          }
          struct stat after;
          ASSERT_EQ(::stat(path.c_str(), &after), 0);
          EXPECT_EQ(after.st_mode, before.st_mode);
          EXPECT_EQ(access_acl(path), acl);
          EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"db", "source"}));
          if (!fault) {
            ASSERT_TRUE(st) << st.error().text();
            EXPECT_NE(after.st_ino, before.st_ino);
            EXPECT_TRUE(Db::open(path).value().view() == (in_place ? state : source.view()));
            continue;
          }
          ASSERT_FALSE(st);
          EXPECT_EQ(st.error().text(),
                    "i/o error: the access ACL of " + path +
                        " cannot be kept: No space left on device (os error 28)");
          EXPECT_EQ(after.st_ino, before.st_ino);
          EXPECT_EQ(file_bytes(path), old_image);
          // A refused compaction in place leaves the database as it was.
          EXPECT_TRUE(db.view() == state);
          EXPECT_TRUE(db.insert(1, person(99, "after@x")));
        }
      }
    }
  }
}

// Where a maker of a file run in a forked child was killed.
struct Killed {
  bool at_all = false;           // false: it ran to the end
  std::optional<FileCall> call;  // the change it was killed before; none at the creation
};

// Sets the process's umask for the scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Runs `make` in a forked child, as on a file system without unnamed files,
// killed (it ends at once) at its step `step` counted from where it calls
// the `arm` it is given: step 0 is the creation of its temporary file, step
// n the moment before its n-th file-system change. `make` returns whether
// it succeeded.
Killed kill_at_step(int step, const std::function<bool(const std::function<void()>& arm)>& make) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    set_no_unnamed_files(true);
    int changes = 0;
    auto arm = [&] {
      set_temp_created_hook([&](const File&, const std::string&) {
        if (step == 0) ::_exit(0);
      });
      set_file_fault_hook([&](FileCall call) {
        if (++changes == step) {
          const auto code = static_cast<uint8_t>(call);
          if (::write(pipe_fds[1], &code, 1) == 1) ::_exit(0);
          ::_exit(4);
        }
        return 0;
      });
    };
    ::_exit(make(arm) ? 2 : 3);
  }
  ::close(pipe_fds[1]);
  Killed killed;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_TRUE(code == 0 || code == 2) << "the maker failed: " << code;
  killed.at_all = code == 0;
  if (uint8_t call; killed.at_all && ::read(pipe_fds[0], &call, 1) == 1)
    killed.call = static_cast<FileCall>(call);
  ::close(pipe_fds[0]);
  return killed;
}

// Where the file system has no unnamed files, a compaction or a creation
// killed at any step leaves its temporary file with the mark of temporary
// files (mode 0200), also when its folder has a default ACL and when the
// file replaced has an access ACL, so that the next compaction removes it;
// only one killed between its final mode and its rename or link leaves it,
// with that mode, as the README says. One that runs to the end gives the
// file the mode and access ACL of the file it replaced, or those of a file
// created with mode 0666 there.
TEST(DbCompact, MakersKilledAtEachStepLeaveOnlyWhatTheNextCompactionRemoves) {
  enum class Maker { kInPlace, kInPlaceWithAcl, kOntoFile, kToMissingFile, kOpenCreating };
  const std::pair<Maker, const char*> makers[] = {
      {Maker::kInPlace, "compact()"},
      {Maker::kInPlaceWithAcl, "compact() of a file with an access ACL"},
      {Maker::kOntoFile, "compact_to onto a file"},
      {Maker::kToMissingFile, "compact_to a missing file"},
      {Maker::kOpenCreating, "open creating the file"}};
  for (bool default_acl : {false, true}) {
    for (const auto& [maker, maker_name] : makers) {
      const bool creates = maker == Maker::kToMissingFile || maker == Maker::kOpenCreating;
      const bool in_place = maker == Maker::kInPlace || maker == Maker::kInPlaceWithAcl;
      for (int step = 0;; ++step) {
        SCOPED_TRACE(std::string(maker_name) +
                     (default_acl ? ", folder with a default ACL" : ", umask 027") +
                     ", killed at step " + std::to_string(step));
        TempDir dir;
        const std::string in = dir.file("in"), path = in + "/db", source = dir.file("source");
        fs::create_directory(in);
        // Where the file system has no ACLs, the cases that need them are
        // left out.
        if (default_acl && !set_acl(in, "system.posix_acl_default", kNobodyDefaultAcl)) break;
        one_row_db(source, "source@x");
        Umask umask(0027);
        {
          // What the folder gives a file created with mode 0666.
          const int like = ::open((in + "/like").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          ASSERT_GE(like, 0);
          ::close(like);
          fs::rename(in + "/like", dir.file("like"));
        }
        if (!creates) {
          one_row_db(path, "old@x");
          ::removexattr(path.c_str(), "system.posix_acl_access");
          ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
          const bool acl_set = maker != Maker::kInPlaceWithAcl ||
                               set_acl(path, "system.posix_acl_access", kGroupAcl);
          if (!acl_set) break;
        }
        struct stat before {};
        if (!creates) {
          ASSERT_EQ(::stat(path.c_str(), &before), 0);
        } else {
          ASSERT_EQ(::stat(dir.file("like").c_str(), &before), 0);
        }
        const std::vector<char> acl_before = access_acl(creates ? dir.file("like") : path);

        const Killed killed = kill_at_step(step, [&](const std::function<void()>& arm) {
          if (maker == Maker::kOpenCreating) {
            arm();
            return Db::open(path).has_value();
          }
          auto db = Db::open(in_place ? path : source);
          if (!db) return false;
          arm();
          return static_cast<bool>(in_place ? db->compact_in_place() : db->compact_to(path));
        });
        if (!killed.at_all) {
          ASSERT_GT(step, 3);
          EXPECT_EQ(names_in(in), std::vector<std::string>{"db"});
          struct stat after;
          ASSERT_EQ(::stat(path.c_str(), &after), 0);
          EXPECT_NE(after.st_ino, before.st_ino);
          EXPECT_EQ(after.st_mode, before.st_mode);
          EXPECT_EQ(access_acl(path), acl_before);
          EXPECT_EQ(email_in(path), in_place                             ? "old@x"
                                    : maker == Maker::kOpenCreating ? "missing"
                                                                    : "source@x");
          break;
        }
        // The next compaction of the file (made by the open where the
        // maker was killed before it was).
        {
          Db next = Db::open(path).value();
          ASSERT_TRUE(next.compact_in_place());
        }
        std::vector<std::string> left = names_in(in);
        const bool placing = killed.call == (creates ? FileCall::kLink : FileCall::kRename);
        EXPECT_EQ(left.size(), placing ? 2u : 1u) << ::testing::PrintToString(left);
        if (left.size() != (placing ? 2u : 1u)) continue;
        EXPECT_EQ(left[0], "db");
        if (placing) {
          EXPECT_EQ(left[1].rfind(creates ? "db.create-" : "db.compact-", 0), 0u) << left[1];
          struct stat temp;
          ASSERT_EQ(::stat((in + "/" + left[1]).c_str(), &temp), 0);
          EXPECT_EQ(temp.st_mode, before.st_mode);
        }
      }
    }
  }
}
#endif

// Lowers the limit on open descriptors for the scope so that exactly n
// more can be opened.
class FreeDescriptors {
 public:
  explicit FreeDescriptors(int n) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    std::vector<int> fds;
    for (int i = 0; i <= n; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(std::is_sorted(fds.begin(), fds.end()));
    EXPECT_GE(fds.front(), 0);
    for (int fd : fds) ::close(fd);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(fds.back());
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_;
};

// The new image is in place but the database cannot open it again: the
// error says why, and so does every write refused after it.
TEST(DbCompact, InPlaceWhoseReopenFailsRefusesWritesNamingTheCause) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  DbState state = db.view();
  uint64_t before = fs::file_size(dir.file("db"));
  Status st;
  {
    FreeDescriptors limit(2);  // the folder and the new file
    st = db.compact_in_place();
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "i/o error: Too many open files (os error 24)");
  EXPECT_TRUE(db.writes_refused());
  EXPECT_EQ(outcome(db.insert(3, person(9, "late@x"))),
            "i/o error: database refuses writes: the database file was compacted but could not "
            "be reopened; reopen the database");
  EXPECT_TRUE(db.view() == state);
  EXPECT_LT(fs::file_size(dir.file("db")), before);
  Db reopened = Db::open(dir.file("db")).value();
  EXPECT_TRUE(reopened.view() == state);
  ASSERT_TRUE(reopened.insert(3, person(9, "late@x")));
}

// Changes the working directory for the scope.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(DbCompact, InPlaceReopensByThePathResolvedAtOpen) {
  TempDir home, elsewhere;
  std::optional<Db> db;
  {
    WorkingDirectory cd(home.path());
    db.emplace(busy_db("db"));
  }
  uint64_t before = fs::file_size(home.file("db"));
  WorkingDirectory cd(elsewhere.path());
  ASSERT_TRUE(db->compact_in_place());
  EXPECT_EQ(db->path(), "db");
  EXPECT_FALSE(fs::exists(elsewhere.file("db")));
  EXPECT_LT(fs::file_size(home.file("db")), before);
  ASSERT_TRUE(db->insert(3, person(9, "late@x")));
  EXPECT_NE(Db::open(home.file("db")).value().get(3, int64_t{9}).value(), nullptr);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(DbCompact, InPlaceRefusedInsideATransaction) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  DbState committed = db.view();
  std::vector<uint8_t> image = file_bytes(dir.file("db"));
  ASSERT_TRUE(db.begin_transaction());
  ASSERT_TRUE(db.insert(3, person(1, "staged@x")));
  EXPECT_EQ(outcome(db.compact_in_place()),
            "transaction error: nested transactions are not supported");
  EXPECT_EQ(file_bytes(dir.file("db")), image);
  EXPECT_TRUE(db.in_transaction());
  EXPECT_EQ(db.txn()->pending.size(), 1u);
  db.rollback();
  EXPECT_TRUE(db.view() == committed);
  EXPECT_TRUE(Db::open(dir.file("db")).value().view() == committed);
}

TEST(DbCompact, ToTheDatabasesOwnFileIsRefusedHoweverSpelled) {
  TempDir dir;
  fs::create_directory(dir.file("sub"));
  Db db = busy_db(dir.file("db"));
  ASSERT_EQ(::link(dir.file("db").c_str(), dir.file("hard").c_str()), 0);
  fs::create_symlink(dir.file("db"), dir.file("soft"));
  std::vector<uint8_t> image = file_bytes(dir.file("db"));
  DbState state = db.view();
  const std::string spellings[] = {dir.file("db"), dir.path() + "/./sub/../db", dir.file("hard"),
                                   dir.file("soft")};
  for (const std::string& dest : spellings) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(outcome(db.compact_to(dest)),
              "i/o error: compaction destination is the database's own file; compact it in "
              "place instead");
    EXPECT_EQ(file_bytes(dir.file("db")), image);
  }
  {
    WorkingDirectory cd(dir.path());
    EXPECT_FALSE(db.compact_to("db"));
  }
  EXPECT_EQ(file_bytes(dir.file("db")), image);
  EXPECT_TRUE(db.view() == state);
  ASSERT_TRUE(db.insert(3, person(1, "after@x")));
  EXPECT_TRUE(Db::open(dir.file("db")).value().view() == db.view());
}

// Once another connection has compacted the file, the path names a newer
// file than the one a connection opened earlier holds: that connection's
// compact_to onto the path, however spelled, would put its older image over
// rows acknowledged since. It is refused, also when nothing is at the path
// any more; onto another path it copies what it holds.
TEST(DbCompact, ToItsOwnPathFromAStaleConnectionIsRefusedHoweverSpelled) {
  TempDir dir;
  fs::create_directory(dir.file("sub"));
  Db stale = busy_db(dir.file("db"));
  DbState stale_state = stale.view();
  Db other = Db::open(dir.file("db")).value();
  ASSERT_TRUE(other.compact_in_place());
  ASSERT_TRUE(other.insert(3, person(1, "other@x")));
  fs::create_symlink(dir.file("db"), dir.file("soft"));
  fs::create_symlink("../db", dir.file("sub/up"));
  fs::create_symlink(dir.file("sub"), dir.file("sublink"));
  const std::vector<uint8_t> image = file_bytes(dir.file("db"));
  const std::string own_file =
      "i/o error: compaction destination is the database's own file; compact it in place instead";
  const std::string spellings[] = {dir.file("db"), dir.path() + "/./sub/../db", dir.file("soft"),
                                   dir.file("sub/up"), dir.file("sublink/up")};
  for (const std::string& dest : spellings) {
    SCOPED_TRACE(dest);
    EXPECT_EQ(outcome(stale.compact_to(dest)), own_file);
    EXPECT_EQ(file_bytes(dir.file("db")), image);
  }
  {
    WorkingDirectory cd(dir.file("sub"));
    EXPECT_EQ(outcome(stale.compact_to("../db")), own_file);
  }
  EXPECT_TRUE(Db::open(dir.file("db")).value().view() == other.view());

  ASSERT_TRUE(stale.compact_to(dir.file("copy")));
  EXPECT_TRUE(Db::open(dir.file("copy")).value().view() == stale_state);

  fs::remove(dir.file("db"));
  for (const std::string& dest : {dir.file("db"), dir.file("soft")}) {
    SCOPED_TRACE(dest + ", nothing there");
    EXPECT_EQ(outcome(stale.compact_to(dest)), own_file);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy", "soft", "sub", "sublink"}));
}

#ifdef VELMO_TEST_HOOKS
// Points the symbolic link at `link` to `target` in one step.
void retarget(const std::string& link, const std::string& target) {
  fs::create_symlink(target, link + ".new");
  fs::rename(link + ".new", link);
}

// A stale connection compacts onto a destination that is not its database's
// path when the call begins, and that is changed while it runs to lead
// there: the database's path holds a newer file with rows another
// connection acknowledged. They survive: the compaction goes where the
// destination was resolved when the call began.
TEST(DbCompact, ToADestinationChangedToLeadToItsOwnPathMidwayKeepsTheOthersRows) {
  struct Case {
    const char* name;
    const char* dest;                // what the call is given, in the folder
    bool at_write;                   // changed at the first write, else once the image is built
    std::function<void(const TempDir&)> change;
    const char* outcome;
    const char* replaced;            // the file that then holds the stale image
  };
  const std::string own_file =
      "i/o error: compaction destination is the database's own file; compact it in place instead";
  const Case cases[] = {
      {"link retargeted once the image is built", "link", false,
       [](const TempDir& d) { retarget(d.file("link"), "db/db"); }, "ok", "way/db"},
      {"link retargeted while the image is written", "link", true,
       [](const TempDir& d) { retarget(d.file("link"), "db/db"); }, "ok", "way/db"},
      {"folder on the way swapped for a link while the image is written", "way/db", true,
       [](const TempDir& d) {
         fs::rename(d.file("way"), d.file("way.old"));
         fs::create_symlink("db", d.file("way"));
       },
       "ok", "way.old/db"},
      {"folder on the way swapped for a link to a missing file's place", "way/new", true,
       [](const TempDir& d) {
         fs::rename(d.file("way"), d.file("way.old"));
         fs::create_symlink("db", d.file("way"));
         fs::rename(d.file("db/db"), d.file("db/new"));
       },
       "ok", "way.old/new"},
  };
  for (const Case& c : cases) {
    for (bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (unnamed ? "" : ", no unnamed files"));
      NoUnnamedFiles no_unnamed(!unnamed);
      TempDir dir;
      fs::create_directory(dir.file("db"));
      fs::create_directory(dir.file("way"));
      const std::string own = dir.file("db/db");
      Db stale = one_row_db(own, "stale@x");
      Db other = Db::open(own).value();
      ASSERT_TRUE(other.compact_in_place());
      ASSERT_TRUE(other.insert(1, person(1, "acknowledged@x")));
      one_row_db(dir.file("way/db"), "way@x");
      fs::create_symlink("way/db", dir.file("link"));

      bool changed = false;
      auto change = [&] {
        if (!changed) c.change(dir);
        changed = true;
      };
      if (c.at_write) {
        set_file_fault_hook([&](FileCall call) {
          if (call == FileCall::kWrite) change();
          return 0;
        });
      } else {
        set_compact_image_built_hook(change);
      }
      Status st = stale.compact_to(dir.file(c.dest));
      set_file_fault_hook(nullptr);
      set_compact_image_built_hook(nullptr);
      EXPECT_TRUE(changed);
      EXPECT_EQ(outcome(st), c.outcome);
      const bool moved = fs::exists(dir.file("db/new")) && !fs::exists(own);
      EXPECT_EQ(email_in(moved ? dir.file("db/new") : own), "acknowledged@x");
      if (c.replaced) {
        EXPECT_EQ(email_in(dir.file(c.replaced)), "stale@x");
      }
    }
  }
}
// The destination is resolved when the call begins, and its folder held:
// what its symbolic links or the folders on its way lead to once the image
// is built does not redirect the compaction. A name there that has become a
// symbolic link meanwhile is neither followed nor replaced, and the call
// fails.
TEST(DbCompact, ToADestinationChangedWhileTheImageIsBuiltGoesWhereItWasResolved) {
  struct Case {
    const char* name;
    const char* dest;  // what the call is given, in the folder
    std::function<void(const TempDir&)> change;
    bool refused;  // as a name become a symbolic link
    std::vector<std::pair<std::string, std::string>> emails;  // file: email of row 1 after
  };
  const Case cases[] = {
      {"link retargeted", "link", [](const TempDir& d) { retarget(d.file("link"), "other/db"); },
       false, {{"way/db", "stale@x"}, {"other/db", "other@x"}}},
      {"link retargeted to a missing file", "link",
       [](const TempDir& d) { retarget(d.file("link"), "other/new"); }, false,
       {{"way/db", "stale@x"}, {"other/new", "missing"}}},
      {"folder on the way swapped for a link", "way/db",
       [](const TempDir& d) {
         fs::rename(d.file("way"), d.file("way.old"));
         fs::create_symlink("other", d.file("way"));
       },
       false, {{"way.old/db", "stale@x"}, {"other/db", "other@x"}}},
      {"folder on the way renamed, the file missing", "way/new",
       [](const TempDir& d) { fs::rename(d.file("way"), d.file("way.old")); }, false,
       {{"way.old/new", "stale@x"}, {"way.old/db", "way@x"}}},
      {"file removed", "way/db", [](const TempDir& d) { fs::remove(d.file("way/db")); }, false,
       {{"way/db", "stale@x"}, {"other/db", "other@x"}}},
      {"file replaced by a link", "way/db",
       [](const TempDir& d) {
         fs::remove(d.file("way/db"));
         fs::create_symlink("../other/db", d.file("way/db"));
       },
       true, {{"way/db", "other@x"}, {"other/db", "other@x"}}},
      {"missing file made a link", "way/new",
       [](const TempDir& d) { fs::create_symlink("../other/new", d.file("way/new")); }, true,
       {{"way/new", "missing"}, {"other/new", "missing"}, {"way/db", "way@x"}}},
  };
  for (const Case& c : cases) {
    for (bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (unnamed ? "" : ", no unnamed files"));
      NoUnnamedFiles no_unnamed(!unnamed);
      TempDir dir;
      fs::create_directory(dir.file("way"));
      fs::create_directory(dir.file("other"));
      Db stale = one_row_db(dir.file("src"), "stale@x");
      one_row_db(dir.file("way/db"), "way@x");
      one_row_db(dir.file("other/db"), "other@x");
      fs::create_symlink("way/db", dir.file("link"));

      bool changed = false;
      set_compact_image_built_hook([&] {
        if (!std::exchange(changed, true)) c.change(dir);
      });
      Status st = stale.compact_to(dir.file(c.dest));
      set_compact_image_built_hook(nullptr);
      EXPECT_TRUE(changed);
      if (c.refused) {
        EXPECT_EQ(outcome(st), "i/o error: compaction destination " + dir.file(c.dest) +
                                   " became a symbolic link during the compaction; it is left "
                                   "as it is");
        EXPECT_TRUE(fs::is_symlink(dir.file(c.dest)));
      } else {
        EXPECT_EQ(outcome(st), "ok");
      }
      for (const auto& [file, email] : c.emails) EXPECT_EQ(email_in(dir.file(file)), email) << file;
      for (const char* folder : {"way", "way.old", "other"}) {
        if (!fs::is_directory(dir.file(folder)) || fs::is_symlink(dir.file(folder))) continue;
        for (const std::string& name : names_in(dir.file(folder)))
          EXPECT_EQ(name.find(".compact-"), std::string::npos) << folder << "/" << name;
      }
    }
  }
}

#endif

// The database's folder is renamed after a connection opened it; another
// connection opens it at its new place, compacts it and writes. The first
// connection's compaction onto the new place, however spelled, is refused,
// and the rows written there survive; onto another file it goes ahead.
TEST(DbCompact, ToItsPlaceAfterItsFolderWasRenamedIsRefused) {
  TempDir dir;
  fs::create_directory(dir.file("before"));
  Db stale = one_row_db(dir.file("before/db"), "stale@x");
  fs::rename(dir.file("before"), dir.file("after"));
  fs::create_symlink("after/db", dir.file("link"));
  const std::string own_file =
      "i/o error: compaction destination is the database's own file; compact it in place instead";
  for (bool compacted : {false, true}) {
    SCOPED_TRACE(compacted ? "compacted at the new place" : "written at the new place");
    Db other = Db::open(dir.file("after/db")).value();
    if (compacted) {
      ASSERT_TRUE(other.compact_in_place());
    }
    ASSERT_TRUE(other.insert(1, person(1, compacted ? "compacted@x" : "written@x")));
    for (const std::string& dest : {dir.file("after/db"), dir.file("link"),
                                    dir.path() + "/after/../after/db"}) {
      SCOPED_TRACE(dest);
      EXPECT_EQ(outcome(stale.compact_to(dest)), own_file);
    }
    EXPECT_EQ(email_in(dir.file("after/db")), compacted ? "compacted@x" : "written@x");
  }
  ASSERT_TRUE(stale.compact_to(dir.file("after/copy")));
  EXPECT_EQ(email_in(dir.file("after/copy")), "stale@x");
}

#ifdef VELMO_TEST_HOOKS
// Whether the database's file is the one its path names now.
bool names_its_file(Db& db, const std::string& path) {
  return dynamic_cast<FileStore&>(db.store()).pager().file().is_named_by(path).value();
}

// Another connection changes what the path names while a connection opens
// it, after the open has read the file it found there (or made). The place
// that open opened is still its own: once the folder is renamed, its
// compaction onto the new place is refused, however spelled, and the rows
// another connection wrote there survive; onto another file it goes ahead.
TEST(DbCompact, ToItsPlaceFromAConnectionWhoseOpenStraddledAChangeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"compacted in place",
       [](const std::string& path) { ASSERT_TRUE(Db::open(path).value().compact_in_place()); }},
      {"compacted onto by another database",
       [](const std::string& path) {
         ASSERT_TRUE(one_row_db(path + ".other", "other@x").compact_to(path));
       }},
      {"removed", [](const std::string& path) { fs::remove(path); }},
  };
  const std::string own_file =
      "i/o error: compaction destination is the database's own file; compact it in place instead";
  for (const Case& c : cases) {
    for (bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.name) +
                   (existing ? ", existing file" : ", file made by the open"));
      TempDir dir;
      fs::create_directory(dir.file("before"));
      const std::string path = dir.file("before/db");
      if (existing) one_row_db(path, "stale@x");
      bool changed = false;
      set_open_read_hook([&] {
        if (!std::exchange(changed, true)) c.change(path);
      });
      auto opened = Db::open(path);
      set_open_read_hook(nullptr);
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      Db& stale = *opened;
      ASSERT_TRUE(changed);
      ASSERT_FALSE(names_its_file(stale, path));
      const DbState stale_state = stale.view();

      fs::rename(dir.file("before"), dir.file("after"));
      fs::create_symlink("after/db", dir.file("link"));
      Db other = Db::open(dir.file("after/db")).value();
      if (other.view().catalog.collections.empty()) {
        ASSERT_TRUE(other.register_collection("people", people_fields(), {}, "id"));
      }
      ASSERT_TRUE(other.insert(1, person(1, "acknowledged@x")));
      for (const std::string& dest : {dir.file("after/db"), dir.file("link"),
                                      dir.path() + "/after/../after/db"}) {
        SCOPED_TRACE(dest);
        EXPECT_EQ(outcome(stale.compact_to(dest)), own_file);
      }
      EXPECT_EQ(email_in(dir.file("after/db")), "acknowledged@x");
      ASSERT_TRUE(stale.compact_to(dir.file("after/copy")));
      EXPECT_TRUE(Db::open(dir.file("after/copy")).value().view() == stale_state);
    }
  }
}
#endif

// An empty destination is refused as an open of an empty path is, before
// anything is looked at or made in the working folder.
TEST(DbCompact, ToAnEmptyPathIsRefusedAsAnOpenOfItIs) {
  TempDir dir;
  Db db = one_row_db(dir.file("db"), "a@x");
  WorkingDirectory cd(dir.path());
  EXPECT_EQ(outcome(db.compact_to("")), "i/o error: Invalid argument (os error 22)");
  EXPECT_EQ(outcome(db.compact_to("")), outcome(Db::open("")));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"db"});
}

TEST(DbCompact, DestinationThatCannotBeOpenedIsAnIoError) {
  TempDir dir;
  Db db = busy_db(dir.file("db"));
  auto st = db.compact_to(dir.file("missing/out"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is<IoError>());
}

TEST(DbCompact, InPlaceNeedsADatabaseFile) {
  Db db = people_db();
  EXPECT_EQ(outcome(db.compact_in_place()), "i/o error: compaction in place needs a database file");
}

}  // namespace
}  // namespace velmo
