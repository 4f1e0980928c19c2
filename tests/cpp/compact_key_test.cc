/*
 * Tests CompactKey against std::string. Each sample key must survive construction, copying, moving
 * and both kinds of assignment unchanged. Sorting a vector of keys must give the same order as
 * sorting the strings they came from.
 */
#include "core/index/compact_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace velmo {
namespace {

// Lengths around the inline limit, empty keys and zero bytes.
std::vector<std::string> sample_keys() {
  std::vector<std::string> keys = {"", std::string(1, '\0'), std::string("a\0b", 3)};
  // Each length n adds a plain run of 'k' and the same run ending in byte 0xff, so the order test
  // also compares keys that differ only in a high trailing byte.
  for (size_t n : {1u, 8u, 14u, 15u, 16u, 17u, 64u, 1000u}) {
    keys.push_back(std::string(n, 'k'));
    keys.push_back(std::string(n, 'k') + "\xff");
  }
  return keys;
}

TEST(CompactKey, HoldsEveryLengthExactly) {
  for (const std::string& s : sample_keys()) {
    CompactKey k(s);
    EXPECT_EQ(k.view(), s);
    CompactKey copy(k);
    CompactKey moved(std::move(k));
    EXPECT_EQ(copy, s);
    EXPECT_EQ(moved, s);
    EXPECT_TRUE(k.empty());  // a moved-from key is empty, and safe to destroy
    CompactKey assigned("x");
    assigned = copy;
    EXPECT_EQ(assigned, s);
    // Assigning a temporary 40-byte key over an existing one exercises move assignment, after the
    // copy assignment above.
    assigned = CompactKey(std::string(40, 'z'));
    EXPECT_EQ(assigned, std::string(40, 'z'));
  }
}

TEST(CompactKey, OrdersAsStringsDo) {
  std::vector<std::string> strings = sample_keys();
  // The keys are built before either vector is sorted, so both sorts start from the same order.
  std::vector<CompactKey> keys(strings.begin(), strings.end());
  std::sort(strings.begin(), strings.end());
  std::sort(keys.begin(), keys.end());
  ASSERT_EQ(keys.size(), strings.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], strings[i]);
}

}  // namespace
}  // namespace velmo
