// Log replay: turns the committed part of an image's segment log into engine
// state. One walk of the log checks every segment header and payload
// checksum and decides which data segments are committed (transaction
// framing at format minor 6), keeping the catalog entries' payloads. The
// committed catalog entries are applied first, in log order; then one more
// pass reads the committed index batches and records again and applies each
// as it comes. On a long log the records, the unique index entries and the
// non-unique index entries are each applied on a thread of their own. Faults
// are reported as if every index batch went before any record: the first
// index batch fault, then a read failure, then the first record fault.
// Replay only reads the store.
#ifndef VELMO_CORE_DB_REPLAY_H_
#define VELMO_CORE_DB_REPLAY_H_

#include <cstdint>
#include <span>

#include "core/db/state.h"
#include "core/db/stored_row.h"
#include "core/error.h"
#include "core/catalog/schema_history.h"
#include "core/storage/store.h"

namespace velmo {

// A fresh state built from the log from `start` (log_start) on. At format
// minor 6, data segments in front of the log's first transaction marker were
// written under an older format and count as committed.
Result<DbState> replay_full_log(Store& store, uint64_t start, uint16_t format_minor);

// Applies the log from `start` onto an existing state (one restored from a
// checkpoint) and its schema history. `unframed_prefix`: whether data
// segments before the first marker met from `start` on are committed (no
// marker lies between log_start and `start`). On failure the state is left
// partly changed.
Status replay_log_from(Store& store, uint64_t start, uint16_t format_minor, bool unframed_prefix,
                       DbState& state, SchemaHistory& history);

// The record step: decodes one record payload with the fields of the schema
// version it names and applies it to the latest rows. A version the
// collection never had fails with InvalidSchemaVersion (current, record's).
Status apply_record_segment(std::span<const uint8_t> payload, const Catalog& catalog,
                            const SchemaHistory& history, LatestRows& rows,
                            ShapesByFields& shapes);

}  // namespace velmo

#endif  // VELMO_CORE_DB_REPLAY_H_
