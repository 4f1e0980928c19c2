/*
 * Implements PageBuffer's storage. append copies bytes in once grow has made room. grow picks a
 * new capacity and keeps the bytes in realloc'd heap memory below kMappedFrom, or on Linux in an
 * anonymous mapping at or above it. release frees whichever of the two holds them, as mapped_
 * tells. A move hands the block over and leaves the source null, empty and unmapped, so only one
 * buffer frees a given block.
 */
#include "core/storage/page_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace velmo {

namespace {

// Mapped capacities are rounded up to multiples of this 2 MiB, so the mapping can be backed by
// whole huge pages.
constexpr size_t kHugePage = size_t{2} << 20;

#ifdef __linux__
// Returns null rather than MAP_FAILED on failure, so grow tests one value.
void* map_bytes(size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, n, MADV_HUGEPAGE);  // a hint: without it the pages are small
  return p;
}
#endif

}  // namespace

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    // The old block is freed before the other's is taken over; the self-move test keeps a buffer
    // from freeing its own bytes.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void PageBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // Comparing against the free room cannot overflow, since size_ never exceeds capacity_; size_ +
  // bytes.size() could.
  if (bytes.size() > capacity_ - size_) grow(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void PageBuffer::grow(size_t need) {
  // Capacity at least doubles. Example: at 160 KiB, doubling gives 320 KiB, which is at least
  // kMappedFrom (256 KiB), so it is rounded up to 2 MiB.
  size_t capacity = std::max({need, 2 * capacity_, size_t{256}});
#ifdef __linux__
  if (capacity >= kMappedFrom) {
    capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    void* p = nullptr;
    // Once mapped, the buffer stays mapped; mremap may move the pages rather than copy the bytes.
    if (mapped_) {
      p = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
    } else {
      p = map_bytes(capacity);
      if (!p) throw std::bad_alloc();
      // The move from heap to mapping is the only copy of the contents.
      if (size_) std::memcpy(p, data_, size_);
      std::free(data_);
      mapped_ = true;
    }
    data_ = static_cast<uint8_t*>(p);
    capacity_ = capacity;
    return;
  }
#endif
  void* p = std::realloc(data_, capacity);
  if (!p) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  capacity_ = capacity;
}

void PageBuffer::release() {
#ifdef __linux__
  // munmap needs the mapping's length, which capacity_ holds.
  if (mapped_) {
    munmap(data_, capacity_);
    data_ = nullptr;
    return;
  }
#endif
  std::free(data_);
  data_ = nullptr;
}

}  // namespace velmo
