// Little-endian byte writer and reader shared by every payload codec:
// fixed-width integers, doubles, and u32-length-prefixed strings and bytes.
// The reader never trusts a stored length: every read checks what remains.
#ifndef VELMO_CORE_BYTES_H_
#define VELMO_CORE_BYTES_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace velmo {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void i64(int64_t v) { le(static_cast<uint64_t>(v), 8); }
  void f64(double v) { le(std::bit_cast<uint64_t>(v), 8); }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // u32 length, then the bytes. The caller keeps lengths below 2^32.
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
  void bytes(std::span<const uint8_t> b) {
    u32(static_cast<uint32_t>(b.size()));
    raw(b.data(), b.size());
  }
  size_t size() const { return out_.size(); }
  std::vector<uint8_t>& buffer() { return out_; }

 private:
  // Byte by byte: push_back's inlined fast path beats a range insert for
  // fields this short.
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>& out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}

  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  // The bytes read so far.
  std::span<const uint8_t> consumed() const { return in_.first(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return in_[pos_++];
  }
  std::optional<uint16_t> u16() { return le<uint16_t>(2); }
  std::optional<uint32_t> u32() { return le<uint32_t>(4); }
  std::optional<uint64_t> u64() { return le<uint64_t>(8); }
  std::optional<int64_t> i64() {
    auto v = le<uint64_t>(8);
    if (!v) return std::nullopt;
    return static_cast<int64_t>(*v);
  }
  std::optional<double> f64() {
    auto v = le<uint64_t>(8);
    if (!v) return std::nullopt;
    return std::bit_cast<double>(*v);
  }
  // n raw bytes, or none when fewer remain.
  std::optional<std::span<const uint8_t>> take(size_t n) {
    if (remaining() < n) return std::nullopt;
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // u32 length then that many bytes.
  std::optional<std::span<const uint8_t>> len_prefixed() {
    size_t save = pos_;
    auto n = u32();
    if (!n) return std::nullopt;
    auto s = take(*n);
    if (!s) pos_ = save;
    return s;
  }

  // Outcome of reading a length-prefixed string.
  enum class StrStatus { Ok, Truncated, BadUtf8 };
  StrStatus str(std::string& out) {
    auto s = len_prefixed();
    if (!s) return StrStatus::Truncated;
    std::string_view v(reinterpret_cast<const char*>(s->data()), s->size());
    if (!is_valid_utf8(v)) return StrStatus::BadUtf8;
    out.assign(v);
    return StrStatus::Ok;
  }

  // A count read from the input may be larger than what the input can hold;
  // reserve no more than the remaining bytes could describe.
  size_t reserve_hint(uint64_t count, size_t min_item_bytes) const {
    size_t cap = min_item_bytes ? remaining() / min_item_bytes : remaining();
    return count < cap ? static_cast<size_t>(count) : cap;
  }

 private:
  template <class T>
  std::optional<T> le(int n) {
    if (remaining() < static_cast<size_t>(n)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(in_[pos_ + i]) << (8 * i);
    pos_ += n;
    return static_cast<T>(v);
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace velmo

#endif  // VELMO_CORE_BYTES_H_
