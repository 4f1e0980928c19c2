// Record payloads: the stored form of one row write or delete. Values carry
// no names; they follow the collection's field order and are read back by the
// same field list. The encoder writes version 2; the decoder reads 1 and 2.
#ifndef VELMO_CORE_RECORD_PAYLOAD_H_
#define VELMO_CORE_RECORD_PAYLOAD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"
#include "core/record/schema.h"

namespace velmo {

// The op byte of a record. A decoded record keeps whatever byte was stored.
enum class RecordOp : uint8_t { Insert = 1, Replace = 2, Delete = 3 };

inline constexpr uint16_t kRecordPayloadVersion = 2;

// Where the op byte and the tagged primary key sit in a record payload of
// either version: after the version, the collection id and the schema version.
inline constexpr size_t kRecordOpOffset = 10;
inline constexpr size_t kRecordKeyOffset = 11;

// Whether a payload's op byte says Delete (a delete carries only its key).
inline bool is_delete_record(std::span<const uint8_t> payload) {
  return payload.size() > kRecordOpOffset &&
         payload[kRecordOpOffset] == static_cast<uint8_t>(RecordOp::Delete);
}

struct DecodedRecord {
  ScalarValue primary_key;
  Row values;  // every non-primary field, Null included; never the primary field
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  RecordOp op = RecordOp::Insert;
};

// A checked record whose values are left in their stored form.
struct RecordView {
  ScalarValue primary_key;
  std::span<const uint8_t> key_bytes;  // the tagged primary key as stored
  std::span<const uint8_t> values;     // every record field's value, in order
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  RecordOp op = RecordOp::Insert;
};

// One (field definition, value) pair handed to the encoder. Both point into
// storage the caller keeps alive for the call.
struct RecordFieldValue {
  const FieldDef* field;
  const RowValue* value;
};

// True when the definition belongs to a record: one segment, not the primary.
inline bool is_record_field(const FieldDef& f, std::string_view primary_name) {
  return f.path.size() == 1 && f.path.front() != primary_name;
}

// The definitions whose path is one segment other than the primary name, in
// definition order. Fields with longer paths are never part of a record.
std::vector<const FieldDef*> non_primary_fields(std::span<const FieldDef> fields,
                                                std::string_view primary_name);

// Version-2 payload. The caller passes one pair per non_primary_fields entry,
// in that order; for RecordOp::Delete the pairs are ignored and count 0 is
// written. An absent optional object member is written as Null.
Result<Bytes> encode_record_payload(uint32_t collection_id, uint32_t schema_version, RecordOp op,
                                    const ScalarValue& primary_key, const FieldDef& primary_field,
                                    std::span<const RecordFieldValue> values);

// Same payload, with the values taken from a row by the names of
// non_primary_fields(fields, primary name); a field absent from the row is
// encoded as Null. Suits re-encoding a stored row.
Result<Bytes> encode_record_payload_from_row(uint32_t collection_id, uint32_t schema_version,
                                             RecordOp op, const ScalarValue& primary_key,
                                             const FieldDef& primary_field,
                                             std::span<const FieldDef> fields, const Row& row);

// Reads version 1 or 2 against the collection's current field list. Returns
// the first fault and no partial result.
Result<DecodedRecord> decode_record_payload(std::span<const uint8_t> payload,
                                            std::span<const FieldDef> fields,
                                            std::string_view primary_name,
                                            const FieldDef& primary_field);

// Checks a payload exactly as decode_record_payload does (the same faults,
// in the same order) without building its values. The values of either
// version are then laid out as version 2 writes them.
Result<RecordView> view_record_payload(std::span<const uint8_t> payload,
                                       std::span<const FieldDef> fields,
                                       std::string_view primary_name,
                                       const FieldDef& primary_field);

// The version-1 reader: every value is a tagged scalar. Expects the whole
// payload; its version field is not checked again.
Result<DecodedRecord> decode_record_payload_v1(std::span<const uint8_t> payload,
                                               std::span<const FieldDef> fields,
                                               std::string_view primary_name,
                                               const FieldDef& primary_field);

// One tagged scalar against a primitive type: the kind must equal the type's
// tag. Appends to out; on failure out is left as it was.
Status encode_tagged_scalar(const ScalarValue& value, const FieldType& type, Bytes& out);
Result<ScalarValue> decode_tagged_scalar(ByteReader& in, const FieldType& type);

// One value against any field type. Appends to out; on failure out is left
// as it was.
Status encode_row_value(const RowValue& value, const FieldType& type, Bytes& out);
Result<RowValue> decode_row_value(ByteReader& in, const FieldType& type);

}  // namespace velmo

#endif  // VELMO_CORE_RECORD_PAYLOAD_H_
