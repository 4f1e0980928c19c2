/*
 * Keeps sorted runs in a temporary file. spill_append_run writes a SpillRun segment at end_ and
 * moves end_ to where the writer stopped. spill_read_run reads back only the payload, which starts
 * after the segment header.
 */
#include "core/query/spill_store.h"

#include "core/storage/append.h"
#include "core/storage/layout.h"

namespace velmo {

Result<std::unique_ptr<SpillStore>> SpillStore::open() {
  auto file = open_unnamed_temp_file();
  if (!file) return Err(file.error());
  return std::unique_ptr<SpillStore>(new SpillStore(std::move(*file)));
}

Result<SpillRunRef> spill_append_run(SpillStore& store, std::span<const uint8_t> payload) {
  SegmentWriter writer{store, store.end_};
  auto offset = append_segment(writer, SegmentKind::SpillRun, payload);
  if (!offset) return Err(offset.error());
  // end_ moves only after a successful append, so a failed one is overwritten by the next run.
  store.end_ = writer.offset;
  return SpillRunRef{*offset, payload.size()};
}

Result<std::vector<uint8_t>> spill_read_run(SpillStore& store, const SpillRunRef& run) {
  std::vector<uint8_t> payload(run.payload_len);
  // The payload starts right after the fixed-length segment header.
  if (auto st = store.read_at(run.offset + kSegmentHeaderLen, payload); !st) return Err(st.error());
  return payload;
}

}  // namespace velmo
