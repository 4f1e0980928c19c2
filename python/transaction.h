// velmo.Transaction: the context manager of Database.transaction().
#ifndef VELMO_PYTHON_TRANSACTION_H_
#define VELMO_PYTHON_TRANSACTION_H_

#include "python/binding.h"

namespace velmo::py {

// What a Transaction object holds.
struct Transaction {
  PyRef database;  // the Database that made it
};

extern Class<Transaction> transaction_class;

}  // namespace velmo::py

#endif  // VELMO_PYTHON_TRANSACTION_H_
