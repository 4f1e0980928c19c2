#include "python/transaction.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "python/database.h"

namespace velmo::py {

namespace {

// What __exit__ found under the mutex: done; the open transaction is
// another thread's and the call must wait for it as a write does; or the
// transaction the object began was rolled back before a normal exit.
enum class Exit : uint8_t { Done, Wait, RolledBack };

// The error of a normal exit whose transaction something else rolled back.
constexpr char kRolledBack[] =
    "the transaction of this block was rolled back before the block ended";

// True while the transaction that t began is the open one. One that ended
// (committed, rolled back with its thread, or ended through another
// Transaction) stays ended: a later transaction has another number.
bool began_the_open_one(const Transaction& t, DatabaseLock& lock) {
  return lock.db().in_transaction() && t.begun == lock.core().transactions_begun;
}

// Begins the Database's one transaction, owned by the calling thread; while
// another thread's transaction is open, waits for it to end first. The
// thread is recorded first, so that the transaction is rolled back should
// the thread end with it open.
PyRef transaction_enter(Object<Transaction>& self, const Args&) {
  Transaction& t = self.value();
  Database& d = database_of(t.database);
  if (!record_transaction_thread(d)) return {};
  auto end = std::make_shared<TransactionEnd>();
  bool begun = raised(with_database(d, Access::Write, [&](DatabaseLock& lock) {
                 Status st = lock.db().begin_transaction();
                 if (st) {
                   t.begun = ++lock.core().transactions_begun;
                   t.end = end;
                   lock.core().last_begun_end = end;
                 }
                 return carried(std::move(st));
               })).has_value();
  return begun ? PyRef::borrow(Py_None) : PyRef();
}

// Commits the open transaction, or rolls it back when the block raised
// (exc_type given and not None). Never swallows the block's exception. A
// Transaction that began a transaction ends only that one: once it has
// ended, the call changes nothing and waits for nothing, but the first
// normal exit after something else rolled it back (its thread's end,
// another Transaction, a failed commit) raises RuntimeError kRolledBack.
// One that never began a transaction ends the open one. A transaction open
// in another thread is not this thread's to end: waits for it to end
// first, as a write does.
PyRef transaction_exit(Object<Transaction>& self, const Args& args) {
  bool rollback = !args.is_none(0);
  Transaction& t = self.value();
  Database& d = database_of(t.database);
  auto end = [&](DatabaseLock& lock) -> PyResult<Exit> {
    if (t.begun != 0 && !began_the_open_one(t, lock)) {
      std::shared_ptr<TransactionEnd> ended = std::exchange(t.end, nullptr);
      bool lost = ended && !ended->committed && !rollback;
      return lost ? Exit::RolledBack : Exit::Done;
    }
    if (lock.transaction_elsewhere()) return Exit::Wait;
    t.end.reset();  // ended here: nothing is left to tell
    if (!rollback) {
      // A transaction open here is the one numbered transactions_begun.
      bool open = lock.db().in_transaction();
      PyResult<Done> committed = carried(lock.db().commit());
      if (!committed) return std::unexpected(std::move(committed.error()));
      if (open && lock.core().last_begun_end) lock.core().last_begun_end->committed = true;
    } else {
      lock.db().rollback();
    }
    return Exit::Done;
  };
  std::optional<Exit> r = raised(with_database(d, Access::End, end));
  if (r == Exit::Wait) r = raised(with_database(d, Access::Write, end));
  if (r == Exit::RolledBack) return raise(PyExc_RuntimeError, kRolledBack);
  return r ? PyRef::borrow(Py_False) : PyRef();
}

constexpr Method<Transaction> kTransactionMethods[] = {
    {"__enter__", transaction_enter, "($self)", ""},
    {"__exit__", transaction_exit, "($self, exc_type=None, _exc_value=None, _traceback=None)", ""},
};

}  // namespace

Class<Transaction> transaction_class(
    "Transaction",
    "Context manager returned by ``Database.transaction()`` (``with`` / ``__enter__`` / "
    "``__exit__``).",
    methods<kTransactionMethods>());

}  // namespace velmo::py
