// The state of a database as its log defines it: catalog, latest rows and
// the two index maps. Held wholly in memory; never written out as such.
#ifndef VELMO_CORE_DB_STATE_H_
#define VELMO_CORE_DB_STATE_H_

#include "core/catalog/catalog.h"
#include "core/db/latest_rows.h"
#include "core/index/index.h"

namespace velmo {

struct DbState {
  Catalog catalog;
  LatestRows latest_rows;
  IndexState indexes;  // unique_indexes and non_unique_indexes

  // Whole-state comparison: every collection, every row, both index maps.
  friend bool operator==(const DbState& a, const DbState& b);
};

}  // namespace velmo

#endif  // VELMO_CORE_DB_STATE_H_
