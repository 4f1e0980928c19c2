// The SQL SELECT parser on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto statement = velmo::parse_sql_select(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!statement) (void)statement.error().text();
  return 0;
}
