// velmo.Transaction: the context manager of Database.transaction().
#ifndef VELMO_PYTHON_TRANSACTION_H_
#define VELMO_PYTHON_TRANSACTION_H_

#include <cstdint>

#include "python/binding.h"

namespace velmo::py {

// What a Transaction object holds.
struct Transaction {
  PyRef database;  // the Database that made it
  // The number (DatabaseCore::transactions_begun) of the transaction its
  // last __enter__ began; 0 when it never began one. Guarded by the
  // Database's mutex.
  uint64_t begun = 0;
};

extern Class<Transaction> transaction_class;

}  // namespace velmo::py

#endif  // VELMO_PYTHON_TRANSACTION_H_
