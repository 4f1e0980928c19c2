// Splits SQL text into tokens. Whitespace is the Unicode White_Space set;
// every other character must start a token.
#ifndef VELMO_CORE_SQL_TOKENIZER_H_
#define VELMO_CORE_SQL_TOKENIZER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmo {

struct SqlToken {
  enum class Kind : uint8_t {
    Ident, Integer, Star, Comma, Dot, LParen, RParen, Question, Eq, Lt, Lte, Gt, Gte
  };
  Kind kind;
  std::string_view text;  // Ident: the name, a view into the tokenized text
  uint64_t value = 0;     // Integer
};

// Reads the tokens of `sql` one at a time. Ident texts point into `sql`.
class SqlTokenizer {
 public:
  explicit SqlTokenizer(std::string_view sql) : sql_(sql) {}

  // The next token, none at the end of the text; or the QueryError for a
  // character that starts no token ("unsupported character in SQL: 'c'") or
  // a digit run above the largest u64 ("invalid integer literal"). A byte
  // that is not part of valid UTF-8 is unsupported and shown as '\xNN'.
  Result<std::optional<SqlToken>> next();

 private:
  std::string_view sql_;
  size_t pos_ = 0;
};

}  // namespace velmo

#endif  // VELMO_CORE_SQL_TOKENIZER_H_
