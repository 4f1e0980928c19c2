// Reading the two schema texts, the field list and the index list, into
// field and index definitions. Only the shape is checked here; names,
// duplicate paths and schema changes are judged by the catalog.
#ifndef VELMO_CORE_CATALOG_SCHEMA_JSON_H_
#define VELMO_CORE_CATALOG_SCHEMA_JSON_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/schema.h"

namespace velmo {

// A refused schema text. Every refusal reaches Python as `kind` with
// `message` as its text.
struct SchemaJsonError {
  enum class Kind : uint8_t { ValueError };
  Kind kind = Kind::ValueError;
  std::string message;
};

template <class T>
using SchemaJsonResult = std::expected<T, SchemaJsonError>;

// `fields_json`: a JSON array of field objects, read in array order.
SchemaJsonResult<std::vector<FieldDef>> parse_fields_json(std::string_view text);

// `indexes_json`: a JSON array of index objects over `fields`, the list
// read from the matching `fields_json`.
SchemaJsonResult<std::vector<IndexDef>> parse_indexes_json(std::string_view text,
                                                           const std::vector<FieldDef>& fields);

struct ParsedSchema {
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
};

// Both texts as the schema methods take them: the fields first, then the
// indexes unless `indexes_json` is absent or only White_Space (the whole,
// untrimmed text is read otherwise).
SchemaJsonResult<ParsedSchema> parse_schema_json(std::string_view fields_json,
                                                 std::optional<std::string_view> indexes_json);

}  // namespace velmo

#endif  // VELMO_CORE_CATALOG_SCHEMA_JSON_H_
