#include "python/transaction.h"

#include "python/database.h"

namespace velmo::py {

namespace {

// Begins the Database's one transaction, owned by the calling thread; while
// another thread's transaction is open, waits for it to end first. The
// thread is recorded first, so that the transaction is rolled back should
// the thread end with it open.
PyRef transaction_enter(Object<Transaction>& self, const Args&) {
  Database& d = database_of(self.value().database);
  if (!record_transaction_thread(d)) return {};
  bool begun = engine_call(d, Access::Write, [](DbInner& in) {
                 return in.db.begin_transaction();
               }).has_value();
  return begun ? PyRef::borrow(Py_None) : PyRef();
}

// Commits the open transaction, or rolls it back when the block raised
// (exc_type given and not None). Never swallows the block's exception. A
// transaction open in another thread is not this thread's to end: waits
// for it to end first, as a write does.
PyRef transaction_exit(Object<Transaction>& self, const Args& args) {
  bool rollback = !args.is_none(0);
  Database& d = database_of(self.value().database);
  bool ended = engine_call(d, Access::Write, [&](DbInner& in) -> Status {
                 if (!rollback) return in.db.commit();
                 in.db.rollback();
                 return {};
               }).has_value();
  return ended ? PyRef::borrow(Py_False) : PyRef();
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
