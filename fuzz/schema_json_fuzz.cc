// The schema texts: the input up to its first NUL byte is the field list,
// the rest (when there is a NUL) the index list. A schema that reads must
// encode as a catalog entry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/catalog/codec.h"
#include "core/catalog/schema_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nul = text.find('\0');
  std::optional<std::string_view> indexes;
  if (nul != std::string_view::npos) indexes = text.substr(nul + 1);
  auto schema = parse_schema_json(text.substr(0, nul), indexes);
  if (!schema) return 0;
  (void)encode_catalog_entry(CatalogEntry(CatalogEntry::CreateCollection{
      1, "c", 1, std::move(schema->fields), std::move(schema->indexes), std::nullopt}));
  return 0;
}
