// Where sorted runs wait for the merge: an unnamed temporary file (never the
// database file), gone when the store is dropped. Each run is one segment of
// kind SpillRun with the ordinary segment header, appended one after the
// other from offset 0.
//
// Runs are written once and read back whole once, so the store reads and
// writes the file directly, with no page cache to hold a second copy.
#ifndef VELMO_CORE_QUERY_SPILL_STORE_H_
#define VELMO_CORE_QUERY_SPILL_STORE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/storage/file.h"
#include "core/storage/store.h"

namespace velmo {

// One appended run: its segment offset and payload length.
struct SpillRunRef {
  uint64_t offset = 0;
  uint64_t payload_len = 0;
};

class SpillStore final : public Store {
 public:
  // Creates the temporary file; DbError::Io when that fails.
  static Result<std::unique_ptr<SpillStore>> open();

  Status read_at(uint64_t offset, std::span<uint8_t> buf) override {
    return file_.read_exact_at(offset, buf);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    return file_.write_all_at(offset, bytes);
  }
  Result<uint64_t> len() override { return file_.size(); }
  Status sync() override { return file_.sync(); }
  Status set_len(uint64_t new_len) override { return file_.set_size(new_len); }

 private:
  explicit SpillStore(File file) : file_(std::move(file)) {}
  File file_;
  uint64_t end_ = 0;  // where the next run goes

  friend Result<SpillRunRef> spill_append_run(SpillStore& store, std::span<const uint8_t> payload);
};

// Appends one SpillRun segment after the last; nothing is flushed.
Result<SpillRunRef> spill_append_run(SpillStore& store, std::span<const uint8_t> payload);

// The run's payload: payload_len bytes at the segment offset plus the
// header length. Neither the header nor the checksums are read.
Result<std::vector<uint8_t>> spill_read_run(SpillStore& store, const SpillRunRef& run);

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_SPILL_STORE_H_
