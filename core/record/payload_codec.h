// Value-level pieces shared by the record payload readers and writer. Faults
// are small codes while a payload is walked and become a DbError only once, at
// the public entry points.
#ifndef VELMO_CORE_RECORD_PAYLOAD_CODEC_H_
#define VELMO_CORE_RECORD_PAYLOAD_CODEC_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/record/payload.h"
#include "core/record/schema.h"

namespace velmo::record_codec {

enum class Fault : uint8_t { None, Truncated, Mismatch, BadUtf8, NotV1, TooLong };

DbError fault_error(Fault f);

// True when the definition belongs to a record: one segment, not the primary.
inline bool is_record_field(const FieldDef& f, std::string_view primary_name) {
  return f.path.size() == 1 && f.path.front() != primary_name;
}

Fault write_scalar(const ScalarValue& v, const FieldType& type, ByteWriter& w);
Fault write_value(const RowValue& v, const FieldType& type, ByteWriter& w);

// A tagged scalar: no tag byte left, then a non-primitive type, then a wrong
// tag, then short value bytes, then bad UTF-8.
Fault read_scalar(ByteReader& r, const FieldType& type, ScalarValue& out);
Fault read_scalar(ByteReader& r, const FieldType& type, RowValue& out);
Fault read_value(ByteReader& r, const FieldType& type, RowValue& out);

// Everything after the version field. v1 reads each value as a tagged scalar.
Result<DecodedRecord> read_record(ByteReader& r, std::span<const FieldDef> fields,
                                  std::string_view primary_name, const FieldDef& primary_field,
                                  bool v1);

}  // namespace velmo::record_codec

#endif  // VELMO_CORE_RECORD_PAYLOAD_CODEC_H_
