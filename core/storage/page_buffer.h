// A growable byte buffer for what a large transaction stages. Small
// contents live on the heap. Past kMappedFrom bytes they move to a memory
// mapping of their own, which grows in place (no copy of what it holds) and
// asks for transparent huge pages: touching fresh memory page by page is
// most of the cost of staging a large transaction.
#ifndef VELMO_CORE_STORAGE_PAGE_BUFFER_H_
#define VELMO_CORE_STORAGE_PAGE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo {

class PageBuffer {
 public:
  // Where the bytes move to their own mapping (on Linux; elsewhere they stay
  // on the heap).
  static constexpr size_t kMappedFrom = size_t{256} << 10;

  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  void append(std::span<const uint8_t> bytes);
  // Drops the bytes from n on; n is at most size().
  void truncate(size_t n) { size_ = n; }

  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  void grow(size_t need);
  void release();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_PAGE_BUFFER_H_
