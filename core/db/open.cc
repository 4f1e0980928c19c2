// Opening a database image: creation of a fresh image, conversion of a bare
// minor-2 header, validation of an existing image, the silent cut of an
// incomplete log tail, and the rebuild of the state from an optional
// checkpoint and the log.
#include <array>

#include "core/checkpoint.h"
#include "core/db/db.h"
#include "core/replay.h"
#include "core/storage/append.h"
#include "core/storage/layout.h"
#include "core/storage/scan.h"
#include "core/storage/vec_store.h"

namespace velmo {

namespace {

// Header, both superblocks and the first commit record: an image whose
// format minor is `minor` and whose log holds nothing.
Status write_new_image(Store& store, uint16_t minor) {
  auto header = encode_file_header(0, minor, kFileHeaderLen, 0);
  if (auto st = store.write_at(0, header); !st) return st;
  if (auto st = init_superblocks(store); !st) return st;
  if (auto st = publish_commit(store, kLogStart); !st) return st;
  return store.sync();
}

// A fresh image put into an empty store with one write and one sync: a
// failure leaves the store empty (cut back to nothing) or whole, never a
// part of an image that no later open could read.
Status create_new_image(Store& store) {
  VecStore fresh;
  if (auto st = write_new_image(fresh, kNewestFormatMinor); !st) return st;
  Status st = store.write_at(0, fresh.bytes());
  if (st) st = store.sync();
  if (!st) (void)store.set_len(0);
  return st;
}

// Validates an existing image of minor 3 to 6 and cuts an incomplete tail.
Status recover_image(Store& store, uint64_t n, uint16_t minor) {
  if (n < kLogStart) return Err(DbError(fmt_err::truncated_superblock(n, kLogStart)));
  auto sb = read_superblocks(store);
  if (!sb) return Err(sb.error());
  auto report = scan_log_tail(store, kLogStart, minor, published_end(*sb));
  if (!report) return Err(report.error());
  auto len = store.len();
  if (!len) return Err(len.error());
  if (report->safe_end < *len) {
    if (auto st = store.set_len(report->safe_end); !st) return st;
    if (auto st = store.sync(); !st) return st;
  }
  return {};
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
  auto n = store->len();
  if (!n) return Err(n.error());
  uint16_t minor = kNewestFormatMinor;
  if (*n == 0) {
    if (auto st = create_new_image(*store); !st) return Err(st.error());
  } else {
    if (*n < kFileHeaderLen) return Err(DbError(fmt_err::truncated_header(*n, kFileHeaderLen)));
    std::array<uint8_t, kFileHeaderLen> raw;
    if (auto st = store->read_at(0, raw); !st) return Err(st.error());
    auto header = decode_file_header(raw);
    if (!header) return Err(header.error());
    minor = header->format_minor;
    if (minor == 2) {
      if (*n != kFileHeaderLen) return Err(DbError(fmt_err::unsupported_version(0, 2)));
      minor = 3;  // a bare header becomes an empty minor-3 image
      if (auto st = write_new_image(*store, minor); !st) return Err(st.error());
    } else if (auto st = recover_image(*store, *n, minor); !st) {
      return Err(st.error());
    }
  }
  auto state = build_state(*store, minor);
  if (!state) return Err(state.error());

  Db db;
  db.path_ = std::move(path);
  db.store_ = std::move(store);
  db.state_ = std::move(*state);
  db.log_start_ = kLogStart;
  db.txn_counter_ = 0;
  db.format_minor_ = minor;
  return db;
}

}  // namespace velmo
