/*
 * Prints strings, characters and doubles and handles UTF-8 byte by byte. Both quoted forms pass
 * each code point through one escaping routine and differ only in delimiter. Both float forms lay
 * out the shortest round-trip digits from to_chars; the debug form switches to exponent notation
 * at the extremes. The rest validate, decode, encode and trim UTF-8 one code point at a time.
 */
#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace velmo {

namespace {

bool is_non_printable(char32_t c) {
  if (c < 0x20 || c == 0x7f) return true;
  if (c >= 0x80 && c < 0xa0) return true;  // C1 controls
  switch (c) {
    case 0xad:                         // soft hyphen
    case 0x2028: case 0x2029:          // line/paragraph separators
    case 0xfeff:                       // byte order mark
      return true;
    default:
      break;
  }
  if (c >= 0x200b && c <= 0x200f) return true;  // zero-width and direction marks
  if (c >= 0x202a && c <= 0x202e) return true;  // bidi embedding controls
  if (c >= 0x2060 && c <= 0x206f) return true;  // invisible operators
  if (c >= 0xe000 && c <= 0xf8ff) return true;  // private use
  if (c >= 0xfff0 && c <= 0xfffb) return true;  // specials
  // Masking the low 16 bits matches U+FFFE and U+FFFF and the same pair in every higher plane,
  // e.g. U+1FFFE.
  if ((c & 0xfffe) == 0xfffe) return true;      // noncharacters U+xxFFFE/F
  return false;
}

// Shortest round-trip digits of a finite, non-zero |v|: the digit string and
// the decimal exponent of its first digit (value = 0.d1d2... * 10^(exp+1)).
struct Digits {
  std::string digits;
  int exp;  // exponent of the first digit in scientific notation
};

Digits shortest_digits(double v) {
  char buf[64];
  // Scientific to_chars with no precision gives the shortest digits that read back to the same
  // value, e.g. 1234.5 as "1.2345e+03": digits "12345", exp 3.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  Digits d;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') d.digits.push_back(s[i]);
  // atoi reads the signed exponent, "+03" as 3 and "-05" as -5.
  d.exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Positional notation of the digits, with ".0" appended for integral values
// when want_point is set.
std::string positional(const Digits& d, bool want_point) {
  std::string out;
  int n = static_cast<int>(d.digits.size());
  // Three layouts, e.g. for digits "123": exp -3 gives "0.00123", exp 4 gives "12300" (or
  // "12300.0" with want_point), exp 1 gives "12.3".
  if (d.exp < 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out = d.digits;
    out.append(static_cast<size_t>(d.exp + 1 - n), '0');
    if (want_point) out += ".0";
  } else {
    out = d.digits.substr(0, static_cast<size_t>(d.exp + 1));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.exp + 1));
  }
  return out;
}

// Appends code point c (whose bytes in the text are `raw`) as the quoted forms
// print it, with `quote` as the delimiter that needs a backslash.
void append_escaped(std::string& out, char32_t c, std::string_view raw, char quote) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  // Only the delimiter in use is escaped; a single quote inside double quotes is copied as it
  // stands.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (is_non_printable(c)) {
    char hex[16];
    auto r = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(c), 16);
    out += "\\u{";
    out.append(hex, r.ptr);
    out += '}';
  } else {
    out.append(raw);
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = next_code_point(s, i);
    // next_code_point has moved i past the code point, so raw is exactly the bytes it took in s.
    append_escaped(out, c, s.substr(start, i - start), '"');
  }
  out.push_back('"');
  return out;
}

std::string quoted_char(char32_t c) {
  std::string raw;
  append_utf8(raw, c);
  std::string out = "'";
  append_escaped(out, c, raw, '\'');
  out += '\'';
  return out;
}

std::string float_display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(v) ? "-" : "";
  // Zero keeps its sign bit: -0.0 prints as "-0".
  if (v == 0) return sign + "0";
  return sign + positional(shortest_digits(v), false);
}

std::string float_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0.0";
  Digits d = shortest_digits(v);
  // Exponents from -4 through 15 stay positional; outside that range, e.g. 1.5e20 prints as
  // "1.5e20" and 0.00001 as "1e-5", with no plus sign or padding.
  if (d.exp >= 16 || d.exp < -4) {
    std::string out = sign;
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(d.exp);
    return out;
  }
  return sign + positional(d, true);
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    // The lead bytes C0 and C1 could only start overlong two-byte forms, and F5 and above only
    // values past U+10FFFF, so they fail with stray continuation bytes.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Overlong forms are caught after decoding, e.g. E0 80 80 decodes to 0 and fails; F4 90 80 80
    // decodes to 0x110000 and fails two lines below.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    if (cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

char32_t next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // Nothing is validated here: a continuation byte in lead position comes back as its own value
  // after using one byte, and a sequence cut off by the end decodes from the bytes left.
  size_t extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
  char32_t cp = extra == 3 ? (c & 0x07) : extra == 2 ? (c & 0x0f) : extra == 1 ? (c & 0x1f) : c;
  for (size_t k = 0; k < extra && i < s.size(); ++k, ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  // Standard UTF-8 layout chosen by range, e.g. U+00E9 gives C3 A9 and U+3000 gives E3 80 80.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      // U+2000 through U+200A, the spacing characters; U+200B is not included.
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    if (!is_unicode_whitespace(next_code_point(s, j))) break;
    start = j;
  }
  size_t end = s.size();
  while (end > start) {
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
    size_t j = k;
    if (!is_unicode_whitespace(next_code_point(s, j))) break;
    // For "a" followed by U+3000 (61 E3 80 80): k lands on E3, the ideographic space matches, and
    // end becomes 1.
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace velmo
