// velmo.Transaction: the context manager of Database.transaction().
#ifndef VELMO_PYTHON_TRANSACTION_H_
#define VELMO_PYTHON_TRANSACTION_H_

#include <cstdint>
#include <memory>

#include "python/binding.h"

namespace velmo::py {

struct TransactionEnd;

// What a Transaction object holds.
struct Transaction {
  PyRef database;  // the Database that made it
  // The number (DatabaseCore::transactions_begun) of the transaction its
  // last __enter__ began; 0 when it never began one. Guarded by the
  // Database's mutex.
  uint64_t begun = 0;
  // How that transaction ended, until an __exit__ of this object has ended
  // it or told of its end; null after that or when it never began one.
  // Guarded by the Database's mutex.
  std::shared_ptr<TransactionEnd> end = nullptr;
};

extern Class<Transaction> transaction_class;

}  // namespace velmo::py

#endif  // VELMO_PYTHON_TRANSACTION_H_
