// Opening a database image: creation of a fresh image, conversion of a bare
// minor-2 header, validation of an existing image, the silent cut of an
// incomplete log tail and the publication of a transaction a crash left
// after the published end (or, while another connection writes, the stop
// at a published end), and the rebuild of the state from an optional
// checkpoint and the log.
#include <algorithm>
#include <array>
#include <optional>

#include "core/db/checkpoint.h"
#include "core/db/db.h"
#include "core/db/replay.h"
#include "core/storage/append.h"
#include "core/storage/layout.h"
#include "core/storage/scan.h"
#include "core/storage/vec_store.h"
#include "core/storage/writer_lock.h"

namespace velmo {

namespace {

// How many rounds an open makes over a store that others change meanwhile.
constexpr int kMaxOpenRounds = 4;

// The first `end` bytes of a store, read only. Opening reads no further
// than the length it settled on, whatever another connection appends
// meanwhile.
class StorePrefix final : public Store {
 public:
  StorePrefix(Store& store, uint64_t end) : store_(store), end_(end) {}

  Status read_at(uint64_t offset, std::span<uint8_t> buf) override {
    // Past an end that is the store's own, the store reports its own error.
    if ((offset > end_ || buf.size() > end_ - offset) && end_ < store_.len().value_or(0))
      return Err(IoError::unexpected_eof("read past end of store"));
    return store_.read_at(offset, buf);
  }
  Status write_at(uint64_t, std::span<const uint8_t>) override { return refused(); }
  Result<uint64_t> len() override {
    auto n = store_.len();
    if (!n) return n;
    return std::min(*n, end_);
  }
  Status sync() override { return {}; }
  Status set_len(uint64_t) override { return refused(); }

 private:
  static Status refused() { return Err(IoError::other("read-only view of the image")); }

  Store& store_;
  uint64_t end_;
};

// Header, both superblocks and the first commit record: an image whose
// format minor is `minor` and whose log holds nothing.
Status write_new_image(Store& store, uint16_t minor) {
  auto header = encode_file_header(0, minor, kFileHeaderLen, 0);
  if (auto st = store.write_at(0, header); !st) return st;
  if (auto st = init_superblocks(store); !st) return st;
  if (auto st = publish_commit(store, kLogStart); !st) return st;
  return store.sync();
}

// Writes a new image over a store that this open found `n` bytes long
// (empty, or a bare header), under the writer lock, with one write and one
// sync; returns the new length. An empty store is cut back to nothing when
// that fails, so it never holds part of an image no later open could read.
// None when another connection changed the store first: the open starts
// again.
Result<std::optional<uint64_t>> create_image(Store& store, uint16_t minor, uint64_t n) {
  auto lock = WriterLock::wait(store);
  if (!lock) return Err(lock.error());
  auto same = lock->unchanged();
  if (!same) return Err(same.error());
  if (!*same) return std::optional<uint64_t>();
  VecStore fresh;
  if (auto st = write_new_image(fresh, minor); !st) return Err(st.error());
  Status st = store.write_at(0, fresh.bytes());
  if (st) st = store.sync();
  if (!st) {
    if (n == 0) (void)store.set_len(0);
    return Err(st.error());
  }
  return std::optional<uint64_t>(fresh.bytes().size());
}

// Whether the image moved on since this round of an open read its length
// n: the store tells that it was written since (a file by its length and
// modification time), or its length is another now. Asks the store afresh.
Result<bool> length_moved(Store& store, uint64_t n) {
  if (auto st = store.forget_reads(); !st) return Err(st.error());
  auto same = store.unchanged();
  if (!same) return Err(same.error());
  if (!*same) return true;
  auto len = store.len();
  if (!len) return Err(len.error());
  return *len != n;
}

// Whether the image moved on since this round read its length n and then
// the superblock sb (none: neither slot was valid), as length_moved tells
// or by its superblocks: another connection's append (its superblock
// follows its bytes) or its cut-back (its superblock goes back before the
// cut) landed in between.
Result<bool> moved_on(Store& store, uint64_t n, const std::optional<Superblock>& sb) {
  if (auto st = store.forget_reads(); !st) return Err(st.error());
  // Read first: a read that meets a change is told by what follows.
  auto now = read_superblocks(store);
  auto moved = length_moved(store, n);
  if (!moved || *moved) return moved;
  if (now) return !sb || *now != *sb;
  if (!now.error().is<FormatError>()) return Err(now.error());
  return sb.has_value();
}

// How much of an image an open reads, and the length the file has then.
struct Recovered {
  uint64_t end = 0;  // the image ends here for this open
  uint64_t len = 0;  // the store's length: as read, or as cut
};

// Validates an existing image of minor 3 to 6, n bytes long, whose current
// superblock is sb, and decides where the image ends for this open.
//
// After the end that sb publishes lies either a writer's append in flight
// (its log written but not yet its superblock, or being undone after a
// failure) or what a crash left behind, which may hold the last
// acknowledged transaction: its bytes were synced before its superblock
// was written. The writer lock tells the two apart. The published log is
// checked without it; then the lock is taken, waiting for a writer that
// holds it as long as a write waits.
//
// Under the lock, a writer's append has been published or undone, which
// changed the image: the round starts again, still holding the lock.
// Otherwise what lies there is a crash's: a closed transaction is kept (and
// published, when a commit record ends it) and an incomplete tail is cut.
// A writer that publishes while the open waits is at work, and has
// published whatever a crash left before its append: the open reads up to
// that publication and leaves the rest alone. When the wait runs out, the
// open does the same with the end sb publishes.
//
// A read-only store takes the lock only to tell the two apart and writes
// nothing: it ignores the tail instead. An image that ends before its
// published end fails, and nothing is cut.
//
// `lock` holds the writer lock while this open has it: a round that finds
// the image changed under it leaves it held for the next round, which then
// reads the image as it is under the lock; a round that settles releases
// it. None when another connection changed the image: the open starts
// again.
Result<std::optional<Recovered>> recover_image(Store& store, uint64_t n, uint16_t minor,
                                               const Superblock& sb,
                                               std::optional<WriterLock>& lock) {
  using Kept = std::optional<Recovered>;
  const uint64_t published = published_end(sb);
  // The log up to here was published whole: nobody writes into it.
  const uint64_t published_log = std::max(published, kLogStart);
  StorePrefix image(store, n);
  LogTailScan scan(kLogStart, minor, published);
  if (published_log < n && !lock) {
    if (auto st = scan.walk(image, published_log); !st) return Err(st.error());
    std::optional<Superblock> newer;  // published while this open waits
    auto published_since = [&]() -> Result<bool> {
      if (auto st = store.forget_reads(); !st) return Err(st.error());
      auto now = read_superblocks(store);
      if (!now) {
        if (now.error().is<FormatError>()) return false;  // a slot being written
        return Err(now.error());
      }
      if (published_end(*now) <= published) return false;
      newer = *now;
      return true;
    };
    auto taken = WriterLock::try_take_waiting(store, published_since);
    if (!taken) return Err(taken.error());
    if (!*taken) {
      // An append raises an older header first: the round read another one.
      if (newer && minor < kNewestFormatMinor) return Kept();
      const uint64_t end = newer ? std::max(published_end(*newer), kLogStart) : published_log;
      scan.published_up_to(end);
      StorePrefix published_image(store, end);
      if (auto st = scan.walk(published_image, end); !st) return Err(st.error());
      auto report = scan.report();
      if (!report) return Err(report.error());
      return Kept({report->safe_end, n});
    }
    lock.emplace(std::move(**taken));
  } else if (published_log >= n) {
    lock.reset();
  }
  if (lock) {
    auto same = lock->unchanged();
    if (!same) return Err(same.error());
    if (!*same) return Kept();
  }
  if (auto st = scan.walk(image, n); !st) return Err(st.error());
  auto report = scan.report();
  if (!report) return Err(report.error());
  const uint64_t keep = report->safe_end;
  if (store.read_only() || (keep >= n && !lock)) {
    lock.reset();
    return Kept({keep, n});
  }
  uint64_t len = n;
  if (keep < n) {
    // The published log itself ends in a tail: the cut needs the lock too.
    if (!lock) {
      auto taken = WriterLock::try_take(store);
      if (!taken) return Err(taken.error());
      if (!*taken) return Kept({keep, n});
      lock.emplace(std::move(**taken));
      auto same = lock->unchanged();
      if (!same) return Err(same.error());
      if (!*same) return Kept();
    }
    if (auto st = store.set_len(keep); !st) return Err(st.error());
    if (auto st = store.sync(); !st) return Err(st.error());
    len = keep;
  }
  // A transaction kept after the published end of a store others open too
  // is published, so that their opens keep it without the lock. The
  // superblock is read afresh first: a publication that left the length as
  // it was is told by it alone.
  auto at = scan.commit_record_ending_at(keep);
  if (at && keep > published && store.shared()) {
    if (auto st = store.forget_reads(); !st) return Err(st.error());
    auto now = read_superblocks(store);
    if (!now) return Err(now.error());
    if (*now != sb) return Kept();
    if (auto st = publish_written_commit(store, *at); !st) return Err(st.error());
  }
  lock.reset();
  return Kept({keep, len});
}

// Whether data segments from `position` on may stand outside transactions:
// true when no transaction marker lies in the log before it.
Result<bool> unframed_before(Store& store, uint64_t position) {
  auto segments = scan_segments(store, kLogStart);
  if (!segments) return Err(segments.error());
  for (const SegmentInfo& seg : *segments) {
    if (seg.offset >= position) break;
    if (seg.kind == SegmentKind::TxnBegin || seg.kind == SegmentKind::TxnCommit ||
        seg.kind == SegmentKind::TxnAbort) {
      return false;
    }
  }
  return true;
}

// The committed state of a validated image: from a usable checkpoint and the
// log after it, else from the whole log.
Result<DbState> build_state(Store& store, uint16_t minor) {
  auto len = store.len();
  if (!len) return Err(len.error());
  if (*len == 0) return DbState{};  // emptied from outside since the open began
  auto sb = read_superblocks(store);
  if (!sb) return Err(sb.error());
  auto cp = load_checkpoint(store, sb->checkpoint_offset, sb->checkpoint_flag);
  // A checkpoint that fails to load, or whose log position lies outside the
  // log, is no checkpoint: the whole log is replayed.
  if (cp && *cp && (*cp)->log_position >= kLogStart && (*cp)->log_position <= *len) {
    CheckpointState& loaded = **cp;
    bool prefix = true;
    if (minor >= kNewestFormatMinor) {
      auto unframed = unframed_before(store, loaded.log_position);
      if (!unframed) return Err(unframed.error());
      prefix = *unframed;
    }
    if (auto st = replay_log_from(store, loaded.log_position, minor, prefix, loaded.state,
                                  loaded.history);
        !st) {
      return Err(st.error());
    }
    return std::move(loaded.state);
  }
  return replay_full_log(store, kLogStart, minor);
}

// What a round of an open settles on: where the image ends, and its state.
struct Settled {
  uint64_t end = 0;
  DbState state;
};

// An existing image of minor 3 to 6, n bytes long, as one round of an open
// settles on it. None when another connection changed the image meanwhile:
// the open starts again. A failure of the round counts as such a change
// when the image moved on since the round read it (its reads may have met
// bytes being rewritten, or a file cut short under them); only otherwise is
// it the open's error.
Result<std::optional<Settled>> settle_image(Store& store, uint64_t n, uint16_t minor,
                                            std::optional<WriterLock>& lock) {
  bool sb_read = false;
  std::optional<Superblock> sb;
  uint64_t len = n;
  auto settled = [&]() -> Result<std::optional<Settled>> {
    if (n < kLogStart) return Err(DbError(fmt_err::truncated_superblock(n, kLogStart)));
    StorePrefix whole(store, n);
    auto read = read_superblocks(whole);
    sb_read = read || read.error().is<FormatError>();
    if (!read) return Err(read.error());
    sb = *read;
    auto kept = recover_image(store, n, minor, *sb, lock);
    if (!kept) return Err(kept.error());
    if (!*kept) return std::optional<Settled>();
    len = (*kept)->len;
    StorePrefix image(store, (*kept)->end);
    auto state = build_state(image, minor);
    if (!state) return Err(state.error());
    return std::optional<Settled>(Settled{(*kept)->end, std::move(*state)});
  }();
  if (settled) return settled;
  auto moved = sb_read ? moved_on(store, len, sb) : length_moved(store, len);
  if (!moved) return Err(moved.error());
  if (*moved) return std::optional<Settled>();
  return settled;
}

}  // namespace

Result<Db> Db::open_image(std::string path, std::unique_ptr<Store> store) {
  uint16_t minor = kNewestFormatMinor;
  uint64_t end = 0;  // the image's length as this open reads it
  std::optional<DbState> state;
  // The writer lock, held from a round that found the image changed under
  // it into the next (recover_image).
  std::optional<WriterLock> lock;
  // A round settles on the image, or finds that another connection changed
  // the store first and starts again; a store that keeps changing (or whose
  // file is no longer under its path) is refused after a few rounds.
  for (int round = 0;; ++round) {
    if (round == kMaxOpenRounds) return Err(changed_by_another_connection());
    // Nothing read in an earlier round is trusted.
    if (round > 0) {
      if (auto st = store->forget_reads(); !st) return Err(st.error());
    }
    auto n = store->len();
    if (!n) return Err(n.error());
    store->set_own_len(*n);
    if (*n > 0) {
      if (*n < kFileHeaderLen) return Err(DbError(fmt_err::truncated_header(*n, kFileHeaderLen)));
      std::array<uint8_t, kFileHeaderLen> raw;
      // The header's page holds the log's first bytes: another connection
      // may cut them while it is read.
      if (auto st = store->read_at(0, raw); !st) {
        auto moved = length_moved(*store, *n);
        if (!moved) return Err(moved.error());
        if (*moved) continue;
        return Err(st.error());
      }
      auto header = decode_file_header(raw);
      if (!header) return Err(header.error());
      minor = header->format_minor;
      if (minor != kFormatMinorBareHeader) {
        auto settled = settle_image(*store, *n, minor, lock);
        if (!settled) return Err(settled.error());
        if (!*settled) continue;  // changed by another connection meanwhile
        end = (*settled)->end;
        state = std::move((*settled)->state);
        break;
      }
      if (*n != kFileHeaderLen)
        return Err(DbError(fmt_err::unsupported_version(0, kFormatMinorBareHeader)));
    }
    // An empty store gets a fresh image; a bare minor-2 header becomes an
    // empty minor-3 image. A read-only store is left as it is and opens
    // empty.
    minor = *n == 0 ? kNewestFormatMinor : kFormatMinorUnframed;
    lock.reset();
    if (!store->read_only()) {
      auto made = create_image(*store, minor, *n);
      if (!made) return Err(made.error());
      if (!*made) continue;  // another connection wrote the file first
      end = **made;
    }
    StorePrefix image(*store, end);
    auto built = build_state(image, minor);
    if (!built) return Err(built.error());
    state = std::move(*built);
    break;
  }
  lock.reset();
  store->set_own_len(end);

  Db db;
  db.path_ = std::move(path);
  db.store_ = std::move(store);
  db.state_ = std::move(*state);
  db.log_start_ = kLogStart;
  db.txn_counter_ = 0;
  db.format_minor_ = minor;
  db.bump_generation();
  return db;
}

}  // namespace velmo
