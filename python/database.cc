#include "python/database.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/storage/file.h"
#include "core/storage/writer_lock.h"
#include "python/collection.h"
#include "python/database_rows.h"
#include "python/transaction.h"

namespace velmo::py {

namespace {

std::atomic<uint64_t> next_thread_token{1};
thread_local uint64_t this_thread_token = 0;

// This thread's token (see DatabaseCore::transaction_owner).
uint64_t thread_token() {
  if (this_thread_token == 0) this_thread_token = next_thread_token.fetch_add(1);
  return this_thread_token;
}

// Tells this process from its ancestors: one more in a forked child than
// in its parent, counted from the first Database made.
uint64_t this_process = 0;

uint64_t process_generation() { return this_process; }

void after_fork_in_child() { ++this_process; }

// True while the open transaction belongs to another thread than this one.
bool owned_elsewhere(const DatabaseCore& d) {
  return d.transaction_owner != 0 && d.transaction_owner != thread_token();
}

// True when this thread's Python state was cleared by another thread while
// this thread had begun transactions in d.
bool cleared_here(const DatabaseCore& d) {
  return !d.cleared_threads.empty() && std::ranges::find(d.cleared_threads, thread_token()) !=
                                           d.cleared_threads.end();
}

// The databases a thread may have begun a transaction in, each with the
// process it was recorded in. It lives in the thread's Python state dict,
// so CPython frees it when it clears that state: as the thread ends, before
// Thread.join() returns, or, for a daemon thread at shutdown, on the
// thread that shuts the interpreter down while the daemon thread may still
// be inside a call. Freeing it rolls back every transaction of the thread
// still open: the thread can no longer commit it, and it would keep every
// other thread's writes waiting.
struct ThreadTransactions {
  explicit ThreadTransactions(uint64_t t) : token(t) {}
  ThreadTransactions(const ThreadTransactions&) = delete;
  ThreadTransactions& operator=(const ThreadTransactions&) = delete;

  ~ThreadTransactions() {
    // Freed on another thread, the thread may still be inside a call that
    // is about to write: that write must not land outside its transaction.
    bool elsewhere = token != thread_token();
    for (Begun& b : begun) {
      if (b.process != process_generation()) continue;  // a core this process must not touch
      std::shared_ptr<DatabaseCore> core = b.core.lock();
      if (!core) continue;
      std::unique_lock<std::mutex> held(core->mutex);
      if (elsewhere) {
        try {
          core->cleared_threads.push_back(token);
        } catch (const std::bad_alloc&) {
          // Not refused then: a write still on its way lands on its own.
        }
        core->transaction_ended.notify_all();  // a write of that thread waiting is refused
      }
      if (core->poisoned || core->transaction_owner != token) continue;
      core->inner.db.rollback();
      core->transaction_owner = 0;
      core->transaction_ended.notify_all();
    }
  }

  // Records `core`; forgets the cores already freed.
  void add(DatabaseCore& core) {
    std::weak_ptr<DatabaseCore> added = core.weak_from_this();
    std::erase_if(begun, [](const Begun& b) { return b.core.expired(); });
    for (const Begun& b : begun) {
      if (!b.core.owner_before(added) && !added.owner_before(b.core)) return;
    }
    begun.push_back({std::move(added), process_generation()});
  }

  struct Begun {
    std::weak_ptr<DatabaseCore> core;
    uint64_t process;
  };
  uint64_t token;  // the thread's
  std::vector<Begun> begun;
};

Class<ThreadTransactions> thread_transactions_class("ThreadTransactions", nullptr);

// The calling thread's record, made on first need; null with the Python
// error set.
ThreadTransactions* this_thread_transactions() {
  static PyObject* key = nullptr;  // kept for the process
  if (!key) key = PyUnicode_InternFromString("velmo.thread_transactions");
  if (!key) return nullptr;
  PyObject* dict = PyThreadState_GetDict();  // borrowed
  if (!dict) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return nullptr;
  }
  PyObject* found = PyDict_GetItemWithError(dict, key);  // borrowed
  if (found) {
    if (!PyObject_TypeCheck(found, thread_transactions_class.type_or_fault())) {
      fault("the thread state entry velmo.thread_transactions was replaced");
    }
    return &Class<ThreadTransactions>::contents(found);
  }
  if (PyErr_Occurred()) return nullptr;
  PyRef made = thread_transactions_class.make(thread_token());
  if (!made || PyDict_SetItem(dict, key, made.get()) < 0) return nullptr;
  return &Class<ThreadTransactions>::contents(made.get());  // the dict holds it now
}

}  // namespace

Database::Database(DbInner in)
    : core(std::make_shared<DatabaseCore>(std::move(in))), process(process_generation()) {
  static const bool watching_forks = [] {
    if (::pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
      throw std::runtime_error("pthread_atfork failed");
    }
    return true;
  }();
  (void)watching_forks;
}

Database::~Database() {
  // In a forked child the core is left alone: its mutex and condition
  // variable may be held or waited on by threads that do not exist here,
  // and freeing them could block for good.
  if (process != process_generation()) new std::shared_ptr<DatabaseCore>(std::move(core));
}

bool in_own_process(const Database& d) {
  if (d.process == process_generation()) return true;
  raise(PyExc_OSError, kOtherProcess);
  return false;
}

void raise_refusal(Refusal refusal) {
  switch (refusal) {
    case Refusal::None:
      return;
    case Refusal::Poisoned:
      raise(PyExc_RuntimeError, std::string("database lock poisoned: ") + kPoisonedLock);
      return;
    case Refusal::Busy:
      raise(PyExc_RuntimeError, kBusy);
      return;
    case Refusal::ThreadCleared:
      raise(PyExc_RuntimeError, kThreadCleared);
      return;
  }
}

bool record_transaction_thread(Database& d) {
  if (d.process != process_generation()) return true;  // the call itself is refused
  ThreadTransactions* mine = this_thread_transactions();
  if (!mine) return false;
  mine->add(*d.core);
  return true;
}

DatabaseLock::DatabaseLock(DatabaseCore& core, Access access)
    : d_(core), lock_(core.mutex), exceptions_(std::uncaught_exceptions()) {
  bool write = access != Access::Read;
  auto refused = [&] {
    if (d_.poisoned) return Refusal::Poisoned;
    if (write && cleared_here(d_)) return Refusal::ThreadCleared;
    return Refusal::None;
  };
  refusal_ = refused();
  if (refusal_ == Refusal::None && access == Access::Write && owned_elsewhere(d_)) {
    auto deadline = std::chrono::steady_clock::now() + d_.busy_timeout;
    d_.transaction_ended.wait_until(lock_, deadline, [&] {
      return refused() != Refusal::None || !owned_elsewhere(d_);
    });
    refusal_ = refused();
    if (refusal_ == Refusal::None && owned_elsewhere(d_)) refusal_ = Refusal::Busy;
  }
  // Refused, nothing was changed: the mutex is given back unpoisoned.
  if (refusal_ != Refusal::None) lock_.unlock();
}

bool DatabaseLock::transaction_elsewhere() const { return owned_elsewhere(d_); }

DatabaseLock::~DatabaseLock() {
  if (!lock_.owns_lock()) return;
  if (std::uncaught_exceptions() > exceptions_) d_.poisoned = true;
  bool open = d_.inner.db.in_transaction();
  if (open && !d_.transaction_owner) {
    d_.transaction_owner = thread_token();
  } else if (!open && d_.transaction_owner) {
    d_.transaction_owner = 0;
    d_.transaction_ended.notify_all();
  }
  if (d_.poisoned) d_.transaction_ended.notify_all();
  lock_.unlock();
}

std::shared_ptr<const CollectionInfo> resolve_collection_info(Database& d, std::string_view name) {
  std::optional<std::shared_ptr<const CollectionInfo>> info =
      engine_call(d, Access::Read,
                  [&](DbInner& in) -> PyResult<std::shared_ptr<const CollectionInfo>> {
        Result<uint32_t> id = in.db.resolve_collection_id(name);
        if (!id) return std::unexpected(db_error_to_py_err(std::move(id.error())));
        std::shared_ptr<const CollectionInfo> found =
            collection_handle_by_id(in.db.view().catalog, *id);
        if (!found) {
          return std::unexpected(
              PendingError{PyExc_ValueError, "collection missing after resolve"});
        }
        return found;
      });
  return info ? std::move(*info) : nullptr;
}

std::optional<std::string> path_from_py(const Args& args, size_t i) {
  std::optional<std::string> path = args.str(i);
  if (path && path->find('\0') != std::string::npos) {
    raise(PyExc_ValueError, "embedded null byte");
    return std::nullopt;
  }
  return path;
}

Result<Db> open_file_database(const std::string& path) {
  return without_python([&] { return Db::open(path); });
}

namespace {

// ---- Static constructors ----

PyRef new_database(Result<Db> opened, DbInner::Variant variant) {
  if (!opened) return db_error_to_py_err(std::move(opened.error())).raise();
  PyRef made = database_class.make(DbInner{variant, std::move(*opened)});
  if (!made) fault_from_python_error("creating a Database");
  return made;
}

PyRef database_open(const Args& args) {
  std::optional<std::string> path = path_from_py(args, 0);
  if (!path) return {};
  return new_database(open_file_database(*path), DbInner::Variant::File);
}

PyRef database_open_in_memory(const Args&) {
  return new_database(Db::open_in_memory(), DbInner::Variant::Memory);
}

PyRef database_open_snapshot_bytes(const Args& args) {
  std::optional<std::vector<uint8_t>> data = args.bytes(0);
  if (!data) return {};
  return new_database(Db::open_snapshot_bytes(std::move(*data)), DbInner::Variant::Memory);
}

// ---- Instance methods ----

PyRef database_path(Object<Database>& self, const Args&) {
  std::optional<std::string> path =
      engine_call(self.value(), Access::Read,
                  [](DbInner& in) -> PyResult<std::string> { return in.db.path(); });
  return path ? str_to_py(*path) : PyRef();
}

PyRef database_collection_names(Object<Database>& self, const Args&) {
  std::optional<std::vector<std::string>> names =
      engine_call(self.value(), Access::Read,
                  [](DbInner& in) -> PyResult<std::vector<std::string>> {
                    return sorted_collection_names(in.db.view().catalog);
                  });
  if (!names) return {};
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names->size())));
  if (!list) return {};
  for (size_t i = 0; i < names->size(); ++i) {
    PyRef s = str_to_py((*names)[i]);
    if (!s) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

PyRef database_collection(Object<Database>& self, const Args& args) {
  std::optional<std::string> name = args.str(0);
  if (!name) return {};
  if (!resolve_collection_info(self.value(), *name)) return {};
  PyRef made = collection_class.make(Collection{std::move(*name), self.ref()});
  if (!made) fault_from_python_error("creating a Collection");
  return made;
}

PyRef database_snapshot_bytes(Object<Database>& self, const Args&) {
  std::optional<std::vector<uint8_t>> image =
      engine_call(self.value(), Access::Read, [](DbInner& in) -> PyResult<std::vector<uint8_t>> {
        std::optional<std::vector<uint8_t>> bytes;
        if (in.variant == DbInner::Variant::Memory) bytes = in.db.snapshot_bytes();
        if (!bytes) {
          return std::unexpected(PendingError{
              PyExc_ValueError, "snapshot_bytes is only supported for in-memory databases"});
        }
        return std::move(*bytes);
      });
  if (!image) return {};
  return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image->data()),
                                                static_cast<Py_ssize_t>(image->size())));
}

PyResult<Done> file_only(const char* operation) {
  return std::unexpected(PendingError{
      PyExc_ValueError, std::string(operation) + " is only supported for file-backed databases"});
}

PyRef database_compact_to(Object<Database>& self, const Args& args) {
  std::optional<std::string> dest = path_from_py(args, 0);
  if (!dest) return {};
  bool done = engine_call(self.value(), Access::Write, [&](DbInner& in) -> PyResult<Done> {
                if (in.variant != DbInner::Variant::File) return file_only("compact_to");
                return carried(in.db.compact_to(*dest), ErrorForm::WholeText);
              }).has_value();
  return done ? PyRef::borrow(Py_None) : PyRef();
}

PyRef database_compact(Object<Database>& self, const Args&) {
  bool done = engine_call(self.value(), Access::Write, [](DbInner& in) -> PyResult<Done> {
                if (in.variant != DbInner::Variant::File) return file_only("compact_in_place");
                return carried(in.db.compact_in_place(), ErrorForm::WholeText);
              }).has_value();
  return done ? PyRef::borrow(Py_None) : PyRef();
}

PyRef database_transaction(Object<Database>& self, const Args&) {
  PyRef made = transaction_class.make(Transaction{self.ref()});
  if (!made) fault_from_python_error("creating a Transaction");
  return made;
}

#ifdef VELMO_TEST_HOOKS
// Test builds only: faults while holding the mutex, as a broken invariant
// inside an engine call would.
PyRef database_fault_while_locked(Object<Database>& self, const Args&) {
  with_database(self.value(), Access::Read,
                [](DatabaseLock&) -> Done { fault("test fault while the database lock is held"); });
  return {};
}

// Test builds only: holds the mutex for the given milliseconds, with the
// interpreter lock given up, as a long engine call would.
PyRef database_hold_lock(Object<Database>& self, const Args& args) {
  std::optional<uint64_t> ms = args.u64(0);
  if (!ms) return {};
  bool held = with_database(self.value(), Access::Read, [&](DatabaseLock&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
                return Done{};
              }).has_value();
  return held ? none() : PyRef();
}

// Test builds only: sets how long a write waits for another thread's
// transaction, in milliseconds.
PyRef database_set_busy_timeout(Object<Database>& self, const Args& args) {
  std::optional<uint64_t> ms = args.u64(0);
  if (!ms) return {};
  bool set = with_database(self.value(), Access::Read, [&](DatabaseLock&) {
               self.value().core->busy_timeout = std::chrono::milliseconds(*ms);
               return Done{};
             }).has_value();
  return set ? none() : PyRef();
}

// Test builds only: sets how long a write of any database in the process
// waits for another writer's file lock, in milliseconds; 0 sets the default
// again.
PyRef database_set_writer_lock_wait(Object<Database>&, const Args& args) {
  std::optional<uint64_t> ms = args.u64(0);
  if (!ms) return {};
  set_writer_lock_wait(std::chrono::milliseconds(*ms));
  return none();
}

// Test builds only: the n-th file-system change from now on (a write, length
// change, sync, directory sync or rename of any database file in the
// process, counted from 1) fails with EIO, once; 0 disarms. A database
// held in memory makes no such calls.
PyRef database_fail_store_call(Object<Database>& self, const Args& args) {
  std::optional<uint64_t> n = args.u64(0);
  if (!n) return {};
  bool set = with_database(self.value(), Access::Read, [&](DatabaseLock&) {
               if (*n == 0) {
                 set_file_fault_hook(nullptr);
               } else {
                 set_file_fault_hook([left = *n](FileCall) mutable { return --left == 0 ? EIO : 0; });
               }
               return Done{};
             }).has_value();
  return set ? none() : PyRef();
}
#endif

// ---- Docstrings ----

constexpr char kOpenDoc[] =
    "Open or create an on-disk database at the given path.\n"
    "\n"
    "Args:\n"
    "    path (str): Filesystem path to the Velmo file (created if it does not exist).\n"
    "\n"
    "Returns:\n"
    "    Database: Handle backed by a file store.\n"
    "\n"
    "Raises:\n"
    "    OSError: File open/create or I/O failures from the engine.\n"
    "    ValueError: Invalid or unsupported on-disk format.\n"
    "    RuntimeError: Engine reports an unimplemented code path.";

constexpr char kPathDoc[] =
    "Return the path string for this database.\n"
    "\n"
    "For in-memory databases this is ``\":memory:\"`` (see ``open_in_memory``).";

constexpr char kOpenInMemoryDoc[] =
    "Create a new empty in-memory database (``VecStore``; path ``\":memory:\"``).\n"
    "\n"
    "Returns:\n"
    "    Database: In-memory handle; use ``snapshot_bytes`` / ``open_snapshot_bytes`` to "
    "serialize.\n"
    "\n"
    "Raises:\n"
    "    OSError / RuntimeError: If the engine fails to initialize.";

constexpr char kOpenSnapshotBytesDoc[] =
    "Restore an in-memory database from bytes produced by ``snapshot_bytes``.\n"
    "\n"
    "Args:\n"
    "    data (bytes): Full database image (same layout as a file).\n"
    "\n"
    "Returns:\n"
    "    Database: In-memory handle ready for reads and writes.";

constexpr char kSnapshotBytesDoc[] =
    "Serialize an in-memory database to bytes (not supported for on-disk databases).\n"
    "\n"
    "Returns:\n"
    "    bytes: Copy of the full store image.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If this database is file-backed (only in-memory images can be snapshotted "
    "here).\n"
    "    OSError / RuntimeError: Engine errors when reading the buffer.";

constexpr char kRegisterCollectionDoc[] =
    "Register a new collection at schema version 1.\n"
    "\n"
    "Args:\n"
    "    name (str): Collection name (trimmed; must be unique).\n"
    "    fields_json (str): JSON array of field objects, e.g.\n"
    "        ``[{\"path\": [\"title\"], \"type\": \"string\"}, ...]``. See the package README for "
    "the v1 shape.\n"
    "    primary_field (str): Top-level field name used as the primary key.\n"
    "    indexes_json (str | None): Optional JSON array of index objects\n"
    "        ``[{\"name\": \"...\", \"path\": [\"field\"], \"kind\": "
    "\"unique\"|\"index\"|\"non_unique\"}, ...]``.\n"
    "        Each ``path`` must match a field in ``fields_json``; only scalar (or optional "
    "scalar)\n"
    "        fields may be indexed.\n"
    "\n"
    "Returns:\n"
    "    tuple[int, int]: ``(collection_id, schema_version)`` (both ``1`` for a new "
    "collection).\n"
    "\n"
    "Raises:\n"
    "    ValueError: Invalid JSON or schema rules (including unknown types for unsupported "
    "shapes).\n"
    "    OSError / RuntimeError: Mapped from engine errors where applicable.";

constexpr char kRegisterSchemaVersionDoc[] =
    "Register a new schema version for an existing collection.\n"
    "\n"
    "Returns the new schema version number.";

constexpr char kInsertDoc[] =
    "Insert or replace one row (all top-level fields required per schema).\n"
    "\n"
    "Args:\n"
    "    collection_name (str): Registered collection name.\n"
    "    row (dict): Maps field name strings to Python values; must include the primary key.\n"
    "\n"
    "Raises:\n"
    "    ValueError: Unknown field, wrong Python type for schema, or missing required field.\n"
    "    OSError / RuntimeError: Errors reported by the C++ engine.";

constexpr char kGetDoc[] =
    "Fetch the latest row for a primary key, or ``None`` if absent.\n"
    "\n"
    "Args:\n"
    "    collection_name (str): Registered collection name.\n"
    "    pk: Primary-key value compatible with the schema type (e.g. ``str`` for ``string``).\n"
    "\n"
    "Returns:\n"
    "    dict | None: Row as a ``dict`` of field names to Python values, or ``None``.\n"
    "\n"
    "Raises:\n"
    "    ValueError: Unknown collection, missing primary in schema, type mismatch, or "
    "unsupported type.\n"
    "    OSError / RuntimeError: Errors reported by the C++ engine.";

constexpr Method<Database> kDatabaseMethods[] = {
    {"open", database_open, "(path)", kOpenDoc},
    {"path", database_path, "($self)", kPathDoc},
    {"register_collection", database_register_collection,
     "($self, name, fields_json, primary_field, indexes_json=None)", kRegisterCollectionDoc},
    {"collection_names", database_collection_names, "($self)",
     "Return all collection names in sorted order."},
    {"collection", database_collection, "($self, name)",
     "Return a collection handle for building queries."},
    {"insert", database_insert, "($self, collection_name, row)", kInsertDoc},
    {"delete", database_delete, "($self, collection_name, pk)",
     "Delete the latest row for a primary key (no-op if absent)."},
    {"register_schema_version", database_register_schema_version,
     "($self, collection_name, fields_json, indexes_json=None, force=False)",
     kRegisterSchemaVersionDoc},
    {"plan_schema_version", database_plan_schema_version,
     "($self, collection_name, fields_json, indexes_json=None)",
     "Plan a schema version bump and return a JSON-like dict describing required steps."},
    {"backfill_top_level_field", database_backfill_top_level_field,
     "($self, collection_name, field, value)",
     "Backfill a missing top-level field with a fixed value for all rows."},
    {"rebuild_indexes", database_rebuild_indexes, "($self, collection_name)",
     "Rebuild index entries for a collection based on the latest rows."},
    {"get", database_get, "($self, collection_name, pk)", kGetDoc},
    {"open_in_memory", database_open_in_memory, "()", kOpenInMemoryDoc},
    {"open_snapshot_bytes", database_open_snapshot_bytes, "(data)", kOpenSnapshotBytesDoc},
    {"snapshot_bytes", database_snapshot_bytes, "($self)", kSnapshotBytesDoc},
    {"compact_to", database_compact_to, "($self, dest_path)",
     "Rewrite the database file into a compacted image at `dest_path`."},
    {"compact", database_compact, "($self)", "Compact this database in place (rewrites the file)."},
    {"transaction", database_transaction, "($self)",
     "Return a context manager for a multi-write transaction (commits on success, rolls back on "
     "exception)."},
#ifdef VELMO_TEST_HOOKS
    {"_fault_while_locked", database_fault_while_locked, "($self)", ""},
    {"_set_busy_timeout", database_set_busy_timeout, "($self, milliseconds)", ""},
    {"_hold_lock", database_hold_lock, "($self, milliseconds)", ""},
    {"_fail_store_call", database_fail_store_call, "($self, n)", ""},
    {"_set_writer_lock_wait", database_set_writer_lock_wait, "($self, milliseconds)", ""},
#endif
};

}  // namespace

Class<Database> database_class(
    "Database",
    "Python `Database`: Velmo engine behind an internal mutex (safe across threads that release "
    "the GIL).",
    methods<kDatabaseMethods>());

}  // namespace velmo::py
