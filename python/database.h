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
// is rolled back then (nothing it staged was acknowledged), and the
// waiting writers go on.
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

// The engine database and its lock. Shared with the thread-exit hook of
// every thread that began a transaction in it: a hook may still hold it,
// briefly, after the Database has gone, and then frees it without the
// interpreter lock. Every member but `inner`'s contents is guarded by
// `mutex`.
struct DatabaseCore : std::enable_shared_from_this<DatabaseCore> {
  explicit DatabaseCore(DbInner in) : inner(std::move(in)) {}

  std::mutex mutex;
  bool poisoned = false;  // set when a holder faulted; never cleared
  // The token of the thread that began the open transaction (a number
  // given to no other thread of the process, unlike its std::thread::id,
  // which the runtime reuses once the thread has ended); 0 without one.
  uint64_t transaction_owner = 0;
  std::condition_variable transaction_ended;
  std::chrono::milliseconds busy_timeout = kBusyTimeout;  // changed by test hooks only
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
// waits for it.
enum class Access : uint8_t { Read, Write };

// Holds a Database's mutex for its scope, with the interpreter lock given up
// (see lock_database). No Python C-API call, not even a reference count
// change, may happen while one is held. On release it records a transaction
// begun or ended under it (waking the waiting writers), gives the mutex
// back, then takes the interpreter lock again. Left by an exception (a fault
// of the holder), it marks the mutex poisoned as it gives it back.
class DatabaseLock {
 public:
  DatabaseLock(DatabaseCore& core, std::unique_lock<std::mutex> held, PyThreadState* saved)
      : d_(core), lock_(std::move(held)), saved_(saved), exceptions_(std::uncaught_exceptions()) {}
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  DbInner& inner() { return d_.inner; }
  Db& db() { return d_.inner.db; }

 private:
  DatabaseCore& d_;
  std::unique_lock<std::mutex> lock_;
  PyThreadState* saved_;
  int exceptions_;
};

// Gives up the interpreter lock, then takes the mutex; for a write from a
// thread that does not own the open transaction, waits until it ends. In a
// process forked from the Database's own, raises OSError kOtherProcess
// before it touches the mutex. On a poisoned mutex (RuntimeError "database
// lock poisoned: ...") or a wait longer than the busy timeout (RuntimeError
// kBusy) gives the mutex back, takes the interpreter lock again, raises and
// returns nothing. Must be called with the interpreter lock held and no
// DatabaseLock held.
std::optional<DatabaseLock> lock_database(Database& d, Access access);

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

// Runs f(DbInner&) under one hold of the mutex (see lock_database). f
// returns a Result or a PyResult and must not touch Python objects. Returns
// the value, or nothing with the Python error set (raised after the mutex
// was given back and the interpreter lock taken again).
template <class F>
auto engine_call(Database& d, Access access, F&& f) {
  using R = decltype(carried(f(std::declval<DbInner&>())));
  using T = typename R::value_type;
  std::optional<R> r;
  {
    std::optional<DatabaseLock> lock = lock_database(d, access);
    if (!lock) return std::optional<T>();
    r.emplace(carried(f(lock->inner())));
  }
  if (!*r) {
    r->error().raise();
    return std::optional<T>();
  }
  return std::optional<T>(std::move(**r));
}

}  // namespace velmo::py

#endif  // VELMO_PYTHON_DATABASE_H_
