// One writer at a time on a store that other connections may share.
//
// Every write into an open database runs under a WriterLock: it waits a
// bounded time for the store's writer lock, checks that the image is still
// the one this store last read or wrote (nobody else appended, cut or
// replaced it), writes, and releases the lock, taking the length it left
// as its own. Reading takes no lock, except where an open reads what lies
// after the end the superblock publishes: holding it tells what a crash
// left there from a writer's append in flight, and an open waits for it
// there as a write does.
#ifndef VELMO_CORE_STORAGE_WRITER_LOCK_H_
#define VELMO_CORE_STORAGE_WRITER_LOCK_H_

#include <chrono>
#include <functional>
#include <optional>

#include "core/error.h"
#include "core/storage/store.h"

namespace velmo {

// How long a write waits for another writer to finish.
inline constexpr std::chrono::milliseconds kWriterLockWait{2000};

// The wait of writes, and of opens that may meet a writer's append in
// flight: kWriterLockWait, unless a test build set another.
std::chrono::milliseconds writer_lock_wait();

#ifdef VELMO_TEST_HOOKS
// Test builds only: sets the wait writer_lock_wait() gives, for the whole
// process; zero sets kWriterLockWait again.
void set_writer_lock_wait(std::chrono::milliseconds wait);
#endif

// "database file was changed by another connection; reopen the database"
DbError changed_by_another_connection();
// "database file is locked by another writer"
DbError locked_by_another_writer();
// "database file is read-only"
DbError read_only_database();

class WriterLock {
 public:
  // Waits for the lock (writer_lock_wait() at most, then the locked error)
  // and refuses with the changed error when the image is not as this store
  // left it. The way into every write of an open database. A read-only
  // store is refused with the read-only error, by wait as well.
  static Result<WriterLock> for_write(Store& store);
  // Waits for the lock as for_write does, without checking the image.
  static Result<WriterLock> wait(Store& store);
  // The lock when no other writer holds it now; none otherwise. A
  // read-only store takes it too, to keep writers off while it reads what
  // lies after the published end (it writes nothing under it); none when
  // its file refuses the lock.
  static Result<std::optional<WriterLock>> try_take(Store& store);
  // The same, trying again for writer_lock_wait() at most while another
  // writer holds it. Between tries it asks `give_up`, and ends with none as
  // soon as that says so.
  static Result<std::optional<WriterLock>> try_take_waiting(
      Store& store, const std::function<Result<bool>()>& give_up);

  WriterLock(WriterLock&& other) noexcept;
  WriterLock& operator=(WriterLock&&) = delete;
  ~WriterLock() { release(); }

  // Whether the image is still as this store left it; once true, the
  // release takes the image's length as the store's own.
  Result<bool> unchanged();
  // Releases the lock now (the destructor does it otherwise).
  void release();

 private:
  explicit WriterLock(Store& store) : store_(&store) {}

  Store* store_;
  bool checked_ = false;
};

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_WRITER_LOCK_H_
