// Checkpoint loading. A checkpoint is a log segment (kind 4) holding a whole
// engine state as of a log position; the current superblock may name one.
// The system reads checkpoints and never writes one.
//
// Payload (little-endian): u16 version 0, u64 log position, u32 n and n
// length-prefixed catalog entries, u32 m and m length-prefixed record
// payloads, then one length-prefixed index batch. Nothing may follow.
#ifndef VELMO_CORE_DB_CHECKPOINT_H_
#define VELMO_CORE_DB_CHECKPOINT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/catalog/codec.h"
#include "core/db/state.h"
#include "core/error.h"
#include "core/index/index.h"
#include "core/catalog/schema_history.h"
#include "core/storage/store.h"

namespace velmo {

struct Checkpoint {
  uint64_t log_position = 0;
  std::vector<CatalogEntry> catalog_entries;
  std::vector<Bytes> record_payloads;  // decoded later, against the rebuilt catalog
  std::vector<IndexEntry> index_entries;
};

// A state rebuilt from a checkpoint, with the schema history its catalog
// entries give and the position from which the log is replayed onto it.
struct CheckpointState {
  DbState state;
  SchemaHistory history;
  uint64_t log_position = 0;
};

// Every short read fails with InvalidCatalogPayload "unexpected eof"; a
// version other than 0 with UnsupportedVersion {0, version}.
Result<Checkpoint> decode_checkpoint(std::span<const uint8_t> payload);

// Rebuilds catalog, rows and index maps. A Delete record removes its key.
Result<CheckpointState> state_from_checkpoint(std::span<const uint8_t> payload);

// None when the superblock names no checkpoint (offset or flag 0), when the
// offset lies outside the log, or when the segment there is of another kind.
// A damaged checkpoint is an error; opening then replays the whole log.
Result<std::optional<CheckpointState>> load_checkpoint(Store& store, uint64_t offset,
                                                       uint32_t flag);

}  // namespace velmo

#endif  // VELMO_CORE_DB_CHECKPOINT_H_
