#include "python/transaction.h"

namespace velmo::py {

Class<Transaction> transaction_class(
    "Transaction",
    "Context manager returned by ``Database.transaction()`` (``with`` / ``__enter__`` / "
    "``__exit__``).");

}  // namespace velmo::py
