// Engine errors. Every engine operation returns Result<T>; errors are plain
// values built where a check fails and returned up to the caller.
#ifndef VELMO_CORE_ERROR_H_
#define VELMO_CORE_ERROR_H_

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace velmo {

// An I/O failure: either a fixed message of the storage code's own, or an
// operating-system error code (errno).
struct IoError {
  enum class Kind : uint8_t { Other, InvalidInput, UnexpectedEof, Os };
  Kind kind = Kind::Other;
  int os_code = 0;      // meaningful when kind == Os
  std::string message;  // meaningful when kind != Os

  static IoError os(int code);
  static IoError other(std::string msg) { return {Kind::Other, 0, std::move(msg)}; }
  static IoError invalid_input(std::string msg) { return {Kind::InvalidInput, 0, std::move(msg)}; }
  static IoError unexpected_eof(std::string msg) { return {Kind::UnexpectedEof, 0, std::move(msg)}; }

  // "<strerror text> (os error N)" for an OS error, else the message.
  std::string text() const;
};

using Magic = std::array<uint8_t, 4>;

struct FormatError {
  enum class Code : uint8_t {
    BadMagic,
    TruncatedHeader,
    UnsupportedVersion,
    TruncatedSuperblock,
    BadSuperblockMagic,
    SuperblockChecksum,
    TruncatedSegmentHeader,
    BadSegmentMagic,
    SegmentHeaderChecksum,
    SegmentPayloadChecksum,
    SegmentPastEnd,
    InvalidCatalogPayload,
    TruncatedRecordPayload,
    RecordTypeMismatch,
    RecordInvalidUtf8,
    UnsupportedTypeV1,
    UnknownRecordPayloadVersion,
    RecordTrailingBytes,
    InvalidTxnMarker,
  };
  Code code;
  Magic magic{};         // BadMagic, BadSuperblockMagic, BadSegmentMagic
  uint64_t got = 0;      // Truncated*: length found; UnsupportedVersion: major;
                         // UnknownRecordPayloadVersion: version
  uint64_t expected = 0; // Truncated*: length required; UnsupportedVersion: minor
  std::string message;   // InvalidCatalogPayload, InvalidTxnMarker

  std::string text() const;
};

struct SchemaError {
  enum class Code : uint8_t {
    InvalidFieldPath,
    DuplicateCollectionName,
    UnknownCollectionId,
    UnknownCollectionName,
    InvalidCollectionName,
    InvalidSchemaVersion,
    SchemaVersionLimit,
    UnexpectedCollectionId,
    NoPrimaryKey,
    PrimaryFieldNotTopLevel,
    PrimaryFieldDropped,
    RowMissingPrimaryKey,
    RowMissingField,
    UniqueViolation,
    IncompatibleChange,
    MigrationRequired,
    // Not among the stored-format cases: refusals of definitions that the
    // catalog codec could not read back. Carries its own text.
    Unrepresentable,
  };
  Code code;
  uint32_t a = 0;     // ids, expected version
  uint32_t b = 0;     // got version / got id
  std::string text_arg;  // names and reason texts

  std::string text() const;
};

struct ValidationError {
  std::vector<std::string> path;
  std::string message;
  std::string text() const;
};

struct TransactionError {
  std::string text() const { return "nested transactions are not supported"; }
};

struct QueryError {
  std::string message;
  std::string text() const { return message; }
};

struct NotImplementedError {
  std::string text() const { return "not implemented"; }
};

class DbError {
 public:
  enum class Variant : uint8_t { Io, Format, Schema, Validation, Transaction, Query, NotImplemented };
  using Payload = std::variant<IoError, FormatError, SchemaError, ValidationError, TransactionError,
                               QueryError, NotImplementedError>;

  DbError(IoError e) : p_(std::move(e)) {}
  DbError(FormatError e) : p_(std::move(e)) {}
  DbError(SchemaError e) : p_(std::move(e)) {}
  DbError(ValidationError e) : p_(std::move(e)) {}
  DbError(TransactionError e) : p_(std::move(e)) {}
  DbError(QueryError e) : p_(std::move(e)) {}
  DbError(NotImplementedError e) : p_(std::move(e)) {}

  Variant variant() const { return static_cast<Variant>(p_.index()); }
  const Payload& payload() const { return p_; }
  template <class T> const T* get() const { return std::get_if<T>(&p_); }
  template <class T> bool is() const { return std::holds_alternative<T>(p_); }

  // The text of the inner error, without the variant prefix.
  std::string inner_text() const;
  // The full display: "format error: ..." etc.
  std::string text() const;

 private:
  Payload p_;
};

template <class T>
using Result = std::expected<T, DbError>;
using Status = Result<void>;

inline std::unexpected<DbError> Err(DbError e) { return std::unexpected<DbError>(std::move(e)); }

// ---- Builders for the common cases ----
namespace fmt_err {
FormatError bad_magic(const Magic& m);
FormatError bad_superblock_magic(const Magic& m);
FormatError bad_segment_magic(const Magic& m);
FormatError truncated_header(uint64_t got, uint64_t want);
FormatError truncated_superblock(uint64_t got, uint64_t want);
FormatError truncated_segment_header(uint64_t got, uint64_t want);
FormatError unsupported_version(uint64_t major, uint64_t minor);
FormatError simple(FormatError::Code c);  // cases without payload
FormatError invalid_catalog(std::string msg);
FormatError invalid_txn_marker(std::string msg);
FormatError unknown_record_payload_version(uint16_t v);
}  // namespace fmt_err

namespace schema_err {
SchemaError simple(SchemaError::Code c);  // cases without payload
SchemaError with_name(SchemaError::Code c, std::string name);  // names and reasons
SchemaError with_id(SchemaError::Code c, uint32_t id);
SchemaError with_pair(SchemaError::Code c, uint32_t expected, uint32_t got);
SchemaError unrepresentable(std::string text);
}  // namespace schema_err

// Convenience: return Err(format_error(FormatError::Code::X)).
inline DbError format_error(FormatError::Code c) { return DbError(fmt_err::simple(c)); }
inline DbError schema_error(SchemaError::Code c) { return DbError(schema_err::simple(c)); }

}  // namespace velmo

#endif  // VELMO_CORE_ERROR_H_
