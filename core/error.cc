/*
 * Turns each engine error value into its display text and supplies the builder functions that fill
 * FormatError and SchemaError for their codes. Each error type's text() switches on its code and
 * reads only the fields that code uses, so a builder and its case in text() must agree on which
 * field holds what. DbError::text() takes a prefix from the variant index, and inner_text()
 * supplies the rest from the held error's own text().
 */
#include "core/error.h"

#include <cstdio>
#include <cstring>

#include "core/text.h"

namespace velmo {

namespace {

// Formats the four magic bytes as two-digit lowercase hex; {0x00, 0x01, 0xab, 0xff} gives "[00,
// 01, ab, ff]", 16 characters plus the terminator, well inside the 32-byte buffer.
std::string magic_list(const Magic& m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%02x, %02x, %02x, %02x]", m[0], m[1], m[2], m[3]);
  return buf;
}

// Shared wording for the three truncation codes; truncated("header", 10, 64) gives "truncated
// header: got 10 bytes, expected 64".
std::string truncated(const char* what, uint64_t got, uint64_t want) {
  return std::string("truncated ") + what + ": got " + std::to_string(got) + " bytes, expected " +
         std::to_string(want);
}

}  // namespace

IoError IoError::os(int code) { return {Kind::Os, code, {}}; }

// Non-OS kinds carry their text in message; OS errors are rendered from os_code, giving the
// system's text followed by " (os error N)".
std::string IoError::text() const {
  if (kind != Kind::Os) return message;
  char buf[256];
  // GNU strerror_r returns the message pointer (possibly not buf).
  const char* msg = strerror_r(os_code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(os_code) + ")";
}

// Each case reads only the fields its fmt_err builder set: magic for the three magic codes, got
// and expected for truncations and versions, message for catalog and transaction-marker errors.
std::string FormatError::text() const {
  using C = Code;
  switch (code) {
    case C::BadMagic: return "bad magic bytes: expected \"VDB0\", got " + magic_list(magic);
    case C::TruncatedHeader: return truncated("header", got, expected);
    case C::UnsupportedVersion:
      // got carries the major and expected the minor here, so unsupported_version(2, 1) prints
      // "unsupported format version 2.1".
      return "unsupported format version " + std::to_string(got) + "." + std::to_string(expected);
    case C::TruncatedSuperblock: return truncated("superblock", got, expected);
    case C::BadSuperblockMagic:
      return "bad superblock magic bytes: expected \"VSB0\", got " + magic_list(magic);
    case C::SuperblockChecksum: return "superblock checksum mismatch";
    case C::TruncatedSegmentHeader: return truncated("segment header", got, expected);
    case C::BadSegmentMagic:
      return "bad segment magic bytes: expected \"VSG0\", got " + magic_list(magic);
    case C::SegmentHeaderChecksum: return "segment header checksum mismatch";
    case C::SegmentPayloadChecksum: return "segment payload checksum mismatch";
    case C::SegmentPastEnd: return "segment payload extends past end of file";
    case C::InvalidCatalogPayload: return "invalid catalog payload: " + message;
    case C::TruncatedRecordPayload: return "truncated record payload";
    case C::RecordTypeMismatch: return "record payload type does not match schema";
    case C::RecordInvalidUtf8: return "invalid UTF-8 in record string";
    case C::UnsupportedTypeV1: return "unsupported type in record payload v1";
    case C::UnknownRecordPayloadVersion:
      return "unknown record payload version " + std::to_string(got);
    case C::RecordTrailingBytes: return "trailing bytes in record payload";
    case C::InvalidTxnMarker: return "invalid transaction marker payload: " + message;
  }
  // Reached only when code holds a value outside the enumerators; the text is then empty.
  return {};
}

// Names go through quoted(). The reason texts for IncompatibleChange and MigrationRequired are
// appended unchanged, and Unrepresentable shows text_arg alone.
std::string SchemaError::text() const {
  using C = Code;
  switch (code) {
    case C::InvalidFieldPath: return "invalid field path";
    case C::DuplicateCollectionName: return "duplicate collection name: " + quoted(text_arg);
    case C::UnknownCollectionId: return "unknown collection id " + std::to_string(a);
    case C::UnknownCollectionName: return "unknown collection name " + quoted(text_arg);
    case C::InvalidCollectionName: return "invalid collection name";
    case C::InvalidSchemaVersion:
      // with_pair stores expected in a and got in b, so with_pair(InvalidSchemaVersion, 3, 5)
      // prints "expected 3, got 5".
      return "invalid schema version: expected " + std::to_string(a) + ", got " + std::to_string(b);
    case C::SchemaVersionLimit: return "schema version limit reached (cannot bump further)";
    case C::UnexpectedCollectionId:
      return "unexpected collection id in catalog replay: expected " + std::to_string(a) +
             ", got " + std::to_string(b);
    case C::NoPrimaryKey:
      return "collection " + std::to_string(a) +
             " has no primary key (upgrade catalog or re-register)";
    case C::PrimaryFieldNotTopLevel:
      return "primary field " + quoted(text_arg) + " not found as a top-level field";
    case C::PrimaryFieldDropped:
      return "schema update must retain top-level primary field " + quoted(text_arg);
    case C::RowMissingPrimaryKey: return "insert row missing primary key field " + quoted(text_arg);
    case C::RowMissingField: return "insert row missing field " + quoted(text_arg);
    case C::UniqueViolation: return "unique index violation";
    case C::IncompatibleChange: return "incompatible schema change: " + text_arg;
    case C::MigrationRequired: return "migration required: " + text_arg;
    case C::Unrepresentable: return text_arg;
  }
  return {};
}

// Joins the path with dots ahead of the message: path {"user", "email"} with message "too long"
// gives "validation error at user.email: too long". An empty path drops the location.
std::string ValidationError::text() const {
  if (path.empty()) return "validation error: " + message;
  std::string out = "validation error at ";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  out += ": ";
  out += message;
  return out;
}

std::string DbError::inner_text() const {
  // Calls text() on whichever alternative p_ holds, so every payload type must provide text().
  return std::visit([](const auto& e) { return e.text(); }, p_);
}

// variant() is the payload's index cast to Variant, so this mapping depends on the enumerators
// following the Payload alternatives in order. Validation and NotImplemented texts get no prefix.
std::string DbError::text() const {
  switch (variant()) {
    case Variant::Io: return "i/o error: " + inner_text();
    case Variant::Format: return "format error: " + inner_text();
    case Variant::Schema: return "schema error: " + inner_text();
    case Variant::Validation: return inner_text();
    case Variant::Transaction: return "transaction error: " + inner_text();
    case Variant::Query: return "query error: " + inner_text();
    case Variant::NotImplemented: return inner_text();
  }
  return {};
}

namespace fmt_err {
// Builders fill the fields in declaration order (code, magic, got, expected, message), zeroing
// those that text() does not read for that code.
FormatError bad_magic(const Magic& m) { return {FormatError::Code::BadMagic, m, 0, 0, {}}; }
FormatError bad_superblock_magic(const Magic& m) {
  return {FormatError::Code::BadSuperblockMagic, m, 0, 0, {}};
}
FormatError bad_segment_magic(const Magic& m) {
  return {FormatError::Code::BadSegmentMagic, m, 0, 0, {}};
}
FormatError truncated_header(uint64_t got, uint64_t want) {
  return {FormatError::Code::TruncatedHeader, {}, got, want, {}};
}
FormatError truncated_superblock(uint64_t got, uint64_t want) {
  return {FormatError::Code::TruncatedSuperblock, {}, got, want, {}};
}
FormatError truncated_segment_header(uint64_t got, uint64_t want) {
  return {FormatError::Code::TruncatedSegmentHeader, {}, got, want, {}};
}
// Major goes into got and minor into expected, the slots text() reads for UnsupportedVersion.
FormatError unsupported_version(uint64_t major, uint64_t minor) {
  return {FormatError::Code::UnsupportedVersion, {}, major, minor, {}};
}
// For codes whose text reads no field besides code.
FormatError simple(FormatError::Code c) { return {c, {}, 0, 0, {}}; }
FormatError invalid_catalog(std::string msg) {
  return {FormatError::Code::InvalidCatalogPayload, {}, 0, 0, std::move(msg)};
}
FormatError invalid_txn_marker(std::string msg) {
  return {FormatError::Code::InvalidTxnMarker, {}, 0, 0, std::move(msg)};
}
// The 16-bit version is widened into got, which text() prints for this code.
FormatError unknown_record_payload_version(uint16_t v) {
  return {FormatError::Code::UnknownRecordPayloadVersion, {}, v, 0, {}};
}
}  // namespace fmt_err

namespace schema_err {
// SchemaError fields are code, a, b and text_arg; each builder sets only the slots its codes read.
SchemaError simple(SchemaError::Code c) { return {c, 0, 0, {}}; }
SchemaError with_name(SchemaError::Code c, std::string name) { return {c, 0, 0, std::move(name)}; }
// The id goes into a, which UnknownCollectionId and NoPrimaryKey print.
SchemaError with_id(SchemaError::Code c, uint32_t id) { return {c, id, 0, {}}; }
SchemaError with_pair(SchemaError::Code c, uint32_t expected, uint32_t got) {
  return {c, expected, got, {}};
}
// The text becomes the whole display of the error, with no fixed wording added.
SchemaError unrepresentable(std::string text) {
  return {SchemaError::Code::Unrepresentable, 0, 0, std::move(text)};
}
}  // namespace schema_err

}  // namespace velmo
