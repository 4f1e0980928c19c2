// Version-1 record payloads: read only. Every value is a tagged scalar, so
// only primitive field types can be read from them.
#include "core/record/payload.h"
#include "core/record/payload_codec.h"

namespace velmo {

Result<DecodedRecord> decode_record_payload_v1(std::span<const uint8_t> payload,
                                               std::span<const FieldDef> fields,
                                               std::string_view primary_name,
                                               const FieldDef& primary_field) {
  ByteReader r(payload);
  if (!r.u16()) return Err(format_error(FormatError::Code::TruncatedRecordPayload));
  return record_codec::read_record(r, fields, primary_name, primary_field, /*v1=*/true);
}

}  // namespace velmo
