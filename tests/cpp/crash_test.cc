// Crash consistency: whatever part of an append reaches the store -- cut at
// any byte, with unflushed writes lost, or with a write or sync failing --
// the image opens with the state before that append or the state after it,
// never an error and never a mix; an append that returned survives the loss
// of its unsynced superblock; and damage to committed bytes is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "tests/cpp/db_test_util.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using testing::RecordingStore;
using Event = RecordingStore::Event;
using Op = RecordingStore::Op;
namespace t = velmo::testing;

// One append of the workload: an autocommitted write or a whole transaction.
struct Step {
  std::string what;
  std::function<Status(Db&)> run;
};

Row user(int64_t id, std::string name, std::string email) {
  return t::make_row({{"id", RowValue(id)}, {"name", RowValue(std::move(name))},
                      {"email", RowValue(std::move(email))}});
}


// Collection 1 is "users"; collection 2 "tags".
std::vector<Step> workload() {
  auto must = [](Status st) {
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return st;
  };
  std::vector<Step> steps;
  steps.push_back({"register users", [](Db& db) -> Status {
                     auto id = t::register_collection(db, "users", t::user_fields(), t::user_indexes(), "id");
                     if (!id) return Err(id.error());
                     return {};
                   }});
  steps.push_back({"insert 1", [](Db& db) { return t::put_row(db, 1, user(1, "ann", "a@x")); }});
  steps.push_back({"insert 2", [](Db& db) { return t::put_row(db, 1, user(2, "bo", "b@x")); }});
  steps.push_back({"transaction", [must](Db& db) -> Status {
                     must(db.begin_transaction());
                     must(t::put_row(db, 1, user(3, "ann", "c@x")));
                     must(t::put_row(db, 1, user(2, "bo", "b2@x")));
                     must(t::delete_row(db, 1, ScalarValue(int64_t{1})));
                     return db.commit();
                   }});
  steps.push_back({"new schema version", [](Db& db) {
                     auto fields = t::user_fields();
                     fields.push_back(t::field("note", FieldType::optional(t::prim(FieldTypeTag::String))));
                     return t::new_schema_version(db, 1, fields, t::user_indexes());
                   }});
  steps.push_back({"insert 4 at v2", [](Db& db) {
                     Row r = user(4, "di", "d@x");
                     r.set("note", RowValue(std::string("new")));
                     return t::put_row(db, 1, r);
                   }});
  steps.push_back({"replace 3 at v2", [](Db& db) { return t::put_row(db, 1, user(3, "cy", "c@x")); }});
  steps.push_back({"delete 2", [](Db& db) { return t::delete_row(db, 1, ScalarValue(int64_t{2})); }});
  steps.push_back({"register tags and insert", [must](Db& db) -> Status {
                     must(db.begin_transaction());
                     auto id = t::register_collection(
                         db, "tags", {t::field("tag", t::prim(FieldTypeTag::String))}, {}, "tag");
                     if (!id) return Err(id.error());
                     must(t::put_row(db, *id, t::make_row({{"tag", RowValue(std::string("red"))}})));
                     return db.commit();
                   }});
  return steps;
}

// What one step did to the image and the state.
struct Trace {
  std::string what;
  std::vector<uint8_t> before, after;
  DbState state_before, state_after;
  std::vector<Event> events;  // writes, length changes and syncs of the append
  std::function<Status(Db&)> run;
};

std::vector<Trace> record_workload() {
  auto owned = std::make_unique<RecordingStore>();
  RecordingStore* store = owned.get();
  auto db = Db::open_image(kInMemoryPath, std::move(owned));
  EXPECT_TRUE(db.has_value());
  std::vector<Trace> traces;
  for (Step& step : workload()) {
    Trace tr{step.what, store->image(), {}, db->view(), {}, {}, step.run};
    store->clear_events();
    auto st = step.run(*db);
    EXPECT_TRUE(st.has_value()) << step.what << ": " << st.error().text();
    tr.after = store->image();
    tr.state_after = db->view();
    tr.events = store->events();
    traces.push_back(std::move(tr));
  }
  return traces;
}

const std::vector<Trace>& traces() {
  static const std::vector<Trace> all = record_workload();
  return all;
}

enum class Seen { Before, After, Neither };

// The image opens with the state before or after the step, and takes one
// more append that a reopen shows.
void expect_before_or_after(const Trace& tr, std::vector<uint8_t> image, const std::string& how,
                            Seen* seen = nullptr) {
  SCOPED_TRACE(tr.what + ": " + how);
  auto db = Db::open_snapshot_bytes(std::move(image));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  const DbState& got = db->view();
  Seen which = got == tr.state_after ? Seen::After
               : got == tr.state_before ? Seen::Before
                                        : Seen::Neither;
  if (seen) *seen = which;
  ASSERT_NE(which, Seen::Neither);
  auto probe = t::register_collection(*db, "probe", {t::field("k", t::prim(FieldTypeTag::Int64))},
                                      {}, "k");
  ASSERT_TRUE(probe.has_value()) << probe.error().text();
  auto again = Db::open_snapshot_bytes(*db->snapshot_bytes());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE(again->view() == db->view());
}

size_t bytes_written(const std::vector<Event>& events) {
  size_t n = 0;
  for (const Event& e : events) n += e.bytes.size();
  return n;
}

// The image when the append stops after `keep` of the bytes it wrote.
std::vector<uint8_t> cut_after(const Trace& tr, size_t keep) {
  std::vector<Event> done;
  for (const Event& e : tr.events) {
    if (e.op != Op::Write) continue;
    if (keep == 0) break;
    Event part = e;
    if (part.bytes.size() > keep) part.bytes.resize(keep);
    keep -= part.bytes.size();
    done.push_back(std::move(part));
  }
  return RecordingStore::replay(tr.before, done);
}

TEST(CrashConsistency, CutAfterEveryByteOfAnAppend) {
  for (const Trace& tr : traces()) {
    size_t total = bytes_written(tr.events);
    ASSERT_GT(total, 0u) << tr.what;
    std::vector<uint8_t> previous;
    for (size_t keep = 0; keep <= total; ++keep) {
      std::vector<uint8_t> image = cut_after(tr, keep);
      if (image == previous) continue;  // the byte cut off equals the one it overwrites
      previous = image;
      Seen seen = Seen::Neither;
      expect_before_or_after(tr, std::move(image), "cut after " + std::to_string(keep), &seen);
      if (::testing::Test::HasFatalFailure()) return;
      if (keep == 0 || keep == total) {
        EXPECT_EQ(seen, keep == 0 ? Seen::Before : Seen::After) << tr.what;
      }
    }
  }
}

constexpr size_t kSector = 512;

// splitmix64's finaliser: a well-spread hash of one word.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// The image when a crash loses part of `epoch` (the writes since the last
// sync, over the durable image `base`): `keep(write index, sector start)`
// decides what reached the disk. Sectors that did not keep their old bytes,
// or zeros past the old end.
template <class Keep>
std::vector<uint8_t> lose_unflushed(const std::vector<uint8_t>& base,
                                    const std::vector<Event>& epoch, Keep keep) {
  std::vector<uint8_t> full = RecordingStore::replay(base, epoch);
  std::vector<uint8_t> out(full.size(), 0);
  std::copy(base.begin(), base.begin() + std::min(base.size(), out.size()), out.begin());
  for (size_t i = 0; i < epoch.size(); ++i) {
    const Event& e = epoch[i];
    if (e.op != Op::Write || e.bytes.empty()) continue;
    uint64_t first = e.offset / kSector, last = (e.offset + e.bytes.size() - 1) / kSector;
    for (uint64_t s = first; s <= last; ++s) {
      if (!keep(i, s)) continue;
      uint64_t lo = std::max<uint64_t>(s * kSector, e.offset);
      uint64_t hi = std::min<uint64_t>((s + 1) * kSector, e.offset + e.bytes.size());
      std::copy(full.begin() + lo, full.begin() + hi, out.begin() + lo);
    }
  }
  return out;
}

// Calls check(image, how) for images that lose parts of epoch: each write
// alone, every write, and `rounds` random subsets of sectors.
template <class Check>
void for_each_loss(const std::vector<uint8_t>& base, const std::vector<Event>& epoch,
                   std::mt19937_64& rng, int rounds, Check check) {
  for (size_t drop = 0; drop <= epoch.size(); ++drop) {
    check(lose_unflushed(base, epoch,
                         [&](size_t i, uint64_t) { return drop < epoch.size() && i != drop; }),
          drop < epoch.size() ? "write " + std::to_string(drop) + " lost" : "every write lost");
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (int round = 0; round < rounds; ++round) {
    uint64_t seed = rng();
    check(lose_unflushed(base, epoch, [seed](size_t i, uint64_t s) {
            return mix(seed ^ mix(s * 1315423911u + i)) & 1;
          }),
          "sector subset " + std::to_string(seed));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The crash comes before a sync of a step: of the writes since the sync
// before (which may end the step before, whose superblock is not synced),
// any part may be lost. The image opens before or after the step.
TEST(CrashConsistency, LoseUnflushedWrites) {
  std::mt19937_64 rng(20240611);
  size_t checked = 0;
  std::vector<uint8_t> durable = traces().front().before;
  std::vector<Event> epoch;
  for (const Trace& tr : traces()) {
    for (const Event& e : tr.events) {
      if (e.op != Op::Sync) {
        epoch.push_back(e);
        continue;
      }
      for_each_loss(durable, epoch, rng, 40, [&](std::vector<uint8_t> image, const std::string& how) {
        expect_before_or_after(tr, std::move(image), how);
        ++checked;
      });
      if (::testing::Test::HasFatalFailure()) return;
      durable = RecordingStore::replay(std::move(durable), epoch);
      epoch.clear();
    }
  }
  EXPECT_GE(checked, 300u);
}

// Replays one step on a Db over the image before it, with one store
// operation failing.
void fail_and_retry(const Trace& tr, Op op, size_t nth, size_t keep) {
  SCOPED_TRACE(tr.what + (op == Op::Write ? ": write " : ": sync ") + std::to_string(nth) +
               " fails, keeping " + std::to_string(keep));
  auto owned = std::make_unique<RecordingStore>(tr.before);
  RecordingStore* store = owned.get();
  auto db = Db::open_image(kInMemoryPath, std::move(owned));
  ASSERT_TRUE(db.has_value());
  store->fail_nth(op, nth, keep);
  auto failed = tr.run(*db);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "i/o error: injected fault");
  EXPECT_TRUE(db->view() == tr.state_before);
  EXPECT_FALSE(db->in_transaction());
  // Cut back: the log is as before and the current superblock names the
  // same commit; the next append lands where this one began.
  ASSERT_EQ(store->image().size(), tr.before.size());
  EXPECT_TRUE(std::equal(tr.before.begin() + kLogStart, tr.before.end(),
                         store->image().begin() + kLogStart));
  VecStore before_store(tr.before);
  EXPECT_EQ(read_superblocks(*store)->commit_offset, read_superblocks(before_store)->commit_offset);
  auto reopened = Db::open_snapshot_bytes(store->image());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->view() == tr.state_before);

  store->clear_events();
  ASSERT_TRUE(tr.run(*db).has_value());
  EXPECT_TRUE(db->view() == tr.state_after);
  ASSERT_FALSE(store->events().empty());
  EXPECT_EQ(store->events().front().offset, tr.before.size());
  reopened = Db::open_snapshot_bytes(store->image());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->view() == tr.state_after);
}

TEST(CrashConsistency, FailEachWriteAndSyncOfAnAppend) {
  for (const Trace& tr : traces()) {
    size_t writes = 0, syncs = 0;
    for (const Event& e : tr.events) {
      if (e.op == Op::Write) {
        fail_and_retry(tr, Op::Write, writes, 0);
        fail_and_retry(tr, Op::Write, writes, e.bytes.size() / 2);
        ++writes;
      } else if (e.op == Op::Sync) {
        fail_and_retry(tr, Op::Sync, syncs++, 0);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GE(writes, 2u) << tr.what;
    EXPECT_GE(syncs, 1u) << tr.what;
  }
}

// Runs the workload from step `next` on over image, as on the image the
// workload itself left before that step; a reopen shows the last state.
void continue_workload(std::vector<uint8_t> image, size_t next) {
  auto db = Db::open_snapshot_bytes(std::move(image));
  ASSERT_TRUE(db.has_value()) << db.error().text();
  for (size_t i = next; i < traces().size(); ++i) {
    ASSERT_TRUE(traces()[i].run(*db).has_value()) << traces()[i].what;
    ASSERT_TRUE(db->view() == traces()[i].state_after) << traces()[i].what;
  }
  auto again = Db::open_snapshot_bytes(*db->snapshot_bytes());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE(again->view() == traces().back().state_after);
}

// A step has returned, and a crash loses any part of what it wrote after
// its last sync (its superblock): its commit is there all the same, and the
// appends after it land correctly, also when one of them fails and is cut
// back.
TEST(CrashConsistency, ReturnedCommitSurvivesLostSuperblock) {
  std::mt19937_64 rng(20240612);
  for (size_t step = 0; step < traces().size(); ++step) {
    const Trace& tr = traces()[step];
    auto last_sync = std::find_if(tr.events.rbegin(), tr.events.rend(),
                                  [](const Event& e) { return e.op == Op::Sync; });
    ASSERT_NE(last_sync, tr.events.rend()) << tr.what;
    std::vector<Event> synced(tr.events.begin(), last_sync.base());
    std::vector<Event> tail(last_sync.base(), tr.events.end());
    ASSERT_FALSE(tail.empty()) << tr.what;
    std::vector<uint8_t> durable = RecordingStore::replay(tr.before, synced);
    for_each_loss(durable, tail, rng, 24, [&](std::vector<uint8_t> image, const std::string& how) {
      SCOPED_TRACE(tr.what + ": " + how);
      Seen seen = Seen::Neither;
      expect_before_or_after(tr, image, how, &seen);
      EXPECT_EQ(seen, Seen::After);
      continue_workload(std::move(image), step + 1);
    });
    if (::testing::Test::HasFatalFailure()) return;
    if (step + 1 == traces().size()) continue;

    // The superblock lost: the next step fails at each write and sync in turn.
    Trace next = traces()[step + 1];
    next.before = durable;
    size_t writes = 0, syncs = 0;
    for (const Event& e : next.events) {
      if (e.op == Op::Write) fail_and_retry(next, Op::Write, writes++, e.bytes.size() / 2);
      if (e.op == Op::Sync) fail_and_retry(next, Op::Sync, syncs++, 0);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A superblock write fails after landing, whole or in part, and the append
// is cut back; a crash anywhere in the cut-back loses any of the changes
// since the last sync, the length change included: the image opens before
// or after the step.
TEST(CrashConsistency, CrashDuringTheCutBackOfAFailedSuperblockWrite) {
  for (const Trace& tr : traces()) {
    const size_t writes = static_cast<size_t>(std::count_if(
        tr.events.begin(), tr.events.end(), [](const Event& e) { return e.op == Op::Write; }));
    for (size_t keep : {size_t{64}, size_t{kSuperblockLen}}) {
      auto owned = std::make_unique<RecordingStore>(tr.before);
      RecordingStore* store = owned.get();
      auto db = Db::open_image(kInMemoryPath, std::move(owned));
      ASSERT_TRUE(db.has_value());
      store->clear_events();
      store->fail_nth(Op::Write, writes - 1, keep);  // the superblock write
      ASSERT_FALSE(tr.run(*db).has_value()) << tr.what;

      std::vector<uint8_t> durable = tr.before;
      std::vector<Event> epoch;
      auto crash = [&](const std::string& when) {
        for (uint32_t kept = 0; kept < (1u << epoch.size()); ++kept) {
          std::vector<Event> landed;
          for (size_t i = 0; i < epoch.size(); ++i) {
            if ((kept >> i) & 1) landed.push_back(epoch[i]);
          }
          expect_before_or_after(tr, RecordingStore::replay(durable, landed),
                                 when + ", changes kept " + std::to_string(kept));
          if (::testing::Test::HasFatalFailure()) return;
        }
      };
      size_t syncs = 0;
      for (const Event& e : store->events()) {
        if (e.op != Op::Sync) {
          epoch.push_back(e);
          continue;
        }
        crash("before sync " + std::to_string(syncs++));
        if (::testing::Test::HasFatalFailure()) return;
        durable = RecordingStore::replay(std::move(durable), epoch);
        epoch.clear();
      }
      crash("after the cut-back");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(CrashConsistency, FlippedLogByteFailsTheOpen) {
  const Trace& last = traces().back();
  for (size_t at = kLogStart; at < last.after.size(); ++at) {
    std::vector<uint8_t> image = last.after;
    image[at] ^= 0xFF;
    auto db = Db::open_snapshot_bytes(std::move(image));
    ASSERT_FALSE(db.has_value()) << "flipped byte " << at;
    ASSERT_TRUE(db.error().is<FormatError>()) << at << ": " << db.error().text();
  }
}

TEST(CrashConsistency, FlippedSuperblockByteKeepsTheState) {
  const Trace& last = traces().back();
  for (size_t at = kSlotAOffset; at < kLogStart; ++at) {
    std::vector<uint8_t> image = last.after;
    image[at] ^= 0xFF;
    auto db = Db::open_snapshot_bytes(std::move(image));
    ASSERT_TRUE(db.has_value()) << "flipped byte " << at << ": " << db.error().text();
    ASSERT_TRUE(db->view() == last.state_after) << at;
  }
}

}  // namespace
}  // namespace velmo
