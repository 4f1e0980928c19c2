/*
 * Turns scalars into sort keys whose bytewise order is kind order first and then value order, and
 * sorts spill entries by them. append_sort_key writes the kind byte and then a fixed eight-byte
 * big-endian form for the numeric kinds, one byte for Bool, or the helper's raw bytes for String,
 * Bytes and Uuid. spill_order compares the missing flag, then the key, then the primary key.
 * sort_entries sorts by that order ascending, or by its reverse for Desc.
 */
#include "core/query/sort_key.h"

#include <algorithm>
#include <bit>

#include "core/query/scalar_order.h"

namespace velmo {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

void append_be64(uint64_t v, std::string& out) {
  // Most significant byte first, so comparing two such eight-byte strings bytewise matches
  // comparing the numbers unsigned.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Any variant whose first eight alternatives are the scalar kinds in kind
// order (ScalarValue, RowValue::Variant), holding one of them.
template <class Variant>
void append_sort_key(const Variant& v, std::string& out) {
  auto kind = static_cast<ScalarKind>(v.index());
  // The kind byte leads, so a lower kind sorts before every value of a higher kind, whatever the
  // values are.
  out.push_back(static_cast<char>(kind));
  switch (kind) {
    case ScalarKind::Bool:
      out.push_back(std::get<bool>(v) ? '\1' : '\0');
      break;
    case ScalarKind::Int64:
      // Flipping the sign bit keeps signed order as unsigned order: -1 becomes 0x7FFFFFFFFFFFFFFF
      // and 0 becomes 0x8000000000000000, so -1 sorts first.
      append_be64(static_cast<uint64_t>(std::get<int64_t>(v)) ^ kSignBit, out);
      break;
    case ScalarKind::Uint64:
      append_be64(std::get<uint64_t>(v), out);
      break;
    case ScalarKind::Float64: {
      // Positive values above every negative one; negative values with all
      // bits inverted, so that a larger magnitude sorts first.
      uint64_t bits = std::bit_cast<uint64_t>(std::get<double>(v));
      // Worked values: 1.0 (0x3FF0000000000000) becomes 0xBFF0000000000000; -1.0
      // (0xBFF0000000000000) becomes 0x400FFFFFFFFFFFFF; 0.0 becomes 0x8000000000000000; -0.0
      // becomes 0x7FFFFFFFFFFFFFFF, just below 0.0.
      append_be64(bits & kSignBit ? ~bits : bits | kSignBit, out);
      break;
    }
    case ScalarKind::String:
    case ScalarKind::Bytes:
    case ScalarKind::Uuid:
      append_raw_scalar_bytes(v, out);
      break;
    case ScalarKind::Timestamp:
      // Timestamps are signed like Int64 and get the same sign-bit flip.
      append_be64(static_cast<uint64_t>(std::get<Timestamp>(v).value) ^ kSignBit, out);
      break;
  }
}

std::strong_ordering bytewise(const std::string& a, const std::string& b) {
  return compare_bytes(a.data(), a.size(), b.data(), b.size());
}

}  // namespace

std::string scalar_sort_key(const ScalarValue& value) {
  std::string key;
  append_sort_key(value, key);
  return key;
}

std::optional<std::string> sort_key_at_path(const Row& row, const FieldPath& path) {
  const RowValue* value = value_at_path(row, path);
  // Absent or non-scalar gives none, and the caller then marks its entry missing.
  if (!value || !value->is_scalar()) return std::nullopt;
  std::string key;
  append_sort_key(value->v, key);
  return key;
}

std::optional<std::string> sort_key_at_path(const PackedRow& row, const FieldPath& path) {
  // Read into a local value, because a packed row has no stored variant to point into.
  ScalarValue value;
  if (!row.scalar_at(path, value)) return std::nullopt;
  std::string key;
  append_sort_key(value, key);
  return key;
}

std::strong_ordering spill_order(bool a_missing, const std::string& a_key,
                                 const KeyBytes& a_primary, bool b_missing,
                                 const std::string& b_key, const KeyBytes& b_primary) {
  // Ascending puts missing entries last, and since Desc reverses the whole order they come first
  // there.
  if (a_missing != b_missing)
    return a_missing ? std::strong_ordering::greater : std::strong_ordering::less;
  // A missing entry carries an empty key, so two missing entries are ordered by primary key alone.
  if (auto c = bytewise(a_key, b_key); c != 0) return c;
  return bytewise(a_primary, b_primary);
}

std::strong_ordering spill_order(const SortEntry& a, const SortEntry& b) {
  return spill_order(a.missing, a.key, a.primary_key, b.missing, b.key, b.primary_key);
}

void sort_entries(std::vector<SortEntry>& entries, SortDirection direction) {
  if (direction == SortDirection::Asc) {
    // If the primary keys are distinct the order is strict and total, so the result does not
    // depend on how std::sort treats equal elements.
    std::sort(entries.begin(), entries.end(),
              [](const SortEntry& a, const SortEntry& b) { return spill_order(a, b) < 0; });
  } else {
    // Comparing with > reverses every tier, including the missing placement and the primary-key
    // tie-break.
    std::sort(entries.begin(), entries.end(),
              [](const SortEntry& a, const SortEntry& b) { return spill_order(a, b) > 0; });
  }
}

}  // namespace velmo
