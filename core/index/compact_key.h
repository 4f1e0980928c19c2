// Key bytes as the in-memory maps hold them: 16 bytes, with up to 15 bytes
// of key inline and longer keys in one heap block of their own. A
// std::string takes 32 bytes and allocates past 15, so a map of millions of
// short keys costs half as much this way. Reads as a std::string_view;
// compares bytewise, a prefix first, like std::string.
#ifndef VELMO_CORE_INDEX_COMPACT_KEY_H_
#define VELMO_CORE_INDEX_COMPACT_KEY_H_

#include <compare>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {

// Holds the key in raw_. Short keys sit in bytes 0 to 14 with their length in byte 15. Longer keys
// store a pointer to a heap block in the leading bytes and the tag 0xFF in byte 15, the block
// holding a 4-byte length followed by the bytes. Inline lengths never exceed 15, so the tag tells
// the layouts apart. A 7-byte key stays inline with byte 15 set to 7; a 20-byte key allocates a
// 24-byte block, which only this object frees.
class CompactKey {
 public:
  CompactKey() { clear(); }
  CompactKey(std::string_view s) { assign(s); }
  CompactKey(const std::string& s) : CompactKey(std::string_view(s)) {}
  CompactKey(const char* s) : CompactKey(std::string_view(s)) {}
  CompactKey(const CompactKey& o) : CompactKey(o.view()) {}
  // Copies the bytes, pointer included, then clears the source to an empty inline key so only this
  // object frees the block.
  CompactKey(CompactKey&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.clear();
  }
  // Copy-and-swap: the old contents end up in copy and are freed when it goes out of scope.
  CompactKey& operator=(const CompactKey& o) {
    if (this != &o) {
      CompactKey copy(o);
      swap(copy);
    }
    return *this;
  }
  CompactKey& operator=(CompactKey&& o) noexcept {
    CompactKey moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~CompactKey() {
    if (on_heap()) delete[] heap();
  }

  // A bytewise swap exchanges heap ownership along with the bytes, without allocating.
  void swap(CompactKey& o) noexcept {
    unsigned char t[sizeof raw_];
    std::memcpy(t, raw_, sizeof raw_);
    std::memcpy(raw_, o.raw_, sizeof raw_);
    std::memcpy(o.raw_, t, sizeof raw_);
  }

  std::string_view view() const {
    // The inline length is byte 15 itself, 0 to 15.
    if (!on_heap()) return {reinterpret_cast<const char*>(raw_), raw_[kTag]};
    const char* h = heap();
    uint32_t n;
    std::memcpy(&n, h, sizeof n);
    return {h + sizeof n, n};
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  operator std::string() const { return str(); }
  const char* data() const { return view().data(); }
  size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }

  friend bool operator==(const CompactKey& a, const CompactKey& b) { return a.view() == b.view(); }
  friend bool operator==(const CompactKey& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const CompactKey& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const CompactKey& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const CompactKey& a, const CompactKey& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const CompactKey& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const CompactKey& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& os, const CompactKey& k) { return os << k.view(); }

 private:
  // kTag is both the inline capacity and the index of the tag byte.
  static constexpr size_t kTag = 15;          // inline length, or kHeap
  static constexpr unsigned char kHeap = 0xFF;

  bool on_heap() const { return raw_[kTag] == kHeap; }
  const char* heap() const {
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  // All zeros is the empty inline key, with length 0 in byte 15.
  void clear() {
    std::memset(raw_, 0, sizeof raw_);
  }
  void assign(std::string_view s) {
    // assign is reached only from constructors, where raw_ owns nothing yet, so clearing it frees
    // nothing.
    clear();
    if (s.size() <= kTag) {
      if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
      raw_[kTag] = static_cast<unsigned char>(s.size());
      return;
    }
    uint32_t n = static_cast<uint32_t>(s.size());
    char* h = new char[sizeof n + s.size()];
    std::memcpy(h, &n, sizeof n);
    std::memcpy(h + sizeof n, s.data(), s.size());
    std::memcpy(raw_, &h, sizeof h);
    raw_[kTag] = kHeap;
  }

  alignas(8) unsigned char raw_[16];
};

}  // namespace velmo

#endif  // VELMO_CORE_INDEX_COMPACT_KEY_H_
