/*
 * Checks the text that error values and the quoting helper produce. One table pins how
 * velmo::quoted escapes its input. Another builds one DbError of each variant and code through the
 * factory helpers, then compares both the bare message (inner_text) and the prefixed one (text).
 * The last two tests cover the OS error message built from strerror and the numbering of the
 * variant enum; the tests share no state.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/text.h"

namespace velmo {
namespace {

TEST(Quoted, Table) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\x01", "\"\\u{1}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"it's", "\"it's\""},
      {"żółw 日本 é", "\"żółw 日本 é\""},
      {"\xc2\x85", "\"\\u{85}\""},        // C1 control
      {"\xc2\xad", "\"\\u{ad}\""},        // soft hyphen
      {"\xe2\x80\x8b", "\"\\u{200b}\""},  // zero-width space
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(velmo::quoted(c.in), c.out);  // std::quoted is found by ADL
}

// Shorthand for a schema error whose code carries no name, id or pair.
DbError schema(SchemaError::Code c) { return schema_error(c); }

// Each case gives the error, its bare message and the prefix that text() adds. Validation and
// not-implemented errors have an empty prefix, so both of their texts are equal.
TEST(ErrorMessages, EveryVariantAndCase) {
  using F = FormatError::Code;
  using S = SchemaError::Code;
  struct Case {
    DbError e;
    const char* inner;
    const char* prefix;
  };
  // Byte lists print as two-digit lowercase hex in brackets, and versions print as major.minor, so
  // (0, 7) gives 0.7. Names go through quoted, so a"b comes out escaped. Validation path segments
  // are joined with dots and left unescaped, and an empty path drops the "at ..." part.
  const Case cases[] = {
      {IoError::other("store is read-only"), "store is read-only", "i/o error: "},
      {IoError::unexpected_eof("failed to fill whole buffer"), "failed to fill whole buffer",
       "i/o error: "},
      {fmt_err::bad_magic({0x00, 0x0a, 0xab, 0xff}),
       "bad magic bytes: expected \"VDB0\", got [00, 0a, ab, ff]", "format error: "},
      {fmt_err::truncated_header(10, 32), "truncated header: got 10 bytes, expected 32",
       "format error: "},
      {fmt_err::unsupported_version(0, 7), "unsupported format version 0.7", "format error: "},
      {fmt_err::truncated_superblock(0, 4096), "truncated superblock: got 0 bytes, expected 4096",
       "format error: "},
      {fmt_err::bad_superblock_magic({'V', 'S', 'B', '1'}),
       "bad superblock magic bytes: expected \"VSB0\", got [56, 53, 42, 31]", "format error: "},
      {format_error(F::SuperblockChecksum), "superblock checksum mismatch", "format error: "},
      {fmt_err::truncated_segment_header(31, 32),
       "truncated segment header: got 31 bytes, expected 32", "format error: "},
      {fmt_err::bad_segment_magic({0, 0, 0, 0}),
       "bad segment magic bytes: expected \"VSG0\", got [00, 00, 00, 00]", "format error: "},
      {format_error(F::SegmentHeaderChecksum), "segment header checksum mismatch",
       "format error: "},
      {format_error(F::SegmentPayloadChecksum), "segment payload checksum mismatch",
       "format error: "},
      {format_error(F::SegmentPastEnd), "segment payload extends past end of file",
       "format error: "},
      {fmt_err::invalid_catalog("UnknownTag(9)"), "invalid catalog payload: UnknownTag(9)",
       "format error: "},
      {format_error(F::TruncatedRecordPayload), "truncated record payload", "format error: "},
      {format_error(F::RecordTypeMismatch), "record payload type does not match schema",
       "format error: "},
      {format_error(F::RecordInvalidUtf8), "invalid UTF-8 in record string", "format error: "},
      {format_error(F::UnsupportedTypeV1), "unsupported type in record payload v1",
       "format error: "},
      {fmt_err::unknown_record_payload_version(65535), "unknown record payload version 65535",
       "format error: "},
      {format_error(F::RecordTrailingBytes), "trailing bytes in record payload", "format error: "},
      {fmt_err::invalid_txn_marker("bad length"), "invalid transaction marker payload: bad length",
       "format error: "},
      {schema(S::InvalidFieldPath), "invalid field path", "schema error: "},
      {schema_err::with_name(S::DuplicateCollectionName, "a\"b"),
       "duplicate collection name: \"a\\\"b\"", "schema error: "},
      {schema_err::with_id(S::UnknownCollectionId, 4294967295u), "unknown collection id 4294967295",
       "schema error: "},
      {schema_err::with_name(S::UnknownCollectionName, "users"),
       "unknown collection name \"users\"", "schema error: "},
      {schema(S::InvalidCollectionName), "invalid collection name", "schema error: "},
      {schema_err::with_pair(S::InvalidSchemaVersion, 2, 1),
       "invalid schema version: expected 2, got 1", "schema error: "},
      {schema(S::SchemaVersionLimit), "schema version limit reached (cannot bump further)",
       "schema error: "},
      {schema_err::with_pair(S::UnexpectedCollectionId, 3, 5),
       "unexpected collection id in catalog replay: expected 3, got 5", "schema error: "},
      {schema_err::with_id(S::NoPrimaryKey, 7),
       "collection 7 has no primary key (upgrade catalog or re-register)", "schema error: "},
      {schema_err::with_name(S::PrimaryFieldNotTopLevel, "id"),
       "primary field \"id\" not found as a top-level field", "schema error: "},
      {schema_err::with_name(S::PrimaryFieldDropped, "id"),
       "schema update must retain top-level primary field \"id\"", "schema error: "},
      {schema_err::with_name(S::RowMissingPrimaryKey, "id"),
       "insert row missing primary key field \"id\"", "schema error: "},
      {schema_err::with_name(S::RowMissingField, "na\tme"), "insert row missing field \"na\\tme\"",
       "schema error: "},
      {schema(S::UniqueViolation), "unique index violation", "schema error: "},
      {schema_err::with_name(S::IncompatibleChange, "type of \"a\" changed"),
       "incompatible schema change: type of \"a\" changed", "schema error: "},
      {schema_err::with_name(S::MigrationRequired, "new required field"),
       "migration required: new required field", "schema error: "},
      {ValidationError{{"tags", "0"}, "expected string"},
       "validation error at tags.0: expected string", ""},
      {ValidationError{{}, "expected string"}, "validation error: expected string", ""},
      {ValidationError{{"a\"b"}, "x"}, "validation error at a\"b: x", ""},
      {TransactionError{}, "nested transactions are not supported", "transaction error: "},
      {QueryError{"expected FROM"}, "expected FROM", "query error: "},
      {NotImplementedError{}, "not implemented", ""},
  };
  // text() must be exactly the prefix followed by inner_text(), so a changed prefix or message
  // fails the matching case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.inner_text(), c.inner);
    EXPECT_EQ(c.e.text(), std::string(c.prefix) + c.inner);
  }
}

TEST(ErrorMessages, OsErrorCarriesSystemTextAndCode) {
  // The expected text is built from the platform's strerror, not a fixed string, because that
  // wording differs between C libraries; the numeric code follows in parentheses.
  DbError e = IoError::os(ENOENT);
  std::string want =
      std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")";
  EXPECT_EQ(e.inner_text(), want);
  EXPECT_EQ(e.text(), "i/o error: " + want);
  EXPECT_EQ(e.variant(), DbError::Variant::Io);
}

// The variant of each error, in array order, must equal its index: Io is 0 and the not-implemented
// error is 6. Reordering the enum therefore fails this test.
TEST(ErrorMessages, VariantNumbers) {
  const DbError errors[] = {IoError::other("x"),
                            format_error(FormatError::Code::BadMagic),
                            schema_error(SchemaError::Code::UniqueViolation),
                            ValidationError{},
                            TransactionError{},
                            QueryError{},
                            NotImplementedError{}};
  // The bound 7 is the array length and must grow with it.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(static_cast<int>(errors[i].variant()), i);
}

}  // namespace
}  // namespace velmo
