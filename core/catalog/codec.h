// Catalog entries: the log record of one catalog change, and their byte
// form. The encoder writes version 4, or version 5 when some object member
// carries constraints; the decoder reads versions 1 to 5.
#ifndef VELMO_CORE_CATALOG_CODEC_H_
#define VELMO_CORE_CATALOG_CODEC_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/record/schema.h"

namespace velmo {

// Limits every written entry must keep so that the decoder reads it back.
inline constexpr size_t kMaxCatalogNameBytes = 1023;  // collection, primary field, index names
inline constexpr uint32_t kMaxTypeNestingDepth = 32;

struct CatalogEntry {
  struct CreateCollection {
    uint32_t id = 0;
    std::string name;
    uint32_t schema_version = 1;
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
    std::optional<std::string> primary_field;
    friend bool operator==(const CreateCollection&, const CreateCollection&) = default;
  };
  struct NewSchemaVersion {
    uint32_t id = 0;
    uint32_t schema_version = 0;
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
    friend bool operator==(const NewSchemaVersion&, const NewSchemaVersion&) = default;
  };

  std::variant<CreateCollection, NewSchemaVersion> v;

  CatalogEntry(CreateCollection e) : v(std::move(e)) {}
  CatalogEntry(NewSchemaVersion e) : v(std::move(e)) {}

  const CreateCollection* as_create() const { return std::get_if<CreateCollection>(&v); }
  const NewSchemaVersion* as_new_version() const { return std::get_if<NewSchemaVersion>(&v); }
  uint32_t id() const { return std::visit([](const auto& e) { return e.id; }, v); }
  const std::vector<FieldDef>& fields() const {
    return std::visit([](const auto& e) -> const std::vector<FieldDef>& { return e.fields; }, v);
  }
  const std::vector<IndexDef>& indexes() const {
    return std::visit([](const auto& e) -> const std::vector<IndexDef>& { return e.indexes; }, v);
  }

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The decoder's own faults. They leave the codec only as Format
// InvalidCatalogPayload whose text is debug().
struct CatalogError {
  enum class Kind : uint8_t {
    UnexpectedEof,
    UnknownCatalogPayloadVersion,  // got
    UnknownEntryKind,              // got
    TrailingBytes,
    TypeNestingTooDeep,            // max
    InvalidUtf8,
    CollectionNameTooLong,         // got
    EmptyCollectionName,
    IndexNameTooLong,              // got
    EmptyIndexName,
    UnknownIndexKind,              // got
  };
  Kind kind = Kind::UnexpectedEof;
  uint64_t value = 0;

  // "UnexpectedEof", "UnknownEntryKind { got: 3 }", "TypeNestingTooDeep { max: 32 }".
  std::string debug() const;
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

DbError catalog_error_to_db_error(const CatalogError& e);

// The payload version encode_catalog_entry writes for these fields: 5 when
// an object member anywhere in them carries constraints, else 4.
uint16_t catalog_entry_version(const std::vector<FieldDef>& fields);

std::vector<uint8_t> encode_catalog_entry(const CatalogEntry& entry);

// Appenders of the entry's parts. With member_constraints (version 5),
// object members are followed by their constraint lists.
void encode_field_type(ByteWriter& w, const FieldType& type, bool member_constraints);
void encode_field_defs(ByteWriter& w, const std::vector<FieldDef>& fields, bool member_constraints);
void encode_index_defs(ByteWriter& w, const std::vector<IndexDef>& indexes);

// Reads one whole payload; the first fault, with nothing kept.
Result<CatalogEntry> decode_catalog_entry(std::span<const uint8_t> bytes);

}  // namespace velmo

#endif  // VELMO_CORE_CATALOG_CODEC_H_
