// Record payloads. The first byte picks a field list from fuzz_schemas();
// past the last one, a u32-length-prefixed catalog entry follows and its
// fields are used. The rest is the payload. A payload that decodes must
// encode again, and that encoding must read back to itself. Reading it as a
// stored row must fail exactly as the decoder does, or give a row that
// decodes to the decoder's row and reads each field's scalar as it holds.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/catalog/codec.h"
#include "core/db/stored_row.h"
#include "core/record/payload.h"
#include "fuzz/fuzz_schemas.h"

namespace {

using namespace velmo;

// Whether two fields of one level (the top or an object's members, at any
// depth) share a name. The catalog does not refuse such a schema; a record
// decoded under it keeps the last of the values, so it cannot round-trip.
bool has_duplicate_names(const std::vector<FieldDef>& fields) {
  std::set<std::string> seen;
  for (const FieldDef& f : fields) {
    if (f.path.size() == 0) continue;
    if (!seen.insert(f.path.front()).second) return true;
    for (const FieldType* t = &f.type;; t = &t->item()) {
      if (t->tag == FieldTypeTag::Object && has_duplicate_names(t->members)) return true;
      if (t->tag != FieldTypeTag::Optional && t->tag != FieldTypeTag::List) break;
    }
  }
  return false;
}

bool has_nested_path(const std::vector<FieldDef>& fields) {
  for (const FieldDef& f : fields)
    if (f.path.size() != 1) return true;
  return false;
}

// Equal values, doubles compared by their bits (a NaN equals itself).
bool same_value(const RowValue& a, const RowValue& b);

bool same_row(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !same_value(x->second, y->second)) return false;
  return true;
}

bool same_value(const RowValue& a, const RowValue& b) {
  if (a.kind() != b.kind()) return false;
  if (const double* x = std::get_if<double>(&a.v))
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b.v));
  if (const List* x = a.as_list()) {
    const List& y = *b.as_list();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!same_value((*x)[i], y[i])) return false;
    return true;
  }
  if (const FieldMap* x = a.as_object()) return same_row(*x, *b.as_object());
  return a == b;
}

void check_stored_row(std::span<const uint8_t> payload, const std::vector<FieldDef>& fields,
                      const FieldDef& pf, const Result<DecodedRecord>& rec) {
  ShapesByFields shapes;
  auto stored = read_stored_record(payload, fields, pf, shapes);
  if (!rec) {
    if (stored || stored.error().text() != rec.error().text()) abort();
    return;
  }
  if (!stored || stored->key != scalar_key_bytes(rec->primary_key)) abort();
  if (rec->op == RecordOp::Delete) {
    if (stored->row) abort();
    return;
  }
  Row want = rec->values;
  want.set(pf.path.front(), RowValue(rec->primary_key));
  if (!same_row(stored->row->decode(), want)) abort();
  ScalarValue got;
  for (const auto& [name, value] : want) {
    bool found = stored->row->scalar_at(FieldPath{{name}}, got);
    std::optional<ScalarValue> expect = row_value_as_scalar(value);
    if (found != expect.has_value() || (found && !same_value(RowValue(got), RowValue(*expect))))
      abort();
  }
}

void check(std::span<const uint8_t> payload, const std::vector<FieldDef>& fields,
           const std::string& primary) {
  const FieldDef* pf = top_level_field(fields, primary);
  if (!pf || has_nested_path(fields)) return;
  auto rec = decode_record_payload(payload, fields, primary, *pf);
  check_stored_row(payload, fields, *pf, rec);
  if (!rec || has_duplicate_names(fields)) return;
  auto again = encode_record_payload_from_row(rec->collection_id, rec->schema_version, rec->op,
                                              rec->primary_key, *pf, fields, rec->values);
  if (!again) abort();  // a decoded record always encodes
  auto back = decode_record_payload(*again, fields, primary, *pf);
  if (!back) abort();  // and what was written reads back
  auto third = encode_record_payload_from_row(back->collection_id, back->schema_version, back->op,
                                              back->primary_key, *pf, fields, back->values);
  if (!third || *third != *again) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<fuzz::FuzzSchema> schemas = fuzz::fuzz_schemas();
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] < schemas.size()) {
    check(in, schemas[data[0]].fields, schemas[data[0]].primary);
    return 0;
  }
  ByteReader r(in);
  auto entry_bytes = r.len_prefixed();
  if (!entry_bytes) return 0;
  auto entry = decode_catalog_entry(*entry_bytes);
  if (!entry) return 0;
  const CatalogEntry::CreateCollection* create = entry->as_create();
  std::string primary = create && create->primary_field ? *create->primary_field : "id";
  check(in.subspan(r.position()), entry->fields(), primary);
  return 0;
}
