// The payload of a spill-run segment: the entries of one sorted run back to
// back, each as
//
//   missing flag (u8) | key length k (u32 LE) | key | primary-key length p
//   (u32 LE) | primary key
//
// with no count and nothing after the last entry. The collection id is not
// stored.
#ifndef VELMO_CORE_QUERY_SPILL_RUN_H_
#define VELMO_CORE_QUERY_SPILL_RUN_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/query/sort_key.h"

namespace velmo {

// The entries in the order given (the caller sorts them first).
std::vector<uint8_t> encode_sort_run(std::span<const SortEntry> entries);

// A run's payload, read whole, and the position of the next entry.
struct SpillRunReader {
  std::vector<uint8_t> payload;
  size_t position = 0;
};

struct DecodedSortEntry {
  bool missing = false;
  std::string key;
  KeyBytes primary_key;
};

// The entry at the reader's position, advancing past it; none when the
// payload ends there or before the entry is complete (the run ends there).
// Lengths are checked against the bytes left before anything is allocated.
std::optional<DecodedSortEntry> decode_sort_entry(SpillRunReader& reader);

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_SPILL_RUN_H_
