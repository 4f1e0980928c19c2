/*
 * Stores a row as one allocation: a PackedRow header followed by its body, which is the tagged
 * primary key and then each record field's value in storage order. RowShape::make prepares the
 * shared field list once, including a name-sorted table that maps each decoded name to a value
 * slot. pack encodes a Row through record_codec, and make copies the bytes into place. Readers
 * either decode the whole body, or walk it with skip_packed_value, optionally from value_starts
 * offsets, and read one scalar in place with read_packed_scalar.
 */
#include "core/record/packed_row.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "absl/container/flat_hash_set.h"

#include "core/record/payload_codec.h"

namespace velmo {

using record_codec::Fault;

RowShapeRef RowShape::make(std::span<const FieldDef> fields, std::string_view primary_name) {
  auto* s = new RowShape();
  s->fields_.assign(fields.begin(), fields.end());
  // The primary field is the first of that name, as the engine finds it.
  for (size_t i = s->fields_.size(); i-- > 0;) {
    const FieldDef& f = s->fields_[i];
    // Walking down and overwriting on each match leaves primary_ at the lowest matching index;
    // with no match it stays 0.
    if (f.path.size() == 1 && f.path.front() == primary_name) s->primary_ = i;
  }
  // values_ points into fields_, which is not changed after this, so the pointers stay valid for
  // the shape's life.
  for (const FieldDef& f : s->fields_)
    if (is_record_field(f, primary_name)) s->values_.push_back(&f);

  // Later fields of one name win: walk backwards and keep the first seen.
  const std::string& primary = s->fields_[s->primary_].path.front();
  // The set holds views of strings in fields_, and each Entry keeps a pointer to one, so every
  // name in order_ lives as long as the shape.
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(s->values_.size() + 1);
  seen.insert(primary);
  s->order_.push_back({&primary, kPrimary});
  // Example: record fields a, b, a give entries a→slot 2 and b→slot 1; the earlier a is skipped as
  // already seen.
  for (size_t i = s->values_.size(); i-- > 0;) {
    const std::string& name = s->values_[i]->path.front();
    if (seen.insert(name).second) s->order_.push_back({&name, static_cast<uint32_t>(i)});
  }
  // Names are unique by now, so an unstable sort is enough and find can binary-search them.
  std::ranges::sort(s->order_, [](const Entry& a, const Entry& b) { return *a.name < *b.name; });
  return RowShapeRef(s);
}

const RowShape::Entry* RowShape::find(std::string_view name) const {
  auto it = std::ranges::lower_bound(order_, name, std::less<>{},
                                     [](const Entry& e) { return std::string_view(*e.name); });
  return it != order_.end() && *it->name == name ? &*it : nullptr;
}

RowPtr PackedRow::make(RowShapeRef shape, std::span<const uint8_t> key,
                       std::span<const uint8_t> values) {
  size_t n = key.size() + values.size();
  // The bytes sit right after the header, where data() points (this + 1); release frees the block
  // with the matching operator delete.
  void* mem = ::operator new(sizeof(PackedRow) + n);
  auto* r = new (mem) PackedRow(std::move(shape), static_cast<uint32_t>(n));
  if (!key.empty()) std::memcpy(r->data(), key.data(), key.size());
  // The key goes first and the values right after it. key() later returns the key bytes as stored,
  // so the rewrite below makes every true Bool key equal as bytes.
  if (!values.empty()) std::memcpy(r->data() + key.size(), values.data(), values.size());
  // A stored Bool reads any non-zero byte as true; its key bytes are 00 01.
  if (n >= 2 && r->data()[0] == static_cast<uint8_t>(FieldTypeTag::Bool) && r->data()[1] > 1)
    r->data()[1] = 1;
  return RowPtr(r);
}

void PackedRow::release(const PackedRow* r) {
  // The object was built by placement new, so its destructor runs explicitly, which also drops its
  // shape reference.
  r->~PackedRow();
  ::operator delete(const_cast<PackedRow*>(r));
}

Result<RowPtr> PackedRow::pack(RowShapeRef shape, const Row& row) {
  // kNull is written for a record field absent from the row; write_value accepts a null only for
  // an Optional type and reports Mismatch otherwise.
  static const RowValue kNull;
  Bytes body;
  ByteWriter w(body);
  const RowValue* pk = row.find(shape->primary_name());
  std::optional<ScalarValue> key = pk ? row_value_as_scalar(*pk) : std::nullopt;
  if (!key) return Err(record_codec::fault_error(Fault::Mismatch));
  if (Fault f = record_codec::write_scalar(*key, shape->primary().type, w); f != Fault::None)
    return Err(record_codec::fault_error(f));
  // One budget is shared by every value and accumulates the zero-byte values that their lists
  // build.
  record_codec::ValueBudget spent;
  for (const FieldDef* f : shape->values()) {
    const RowValue* v = row.find(f->path.front());
    if (Fault fault = record_codec::write_value(v ? *v : kNull, f->type, w, spent); fault != Fault::None)
      return Err(record_codec::fault_error(fault));
  }
  // PackedRow keeps its size as uint32_t, so a longer body is refused before make narrows it.
  if (body.size() > std::numeric_limits<uint32_t>::max())
    return Err(record_codec::fault_error(Fault::TooLong));
  return make(std::move(shape), body);
}

Row PackedRow::decode() const {
  ByteReader r(body());
  Row row;
  const RowShape& s = *shape_;
  // Values are decoded in storage order first, because row_order is by name and drops the slots of
  // earlier duplicates.
  std::vector<RowValue> values(s.values().size());
  RowValue key;
  // Read faults are ignored here, as the bytes were checked against the shape before make stored
  // them.
  record_codec::read_scalar(r, s.primary().type, key);
  // For a body cut from a record payload, size_ + 64 exceeds that payload's length (the body plus
  // 15 bytes of header and count). That length is the allowance walk_record checked the values
  // under.
  record_codec::ValueBudget budget{size_ + 64};
  for (size_t i = 0; i < values.size(); ++i)
    record_codec::read_value(r, s.values()[i]->type, values[i], budget);
  row.reserve(s.row_order().size());
  // Each slot is moved from at most once, since each name and each slot appears once in row_order.
  for (const RowShape::Entry& e : s.row_order())
    row.push_back_sorted(*e.name, e.slot == RowShape::kPrimary ? std::move(key) : std::move(values[e.slot]));
  return row;
}

ScalarValue PackedRow::primary_key() const {
  ByteReader r(body());
  ScalarValue key;
  read_packed_scalar(r, shape_->primary().type, key);
  return key;
}

std::string_view PackedRow::key() const {
  const char* p = reinterpret_cast<const char*>(data());
  // The first byte is the stored type tag. Bool keeps both the tag and the value byte. String and
  // Bytes give only the content after their little-endian u32 length: for example, bytes 03 00 00
  // 00 give the 3 bytes after them. Uuid gives 16 bytes, and every other tag gives 8, each without
  // the tag.
  switch (static_cast<FieldTypeTag>(data()[0])) {
    case FieldTypeTag::Bool: return {p, 2};
    case FieldTypeTag::String:
    case FieldTypeTag::Bytes: {
      uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(data()[1 + i]) << (8 * i);
      return {p + 5, n};
    }
    case FieldTypeTag::Uuid: return {p + 1, 16};
    default: return {p + 1, 8};
  }
}

ByteReader PackedRow::reader_at(const RowShape::Entry& entry, const FieldType*& type) const {
  ByteReader r(body());
  const RowShape& s = *shape_;
  if (entry.slot == RowShape::kPrimary) {
    type = &s.primary().type;
    return r;
  }
  // Values carry no offsets, so reaching slot k means skipping the primary and the k values before
  // it, in time linear in k.
  skip_packed_value(r, s.primary().type);
  for (uint32_t i = 0; i < entry.slot; ++i) skip_packed_value(r, s.values()[i]->type);
  type = &s.values()[entry.slot]->type;
  return r;
}

std::vector<uint32_t> PackedRow::value_starts() const {
  const RowShape& s = *shape_;
  std::vector<uint32_t> out;
  out.reserve(s.values().size());
  ByteReader r(body());
  skip_packed_value(r, s.primary().type);
  for (const FieldDef* f : s.values()) {
    // Offsets are relative to body(), which is what the starts overload of reader_at takes
    // subspans of.
    out.push_back(static_cast<uint32_t>(r.position()));
    skip_packed_value(r, f->type);
  }
  return out;
}

ByteReader PackedRow::reader_at(const RowShape::Entry& entry, const FieldType*& type,
                                std::span<const uint32_t> starts) const {
  const RowShape& s = *shape_;
  if (entry.slot == RowShape::kPrimary) {
    type = &s.primary().type;
    return ByteReader(body());
  }
  type = &s.values()[entry.slot]->type;
  // starts must come from value_starts() of this same row.
  return ByteReader(body().subspan(starts[entry.slot]));
}

bool PackedRow::scalar_at(const FieldPath& path, ScalarValue& out) const {
  return scalar_at(path, out, {});
}

bool PackedRow::scalar_at(const FieldPath& path, ScalarValue& out,
                          std::span<const uint32_t> starts) const {
  const RowShape::Entry* entry = shape_->find(path.front());
  if (!entry) return false;
  const FieldType* type;
  // An empty starts span selects the walking reader_at; a filled one jumps straight to the value.
  ByteReader r = starts.empty() ? reader_at(*entry, type) : reader_at(*entry, type, starts);
  for (size_t seg = 1; seg < path.size(); ++seg) {
    // Optional layers: Null ends the path.
    while (type->tag == FieldTypeTag::Optional) {
      // A missing presence byte reads as 0 and so ends the path like Null.
      if (r.u8().value_or(0) == 0) return false;
      type = &type->item();
    }
    if (type->tag != FieldTypeTag::Object) return false;
    // The member of that name; of several, the last, as the decoder keeps.
    const std::string& name = path.segments[seg];
    const FieldType* found = nullptr;
    // Each member is located before it is skipped, so at ends on the last member of that name and
    // r ends past the whole object. For path a.b with members b then c, at stops at b's tag.
    ByteReader at = r;
    for (const FieldDef& m : type->members) {
      if (m.path.front() == name) {
        found = &m.type;
        at = r;
      }
      skip_packed_value(r, m.type);
    }
    if (!found) return false;
    type = found;
    r = at;
  }
  return read_packed_scalar(r, *type, out);
}

RowValue read_packed_value(ByteReader& r, const FieldType& type) {
  RowValue v;
  // The bytes passed the reader's own budget when they were stored.
  record_codec::ValueBudget budget{r.remaining() + 64 + r.position()};
  // Position plus remaining is the length the reader spans; with the 64 added, this matches
  // decode's headroom over a body.
  record_codec::read_value(r, type, v, budget);
  return v;
}

void skip_packed_value(ByteReader& r, const FieldType& type) {
  switch (type.tag) {
    case FieldTypeTag::Optional:
      // A zero presence byte, or none left, means Null and leaves nothing further to skip.
      if (r.u8().value_or(0) != 0) skip_packed_value(r, type.item());
      return;
    case FieldTypeTag::List: {
      uint32_t n = r.u32().value_or(0);
      // The loop stops once the reader is exhausted, whatever the count says.
      for (uint32_t i = 0; i < n && !r.at_end(); ++i) skip_packed_value(r, type.item());
      return;
    }
    case FieldTypeTag::Object:
      for (const FieldDef& m : type.members) skip_packed_value(r, m.type);
      return;
    default: break;
  }
  // A tagged scalar (enums are tagged strings).
  uint8_t tag = r.u8().value_or(0);
  // The width follows the tag byte in the data rather than type.tag, so an Enum field needs no
  // case of its own.
  switch (static_cast<FieldTypeTag>(tag)) {
    case FieldTypeTag::Bool: r.take(1); return;
    case FieldTypeTag::String:
    case FieldTypeTag::Bytes: r.len_prefixed(); return;
    case FieldTypeTag::Uuid: r.take(16); return;
    default: r.take(8); return;
  }
}

bool read_packed_scalar(ByteReader& r, const FieldType& type, ScalarValue& out) {
  const FieldType* t = &type;
  while (t->tag == FieldTypeTag::Optional) {
    if (r.u8().value_or(0) == 0) return false;
    t = &t->item();
  }
  if (t->tag == FieldTypeTag::List || t->tag == FieldTypeTag::Object) return false;
  auto tag = r.u8();
  if (!tag) return false;
  switch (static_cast<FieldTypeTag>(*tag)) {
    case FieldTypeTag::Bool: out = r.u8().value_or(0) != 0; return true;
    case FieldTypeTag::Int64: out = r.i64().value_or(0); return true;
    case FieldTypeTag::Uint64: out = r.u64().value_or(0); return true;
    case FieldTypeTag::Float64: out = r.f64().value_or(0); return true;
    case FieldTypeTag::Timestamp: out = Timestamp{r.i64().value_or(0)}; return true;
    case FieldTypeTag::String: {
      auto s = r.len_prefixed();
      if (!s) return false;
      // Re-emplacing only when out holds another kind keeps an existing string's buffer, which
      // assign then reuses across many rows.
      if (out.index() != 4) out.emplace<4>();
      std::get<4>(out).assign(reinterpret_cast<const char*>(s->data()), s->size());
      return true;
    }
    case FieldTypeTag::Bytes: {
      auto s = r.len_prefixed();
      if (!s) return false;
      if (out.index() != 5) out.emplace<5>();
      std::get<5>(out).assign(s->begin(), s->end());
      return true;
    }
    case FieldTypeTag::Uuid: {
      auto s = r.take(16);
      if (!s) return false;
      Uuid u;
      std::copy(s->begin(), s->end(), u.bytes.begin());
      out = u;
      return true;
    }
    // Any other tag returns false with out untouched, as do the list, object and Null cases above.
    default: return false;
  }
}

}  // namespace velmo
