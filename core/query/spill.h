// ORDER BY through sorted runs: the executor of the DB-API cursor.
//
// Every matching row becomes a sort entry with an order-preserving key; the
// entries are sorted in runs of at most kSpillRunEntries, written as
// spill-run segments to an unnamed temporary file (never to the database
// file), and merged lazily. Dropping the result closes the file.
#ifndef VELMO_CORE_QUERY_SPILL_H_
#define VELMO_CORE_QUERY_SPILL_H_

#include <cstddef>
#include <optional>
#include <string>

#include "core/db/state.h"
#include "core/error.h"
#include "core/query/execute.h"
#include "core/query/predicate.h"

namespace velmo {

inline constexpr size_t kSpillRunEntries = 2048;

// What one spilled ORDER BY wrote: the runs and the entries in them.
struct SpillStats {
  uint64_t runs = 0;
  uint64_t entries = 0;
};

// Without an ORDER BY: execute_lazy. With one and no path: the in-memory
// sort of execute_to_rows. With one and a path (a file database): sorted
// through spill runs; the path only marks the database as a file database
// and is never opened. The temporary file is created with the first run (an
// empty result creates none); one that cannot be created or written is
// DbError::Io.
Result<QueryRows> execute_with_spill(const DbState& view, const QuerySpec& spec,
                                     const std::optional<std::string>& path);
// The same, counting what was spilled into *stats (left as it was when the
// request does not spill).
Result<QueryRows> execute_with_spill(const DbState& view, const QuerySpec& spec,
                                     const std::optional<std::string>& path, SpillStats* stats);

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_SPILL_H_
