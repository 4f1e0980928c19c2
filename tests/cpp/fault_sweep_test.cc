// I/O faults at every change an engine operation makes. A recording pass
// counts the operation's writes, length changes and syncs (through the store
// or the file layer) and its renames and directory syncs; then each of them
// fails in turn, alone or together with every call after it (a disk that
// stops taking changes). The operation must return an I/O error and leave
// the state as it was; the image must reopen with the state before or after
// it; and the database must take the next write, unless a failed append
// could not be cut back, when it refuses writes until reopened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/storage/file.h"
#include "tests/cpp/db_test_util.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

namespace t = velmo::testing;
using t::RecordingStore;
using t::TempDir;
using t::file_bytes;

constexpr const char* kRefused =
    "database refuses writes: a failed append could not be cut back; reopen the database";

// One numbering over every change an operation makes, whichever layer makes
// it: call `at` fails, and with `sticky` every later call too.
class FaultPlan {
 public:
  void arm(std::optional<size_t> at, bool sticky) {
    calls_.clear();
    at_ = at;
    sticky_ = sticky;
  }
  void disarm() { at_.reset(); }
  bool fails(std::string what) {
    size_t n = calls_.size();
    calls_.push_back(std::move(what));
    return at_ && (n == *at_ || (sticky_ && n > *at_));
  }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::vector<std::string> calls_;
  std::optional<size_t> at_;
  bool sticky_ = false;
};

FaultPlan& plan() {
  static FaultPlan p;
  return p;
}

const char* store_call_name(RecordingStore::Op op) {
  switch (op) {
    case RecordingStore::Op::Write: return "store write";
    case RecordingStore::Op::SetLen: return "store set_len";
    case RecordingStore::Op::Sync: return "store sync";
    case RecordingStore::Op::Read: break;
  }
  return "store read";
}

#ifdef VELMO_TEST_HOOKS
const char* file_call_name(FileCall call) {
  switch (call) {
    case FileCall::kWrite: return "file write";
    case FileCall::kSetSize: return "file set_size";
    case FileCall::kSync: return "file sync";
    case FileCall::kSyncDirectory: return "directory sync";
    case FileCall::kRename: return "rename";
    case FileCall::kLink: return "link";
    case FileCall::kSetAcl: return "access ACL set";
  }
  return "file call";
}
#endif

// ---- The seeded database every operation starts from ----

std::vector<FieldDef> fields_with_note() {
  auto fields = t::user_fields();
  fields.push_back(t::field("note", FieldType::optional(t::prim(FieldTypeTag::String))));
  return fields;
}

Row user(int64_t id, std::string name, std::string email, int64_t age) {
  return t::make_row({{"id", RowValue(id)},
                      {"name", RowValue(std::move(name))},
                      {"email", RowValue(std::move(email))},
                      {"age", RowValue(age)}});
}

template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return Err(r.error());
  return {};
}

// "users" (id 1) at schema version 2 with three rows written at version 1,
// which therefore lack the field "note" that version 2 added.
const std::vector<uint8_t>& seed_image() {
  static const std::vector<uint8_t> image = [] {
    auto db = Db::open_in_memory();
    EXPECT_TRUE(db.has_value());
    EXPECT_TRUE(db->register_collection("users", t::user_fields(), t::user_indexes(), "id"));
    EXPECT_TRUE(db->insert(1, user(1, "ann", "a@x", 30)));
    EXPECT_TRUE(db->insert(1, user(2, "bo", "b@x", 41)));
    EXPECT_TRUE(db->insert(1, user(3, "cy", "c@x", 30)));
    EXPECT_TRUE(db->register_schema_version(1, fields_with_note(), t::user_indexes()));
    return *db->snapshot_bytes();
  }();
  return image;
}

// ---- Operations ----

struct Env {
  TempDir dir;
  std::string db_path = dir.file("db.velmo");
  std::string dest_path = dir.file("dest.velmo");
};

struct Operation {
  const char* name;
  bool file_only;        // needs a database file
  bool writes_elsewhere;  // its result is the destination file, not the database
  std::function<Status(Db&, const Env&)> run;
  // The call after which the operation stands even when a later one fails:
  // compaction in place cannot take its rename back, and the database then
  // follows its file to the new image.
  const char* point_of_no_return = nullptr;
};

std::vector<Operation> operations() {
  return {
      {"insert", false, false, [](Db& db, const Env&) { return db.insert(1, user(4, "di", "d@x", 22)); }},
      {"replace", false, false,
       [](Db& db, const Env&) { return db.insert(1, user(2, "bo", "b2@x", 42)); }},
      {"delete", false, false,
       [](Db& db, const Env&) { return db.delete_row(1, ScalarValue(int64_t{1})); }},
      {"transaction", false, false,
       [](Db& db, const Env&) -> Status {
         if (auto st = db.begin_transaction(); !st) return st;
         Status st = db.insert(1, user(5, "ed", "e@x", 50));
         if (st) st = db.insert(1, user(3, "cy", "c2@x", 31));
         if (st) st = db.delete_row(1, ScalarValue(int64_t{2}));
         if (st) st = status_of(db.register_collection(
                     "tags", {t::field("tag", t::prim(FieldTypeTag::String))}, {}, "tag"));
         if (!st) {
           db.rollback();
           return st;
         }
         return db.commit();
       }},
      {"register_collection", false, false,
       [](Db& db, const Env&) {
         return status_of(db.register_collection(
             "tags", {t::field("tag", t::prim(FieldTypeTag::String))},
             {t::index_on("by_tag", "tag", IndexKind::Unique)}, "tag"));
       }},
      {"register_schema_version", false, false,
       [](Db& db, const Env&) {
         auto fields = fields_with_note();
         fields.push_back(t::field("nick", FieldType::optional(t::prim(FieldTypeTag::String))));
         return status_of(db.register_schema_version(1, fields, t::user_indexes()));
       }},
      {"force_schema_version with index fill", false, false,
       [](Db& db, const Env&) {
         auto indexes = t::user_indexes();
         indexes.push_back(t::index_on("by_age", "age", IndexKind::NonUnique));
         return status_of(db.force_schema_version(1, fields_with_note(), indexes));
       }},
      {"backfill_top_level_field", false, false,
       [](Db& db, const Env&) {
         return db.backfill_top_level_field(1, "note", RowValue(std::string("n")));
       }},
      {"rebuild_indexes", false, false, [](Db& db, const Env&) { return db.rebuild_indexes(1); }},
      {"compact_to", false, true, [](Db& db, const Env& env) { return db.compact_to(env.dest_path); }},
      {"compact_in_place", true, false, [](Db& db, const Env&) { return db.compact_in_place(); },
       "rename"},
  };
}

// ---- Where the database lives ----

enum class Backend { Memory, File };

// The state a fresh open of the file shows (a copy of it, so that the
// database under test keeps its file to itself); the error text otherwise.
Result<DbState> state_of_file(const Env& env, const std::string& path) {
  std::string copy = env.dir.file("reopen.velmo");
  std::filesystem::remove(copy);
  if (std::filesystem::exists(path)) std::filesystem::copy_file(path, copy);
  auto db = Db::open(copy);
  if (!db) return Err(db.error());
  return db->view();
}

// A database over the seed image, on the backend; faults go to plan().
struct Subject {
  Env env;
  RecordingStore* store = nullptr;  // Memory only
  std::optional<Db> db;

  Subject(Backend backend) {
    if (backend == Backend::Memory) {
      auto owned = std::make_unique<RecordingStore>(seed_image());
      store = owned.get();
      store->set_fault_filter([](RecordingStore::Op op) { return plan().fails(store_call_name(op)); });
      auto opened = Db::open_image(kInMemoryPath, std::move(owned));
      EXPECT_TRUE(opened.has_value());
      if (opened) db.emplace(std::move(*opened));
    } else {
      std::ofstream(env.db_path, std::ios::binary)
          .write(reinterpret_cast<const char*>(seed_image().data()),
                 static_cast<std::streamsize>(seed_image().size()));
      auto opened = Db::open(env.db_path);
      EXPECT_TRUE(opened.has_value());
      if (opened) db.emplace(std::move(*opened));
    }
  }

  std::vector<uint8_t> image() const { return store ? store->image() : file_bytes(env.db_path); }

  Result<DbState> reopened() const {
    if (store) {
      auto again = Db::open_snapshot_bytes(store->image());
      if (!again) return Err(again.error());
      return again->view();
    }
    return state_of_file(env, env.db_path);
  }
};

std::vector<uint8_t> log_of(const std::vector<uint8_t>& image) {
  return image.size() < kLogStart ? image : std::vector<uint8_t>(image.begin() + kLogStart, image.end());
}

bool leftover_temp_files(const Env& env) {
  for (const auto& entry : std::filesystem::directory_iterator(env.dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".compact-") != std::string::npos || name.find(".create-") != std::string::npos)
      return true;
  }
  return false;
}

// ---- The sweep ----

class FaultSweep : public ::testing::TestWithParam<std::tuple<size_t, Backend>> {
 protected:
  void SetUp() override {
#ifdef VELMO_TEST_HOOKS
    set_file_fault_hook([](FileCall call) { return plan().fails(file_call_name(call)) ? EIO : 0; });
#endif
    plan().arm(std::nullopt, false);
  }
  void TearDown() override {
#ifdef VELMO_TEST_HOOKS
    set_file_fault_hook(nullptr);
#endif
    plan().disarm();
  }
};

TEST_P(FaultSweep, EveryChangeFailsInTurn) {
  const auto [op_index, backend] = GetParam();
  const Operation op = operations()[op_index];
#ifndef VELMO_TEST_HOOKS
  if (backend == Backend::File || op.writes_elsewhere)
    GTEST_SKIP() << "file faults need a build with VELMO_TEST_HOOKS";
#endif
  if (op.file_only && backend == Backend::Memory) GTEST_SKIP() << "needs a database file";

  // Recording pass: the calls to fail, and the states before and after.
  DbState before, after;
  std::vector<std::string> calls;
  {
    Subject s(backend);
    ASSERT_TRUE(s.db);
    before = s.db->view();
    plan().arm(std::nullopt, false);
    Status st = op.run(*s.db, s.env);
    calls = plan().calls();
    ASSERT_TRUE(st.has_value()) << op.name << ": " << st.error().text();
    if (op.writes_elsewhere) {
      auto dest = state_of_file(s.env, s.env.dest_path);
      ASSERT_TRUE(dest.has_value()) << dest.error().text();
      after = std::move(*dest);
    } else {
      after = s.db->view();
    }
    ASSERT_FALSE(calls.empty()) << op.name;
  }

  size_t refused = 0;
  for (bool sticky : {false, true}) {
    for (size_t at = 0; at < calls.size(); ++at) {
      SCOPED_TRACE(std::string(op.name) + ": " + calls[at] + " (call " + std::to_string(at) +
                   ") fails" + (sticky ? ", and every call after it" : ""));
      Subject s(backend);
      ASSERT_TRUE(s.db);
      const std::vector<uint8_t> image_before = s.image();
      plan().arm(at, sticky);
      Status st = op.run(*s.db, s.env);
      plan().disarm();

      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().variant(), DbError::Variant::Io) << st.error().text();
      EXPECT_FALSE(s.db->in_transaction());
      const bool stands = op.point_of_no_return &&
                          std::find(calls.begin(), calls.begin() + at, op.point_of_no_return) !=
                              calls.begin() + at;
      EXPECT_TRUE(s.db->view() == (stands ? after : before));
      EXPECT_FALSE(leftover_temp_files(s.env));

      auto reopened = s.reopened();
      ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
      if (op.writes_elsewhere) {
        EXPECT_TRUE(*reopened == before);
        auto dest = state_of_file(s.env, s.env.dest_path);
        ASSERT_TRUE(dest.has_value()) << dest.error().text();
        EXPECT_TRUE(*dest == DbState{} || *dest == after);
      } else {
        EXPECT_TRUE(*reopened == before || *reopened == after);
      }

      // Log bytes of a failed append left behind are what the refusal
      // guards against (a cut back may leave both superblock slots alike).
      if (s.db->writes_refused()) {
        ++refused;
        EXPECT_TRUE(sticky);
      } else if (!op.writes_elsewhere && op.name != std::string("compact_in_place")) {
        EXPECT_EQ(log_of(s.image()), log_of(image_before));
      }

      auto next = s.db->register_collection(
          "probe", {t::field("k", t::prim(FieldTypeTag::Int64))}, {}, "k");
      if (s.db->writes_refused()) {
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(t::error_text(next), kRefused);
      } else {
        ASSERT_TRUE(next.has_value()) << next.error().text();
        auto again = s.reopened();
        ASSERT_TRUE(again.has_value()) << again.error().text();
        EXPECT_TRUE(*again == s.db->view());
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // A disk that stops taking changes mid-append leaves one that cannot be
  // cut back: the sweep reaches the refusal.
  if (!op.writes_elsewhere && !op.point_of_no_return) {
    EXPECT_GT(refused, 0u);
  }
}

std::string param_name(const ::testing::TestParamInfo<FaultSweep::ParamType>& info) {
  std::string name = operations()[std::get<0>(info.param)].name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + (std::get<1>(info.param) == Backend::Memory ? "_memory" : "_file");
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultSweep,
                         ::testing::Combine(::testing::Range<size_t>(0, operations().size()),
                                            ::testing::Values(Backend::Memory, Backend::File)),
                         param_name);

#ifdef VELMO_TEST_HOOKS
// Opening a path where no file is: the call fails with an I/O error, and the
// path then opens as a fresh, empty database that takes writes.
TEST(FaultSweepOpen, EveryChangeOfANewFileFailsInTurn) {
  set_file_fault_hook([](FileCall call) { return plan().fails(file_call_name(call)) ? EIO : 0; });
  std::vector<std::string> calls;
  {
    TempDir dir;
    plan().arm(std::nullopt, false);
    ASSERT_TRUE(Db::open(dir.file("new.velmo")).has_value());
    calls = plan().calls();
  }
  ASSERT_FALSE(calls.empty());
  for (bool sticky : {false, true}) {
    for (size_t at = 0; at < calls.size(); ++at) {
      SCOPED_TRACE("open: " + calls[at] + " (call " + std::to_string(at) + ") fails" +
                   (sticky ? ", and every call after it" : ""));
      TempDir dir;
      plan().arm(at, sticky);
      auto failed = Db::open(dir.file("new.velmo"));
      plan().disarm();
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().variant(), DbError::Variant::Io) << failed.error().text();
      auto db = Db::open(dir.file("new.velmo"));
      ASSERT_TRUE(db.has_value()) << db.error().text();
      EXPECT_TRUE(db->view() == DbState{});
      ASSERT_TRUE(db->register_collection("probe", {t::field("k", t::prim(FieldTypeTag::Int64))},
                                          {}, "k"));
    }
  }
  set_file_fault_hook(nullptr);
}
#endif

}  // namespace
}  // namespace velmo
