/*
 * Parses JSON text into a JsonValue tree with a recursive-descent Reader that keeps one byte
 * offset into the text and a count of open arrays and objects. parse_json runs document, which
 * reads one value and then refuses anything but white space after it. value dispatches on the
 * first byte to literal, string, number, array or object, and the last two call value again for
 * each item. A fault is returned as a JsonError whose line and column are counted from the start
 * of the text. Object members pass through MemberSet, where a repeated key replaces the earlier
 * value.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "core/text.h"

namespace velmo {

// Negative values may reach 2^63 in magnitude, one more than the positive limit, so magnitude 2^63
// with negative set gives INT64_MIN.
std::optional<int64_t> JsonInt::to_i64() const {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  return static_cast<int64_t>(0 - magnitude);  // two's complement wrap
}

std::optional<uint64_t> JsonInt::to_u64() const {
  if (negative) return std::nullopt;
  return magnitude;
}

// Magnitudes above 2^53 may round to the nearest double.
double JsonInt::to_double() const {
  double d = static_cast<double>(magnitude);
  return negative ? -d : d;
}

// Scans the members in stored order and returns the first key that matches; a value that is not an
// object gives nullptr.
const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonObject* obj = as_object();
  if (obj == nullptr) return nullptr;
  for (const auto& [k, v] : *obj)
    if (k == key) return &v;
  return nullptr;
}

std::string JsonError::text() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a well-formed number whose value lies outside the double range: true
// when it is too large, false when it is too close to zero. Compares the
// decimal power of the leading non-zero digit with zero.
bool beyond_double_max(std::string_view t) {
  // For "1e400" the leading digit gives power 0 and the exponent adds 400, a sum above 0, so too
  // large. For "0.0001e-400" the first non-zero fraction digit is the fourth, power -4, sum -404,
  // so too small.
  size_t q = (t.front() == '-') ? 1 : 0;
  const size_t int_begin = q;
  while (q < t.size() && is_digit(t[q])) ++q;
  const size_t int_end = q;
  int64_t power = 0;
  bool found = false;
  for (size_t k = int_begin; k < int_end && !found; ++k)
    if (t[k] != '0') power = static_cast<int64_t>(int_end - k) - 1, found = true;
  if (q < t.size() && t[q] == '.') {
    const size_t frac_begin = ++q;
    while (q < t.size() && is_digit(t[q])) ++q;
    for (size_t k = frac_begin; k < q && !found; ++k)
      if (t[k] != '0') power = -static_cast<int64_t>(k - frac_begin + 1), found = true;
  }
  // With no non-zero digit the value is zero, which cannot be too large.
  if (!found) return false;
  int64_t exp = 0;
  bool exp_negative = false;
  if (q < t.size()) {  // 'e' or 'E'
    ++q;
    if (t[q] == '+' || t[q] == '-') exp_negative = t[q++] == '-';
    // The exponent is capped at 10^12, so a long run of exponent digits cannot overflow the int64
    // accumulation.
    for (; q < t.size(); ++q) exp = std::min<int64_t>(exp * 10 + (t[q] - '0'), 1'000'000'000'000);
  }
  return power + (exp_negative ? -exp : exp) > 0;
}

// Object members under construction: a later duplicate key replaces the
// earlier value in place. Large objects get a key index.
class MemberSet {
 public:
  void put(std::string key, JsonValue value) {
    // The key index is built once, on the first put after 16 members are held, from those members.
    // From then on every put looks up through it instead of scanning.
    if (members_.size() >= kIndexFrom && index_.empty())
      for (size_t k = 0; k < members_.size(); ++k) index_.emplace(members_[k].first, k);
    if (!index_.empty()) {
      // A new key maps to the position it is about to take in members_. A repeated key keeps its
      // first position, and only its value changes.
      auto [it, fresh] = index_.emplace(key, members_.size());
      if (!fresh) {
        members_[it->second].second = std::move(value);
        return;
      }
    } else {
      for (auto& m : members_)
        if (m.first == key) {
          m.second = std::move(value);
          return;
        }
    }
    members_.emplace_back(std::move(key), std::move(value));
  }
  JsonObject take() { return std::move(members_); }

 private:
  static constexpr size_t kIndexFrom = 16;
  JsonObject members_;
  std::unordered_map<std::string, size_t> index_;
};

// Recursive descent over the text. A fault found after consuming a byte is
// placed after it (`error`); a fault about the byte not yet consumed counts
// that byte as read (`peek_error`).
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::expected<JsonValue, JsonError> document() {
    auto v = value();
    if (!v) return v;
    // Any byte other than white space after the value is a fault; skip_space returns -1 only at
    // the end.
    if (skip_space() >= 0) return peek_error("trailing characters");
    return v;
  }

 private:
  using ValueResult = std::expected<JsonValue, JsonError>;
  using Fault = std::unexpected<JsonError>;

  Fault fault_at(const char* description, size_t upto) const {
    JsonError e{description, 1, 0};
    for (size_t k = 0; k < upto; ++k) {
      if (s_[k] == '\n') {
        ++e.line;
        e.column = 0;
      } else {
        ++e.column;
      }
    }
    return Fault(std::move(e));
  }
  Fault error(const char* d) const { return fault_at(d, pos_); }
  // Counts the byte at pos_ as read, capped at the text's end. In "[1,]" the fault on ']' at
  // offset 3 reports column 4.
  Fault peek_error(const char* d) const { return fault_at(d, std::min(s_.size(), pos_ + 1)); }

  bool at_end() const { return pos_ >= s_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[pos_]); }

  // Skips JSON white space; returns the next byte, or -1 at the end.
  int skip_space() {
    for (;;) {
      int c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++pos_;
    }
  }

  ValueResult value() {
    int c = skip_space();
    switch (c) {
      case -1:
        return peek_error("EOF while parsing a value");
      case 'n':
        return literal("null", JsonValue());
      case 't':
        return literal("true", JsonValue(true));
      case 'f':
        return literal("false", JsonValue(false));
      case '"': {
        ++pos_;
        auto s = string();
        if (!s) return Fault(std::move(s.error()));
        return JsonValue(std::move(*s));
      }
      case '[':
      case '{': {
        // The check comes before the increment, so at most kJsonMaxDepth arrays and objects are
        // open at once. The counter is restored whether or not the nested read succeeds.
        if (depth_ == kJsonMaxDepth) return peek_error("recursion limit exceeded");
        ++depth_;
        ++pos_;
        auto r = c == '[' ? array() : object();
        --depth_;
        return r;
      }
      default:
        // Only '-' or a digit can begin a number, so "+1" and ".5" fail with "expected value".
        if (c == '-' || is_digit(c)) return number();
        return peek_error("expected value");
    }
  }

  ValueResult literal(std::string_view word, JsonValue v) {
    // value has already matched the first letter. Each later byte is consumed before it is
    // compared, so a mismatch is placed after the wrong byte, and "nul" fails with EOF at column
    // 3.
    ++pos_;
    for (char expected : word.substr(1)) {
      if (at_end()) return error("EOF while parsing a value");
      if (s_[pos_++] != expected) return error("expected ident");
    }
    return v;
  }

  // Inside an array or object, before its next item: consumes the separator
  // (none before the first item) and the white space around it. False when
  // the closing bracket is next; it is left for the caller.
  std::expected<bool, JsonError> next_item(bool first, char close, const char* eof,
                                           const char* no_separator) {
    int c = skip_space();
    // The closing bracket is checked first, so an empty [] or {} ends without reading an item.
    if (c == close) return false;
    if (c < 0) return peek_error(eof);
    if (first) return true;
    if (c != ',') return peek_error(no_separator);
    ++pos_;
    c = skip_space();
    // A comma directly before the closing bracket is refused, so both [1,] and {"a":1,} fail.
    if (c == close) return peek_error("trailing comma");
    if (c < 0) return peek_error("EOF while parsing a value");
    return true;
  }

  // After '['.
  ValueResult array() {
    JsonArray items;
    for (bool first = true;; first = false) {
      auto more = next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
      if (!more) return Fault(std::move(more.error()));
      if (!*more) break;
      auto v = value();
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    // Steps over the closing bracket that next_item left in place.
    ++pos_;
    return JsonValue(std::move(items));
  }

  // After '{'.
  ValueResult object() {
    MemberSet members;
    for (bool first = true;; first = false) {
      auto more = next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`");
      if (!more) return Fault(std::move(more.error()));
      if (!*more) break;
      // Keys must be strings; next_item has already skipped the white space before the key.
      if (peek() != '"') return peek_error("expected `\"`");
      ++pos_;
      auto key = string();
      if (!key) return Fault(std::move(key.error()));
      int c = skip_space();
      if (c < 0) return peek_error("EOF while parsing an object");
      if (c != ':') return peek_error("expected `:`");
      ++pos_;
      auto v = value();
      if (!v) return v;
      members.put(std::move(*key), std::move(*v));
    }
    ++pos_;
    return JsonValue(members.take());
  }

  // At '-' or a digit.
  ValueResult number() {
    const size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    const char lead = s_[pos_++];
    // A leading zero may not be followed by another digit, so "01" fails while "0" and "0.5" pass.
    if (lead == '0') {
      if (is_digit(peek())) return peek_error("invalid number");
    } else if (is_digit(lead)) {
      while (is_digit(peek())) ++pos_;
    } else {
      return error("invalid number");
    }
    bool is_float = false;
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek()))
        return peek_error(at_end() ? "EOF while parsing a value" : "invalid number");
      while (is_digit(peek())) ++pos_;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (at_end()) return error("EOF while parsing a value");
      if (!is_digit(s_[pos_++])) return error("invalid number");
      while (is_digit(peek())) ++pos_;
      is_float = true;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    if (!is_float) {
      uint64_t magnitude = 0;
      // An integer is parsed as an unsigned magnitude after the sign. "-9223372036854775808" fits
      // with magnitude 2^63, while one more, or any magnitude above 2^64 - 1, falls through to the
      // double parse.
      auto [end, ec] = std::from_chars(text.data() + negative, text.data() + text.size(), magnitude);
      constexpr uint64_t kNegLimit = uint64_t{1} << 63;
      // The negative flag is cleared for a zero magnitude, so "-0" is stored as a plain integer 0.
      if (ec == std::errc() && (!negative || magnitude <= kNegLimit))
        return JsonValue(JsonInt{magnitude, negative && magnitude != 0});
    }
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // On an out-of-range result, beyond_double_max separates overflow, which is a fault, from
    // underflow, which becomes a zero that keeps the sign.
    if (ec == std::errc::result_out_of_range) {
      if (beyond_double_max(text)) return error("number out of range");
      d = negative ? -0.0 : 0.0;
    }
    return JsonValue(d);
  }

  // After the opening quote; consumes the closing one.
  std::expected<std::string, JsonError> string() {
    std::string out;
    size_t start = pos_;
    for (;;) {
      // Runs of ordinary bytes are appended in one piece. A run stops at a quote, a backslash or a
      // byte below 0x20.
      while (!at_end()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (at_end()) return error("EOF while parsing a string");
      out.append(s_.substr(start, pos_ - start));
      const char c = s_[pos_++];
      if (c == '"') break;
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      auto st = escape(out);
      if (!st) return Fault(std::move(st.error()));
      start = pos_;
    }
    // UTF-8 validity is checked once on the decoded string, so this fault is placed after the
    // closing quote.
    if (!is_valid_utf8(out)) return error("invalid unicode code point");
    return out;
  }

  // After a backslash.
  std::expected<void, JsonError> escape(std::string& out) {
    if (at_end()) return error("EOF while parsing a string");
    switch (s_[pos_++]) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default: return error("invalid escape");
    }
    auto hi = hex4();
    if (!hi) return Fault(std::move(hi.error()));
    uint32_t cp = *hi;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (at_end()) return error("EOF while parsing a string");
        if (s_[pos_++] != expected) return error("unexpected end of hex escape");
      }
      auto lo = hex4();
      if (!lo) return Fault(std::move(lo.error()));
      if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  // Four hex digits after "\u".
  std::expected<uint32_t, JsonError> hex4() {
    // With fewer than four bytes left, the position moves to the end, so the EOF fault is placed
    // there.
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return error("EOF while parsing a string");
    }
    uint32_t v = 0;
    bool ok = true;
    // All four bytes are read even after a bad one, and pos_ then advances by four, so an
    // invalid-escape fault is placed after the fourth byte.
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[pos_ + k]);
      ok = ok && h >= 0;
      v = (v << 4) | static_cast<uint32_t>(h & 0xf);
    }
    pos_ += 4;
    if (!ok) return error("invalid escape");
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;  // arrays and objects currently open
};

}  // namespace

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  return Reader(text).document();
}

}  // namespace velmo
