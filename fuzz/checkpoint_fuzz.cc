// Checkpoint payloads: the decoder, then the rebuild of a whole state.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/db/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo;
  std::span<const uint8_t> payload(data, size);
  if (!decode_checkpoint(payload)) return 0;
  (void)state_from_checkpoint(payload);
  return 0;
}
