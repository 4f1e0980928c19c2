/*
 * Encodes a catalog entry into a little-endian payload and decodes it back. The layout is a u16
 * payload version, a u16 entry kind, then the kind's body; every list is a u32 count followed by
 * its items. The encoder writes version 4, or 5 when some object member has constraints. The
 * decoder also reads versions 1 to 3, which lack the primary field (before 2), top-level
 * constraint lists (before 3) and index lists (before 4). A single EntryDecoder walks the bytes;
 * its first fault sticks, later reads yield placeholders, and the entry returns that fault.
 */
#include "core/catalog/codec.h"

#include <algorithm>
#include <bit>

namespace velmo {

namespace {

// These are the entry kind codes, written as the second u16 of the payload.
constexpr uint16_t kCreateCollection = 1;
constexpr uint16_t kNewSchemaVersion = 2;
// The index kind byte; any other value decodes as UnknownIndexKind.
constexpr uint8_t kWireUnique = 1;
constexpr uint8_t kWireNonUnique = 2;

// Fixed reservation caps; lists grow beyond them as elements arrive.
constexpr size_t kReserveFields = 1024;
// list() applies these caps on top of reserve_hint, so even a count the input could hold reserves
// at most this many slots up front.
constexpr size_t kReserveSegments = 64;
constexpr size_t kReserveConstraints = 4096;
constexpr size_t kReserveIndexes = 1024;
constexpr size_t kReserveMembers = 1024;
constexpr size_t kReserveVariants = 1024;

// Counts constraints on object members at any depth, including inside Optional and List items.
// Top-level field constraints do not count, since from version 3 they are always stored.
bool has_member_constraints(const FieldType& t) {
  for (const FieldType& in : t.inner)
    if (has_member_constraints(in)) return true;
  for (const FieldDef& m : t.members)
    if (!m.constraints.empty() || has_member_constraints(m.type)) return true;
  return false;
}

void encode_path(ByteWriter& w, const FieldPath& p) {
  w.u32(static_cast<uint32_t>(p.segments.size()));
  for (const std::string& s : p.segments) w.str(s);
}

// Each constraint is a kind byte followed by its payload: 8 bytes for bounds and lengths, a
// length-prefixed string for Regex, and nothing for Email, Url and NonEmpty.
void encode_constraints(ByteWriter& w, const std::vector<Constraint>& cs) {
  w.u32(static_cast<uint32_t>(cs.size()));
  for (const Constraint& c : cs) {
    w.u8(static_cast<uint8_t>(c.kind));
    switch (c.kind) {
      case ConstraintKind::MinI64:
      case ConstraintKind::MaxI64: w.i64(c.i64); break;
      case ConstraintKind::MinU64:
      case ConstraintKind::MaxU64:
      case ConstraintKind::MinLength:
      case ConstraintKind::MaxLength: w.u64(c.u64); break;
      case ConstraintKind::MinF64:
      case ConstraintKind::MaxF64: w.f64(c.f64); break;
      case ConstraintKind::Regex: w.str(c.pattern); break;
      case ConstraintKind::Email:
      case ConstraintKind::Url:
      case ConstraintKind::NonEmpty: break;
    }
  }
}

// One cursor over a payload. The first fault is kept and ends every loop;
// values read after it are placeholders that no result carries.
class EntryDecoder {
 public:
  explicit EntryDecoder(std::span<const uint8_t> bytes) : r_(bytes) {}

  Result<CatalogEntry> entry() {
    version_ = fixed(r_.u16());
    // Versions 1 to 5 are accepted. A payload that starts with version 6 fails as
    // "UnknownCatalogPayloadVersion { got: 6 }", before the kind is read.
    if (ok() && (version_ == 0 || version_ > 5))
      fault(CatalogError::Kind::UnknownCatalogPayloadVersion, version_);
    const uint16_t kind = ok() ? fixed(r_.u16()) : 0;
    if (ok() && kind != kCreateCollection && kind != kNewSchemaVersion)
      fault(CatalogError::Kind::UnknownEntryKind, kind);
    // The body readers run only once the version and kind are known.
    if (!ok()) return Err(std::move(*err_));
    CatalogEntry out = kind == kCreateCollection ? CatalogEntry(create_collection())
                                                 : CatalogEntry(new_schema_version());
    // The body must end exactly at the end of the input.
    if (ok() && !r_.at_end()) fault(CatalogError::Kind::TrailingBytes);
    if (!ok()) return Err(std::move(*err_));
    return out;
  }

 private:
  bool ok() const { return !err_; }
  // Only the first error is kept. Later faults, caused by reading on from placeholders, are
  // dropped.
  void fail(DbError e) {
    if (!err_) err_ = std::move(e);
  }
  void fault(CatalogError::Kind k, uint64_t value = 0) {
    fail(catalog_error_to_db_error(CatalogError{k, value}));
  }

  template <class T>
  T fixed(std::optional<T> v) {
    if (!v) {
      fault(CatalogError::Kind::UnexpectedEof);
      return T{};
    }
    return *v;
  }

  CatalogEntry::CreateCollection create_collection() {
    CatalogEntry::CreateCollection e;
    e.id = fixed(r_.u32());
    e.name = name_string(CatalogError::Kind::EmptyCollectionName, CatalogError::Kind::CollectionNameTooLong);
    e.schema_version = fixed(r_.u32());
    lists(e.fields, e.indexes);
    // Version 1 has no primary field. From version 2 it is a length-prefixed name, where length 0
    // means none.
    if (version_ >= 2) e.primary_field = primary_field();
    return e;
  }

  CatalogEntry::NewSchemaVersion new_schema_version() {
    CatalogEntry::NewSchemaVersion e;
    e.id = fixed(r_.u32());
    e.schema_version = fixed(r_.u32());
    lists(e.fields, e.indexes);
    return e;
  }

  // The field list, then from version 4 the index list.
  void lists(std::vector<FieldDef>& fields, std::vector<IndexDef>& indexes) {
    // Before version 4 there is no index list, so indexes stays empty.
    fields = field_defs();
    if (version_ >= 4) indexes = index_defs();
  }

  // `n` bytes of UTF-8 text.
  std::string text(uint32_t n) {
    if (!ok()) return {};
    auto b = r_.take(n);
    if (!b) {
      fault(CatalogError::Kind::UnexpectedEof);
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
    // Invalid UTF-8 faults, but the string is still returned as a placeholder that no result
    // carries.
    if (!is_valid_utf8(s)) fault(CatalogError::Kind::InvalidUtf8);
    return std::string(s);
  }

  std::string string() { return text(fixed(r_.u32())); }

  // A name of 1 to 1023 bytes; its length is judged before its bytes are read.
  std::string name_string(CatalogError::Kind empty, CatalogError::Kind too_long) {
    // The length is judged before any bytes are taken. A stored length of 5000 faults as
    // CollectionNameTooLong { got: 5000 }, not UnexpectedEof, even when fewer bytes follow.
    const uint32_t n = ok() ? fixed(r_.u32()) : 0;
    if (!ok()) return {};
    if (n == 0) fault(empty);
    if (n > kMaxCatalogNameBytes) fault(too_long, n);
    return text(n);
  }

  std::optional<std::string> primary_field() {
    const uint32_t n = ok() ? fixed(r_.u32()) : 0;
    // Length 0 means no primary field, matching the u32(0) that the encoder writes.
    if (!ok() || n == 0) return std::nullopt;
    // An over-long primary field name is reported under the CollectionNameTooLong kind.
    if (n > kMaxCatalogNameBytes) fault(CatalogError::Kind::CollectionNameTooLong, n);
    return text(n);
  }

  // A u32 count, then that many items. Room is reserved for no more items
  // than the rest of the input could hold and no more than `cap`.
  template <class T, class ReadItem>
  std::vector<T> list(size_t min_item_bytes, size_t cap, ReadItem read_item) {
    std::vector<T> out;
    const uint32_t n = ok() ? fixed(r_.u32()) : 0;
    // For example, a count of 4,000,000,000 with 100 bytes left and 10-byte minimum items reserves
    // 10 slots. The loop then ends at the first failed read.
    out.reserve(std::min(r_.reserve_hint(n, min_item_bytes), cap));
    for (uint32_t i = 0; i < n && ok(); ++i) out.push_back(read_item());
    return out;
  }

  FieldPath field_path() {
    // The minimum segment is 5 bytes: a u32 length plus at least one byte, since empty segments
    // are refused.
    FieldPath p{list<std::string>(5, kReserveSegments, [this] {
      std::string s = string();
      // Path errors come out as SchemaError InvalidFieldPath, the same code check_path uses in the
      // catalog, not as a CatalogError.
      if (ok() && s.empty()) fail(schema_error(SchemaError::Code::InvalidFieldPath));
      return s;
    })};
    if (ok() && p.segments.empty())
      fail(schema_error(SchemaError::Code::InvalidFieldPath));
    return p;
  }

  Constraint constraint() {
    const uint8_t tag = fixed(r_.u8());
    if (!ok()) return {};
    // Only tags 1 to 12, the twelve kinds the switch handles, are accepted.
    if (tag < 1 || tag > 12) {
      fail(DbError(fmt_err::invalid_catalog("unknown constraint tag " + std::to_string(tag))));
      return {};
    }
    Constraint c = Constraint::simple(static_cast<ConstraintKind>(tag));
    switch (c.kind) {
      case ConstraintKind::MinI64:
      // Signed bounds travel as their raw 64-bit pattern and are cast back here.
      case ConstraintKind::MaxI64: c.i64 = static_cast<int64_t>(fixed(r_.u64())); break;
      case ConstraintKind::MinU64:
      case ConstraintKind::MaxU64:
      case ConstraintKind::MinLength:
      case ConstraintKind::MaxLength: c.u64 = fixed(r_.u64()); break;
      case ConstraintKind::MinF64:
      case ConstraintKind::MaxF64: c.f64 = std::bit_cast<double>(fixed(r_.u64())); break;
      case ConstraintKind::Regex: c.pattern = string(); break;
      case ConstraintKind::Email:
      case ConstraintKind::Url:
      case ConstraintKind::NonEmpty: break;
    }
    return c;
  }

  std::vector<Constraint> constraints() {
    return list<Constraint>(1, kReserveConstraints, [this] { return constraint(); });
  }

  // A path, a type at `depth` and, when stored, the constraint list.
  FieldDef field_def(uint32_t depth, bool with_constraints) {
    FieldDef f;
    f.path = field_path();
    // The type is read only after a clean path. field_type's tag read does not stop on its own
    // after a fault.
    if (ok()) f.type = field_type(depth);
    if (with_constraints) f.constraints = constraints();
    return f;
  }

  FieldType field_type(uint32_t depth) {
    // The depth is checked before the tag is read. check_type enforces the same bound before
    // encoding.
    if (depth > kMaxTypeNestingDepth) {
      fault(CatalogError::Kind::TypeNestingTooDeep, kMaxTypeNestingDepth);
      return {};
    }
    const uint8_t tag = fixed(r_.u8());
    if (!ok()) return {};
    if (tag > static_cast<uint8_t>(FieldTypeTag::Enum)) {
      fail(DbError(fmt_err::invalid_catalog("unknown type tag " + std::to_string(tag))));
      return {};
    }
    const auto t = static_cast<FieldTypeTag>(tag);
    switch (t) {
      case FieldTypeTag::Optional: return FieldType::optional(field_type(depth + 1));
      case FieldTypeTag::List: return FieldType::list(field_type(depth + 1));
      case FieldTypeTag::Object: {
        // A member needs at least 10 bytes: a 4-byte segment count, a 5-byte segment and a 1-byte
        // type tag. Members carry constraint lists only from version 5.
        return FieldType::object(list<FieldDef>(
            10, kReserveMembers, [this, depth] { return field_def(depth + 1, version_ >= 5); }));
      }
      case FieldTypeTag::Enum: {
        // A variant may be empty, so its minimum size is the 4-byte length.
        return FieldType::enumeration(list<std::string>(4, kReserveVariants, [this] { return string(); }));
      }
      default: return FieldType::primitive(t);
    }
  }

  std::vector<FieldDef> field_defs() {
    // Top-level fields carry constraint lists from version 3.
    return list<FieldDef>(10, kReserveFields, [this] { return field_def(0, version_ >= 3); });
  }

  IndexDef index_def() {
    IndexDef d;
    const uint8_t kind = fixed(r_.u8());
    if (ok() && kind != kWireUnique && kind != kWireNonUnique)
      fault(CatalogError::Kind::UnknownIndexKind, kind);
    // After an unknown kind, NonUnique is only a placeholder.
    d.kind = kind == kWireUnique ? IndexKind::Unique : IndexKind::NonUnique;
    if (ok()) d.path = field_path();
    d.name = name_string(CatalogError::Kind::EmptyIndexName, CatalogError::Kind::IndexNameTooLong);
    return d;
  }

  std::vector<IndexDef> index_defs() {
    // An index needs at least 15 bytes: a kind byte, a 9-byte one-segment path and a 5-byte
    // nonempty name.
    return list<IndexDef>(15, kReserveIndexes, [this] { return index_def(); });
  }

  ByteReader r_;
  uint16_t version_ = 0;
  std::optional<DbError> err_;
};

}  // namespace

std::string CatalogError::debug() const {
  using K = Kind;
  // Kinds with a value print as, for example, "UnknownEntryKind { got: 7 }". TypeNestingTooDeep
  // prints the limit under "max".
  auto with = [this](const char* name, const char* field) {
    return std::string(name) + " { " + field + ": " + std::to_string(value) + " }";
  };
  switch (kind) {
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::UnknownCatalogPayloadVersion: return with("UnknownCatalogPayloadVersion", "got");
    case K::UnknownEntryKind: return with("UnknownEntryKind", "got");
    case K::TrailingBytes: return "TrailingBytes";
    case K::TypeNestingTooDeep: return with("TypeNestingTooDeep", "max");
    case K::InvalidUtf8: return "InvalidUtf8";
    case K::CollectionNameTooLong: return with("CollectionNameTooLong", "got");
    case K::EmptyCollectionName: return "EmptyCollectionName";
    case K::IndexNameTooLong: return with("IndexNameTooLong", "got");
    case K::EmptyIndexName: return "EmptyIndexName";
    case K::UnknownIndexKind: return with("UnknownIndexKind", "got");
  }
  return {};
}

DbError catalog_error_to_db_error(const CatalogError& e) {
  return DbError(fmt_err::invalid_catalog(e.debug()));
}

// A single version covers the whole entry, so one flag decides whether every member writes a
// constraint list.
uint16_t catalog_entry_version(const std::vector<FieldDef>& fields) {
  for (const FieldDef& f : fields)
    if (has_member_constraints(f.type)) return 5;
  return 4;
}

void encode_field_type(ByteWriter& w, const FieldType& type, bool member_constraints) {
  w.u8(static_cast<uint8_t>(type.tag));
  switch (type.tag) {
    case FieldTypeTag::Optional:
    case FieldTypeTag::List: encode_field_type(w, type.item(), member_constraints); break;
    case FieldTypeTag::Object:
      w.u32(static_cast<uint32_t>(type.members.size()));
      for (const FieldDef& m : type.members) {
        encode_path(w, m.path);
        encode_field_type(w, m.type, member_constraints);
        // Under version 5 every member writes a constraint list, an empty one as count 0. The
        // decoder reads one for every member at that version.
        if (member_constraints) encode_constraints(w, m.constraints);
      }
      break;
    case FieldTypeTag::Enum:
      w.u32(static_cast<uint32_t>(type.variants.size()));
      for (const std::string& v : type.variants) w.str(v);
      break;
    default: break;
  }
}

void encode_field_defs(ByteWriter& w, const std::vector<FieldDef>& fields, bool member_constraints) {
  w.u32(static_cast<uint32_t>(fields.size()));
  for (const FieldDef& f : fields) {
    encode_path(w, f.path);
    encode_field_type(w, f.type, member_constraints);
    // Top-level constraint lists are always written, since both written versions are at least 3.
    encode_constraints(w, f.constraints);
  }
}

void encode_index_defs(ByteWriter& w, const std::vector<IndexDef>& indexes) {
  w.u32(static_cast<uint32_t>(indexes.size()));
  for (const IndexDef& d : indexes) {
    w.u8(d.kind == IndexKind::Unique ? kWireUnique : kWireNonUnique);
    encode_path(w, d.path);
    w.str(d.name);
  }
}

std::vector<uint8_t> encode_catalog_entry(const CatalogEntry& entry) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  const uint16_t version = catalog_entry_version(entry.fields());
  const bool member_constraints = version >= 5;
  w.u16(version);
  if (const auto* c = entry.as_create()) {
    w.u16(kCreateCollection);
    w.u32(c->id);
    w.str(c->name);
    w.u32(c->schema_version);
    encode_field_defs(w, c->fields, member_constraints);
    encode_index_defs(w, c->indexes);
    // An absent primary field is written as length 0, which primary_field() reads back as none.
    if (c->primary_field) w.str(*c->primary_field);
    else w.u32(0);
  } else {
    const auto& n = *entry.as_new_version();
    w.u16(kNewSchemaVersion);
    w.u32(n.id);
    w.u32(n.schema_version);
    encode_field_defs(w, n.fields, member_constraints);
    encode_index_defs(w, n.indexes);
  }
  return out;
}

// Each call uses a fresh decoder, so no fault or position carries over between entries.
Result<CatalogEntry> decode_catalog_entry(std::span<const uint8_t> bytes) {
  return EntryDecoder(bytes).entry();
}

}  // namespace velmo
