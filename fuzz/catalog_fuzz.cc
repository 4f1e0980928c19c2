// Catalog entry payloads. An entry that decodes must encode to bytes that
// decode to an equal entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/catalog/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo;
  auto entry = decode_catalog_entry(std::span<const uint8_t>(data, size));
  if (!entry) return 0;
  std::vector<uint8_t> bytes = encode_catalog_entry(*entry);
  auto back = decode_catalog_entry(bytes);
  if (!back || !(*back == *entry)) abort();
  return 0;
}
