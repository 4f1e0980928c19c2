// Opening a database image: creation of a fresh image, conversion of a bare
// minor-2 header, validation of an existing image, the silent cut of an
// incomplete log tail, and the rebuild of the state from an optional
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

// How often an open tries to create the image in a store that others change
// meanwhile.
constexpr int kMaxCreateRounds = 4;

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

// Whether the image moved on since this open read its length n and then
// the superblock sb: another connection's append (its superblock follows its
// bytes) or its cut-back (its superblock goes back before the cut) landed in
// between. Asks the store afresh.
Result<bool> moved_on(Store& store, uint64_t n, const Superblock& sb) {
  if (auto st = store.forget_reads(); !st) return Err(st.error());
  auto len = store.len();
  if (!len) return Err(len.error());
  if (*len != n) return true;
  auto now = read_superblocks(store);
  return !now || *now != sb;
}

// Validates an existing image of minor 3 to 6, n bytes long, and cuts an
// incomplete tail off; returns the length the image keeps. An image that
// ends before the end its superblock publishes fails, and nothing is cut.
// The cut is a write: while another writer holds the lock, the tail may be
// its append in flight, so the file is left alone and the tail only ignored
// (this store's next write is then refused, the file having changed). A
// read-only store ignores the tail the same way. None when another
// connection changed the image while it was read: the open starts again.
Result<std::optional<uint64_t>> recover_image(Store& store, uint64_t n, uint16_t minor) {
  using Kept = std::optional<uint64_t>;
  if (n < kLogStart) return Err(DbError(fmt_err::truncated_superblock(n, kLogStart)));
  StorePrefix image(store, n);
  auto sb = read_superblocks(image);
  if (!sb) return Err(sb.error());
  if (published_end(*sb) > n) {
    auto moved = moved_on(store, n, *sb);
    if (!moved) return Err(moved.error());
    if (*moved) return Kept();
  }
  auto report = scan_log_tail(image, kLogStart, minor, published_end(*sb));
  if (!report) return Err(report.error());
  if (report->safe_end >= n) return Kept(n);
  auto lock = WriterLock::try_take(store);
  if (!lock) return Err(lock.error());
  if (!*lock) return Kept(report->safe_end);
  auto same = (*lock)->unchanged();
  if (!same) return Err(same.error());
  if (!*same) return Kept(report->safe_end);
  if (auto st = store.set_len(report->safe_end); !st) return Err(st.error());
  if (auto st = store.sync(); !st) return Err(st.error());
  return Kept(report->safe_end);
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

}  // namespace

Result<Db> Db::open_image(std::string path, std::unique_ptr<Store> store) {
  uint16_t minor = kNewestFormatMinor;
  uint64_t end = 0;  // the image's length as this open reads it
  // A round settles on the image, or finds that another connection changed
  // the store first and starts again; a store that keeps changing (or whose
  // file is no longer under its path) is refused after a few rounds.
  for (int round = 0;; ++round) {
    if (round == kMaxCreateRounds) return Err(changed_by_another_connection());
    auto n = store->len();
    if (!n) return Err(n.error());
    store->set_own_len(*n);
    if (*n > 0) {
      if (*n < kFileHeaderLen) return Err(DbError(fmt_err::truncated_header(*n, kFileHeaderLen)));
      std::array<uint8_t, kFileHeaderLen> raw;
      if (auto st = store->read_at(0, raw); !st) return Err(st.error());
      auto header = decode_file_header(raw);
      if (!header) return Err(header.error());
      minor = header->format_minor;
      if (minor != kFormatMinorBareHeader) {
        auto kept = recover_image(*store, *n, minor);
        if (!kept) return Err(kept.error());
        if (!*kept) continue;  // changed by another connection meanwhile
        end = **kept;
        break;
      }
      if (*n != kFileHeaderLen)
        return Err(DbError(fmt_err::unsupported_version(0, kFormatMinorBareHeader)));
    }
    // An empty store gets a fresh image; a bare minor-2 header becomes an
    // empty minor-3 image. A read-only store is left as it is and opens
    // empty.
    minor = *n == 0 ? kNewestFormatMinor : kFormatMinorUnframed;
    if (store->read_only()) break;
    auto made = create_image(*store, minor, *n);
    if (!made) return Err(made.error());
    if (*made) {
      end = **made;
      break;
    }
    // Another connection wrote the file first: open what it wrote, read
    // afresh.
    if (auto st = store->forget_reads(); !st) return Err(st.error());
  }
  StorePrefix image(*store, end);
  auto state = build_state(image, minor);
  if (!state) return Err(state.error());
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
