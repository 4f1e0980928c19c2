#include "core/storage/writer_lock.h"

#include <utility>

namespace velmo {

DbError changed_by_another_connection() {
  return DbError(IoError::other("database file was changed by another connection; reopen the database"));
}

DbError locked_by_another_writer() {
  return DbError(IoError::other("database file is locked by another writer"));
}

DbError read_only_database() { return DbError(IoError::other("database file is read-only")); }

Result<WriterLock> WriterLock::wait(Store& store) {
  if (store.read_only()) return Err(read_only_database());
  auto had = store.lock_writer(kWriterLockWait);
  if (!had) return Err(had.error());
  if (!*had) return Err(locked_by_another_writer());
  return WriterLock(store);
}

Result<WriterLock> WriterLock::for_write(Store& store) {
  auto lock = wait(store);
  if (!lock) return lock;
  auto same = lock->unchanged();
  if (!same) return Err(same.error());
  if (!*same) return Err(changed_by_another_connection());
  return lock;
}

Result<std::optional<WriterLock>> WriterLock::try_take(Store& store) {
  auto had = store.lock_writer(std::chrono::milliseconds{0});
  // A file open for reading only may refuse the lock (where the system
  // locks only files open for writing): a writer may then be active.
  if (!had && store.read_only()) return std::optional<WriterLock>();
  if (!had) return Err(had.error());
  if (!*had) return std::optional<WriterLock>();
  return std::optional<WriterLock>(WriterLock(store));
}

WriterLock::WriterLock(WriterLock&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), checked_(other.checked_) {}

Result<bool> WriterLock::unchanged() {
  auto same = store_->unchanged();
  if (same && *same) checked_ = true;
  return same;
}

void WriterLock::release() {
  if (Store* store = std::exchange(store_, nullptr)) store->unlock_writer(checked_);
}

}  // namespace velmo
