// Version-2 record payloads: the writer, the version dispatch of the reader,
// and the single-value entry points.
#include <limits>

#include "core/record/payload.h"
#include "core/record/payload_codec.h"

namespace velmo {

using record_codec::Fault;
using record_codec::fault_error;

namespace {

// Header, primary key and value count, then the values that write_values
// appends (none for a delete). Room is reserved for the header, the key and a
// few bytes per value; the vector grows past it only for long texts and lists.
template <class WriteValues>
Result<Bytes> encode_payload(uint32_t collection_id, uint32_t schema_version, RecordOp op,
                             const ScalarValue& primary_key, const FieldDef& primary_field,
                             size_t value_count, WriteValues write_values) {
  // With 3 values this reserves 32 + 48 = 80 bytes; the fixed header written next takes 11 of them
  // (2 + 4 + 4 + 1).
  Bytes out;
  out.reserve(32 + 16 * value_count);
  ByteWriter w(out);
  // The version comes first because known_version reads this u16 before anything else to pick the
  // v1 or v2 reader.
  w.u16(kRecordPayloadVersion);
  w.u32(collection_id);
  w.u32(schema_version);
  w.u8(static_cast<uint8_t>(op));
  // The key is written as a tagged scalar; a fault such as a value not matching the key type ends
  // the encode before any value is written.
  if (Fault f = record_codec::write_scalar(primary_key, primary_field.type, w); f != Fault::None)
    return Err(fault_error(f));
  // A delete ignores value_count and write_values: it ends with a zero count and no values, so no
  // budget check is needed.
  if (op == RecordOp::Delete) {
    w.u32(0);
    return out;
  }
  // Checked before narrowing, so a count above the u32 limit cannot wrap to a small count that
  // disagrees with the values that follow.
  if (value_count > std::numeric_limits<uint32_t>::max()) return Err(fault_error(Fault::TooLong));
  w.u32(static_cast<uint32_t>(value_count));
  // Starts at zero and is shared across all values, so zero-byte values nested in different fields
  // add up.
  record_codec::ValueBudget spent;
  if (Fault f = write_values(w, spent); f != Fault::None) return Err(fault_error(f));
  // The bound is the whole payload's size, header included: a 40-byte payload holding 41 zero-byte
  // values is refused, matching the limit the reader applies.
  if (!spent.fits(out.size())) return Err(fault_error(Fault::TooManyEmpty));
  return out;
}

// Appends what write produces; on a fault, cuts out back to where it was.
template <class Write>
Status append_or_restore(Bytes& out, Write write) {
  // Everything before mark is left untouched; on a fault only this call's partial bytes are cut,
  // so out never ends in a half-written value.
  size_t mark = out.size();
  ByteWriter w(out);
  if (Fault f = write(w); f != Fault::None) {
    out.resize(mark);
    return Err(fault_error(f));
  }
  return {};
}

}  // namespace

std::vector<const FieldDef*> non_primary_fields(std::span<const FieldDef> fields,
                                                std::string_view primary_name) {
  std::vector<const FieldDef*> out;
  // Keeps schema order; the pointers point into fields and stay valid only as long as that storage
  // does.
  for (const FieldDef& f : fields)
    if (is_record_field(f, primary_name)) out.push_back(&f);
  return out;
}

Result<Bytes> encode_record_payload(uint32_t collection_id, uint32_t schema_version, RecordOp op,
                                    const ScalarValue& primary_key, const FieldDef& primary_field,
                                    std::span<const RecordFieldValue> values) {
  return encode_payload(collection_id, schema_version, op, primary_key, primary_field,
                        values.size(), [&](ByteWriter& w, record_codec::ValueBudget& spent) {
                          for (const RecordFieldValue& fv : values)
                            if (Fault f = record_codec::write_value(*fv.value, fv.field->type, w,
                                                                    spent);
                                f != Fault::None)
                              return f;
                          return Fault::None;
                        });
}

Result<Bytes> encode_record_payload_from_row(uint32_t collection_id, uint32_t schema_version,
                                             RecordOp op, const ScalarValue& primary_key,
                                             const FieldDef& primary_field,
                                             std::span<const FieldDef> fields, const Row& row) {
  // The primary key's name is the first segment of its path, so the path must not be empty.
  const std::string& primary_name = primary_field.path.front();
  size_t n = 0;
  // Uses the same is_record_field test as the loop at 178, so the count written in the header
  // equals the number of values the loop writes.
  for (const FieldDef& f : fields) n += is_record_field(f, primary_name);
  return encode_payload(collection_id, schema_version, op, primary_key, primary_field, n,
                        [&](ByteWriter& w, record_codec::ValueBudget& spent) {
                          // A field absent from the row is written as Null; write_value decides
                          // whether Null is allowed for that field's type.
                          static const RowValue kNull;
                          for (const FieldDef& f : fields) {
                            if (!is_record_field(f, primary_name)) continue;
                            // Only the first segment of each field's path is looked up in the row.
                            const RowValue* v = row.find(f.path.front());
                            if (Fault fault =
                                    record_codec::write_value(v ? *v : kNull, f.type, w, spent);
                                fault != Fault::None)
                              return fault;
                          }
                          return Fault::None;
                        });
}

namespace {

// The payload's version, 1 or 2, read from r; any other is a fault.
Result<uint16_t> known_version(ByteReader& r) {
  auto version = r.u16();
  if (!version) return Err(format_error(FormatError::Code::TruncatedRecordPayload));
  // Any version other than 1 or 2 fails with an error that carries the version read.
  if (*version != 1 && *version != 2)
    return Err(DbError(fmt_err::unknown_record_payload_version(*version)));
  return *version;
}

}  // namespace

Result<DecodedRecord> decode_record_payload(std::span<const uint8_t> payload,
                                            std::span<const FieldDef> fields,
                                            std::string_view primary_name,
                                            const FieldDef& primary_field) {
  ByteReader r(payload);
  auto version = known_version(r);
  if (!version) return Err(std::move(version.error()));
  // The v1 decoder is given the whole payload and reads the version itself, so r's position is not
  // used here.
  if (*version == 1) return decode_record_payload_v1(payload, fields, primary_name, primary_field);
  // r is already past the version field, which is where read_record expects to begin.
  return record_codec::read_record(r, fields, primary_name, primary_field, /*v1=*/false);
}

Result<RecordView> view_record_payload(std::span<const uint8_t> payload,
                                       std::span<const FieldDef> fields,
                                       std::string_view primary_name,
                                       const FieldDef& primary_field) {
  ByteReader r(payload);
  auto version = known_version(r);
  if (!version) return Err(std::move(version.error()));
  // Both versions continue from r; only the v1 flag differs.
  return record_codec::view_record(r, fields, primary_name, primary_field, *version == 1);
}

Status encode_tagged_scalar(const ScalarValue& value, const FieldType& type, Bytes& out) {
  // On a fault, out is cut back to its size before the call.
  return append_or_restore(out, [&](ByteWriter& w) { return record_codec::write_scalar(value, type, w); });
}

Result<ScalarValue> decode_tagged_scalar(ByteReader& in, const FieldType& type) {
  ScalarValue v;
  if (Fault f = record_codec::read_scalar(in, type, v); f != Fault::None) return Err(fault_error(f));
  return v;
}

Status encode_row_value(const RowValue& value, const FieldType& type, Bytes& out) {
  // This form takes no shared budget, so zero-byte values are checked only against this one
  // value's own bytes.
  return append_or_restore(out, [&](ByteWriter& w) { return record_codec::write_value(value, type, w); });
}

Result<RowValue> decode_row_value(ByteReader& in, const FieldType& type) {
  RowValue v;
  // Like the encoder, the single-value reader has no shared budget and checks the value only
  // against its own bytes.
  if (Fault f = record_codec::read_value(in, type, v); f != Fault::None) return Err(fault_error(f));
  return v;
}

}  // namespace velmo
