/*
 * Checks that UniqueKeyMap holds one primary key per key. try_insert keeps the first value and
 * returns it along with whether it inserted, and insert_or_assign overwrites. Erase, find, copies,
 * moves and equality act on whole contents. The cases include an empty key and value, a 300-byte
 * key and a value holding a zero byte.
 */
#include "core/index/unique_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace velmo {
namespace {

// The pairs of the map, ordered, as plain strings.
std::map<std::string, std::string> pairs(const UniqueKeyMap& m) {
  std::map<std::string, std::string> out;
  // Copies each pair into owned strings in a std::map, so the result outlives the map and whole
  // contents compare in one expectation whatever the map's iteration order.
  for (const auto& [key, pk] : m) out.emplace(std::string(key), std::string(pk));
  return out;
}

TEST(UniqueKeyMap, KeepsOnePrimaryKeyPerKey) {
  UniqueKeyMap m;
  const std::string long_key(300, 'k');
  EXPECT_EQ(m.try_insert("a", "1"), std::make_pair(std::string_view("1"), true));
  EXPECT_EQ(m.try_insert("a", "2"), std::make_pair(std::string_view("1"), false));
  EXPECT_TRUE(m.try_insert("", "").second);  // empty key and primary key
  EXPECT_TRUE(m.try_insert(long_key, std::string("\0x", 2)).second);
  m.insert_or_assign("a", "3");    // replaces in place
  m.insert_or_assign("b", "4");    // adds
  EXPECT_EQ(pairs(m), (std::map<std::string, std::string>{
                          {"", ""}, {"a", "3"}, {"b", "4"}, {long_key, std::string("\0x", 2)}}));
  EXPECT_EQ(m.find("a")->second, "3");
  EXPECT_EQ(m.find("zz"), m.end());

  UniqueKeyMap copy(m);
  EXPECT_TRUE(copy == m);
  EXPECT_EQ(copy.erase("b"), 1u);
  EXPECT_EQ(copy.erase("b"), 0u);
  copy.erase(copy.find(long_key));
  EXPECT_FALSE(copy == m);
  EXPECT_EQ(pairs(copy), (std::map<std::string, std::string>{{"", ""}, {"a", "3"}}));
  EXPECT_EQ(pairs(m).size(), 4u);  // the original keeps its own pairs

  UniqueKeyMap moved(std::move(copy));
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  copy = moved;
  EXPECT_TRUE(copy == moved);
  copy.insert_or_assign("a", "other");
  EXPECT_FALSE(copy == moved);
}

}  // namespace
}  // namespace velmo
