/*
 * Converts row values to and from their tagged byte form. A scalar is a tag byte equal to its
 * variant index followed by its body; an Optional is a presence byte 0 or 1; a List is a u32 count
 * and then its items; an Object is its members in definition order, with no names. write_value
 * encodes, read_value builds RowValues, and check_value validates without building; each walks the
 * FieldType recursively and returns a Fault that fault_error maps to a DbError. walk_record drives
 * one of them over a whole record for view_record and read_record, and a ValueBudget limits how
 * many values lists of zero-byte items may produce.
 */
#include "core/record/payload_codec.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace velmo::record_codec {

namespace {

// Lengths and counts are stored as u32, so this is the most a string, byte string or list may
// hold.
constexpr uint64_t kMaxCount = std::numeric_limits<uint32_t>::max();
// Upper bound on list items reserved ahead of reading them.
constexpr size_t kMaxListReserve = 1048576;

// ScalarValue and RowValue::Variant share their first eight alternatives, so
// one body serves both.
template <class V>
Fault write_scalar_variant(const V& v, FieldTypeTag tag, ByteWriter& w) {
  // Tag enumerators number like the variant's alternatives: a value matches only when its
  // alternative index equals the tag, e.g. a Timestamp (index 7) only under the Timestamp tag.
  if (v.index() != static_cast<size_t>(tag)) return Fault::Mismatch;
  w.u8(static_cast<uint8_t>(tag));
  switch (tag) {
    case FieldTypeTag::Bool: w.u8(std::get<0>(v) ? 1 : 0); break;
    case FieldTypeTag::Int64: w.i64(std::get<1>(v)); break;
    case FieldTypeTag::Uint64: w.u64(std::get<2>(v)); break;
    case FieldTypeTag::Float64: w.f64(std::get<3>(v)); break;
    case FieldTypeTag::String: {
      const std::string& s = std::get<4>(v);
      if (s.size() > kMaxCount) return Fault::TooLong;
      w.str(s);
      break;
    }
    case FieldTypeTag::Bytes: {
      const Bytes& b = std::get<5>(v);
      if (b.size() > kMaxCount) return Fault::TooLong;
      w.bytes(b);
      break;
    }
    case FieldTypeTag::Uuid: w.raw(std::get<6>(v).bytes.data(), 16); break;
    case FieldTypeTag::Timestamp: w.i64(std::get<7>(v).value); break;
    default: return Fault::Mismatch;
  }
  return Fault::None;
}

// The value bytes after a tag that already matched a primitive tag.
template <class V>
Fault read_scalar_body(ByteReader& r, FieldTypeTag tag, V& out) {
  switch (tag) {
    case FieldTypeTag::Bool: {
      auto b = r.u8();
      if (!b) return Fault::Truncated;
      out.template emplace<0>(*b != 0);
      return Fault::None;
    }
    case FieldTypeTag::Int64:
    case FieldTypeTag::Timestamp: {
      auto x = r.i64();
      if (!x) return Fault::Truncated;
      if (tag == FieldTypeTag::Int64) out.template emplace<1>(*x);
      else out.template emplace<7>(Timestamp{*x});
      return Fault::None;
    }
    case FieldTypeTag::Uint64: {
      auto x = r.u64();
      if (!x) return Fault::Truncated;
      out.template emplace<2>(*x);
      return Fault::None;
    }
    case FieldTypeTag::Float64: {
      auto x = r.f64();
      if (!x) return Fault::Truncated;
      out.template emplace<3>(*x);
      return Fault::None;
    }
    case FieldTypeTag::String: {
      // Emplacing first lets r.str decode straight into the variant's string.
      std::string& s = out.template emplace<4>();
      switch (r.str(s)) {
        case ByteReader::StrStatus::Ok: return Fault::None;
        case ByteReader::StrStatus::Truncated: return Fault::Truncated;
        case ByteReader::StrStatus::BadUtf8: return Fault::BadUtf8;
      }
      return Fault::Truncated;
    }
    case FieldTypeTag::Bytes: {
      auto b = r.len_prefixed();
      if (!b) return Fault::Truncated;
      out.template emplace<5>(b->begin(), b->end());
      return Fault::None;
    }
    case FieldTypeTag::Uuid: {
      auto b = r.take(16);
      if (!b) return Fault::Truncated;
      Uuid u;
      std::copy(b->begin(), b->end(), u.bytes.begin());
      out.template emplace<6>(u);
      return Fault::None;
    }
    default: return Fault::Mismatch;
  }
}

template <class V>
Fault read_tagged(ByteReader& r, const FieldType& type, V& out) {
  // The tag is read before the type is judged, so a payload ending here is Truncated even for a
  // type version 1 cannot hold. After that, a non-primitive type gives NotV1 and a different tag
  // gives Mismatch.
  auto tag = r.u8();
  if (!tag) return Fault::Truncated;
  if (!type.is_primitive()) return Fault::NotV1;
  if (*tag != static_cast<uint8_t>(type.tag)) return Fault::Mismatch;
  return read_scalar_body(r, type.tag, out);
}

// Enum values are stored as tagged strings.
Fault read_string_scalar(ByteReader& r, RowValue& out) {
  auto tag = r.u8();
  if (!tag) return Fault::Truncated;
  if (*tag != static_cast<uint8_t>(FieldTypeTag::String)) return Fault::Mismatch;
  return read_scalar_body(r, FieldTypeTag::String, out.v);
}

// Fewest bytes one value of the type can take; bounds what a stored list
// count may reserve.
size_t min_encoded_size(const FieldType& t) {
  // Bool is a tag plus a byte; String, Bytes and Enum are a tag plus a u32 length when empty; Uuid
  // is a tag plus 16 bytes; Optional is a zero presence byte; List is a zero count; the rest are a
  // tag plus 8 bytes.
  switch (t.tag) {
    case FieldTypeTag::Bool: return 2;
    case FieldTypeTag::String:
    case FieldTypeTag::Bytes:
    case FieldTypeTag::Enum: return 5;
    case FieldTypeTag::Uuid: return 17;
    case FieldTypeTag::Optional: return 1;
    case FieldTypeTag::List: return 4;
    // An object is only its members, so one with no members, or only such members, encodes to 0
    // bytes, and a list of them could claim any count without holding bytes.
    case FieldTypeTag::Object: {
      size_t n = 0;
      for (const FieldDef& m : t.members) n += min_encoded_size(m.type);
      return n;
    }
    default: return 9;  // 8-byte numbers and timestamps
  }
}

// The values one value of a zero-byte type builds: itself and, for an
// object, its members' values.
uint64_t zero_byte_values(const FieldType& t) {
  // Example: Object{a: Object{}} counts itself and a, giving 2.
  uint64_t n = 1;
  for (const FieldDef& m : t.members) n += zero_byte_values(m.type);
  return n;
}

// What a list of n items of the type costs against a ValueBudget: nothing
// unless its items encode to no bytes at all.
uint64_t list_cost(const FieldType& item, uint64_t n) {
  // Example: 1000 items of an empty object cost 1000. Item types that encode to at least one byte
  // cost 0, because reading more of them than the bytes hold fails as Truncated.
  return min_encoded_size(item) == 0 ? n * zero_byte_values(item) : 0;
}


}  // namespace

DbError fault_error(Fault f) {
  switch (f) {
    case Fault::Truncated: return format_error(FormatError::Code::TruncatedRecordPayload);
    case Fault::BadUtf8: return format_error(FormatError::Code::RecordInvalidUtf8);
    case Fault::NotV1: return format_error(FormatError::Code::UnsupportedTypeV1);
    case Fault::TooLong:
      return DbError(schema_err::unrepresentable(
          "value too large to store: texts, byte strings and lists hold at most 4294967295 "
          "bytes or items"));
    case Fault::TooManyEmpty:
      return DbError(schema_err::unrepresentable(
          "value too large to store: lists of empty objects hold at most as many items in all "
          "as the record has bytes"));
    case Fault::None:
    case Fault::Mismatch: break;
  }
  return format_error(FormatError::Code::RecordTypeMismatch);
}

Fault write_scalar(const ScalarValue& v, const FieldType& type, ByteWriter& w) {
  return write_scalar_variant(v, type.tag, w);
}

Fault write_value(const RowValue& v, const FieldType& type, ByteWriter& w) {
  // A fresh budget counts only this value's zero-byte items, which spent.fits checks against the
  // bytes this call wrote; failing that gives TooManyEmpty.
  ValueBudget spent;
  size_t start = w.size();
  if (Fault f = write_value(v, type, w, spent); f != Fault::None) return f;
  return spent.fits(w.size() - start) ? Fault::None : Fault::TooManyEmpty;
}

Fault write_value(const RowValue& v, const FieldType& type, ByteWriter& w, ValueBudget& spent) {
  const FieldType* t = &type;
  // Null is accepted only by an Optional type and then takes a single 0 byte, however many
  // Optional layers the type nests.
  if (v.is_null()) {
    if (t->tag != FieldTypeTag::Optional) return Fault::Mismatch;
    w.u8(0);
    return Fault::None;
  }
  // A present value writes 1 for each Optional layer, e.g. Optional<Optional<Int64>> gives 01 01
  // and then the tagged Int64.
  while (t->tag == FieldTypeTag::Optional) {
    w.u8(1);
    t = &t->item();
  }
  switch (t->tag) {
    case FieldTypeTag::List: {
      const List* list = v.as_list();
      if (!list) return Fault::Mismatch;
      // The budget is charged before the items are written, so nested lists of empty objects add
      // up across the whole value.
      if (list->size() > kMaxCount) return Fault::TooLong;
      spent.zero_byte_values += list_cost(t->item(), list->size());
      w.u32(static_cast<uint32_t>(list->size()));
      for (const RowValue& item : *list)
        if (Fault f = write_value(item, t->item(), w, spent); f != Fault::None) return f;
      return Fault::None;
    }
    case FieldTypeTag::Object: {
      const FieldMap* obj = v.as_object();
      if (!obj) return Fault::Mismatch;
      // Members are written in definition order, each looked up by name; names in the map that the
      // type lacks are ignored.
      for (const FieldDef& m : t->members) {
        const RowValue* mv = obj->find(m.path.front());
        // A missing required member is reported as Truncated, which fault_error turns into
        // TruncatedRecordPayload.
        if (!mv) {
          // An optional member may be left out; it reads back as Null.
          if (m.type.tag != FieldTypeTag::Optional) return Fault::Truncated;
          w.u8(0);
          continue;
        }
        if (Fault f = write_value(*mv, m.type, w, spent); f != Fault::None) return f;
      }
      return Fault::None;
    }
    case FieldTypeTag::Enum:
      // An Enum value must be a string scalar and is written under the String tag, as
      // read_string_scalar expects.
      if (v.kind() != static_cast<size_t>(ScalarKind::String)) return Fault::Mismatch;
      return write_scalar_variant(v.v, FieldTypeTag::String, w);
    default:
      // The remaining tags go to write_scalar_variant, which reports Mismatch for a value of
      // another kind or a tag it has no case for.
      if (!v.is_scalar()) return Fault::Mismatch;
      return write_scalar_variant(v.v, t->tag, w);
  }
}

Fault read_scalar(ByteReader& r, const FieldType& type, ScalarValue& out) {
  return read_tagged(r, type, out);
}

Fault read_scalar(ByteReader& r, const FieldType& type, RowValue& out) {
  return read_tagged(r, type, out.v);
}

Fault read_value(ByteReader& r, const FieldType& type, RowValue& out) {
  // Without a caller's budget, the bytes left in the reader bound the zero-byte values.
  ValueBudget budget{r.remaining()};
  return read_value(r, type, out, budget);
}

Fault read_value(ByteReader& r, const FieldType& type, RowValue& out, ValueBudget& budget) {
  switch (type.tag) {
    case FieldTypeTag::Optional: {
      auto b = r.u8();
      if (!b) return Fault::Truncated;
      if (*b == 0) {
        out.v.emplace<Null>();
        return Fault::None;
      }
      // Presence bytes other than 0 and 1 are refused rather than read as present.
      if (*b != 1) return Fault::Mismatch;
      return read_value(r, type.item(), out, budget);
    }
    case FieldTypeTag::List: {
      auto n = r.u32();
      if (!n) return Fault::Truncated;
      // Items of no bytes are paid for from the budget; a count that would
      // build more of them than it allows claims more than the payload holds.
      if (!budget.take(list_cost(type.item(), *n))) return Fault::Truncated;
      List& list = out.v.emplace<List>();
      // The reserve is capped so a large stored count cannot reserve beyond kMaxListReserve items
      // before they are read; the list still grows to the full count as items arrive.
      list.reserve(std::min(r.reserve_hint(*n, min_encoded_size(type.item())), kMaxListReserve));
      for (uint32_t i = 0; i < *n; ++i) {
        // Each item is built in place at the end of the list; the first failing item stops the
        // read with its fault.
        if (Fault f = read_value(r, type.item(), list.emplace_back(), budget); f != Fault::None)
          return f;
      }
      return Fault::None;
    }
    case FieldTypeTag::Object: {
      // Members come in definition order; of two of one name the later wins.
      std::vector<FieldMap::Entry> members;
      members.reserve(type.members.size());
      for (const FieldDef& m : type.members) {
        RowValue v;
        if (Fault f = read_value(r, m.type, v, budget); f != Fault::None) return f;
        members.emplace_back(m.path.front(), std::move(v));
      }
      out.v.emplace<FieldMap>(FieldMap::from_entries(std::move(members)));
      return Fault::None;
    }
    case FieldTypeTag::Enum: return read_string_scalar(r, out);
    default: return read_tagged(r, type, out.v);
  }
}

// Walks a value the way read_value does, with the same faults in the same order and the same
// budget charges, but builds nothing.
Fault check_value(ByteReader& r, const FieldType& type, ValueBudget& budget) {
  switch (type.tag) {
    case FieldTypeTag::Optional: {
      auto b = r.u8();
      if (!b) return Fault::Truncated;
      if (*b == 0) return Fault::None;
      if (*b != 1) return Fault::Mismatch;
      return check_value(r, type.item(), budget);
    }
    case FieldTypeTag::List: {
      auto n = r.u32();
      if (!n) return Fault::Truncated;
      if (!budget.take(list_cost(type.item(), *n))) return Fault::Truncated;
      for (uint32_t i = 0; i < *n; ++i)
        if (Fault f = check_value(r, type.item(), budget); f != Fault::None) return f;
      return Fault::None;
    }
    case FieldTypeTag::Object:
      for (const FieldDef& m : type.members)
        if (Fault f = check_value(r, m.type, budget); f != Fault::None) return f;
      return Fault::None;
    default: break;
  }
  auto tag = r.u8();
  if (!tag) return Fault::Truncated;
  FieldTypeTag want = type.tag == FieldTypeTag::Enum ? FieldTypeTag::String : type.tag;
  if (*tag != static_cast<uint8_t>(want)) return Fault::Mismatch;
  switch (want) {
    case FieldTypeTag::Bool: return r.take(1) ? Fault::None : Fault::Truncated;
    case FieldTypeTag::Uuid: return r.take(16) ? Fault::None : Fault::Truncated;
    case FieldTypeTag::Bytes: return r.len_prefixed() ? Fault::None : Fault::Truncated;
    case FieldTypeTag::String: {
      auto s = r.len_prefixed();
      if (!s) return Fault::Truncated;
      std::string_view v(reinterpret_cast<const char*>(s->data()), s->size());
      // Strings are checked for UTF-8 here as r.str does when reading, so a check rejects the same
      // strings a decode would.
      return is_valid_utf8(v) ? Fault::None : Fault::BadUtf8;
    }
    default: return r.take(8) ? Fault::None : Fault::Truncated;
  }
}

namespace {

// Where read_record and view_record differ: the record's header and key
// as both read them, and positions in the payload.
struct RecordHead {
  ScalarValue primary_key;
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  RecordOp op = RecordOp::Insert;
  size_t key_start = 0, key_end = 0, values_start = 0;
};

// Everything after the version field, each record field's value read by
// read_field(field, budget), which returns its fault. Faults in the order
// the format gives them.
template <class ReadField>
Result<RecordHead> walk_record(ByteReader& r, std::span<const FieldDef> fields,
                               std::string_view primary_name, const FieldDef& primary_field,
                               ReadField read_field) {
  // Position plus remaining is the whole span the reader covers, including the version already
  // read; it becomes the zero-byte budget for all values.
  const uint64_t payload_len = r.position() + r.remaining();
  auto collection_id = r.u32();
  auto schema_version = r.u32();
  auto op = r.u8();
  // The three header fields are read before any is tested, so a short header gives a single
  // Truncated.
  if (!collection_id || !schema_version || !op) return Err(fault_error(Fault::Truncated));
  RecordHead head;
  head.collection_id = *collection_id;
  head.schema_version = *schema_version;
  head.op = static_cast<RecordOp>(*op);
  // key_start and key_end are offsets from the reader's start, the base that view_record later
  // slices r.consumed() by.
  head.key_start = r.position();
  if (Fault f = read_scalar(r, primary_field.type, head.primary_key); f != Fault::None)
    return Err(fault_error(f));
  head.key_end = r.position();
  auto count = r.u32();
  if (!count) return Err(fault_error(Fault::Truncated));
  head.values_start = r.position();
  // A delete must state count 0; any value bytes after it then fail the trailing-bytes test.
  if (head.op == RecordOp::Delete) {
    if (*count != 0) return Err(fault_error(Fault::Mismatch));
  } else {
    size_t n = 0;
    // The count must equal the number of record fields, e.g. fields id, a, b, c.d with primary id
    // give 2.
    for (const FieldDef& f : fields) n += is_record_field(f, primary_name);
    if (*count != n) return Err(fault_error(Fault::Mismatch));
    // One budget spans all values of the record, so empty-object lists in different fields share
    // it.
    ValueBudget budget{payload_len};
    for (const FieldDef& f : fields) {
      if (!is_record_field(f, primary_name)) continue;
      if (Fault fault = read_field(f, budget); fault != Fault::None) return Err(fault_error(fault));
    }
  }
  // Trailing bytes are checked last, so any fault in the values is reported first.
  if (!r.at_end()) return Err(format_error(FormatError::Code::RecordTrailingBytes));
  return head;
}

}  // namespace

Result<RecordView> view_record(ByteReader& r, std::span<const FieldDef> fields,
                               std::string_view primary_name, const FieldDef& primary_field,
                               bool v1) {
  auto head = walk_record(r, fields, primary_name, primary_field,
                          [&](const FieldDef& f, ValueBudget& budget) {
                            // Version 1 values go through read_tagged, which gives NotV1 for any
                            // non-primitive field, so an accepted v1 record has the same bytes v2
                            // writes for primitive fields; the value read is discarded.
                            if (!v1) return check_value(r, f.type, budget);
                            RowValue v;
                            return read_scalar(r, f.type, v);
                          });
  if (!head) return Err(std::move(head.error()));
  RecordView rec;
  rec.collection_id = head->collection_id;
  rec.schema_version = head->schema_version;
  rec.op = head->op;
  rec.primary_key = std::move(head->primary_key);
  // walk_record has already passed the at_end test, so consumed() spans the whole payload, and
  // rec's spans point into the caller's bytes.
  std::span<const uint8_t> read = r.consumed();
  rec.key_bytes = read.subspan(head->key_start, head->key_end - head->key_start);
  rec.values = read.subspan(head->values_start);
  return rec;
}

Result<DecodedRecord> read_record(ByteReader& r, std::span<const FieldDef> fields,
                                  std::string_view primary_name, const FieldDef& primary_field,
                                  bool v1) {
  DecodedRecord rec;
  std::vector<FieldMap::Entry> values;
  auto head = walk_record(r, fields, primary_name, primary_field,
                          [&](const FieldDef& f, ValueBudget& budget) {
                            RowValue v;
                            // Version 1 reads each field as a tagged scalar and leaves the budget
                            // unused.
                            Fault fault = v1 ? read_scalar(r, f.type, v) : read_value(r, f.type, v, budget);
                            // Only values read without a fault are collected; on a fault
                            // walk_record returns the error and values is dropped.
                            if (fault == Fault::None) values.emplace_back(f.path.front(), std::move(v));
                            return fault;
                          });
  if (!head) return Err(std::move(head.error()));
  // Of two fields of one name the later one's value is kept.
  rec.values = FieldMap::from_entries(std::move(values));
  rec.collection_id = head->collection_id;
  rec.schema_version = head->schema_version;
  rec.op = head->op;
  rec.primary_key = std::move(head->primary_key);
  return rec;
}

}  // namespace velmo::record_codec
