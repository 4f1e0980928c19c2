// Stored rows in their compact form.
//
// A stored row is the value part of its record payload: the tagged primary
// key, then every record field's value in definition order, exactly as the
// version-2 encoder writes them. Names and types live once in a RowShape,
// shared by every row written under the same field list. A row is one
// allocation: a small header and its bytes. It decodes, on the way out, to
// the same Row the record decoder gives: every record field by name, the
// primary field holding its key.
#ifndef VELMO_CORE_RECORD_PACKED_ROW_H_
#define VELMO_CORE_RECORD_PACKED_ROW_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"
#include "core/record/schema.h"

namespace velmo {

// Reference-counted handle to an immutable object that has `refs_` and a
// static `release`. Copies share the object; the last one frees it.
template <class T>
class SharedRef {
 public:
  SharedRef() = default;
  SharedRef(std::nullptr_t) {}
  // Takes a new reference to p.
  explicit SharedRef(const T* p) : p_(p) {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  SharedRef(const SharedRef& o) : SharedRef(o.p_) {}
  SharedRef(SharedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedRef& operator=(SharedRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SharedRef() {
    if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) T::release(p_);
  }

  const T* get() const { return p_; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const SharedRef& a, std::nullptr_t) { return a.p_ == nullptr; }
  friend bool operator==(const SharedRef& a, const SharedRef& b) { return a.p_ == b.p_; }
  // By address: an order for sorting handles, not values.
  friend bool operator<(const SharedRef& a, const SharedRef& b) { return std::less<>{}(a.p_, b.p_); }

 private:
  const T* p_ = nullptr;
};

class RowShape;
class PackedRow;
using RowShapeRef = SharedRef<RowShape>;
// Rows are shared and immutable once stored: handing one out costs no copy.
using RowPtr = SharedRef<PackedRow>;

// The field list a row was packed under: the record fields (one-segment
// fields other than the primary) in definition order and the primary field.
class RowShape {
 public:
  // No value slot: the entry is the primary field.
  static constexpr uint32_t kPrimary = 0xFFFFFFFFu;

  // `fields` must hold a one-segment field named `primary_name`. The shape
  // keeps its own copy of the definitions.
  static RowShapeRef make(std::span<const FieldDef> fields, std::string_view primary_name);

  const FieldDef& primary() const { return fields_[primary_]; }
  const std::string& primary_name() const { return primary().path.front(); }
  // The record fields, in the order their values are stored.
  const std::vector<const FieldDef*>& values() const { return values_; }

  // One name of the decoded row and where its value comes from: a value
  // slot, or kPrimary. In name order, each name once; a name that several
  // record fields share takes the last one's value, as the decoder does.
  struct Entry {
    const std::string* name;
    uint32_t slot;
  };
  const std::vector<Entry>& row_order() const { return order_; }
  // The entry of a top-level name, or null.
  const Entry* find(std::string_view name) const;


 private:
  template <class>
  friend class SharedRef;
  static void release(const RowShape* s) { delete s; }
  RowShape() = default;

  std::vector<FieldDef> fields_;
  size_t primary_ = 0;
  std::vector<const FieldDef*> values_;
  std::vector<Entry> order_;
  mutable std::atomic<uint32_t> refs_{0};
};

class PackedRow {
 public:
  // A row over the tagged primary key and the values that follow it, which
  // the record decoder or encoder has already checked against the shape.
  static RowPtr make(RowShapeRef shape, std::span<const uint8_t> key,
                     std::span<const uint8_t> values = {});
  // Encodes the row's values under the shape; the row must hold the primary
  // value and match the shape's types (absent record fields are Null).
  static Result<RowPtr> pack(RowShapeRef shape, const Row& row);

  const RowShape& shape() const { return *shape_; }
  std::span<const uint8_t> body() const { return {data(), size_}; }

  // The row as the record decoder builds it.
  Row decode() const;
  // The primary key value.
  ScalarValue primary_key() const;
  // The primary key's key bytes (scalar_key_bytes of primary_key()), read
  // in place: the stored key holds them as they are.
  std::string_view key() const;

  // Reads the scalar at the path into `out`, reusing its storage: false when
  // the row holds none there (absent, Null, a list or an object), as
  // value_at_path sees the decoded row.
  bool scalar_at(const FieldPath& path, ScalarValue& out) const;
  // The same with the row's value_starts(), for many paths of one row.
  bool scalar_at(const FieldPath& path, ScalarValue& out, std::span<const uint32_t> starts) const;

  // Where the value of a top-level entry starts in body() and its type (the
  // primary's for kPrimary).
  ByteReader reader_at(const RowShape::Entry& entry, const FieldType*& type) const;
  // The same from the starts of all values, value_starts(), found in one walk:
  // for reading many entries of one row.
  std::vector<uint32_t> value_starts() const;
  ByteReader reader_at(const RowShape::Entry& entry, const FieldType*& type,
                       std::span<const uint32_t> starts) const;

  // Same decoded rows.
  friend bool operator==(const PackedRow& a, const PackedRow& b) { return a.decode() == b.decode(); }
  friend bool operator==(const PackedRow& a, const Row& b) { return a.decode() == b; }

 private:
  template <class>
  friend class SharedRef;
  static void release(const PackedRow* r);
  PackedRow(RowShapeRef shape, uint32_t size) : shape_(std::move(shape)), size_(size) {}
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }

  RowShapeRef shape_;
  uint32_t size_;
  mutable std::atomic<uint32_t> refs_{0};
};

// Skips one stored value of the type. The bytes must be checked already.
void skip_packed_value(ByteReader& r, const FieldType& type);

// Reads one stored value of the type. The bytes must be checked already.
RowValue read_packed_value(ByteReader& r, const FieldType& type);

// Reads one stored scalar (a primitive type or an enum, after any optional
// layers) into out, reusing its storage; false for Null, a list or an
// object. The bytes must be checked already.
bool read_packed_scalar(ByteReader& r, const FieldType& type, ScalarValue& out);

}  // namespace velmo

#endif  // VELMO_CORE_RECORD_PACKED_ROW_H_
