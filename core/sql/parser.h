// The SQL SELECT subset read by the DB-API cursor:
//
//   SELECT (* | path {, path}) FROM ident [WHERE cond] [ORDER BY path [ASC|DESC]] [LIMIT n]
//   cond := and-group {OR and-group};  and-group := primary {AND primary}
//   primary := ( cond ) | path (= | < | <= | > | >=) ?;  path := ident {. ident}
//
// Keywords match in any ASCII case and are not reserved. The text is
// tokenized whole before it is parsed, so a bad character anywhere is
// reported before any grammar fault. Pure syntax: no schema is consulted.
#ifndef VELMO_CORE_SQL_PARSER_H_
#define VELMO_CORE_SQL_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record/row_value.h"

namespace velmo {

// Parentheses nested deeper than this are refused with the QueryError
// "SQL nesting deeper than 256 levels", before the descent can exhaust the
// stack.
inline constexpr size_t kSqlMaxNesting = 256;

// A node of the WHERE tree. Comparisons carry the path and the index of
// their `?` placeholder (counted from 0 in text order); And and Or hold two
// or more children.
struct SqlPredicate {
  enum class Kind : uint8_t { Eq, Lt, Lte, Gt, Gte, And, Or };
  Kind kind = Kind::Eq;
  uint64_t param_index = 0;
  FieldPath path;
  std::vector<SqlPredicate> children;
};

struct SqlOrderBy {
  FieldPath path;
  bool descending = false;
};

struct SqlStatement {
  std::optional<std::vector<FieldPath>> columns;  // none for *
  std::string collection;
  std::optional<SqlPredicate> where;
  std::optional<SqlOrderBy> order_by;
  std::optional<uint64_t> limit;
  uint64_t param_count = 0;
};

// The statement, or DbError::Query with the first fault's message.
Result<SqlStatement> parse_sql_select(std::string_view sql);

}  // namespace velmo

#endif  // VELMO_CORE_SQL_PARSER_H_
