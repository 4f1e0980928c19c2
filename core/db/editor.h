// Every change to a Db's state goes through a StateEditor. Inside a
// transaction it logs what each change replaces, so that rollback (or a
// failed commit) restores the committed state; outside one it changes the
// committed state directly.
#ifndef VELMO_CORE_DB_EDITOR_H_
#define VELMO_CORE_DB_EDITOR_H_

#include <cstdint>
#include <string_view>

#include "core/catalog/catalog.h"
#include "core/db/state.h"
#include "core/db/txn.h"
#include "core/index.h"

namespace velmo {

class StateEditor {
 public:
  // txn: the open transaction, or null for changes to the committed state.
  StateEditor(DbState& state, TxnState* txn) : state_(state), txn_(txn) {}

  const DbState& state() const { return state_; }

  // Stores the row under (collection, key), replacing any row there.
  void put_row(uint32_t collection_id, KeyBytes key, RowPtr row);
  // Removes the row under (collection, key); an absent key is no error.
  void erase_row(uint32_t collection_id, const KeyBytes& key);

  // apply_index_entry on the index maps; UniqueViolation changes nothing.
  Status apply_index(const IndexEntry& entry);
  // drop_index on the index maps.
  void drop_index(uint32_t collection_id, std::string_view index_name);

  // apply_catalog_entry on the catalog (the transaction restores the whole
  // catalog it copied at begin).
  Status apply_catalog(CatalogEntry entry);

 private:
  DbState& state_;
  TxnState* txn_;
};

}  // namespace velmo

#endif  // VELMO_CORE_DB_EDITOR_H_
