// velmo.Database: the Python handle of one engine database.
//
// A Database holds one Db behind one mutex. Every call converts its Python
// arguments before it takes the mutex and builds its Python results after it
// has given the mutex back: no Python code runs while the mutex is held, so
// the holder never gives up the interpreter lock and a thread may wait for
// the mutex with the interpreter lock held. A fault (a C++ exception) that
// leaves a call while it holds the mutex poisons the mutex for good.
#ifndef VELMO_PYTHON_DATABASE_H_
#define VELMO_PYTHON_DATABASE_H_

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

// What a Database object holds.
struct Database {
  explicit Database(DbInner in) : inner(std::move(in)) {}

  std::mutex mutex;
  bool poisoned = false;  // set when a holder faulted; never cleared
  DbInner inner;
};

extern Class<Database> database_class;

// The poison text of a mutex whose holder faulted.
inline constexpr char kPoisonedLock[] = "poisoned lock: another task failed inside";

// Holds a Database's mutex for its scope. Left by an exception (a fault of
// the holder), it marks the mutex poisoned as it gives it back.
class DatabaseLock {
 public:
  DatabaseLock(Database& d, std::adopt_lock_t)
      : d_(d), lock_(d.mutex, std::adopt_lock), exceptions_(std::uncaught_exceptions()) {}
  ~DatabaseLock() {
    if (std::uncaught_exceptions() > exceptions_) d_.poisoned = true;
  }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  DbInner& inner() { return d_.inner; }
  Db& db() { return d_.inner.db; }

 private:
  Database& d_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// Takes the mutex, waiting as long as needed. On a poisoned mutex gives it
// back at once, raises RuntimeError "database lock poisoned: ..." and
// returns nothing.
std::optional<DatabaseLock> lock_database(Database& d);

// The Database that a Transaction, Collection, ... reference holds.
inline Database& database_of(const PyRef& ref) { return Class<Database>::contents(ref.get()); }

// The collection's schema as the current view holds it, under one hold of
// the mutex: an owned handle (schemas are immutable once in the catalog), or
// null with the Python error set (an unknown name raises the engine's error).
std::shared_ptr<const CollectionInfo> resolve_collection_info(Database& d, std::string_view name);

// A file path argument: a str without NUL characters (ValueError "embedded
// null byte" otherwise: the path would be cut short at the NUL).
std::optional<std::string> path_from_py(const Args& args, size_t i);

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

// Runs f(DbInner&) under one hold of the mutex. f returns a Result or a PyResult
// and must not touch Python objects. Returns the value, or nothing with the
// Python error set (raised after the mutex was given back).
template <class F>
auto engine_call(Database& d, F&& f) {
  using R = decltype(carried(f(std::declval<DbInner&>())));
  using T = typename R::value_type;
  std::optional<R> r;
  {
    std::optional<DatabaseLock> lock = lock_database(d);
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
