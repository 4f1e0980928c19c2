// The JSON reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = velmo::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) (void)v.error().text();
  return 0;
}
