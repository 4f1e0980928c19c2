// Text helpers shared by the whole engine: the quoted form used in messages,
// the two printed forms of doubles, strict UTF-8 checks and the Unicode
// White_Space set used to trim names.
#ifndef VELMO_CORE_TEXT_H_
#define VELMO_CORE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo {

// "text" with \" \\ \t \r \n \0 escaped, other control and non-printable
// characters as \u{hex}; everything else unchanged.
std::string quoted(std::string_view s);

// One character in single quotes, escaped as quoted() escapes text but with
// \' in place of \": 'a', '\'', '\\', '\0', '\u{1b}', 'é'.
std::string quoted_char(char32_t c);

// Shortest round-trip digits, never an exponent: 1.0 -> "1", 1e20 ->
// "100000000000000000000", -0.0 -> "-0", "NaN", "inf", "-inf".
std::string float_display(double v);

// Shortest round-trip digits with ".0" when integral, exponent form at or
// above 1e16 and below 1e-4: "1.0", "0.0001", "1e-5", "1e16", "1.5e-7".
std::string float_debug(double v);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Decodes one code point of valid UTF-8 at s[i]; advances i.
char32_t next_code_point(std::string_view s, size_t& i);

// Appends the UTF-8 bytes of code point cp.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes White_Space code points from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view s);

}  // namespace velmo

#endif  // VELMO_CORE_TEXT_H_
