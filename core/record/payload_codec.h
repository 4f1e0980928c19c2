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

enum class Fault : uint8_t { None, Truncated, Mismatch, BadUtf8, NotV1, TooLong, TooManyEmpty };

// Values of a type that encodes to no bytes at all (an object whose members,
// if any, are all such objects) cost nothing to store, so a list count alone
// could make a reader build any number of them. Such list items are counted
// instead: one payload may hold at most as many of these values, nested ones
// included, as it has bytes. The writer counts them the same way and refuses
// a payload that the reader would refuse.
struct ValueBudget {
  uint64_t zero_byte_values = 0;  // writer: spent so far; reader: still allowed

  bool fits(uint64_t payload_bytes) const { return zero_byte_values <= payload_bytes; }
  bool take(uint64_t n) {
    if (n > zero_byte_values) return false;
    zero_byte_values -= n;
    return true;
  }
};

DbError fault_error(Fault f);

Fault write_scalar(const ScalarValue& v, const FieldType& type, ByteWriter& w);
// The forms without a budget check one value alone against its own bytes.
Fault write_value(const RowValue& v, const FieldType& type, ByteWriter& w);
Fault write_value(const RowValue& v, const FieldType& type, ByteWriter& w, ValueBudget& spent);

// A tagged scalar: no tag byte left, then a non-primitive type, then a wrong
// tag, then short value bytes, then bad UTF-8.
Fault read_scalar(ByteReader& r, const FieldType& type, ScalarValue& out);
Fault read_scalar(ByteReader& r, const FieldType& type, RowValue& out);
Fault read_value(ByteReader& r, const FieldType& type, RowValue& out);
Fault read_value(ByteReader& r, const FieldType& type, RowValue& out, ValueBudget& budget);

// Checks one value as read_value does, with the same faults, building nothing.
Fault check_value(ByteReader& r, const FieldType& type, ValueBudget& budget);

// read_record without building the values (v1 builds each scalar to check
// it). A version-1 payload that reads holds primitive values only, each a
// tagged scalar as version 2 writes it.
Result<RecordView> view_record(ByteReader& r, std::span<const FieldDef> fields,
                               std::string_view primary_name, const FieldDef& primary_field,
                               bool v1);

// Everything after the version field. v1 reads each value as a tagged scalar.
Result<DecodedRecord> read_record(ByteReader& r, std::span<const FieldDef> fields,
                                  std::string_view primary_name, const FieldDef& primary_field,
                                  bool v1);

}  // namespace velmo::record_codec

#endif  // VELMO_CORE_RECORD_PAYLOAD_CODEC_H_
