// velmo.Database: the Python handle of one engine database.
//
// A Database holds one Db behind one mutex. Every call converts its Python
// arguments first, then gives up the interpreter lock and takes the mutex
// for the engine work, then gives the mutex back and takes the interpreter
// lock again to build its results. No Python C-API call happens while the
// mutex is held, and no thread waits for the interpreter lock while it holds
// the mutex. A fault (a C++ exception) that leaves a call while it holds the
// mutex poisons the mutex for good.
//
// The open transaction belongs to the thread that began it: a write from
// another thread waits (up to kBusyTimeout) until it ends, so a rollback
// never takes back a write that its own thread did not make. Reads from
// every thread see the current view, staged rows included. A thread that
// ends with its transaction open can no longer commit it: the transaction
// is rolled back when CPython clears the thread's Python state (before
// Thread.join() returns; for a daemon thread at shutdown, by the thread
// that shuts the interpreter down), and the waiting writers go on.
#ifndef VELMO_PYTHON_DATABASE_H_
#define VELMO_PYTHON_DATABASE_H_

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/db/db.h"
#include "core/record/schema.h"
#include "python/binding.h"
#include "python/errors.h"

namespace velmo::py {

// The engine database of a Database, file-backed or in memory. The variant
// never changes.
struct DbInner {
  enum class Variant : uint8_t { File, Memory };
  Variant variant;
  Db db;
};

// How long a write waits for another thread's transaction to end.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The error of a write that waited kBusyTimeout in vain.
inline constexpr char kBusy[] = "database is busy: a transaction is open in another thread";

// The error of every call that takes the lock of a Database made before a
// fork(), in the child.
inline constexpr char kOtherProcess[] =
    "database was opened in another process; open it again in this one";

// How a transaction begun by Transaction.__enter__ ended, shared by the
// Transaction object that began it and the core (which keeps only the last
// one begun). Guarded by the Database's mutex.
struct TransactionEnd {
  bool committed = false;  // set by the commit that ended it; else rolled back
};

// The engine database and its lock. The record of every thread that began
// a transaction in it refers to it weakly (see record_transaction_thread).
// Every member but `inner`'s contents is guarded by `mutex`.
struct DatabaseCore : std::enable_shared_from_this<DatabaseCore> {
  explicit DatabaseCore(DbInner in) : inner(std::move(in)) {}

  std::mutex mutex;
  bool poisoned = false;  // set when a holder faulted; never cleared
  // The token of the thread that began the open transaction (a number
  // given to no other thread of the process, unlike its std::thread::id,
  // which the runtime reuses once the thread has ended); 0 without one.
  uint64_t transaction_owner = 0;
  // How many transactions Transaction.__enter__ has begun here. Only those
  // stay open across holds of the mutex, so an open transaction seen
  // between holds is the one numbered by it.
  uint64_t transactions_begun = 0;
  // The end of the transaction numbered transactions_begun; null before.
  std::shared_ptr<TransactionEnd> last_begun_end;
  std::condition_variable transaction_ended;
  std::chrono::milliseconds busy_timeout = kBusyTimeout;  // changed by test hooks only
  // The tokens of threads whose Python state another thread cleared while
  // they may still run (daemon threads at shutdown): their transaction here
  // was rolled back, and every write they still try is refused, so that
  // none of it lands outside the transaction it was meant for.
  std::vector<uint64_t> cleared_threads;
  DbInner inner;
};

// What a Database object holds. It belongs to the process that made it: a
// child forked from that process refuses every call that takes the lock
// (OSError kOtherProcess), since the child shares the file's writer lock
// with its parent and may find the mutex held by a thread it does not have.
struct Database {
  explicit Database(DbInner in);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  std::shared_ptr<DatabaseCore> core;
  uint64_t process;  // the process it was made in (see database.cc)
};

extern Class<Database> database_class;

// The poison text of a mutex whose holder faulted.
inline constexpr char kPoisonedLock[] = "poisoned lock: another task failed inside";

// What a call does with the database. A write from a thread other than the
// open transaction's owner waits for the transaction to end; a read never
// waits for it. An End is refused as a write is but never waits: the caller
// asks DatabaseLock::transaction_elsewhere() and decides itself.
enum class Access : uint8_t { Read, Write, End };

// Why a call may not have the mutex.
enum class Refusal : uint8_t { None, Poisoned, Busy, ThreadCleared };

// The error of a write from a thread whose Python state was cleared while
// it ran (see DatabaseCore::cleared_threads).
inline constexpr char kThreadCleared[] =
    "this thread's Python state was cleared: its transaction was rolled back and its writes "
    "are refused";

// Holds a Database's mutex for its scope; made and dropped with the
// interpreter lock given up (see with_database). No Python C-API call, not
// even a reference count change, may happen while one is held. Taking it
// for a write from a thread that does not own the open transaction waits
// until the transaction ends. A refused lock holds nothing. On release it
// records a transaction begun or ended under it (waking the waiting
// writers) and gives the mutex back; left by an exception (a fault of the
// holder), it marks the mutex poisoned as it gives it back.
class DatabaseLock {
 public:
  DatabaseLock(DatabaseCore& core, Access access);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  Refusal refusal() const { return refusal_; }
  // True while the open transaction belongs to another thread.
  bool transaction_elsewhere() const;
  DatabaseCore& core() { return d_; }
  DbInner& inner() { return d_.inner; }
  Db& db() { return d_.inner.db; }

 private:
  DatabaseCore& d_;
  std::unique_lock<std::mutex> lock_;
  Refusal refusal_ = Refusal::None;
  int exceptions_;
};

// False with OSError kOtherProcess raised when the Database was made in
// another process (this one is forked from it).
bool in_own_process(const Database& d);
// Raises the RuntimeError of a refused lock.
void raise_refusal(Refusal refusal);

// Runs f(DatabaseLock&) under one hold of the mutex: gives up the
// interpreter lock, takes the mutex, runs f, gives the mutex back, then
// takes the interpreter lock again. The last step is where CPython ends a
// daemon thread at shutdown (see Shutdown in binding.h): it is done in no
// destructor and no noexcept frame, with the mutex already given back, so
// that the thread unwinds cleanly and leaves the mutex free. f must not
// touch Python objects, nor may its result's destructor.
// Returns f's result, or nothing with the Python error set: OSError
// kOtherProcess in a forked child (before the mutex is touched), RuntimeError
// "database lock poisoned: ..." on a poisoned mutex, kBusy after a write
// waited longer than the busy timeout, kThreadCleared. Must be called with
// the interpreter lock held and no DatabaseLock held.
template <class F>
auto with_database(Database& d, Access access, F&& f)
    -> std::optional<std::invoke_result_t<F&, DatabaseLock&>> {
  std::optional<std::invoke_result_t<F&, DatabaseLock&>> r;
  if (!in_own_process(d)) return r;
  Refusal refusal = without_python([&] {
    DatabaseLock lock(*d.core, access);
    if (lock.refusal() == Refusal::None) r.emplace(f(lock));
    return lock.refusal();
  });
  if (refusal != Refusal::None) raise_refusal(refusal);
  return r;
}

// Records, in the calling thread's Python state, that the thread may begin a
// transaction in d: when CPython clears that state (the thread's end, or
// the shutdown for a daemon thread) a transaction of the thread still open
// in d is rolled back. Call it before the call that begins the transaction.
// False with the Python error set (MemoryError) when it cannot be recorded;
// true without a record for a Database of another process.
bool record_transaction_thread(Database& d);

// The Database that a Transaction, Collection, ... reference holds.
inline Database& database_of(const PyRef& ref) { return Class<Database>::contents(ref.get()); }

// The collection's schema as the current view holds it, under one read hold
// of the mutex: an owned handle (schemas are immutable once in the catalog), or
// null with the Python error set (an unknown name raises the engine's error).
std::shared_ptr<const CollectionInfo> resolve_collection_info(Database& d, std::string_view name);

// A file path argument: a str without NUL characters (ValueError "embedded
// null byte" otherwise: the path would be cut short at the NUL).
std::optional<std::string> path_from_py(const Args& args, size_t i);

// Db::open of the path with the interpreter lock given up meanwhile: the open
// reads the whole log and may wait for the file's writer lock, which
// another thread of this process may hold. Called with the interpreter lock
// held; takes it again before it returns.
Result<Db> open_file_database(const std::string& path);

// ---- Engine calls under the mutex ----

// What an engine call gives back when its Result carries no value.
struct Done {};

template <class T>
using PyResult = std::expected<T, PendingError>;

// How an engine error becomes a Python exception: through db_error_to_py_err,
// or (the compactions) as ValueError with the whole display, prefix included.
enum class ErrorForm : uint8_t { Mapped, WholeText };

inline PendingError pending_error(DbError e, ErrorForm form) {
  if (form == ErrorForm::WholeText) return PendingError{PyExc_ValueError, e.text()};
  return db_error_to_py_err(std::move(e));
}

// An engine Result as the binding carries it.
template <class T>
PyResult<T> carried(Result<T> r, ErrorForm form = ErrorForm::Mapped) {
  if (!r) return std::unexpected(pending_error(std::move(r.error()), form));
  return std::move(*r);
}
inline PyResult<Done> carried(Status r, ErrorForm form = ErrorForm::Mapped) {
  if (!r) return std::unexpected(pending_error(std::move(r.error()), form));
  return Done{};
}

// A PyResult passes through unchanged.
template <class T>
PyResult<T> carried(PyResult<T> r) {
  return r;
}

// The value of a with_database call whose f returned a PyResult, or
// nothing with the Python error set (the refusal's, or f's error raised
// now). Called with the interpreter lock held.
template <class T>
std::optional<T> raised(std::optional<PyResult<T>> r) {
  if (!r) return std::nullopt;
  if (!*r) {
    r->error().raise();
    return std::nullopt;
  }
  return std::move(**r);
}

// Runs f(DbInner&) under one hold of the mutex (see with_database). f
// returns a Result or a PyResult and must not touch Python objects. Returns
// the value, or nothing with the Python error set (raised after the mutex
// was given back and the interpreter lock taken again).
template <class F>
auto engine_call(Database& d, Access access, F&& f) {
  return raised(
      with_database(d, access, [&](DatabaseLock& lock) { return carried(f(lock.inner())); }));
}

}  // namespace velmo::py

#endif  // VELMO_PYTHON_DATABASE_H_
