/*
 * Produces SQL tokens one per call to SqlTokenizer::next, scanning from pos_, which each call
 * advances so that the next call resumes where it stopped. Digit runs become integers, with an
 * overflow check. Runs starting with a letter or underscore become identifiers that view the text.
 * '<' and '>' take an optional '=', other punctuation comes from single_char_token, and whitespace
 * code points are skipped. Any other character, or invalid UTF-8, ends the scan with a QueryError
 * built by unsupported_at.
 */
#include "core/sql/tokenizer.h"

#include <string>

#include "core/text.h"

namespace velmo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

DbError query_error(std::string message) { return DbError(QueryError{std::move(message)}); }

// The byte length of the valid UTF-8 sequence at s[i], or 0 when the bytes
// there are not one.
size_t utf8_length_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone picks the length; a stray continuation byte gets 2 and then fails the
  // validity check.
  size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  // The size test stops a sequence cut off by the end of the text from being read past that end.
  if (s.size() - i < len || !is_valid_utf8(s.substr(i, len))) return 0;
  return len;
}

DbError unsupported_at(std::string_view s, size_t i) {
  std::string shown;
  size_t len = utf8_length_at(s, i);
  if (len == 0) {
    static const char kHex[] = "0123456789abcdef";
    auto b = static_cast<unsigned char>(s[i]);
    shown = {'\'', '\\', 'x', kHex[b >> 4], kHex[b & 15], '\''};
  } else {
    shown = quoted_char(next_code_point(s, i));
  }
  return query_error("unsupported character in SQL: " + shown);
}

// Punctuation that is one token by itself.
bool single_char_token(char c, SqlToken::Kind& kind) {
  using K = SqlToken::Kind;
  switch (c) {
    case '*': kind = K::Star; return true;
    case ',': kind = K::Comma; return true;
    case '.': kind = K::Dot; return true;
    case '(': kind = K::LParen; return true;
    case ')': kind = K::RParen; return true;
    case '?': kind = K::Question; return true;
    case '=': kind = K::Eq; return true;
    default: return false;
  }
}

}  // namespace

Result<std::optional<SqlToken>> SqlTokenizer::next() {
  using K = SqlToken::Kind;
  std::string_view s = sql_;
  // A reference, so the position reached persists in pos_ for the next call.
  size_t& i = pos_;
  while (i < s.size()) {
    char c = s[i];
    if (is_digit(c)) {
      uint64_t v = 0;
      for (; i < s.size() && is_digit(s[i]); ++i) {
        auto d = static_cast<uint64_t>(s[i] - '0');
        // Refuses v*10+d above UINT64_MAX without overflowing: 18446744073709551615 is accepted,
        // while one more fails at its last digit.
        if (v > (UINT64_MAX - d) / 10) return Err(query_error("invalid integer literal"));
        v = v * 10 + d;
      }
      // A digit run ends at the first non-digit, so "12ab" yields Integer 12, then Ident "ab".
      return SqlToken{K::Integer, {}, v};
    }
    if (is_ident_start(c)) {
      size_t start = i;
      while (i < s.size() && is_ident_char(s[i])) ++i;
      return SqlToken{K::Ident, s.substr(start, i - start)};
    }
    if (c == '<' || c == '>') {
      bool with_eq = i + 1 < s.size() && s[i + 1] == '=';
      i += with_eq ? 2 : 1;
      // Only an adjacent '=' joins, so "< =" gives Lt, then Eq.
      return SqlToken{c == '<' ? (with_eq ? K::Lte : K::Lt) : (with_eq ? K::Gte : K::Gt), {}};
    }
    if (K kind; single_char_token(c, kind)) {
      ++i;
      return SqlToken{kind, {}};
    }
    size_t len = utf8_length_at(s, i);
    size_t j = i;
    if (len == 0 || !is_unicode_whitespace(next_code_point(s, j))) return Err(unsupported_at(s, i));
    i += len;
  }
  // At the end pos_ stays at the text's size, so further calls keep returning none.
  return std::nullopt;
}

}  // namespace velmo
