/*
 * Wraps the store's writer lock in a handle that releases it once, from release or the destructor.
 * The static functions take the lock by waiting, by waiting and then checking the image, or by
 * polling. A successful unchanged check is remembered so that the release tells the store to adopt
 * the image's length. The wait time comes from one process-wide value.
 */
#include "core/storage/writer_lock.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace velmo {

namespace {

// The wait set by a test build, in ms; zero: kWriterLockWait.
std::atomic<int64_t> wait_set{0};

}  // namespace

std::chrono::milliseconds writer_lock_wait() {
  // Only a count above zero overrides the constant; zero or a negative count falls back to it.
  int64_t set = wait_set.load(std::memory_order_relaxed);
  return set > 0 ? std::chrono::milliseconds{set} : kWriterLockWait;
}

#ifdef VELMO_TEST_HOOKS
void set_writer_lock_wait(std::chrono::milliseconds wait) {
  wait_set.store(wait.count(), std::memory_order_relaxed);
}
#endif

DbError changed_by_another_connection() {
  return DbError(IoError::other("database file was changed by another connection; reopen the database"));
}

DbError locked_by_another_writer() {
  return DbError(IoError::other("database file is locked by another writer"));
}

DbError read_only_database() { return DbError(IoError::other("database file is read-only")); }

Result<WriterLock> WriterLock::wait(Store& store) {
  if (store.read_only()) return Err(read_only_database());
  auto had = store.lock_writer(writer_lock_wait());
  if (!had) return Err(had.error());
  if (!*had) return Err(locked_by_another_writer());
  return WriterLock(store);
}

Result<WriterLock> WriterLock::for_write(Store& store) {
  // Every error return after this point drops the lock, whose destructor releases it without
  // adopting the length.
  auto lock = wait(store);
  if (!lock) return lock;
  auto same = lock->unchanged();
  if (!same) return Err(same.error());
  if (!*same) return Err(changed_by_another_connection());
  return lock;
}

Result<std::optional<WriterLock>> WriterLock::try_take(Store& store) {
  // give_up always answers stop, so this makes a single try and never sleeps.
  return try_take_waiting(store, [] { return Result<bool>(true); });
}

Result<std::optional<WriterLock>> WriterLock::try_take_waiting(
    Store& store, const std::function<Result<bool>()>& give_up) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + writer_lock_wait();
  std::chrono::milliseconds pause{1};
  for (;;) {
    // Each try asks without waiting; the pauses between tries grow 1, 2, 4, 8, then 16 ms, each
    // cut short at the deadline.
    auto had = store.lock_writer(std::chrono::milliseconds{0});
    // A file open for reading only may refuse the lock (where the system
    // locks only files open for writing): a writer may then be active.
    if (!had && store.read_only()) return std::optional<WriterLock>();
    if (!had) return Err(had.error());
    if (*had) return std::optional<WriterLock>(WriterLock(store));
    auto stop = give_up();
    if (!stop) return Err(stop.error());
    Clock::time_point now = Clock::now();
    if (*stop || now >= deadline) return std::optional<WriterLock>();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{16});
  }
}

WriterLock::WriterLock(WriterLock&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), checked_(other.checked_) {}

Result<bool> WriterLock::unchanged() {
  auto same = store_->unchanged();
  // Only a successful true sets the flag; a later false or error does not clear it.
  if (same && *same) checked_ = true;
  return same;
}

void WriterLock::release() {
  // The exchange makes a second release, or the destructor after one, do nothing.
  if (Store* store = std::exchange(store_, nullptr)) store->unlock_writer(checked_);
}

}  // namespace velmo
