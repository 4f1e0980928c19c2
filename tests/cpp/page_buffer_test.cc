#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "core/storage/page_buffer.h"

namespace velmo {
namespace {

// Appends n bytes following a pattern that starts at `from`.
void append_pattern(PageBuffer& buf, std::vector<uint8_t>& expected, size_t from, size_t n) {
  std::vector<uint8_t> chunk(n);
  for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((from + i) * 131 % 251);
  buf.append(chunk);
  expected.insert(expected.end(), chunk.begin(), chunk.end());
}

bool same(const PageBuffer& buf, const std::vector<uint8_t>& expected) {
  auto bytes = buf.bytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end()) == expected;
}

// Growing from the heap into a mapping of its own, and on in place, keeps
// every byte.
TEST(PageBuffer, KeepsItsBytesWhileGrowingPastTheMappedSize) {
  PageBuffer buf;
  std::vector<uint8_t> expected;
  size_t chunk = 4093;  // not a divisor of any page size
  while (expected.size() < 3 * PageBuffer::kMappedFrom + (size_t{5} << 20))
    append_pattern(buf, expected, expected.size(), chunk);
  EXPECT_EQ(buf.size(), expected.size());
  EXPECT_TRUE(same(buf, expected));

  buf.truncate(1000);
  expected.resize(1000);
  append_pattern(buf, expected, 7, 100);
  EXPECT_TRUE(same(buf, expected));
}

// For a buffer still on the heap and one in its own mapping.
TEST(PageBuffer, MovesHandOverTheBytes) {
  for (size_t n : {size_t{10}, PageBuffer::kMappedFrom + 1}) {
    SCOPED_TRACE(n);
    PageBuffer a;
    std::vector<uint8_t> expected;
    append_pattern(a, expected, 0, n);
    PageBuffer b(std::move(a));
    EXPECT_EQ(a.size(), 0u);
    EXPECT_TRUE(same(b, expected));

    PageBuffer c;
    std::vector<uint8_t> replaced;
    append_pattern(c, replaced, 0, n);
    c = std::move(b);
    EXPECT_TRUE(same(c, expected));

    std::vector<uint8_t> again;
    append_pattern(a, again, 3, 5);  // a moved-from buffer can be used again
    EXPECT_TRUE(same(a, again));
  }
}

}  // namespace
}  // namespace velmo
