// Index batch payloads. A batch that decodes must encode to bytes that
// decode to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/index/index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo;
  auto entries = decode_index_batch(std::span<const uint8_t>(data, size));
  if (!entries) return 0;
  auto back = decode_index_batch(encode_index_batch(*entries));
  if (!back || *back != *entries) abort();
  return 0;
}
