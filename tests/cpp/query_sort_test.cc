// The in-memory ORDER BY: a stable sort that keeps every row even where the
// comparison is inconsistent (NaN, values of different kinds).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/query/execute.h"
#include "core/query/stable_sort.h"
#include "tests/cpp/db_ops_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// Rows {"seq": i, "v": value} for the values, in that order.
std::vector<RowPtr> rows_of(const std::vector<std::optional<RowValue>>& values) {
  // Row i gets seq = i, and gets "v" only when a value is given, so an absent value leaves the
  // field out rather than setting Null.
  std::vector<RowPtr> rows;
  for (size_t i = 0; i < values.size(); ++i) {
    Row r = R({{"seq", int64_t(i)}});
    if (values[i]) r.set("v", *values[i]);
    rows.push_back(packed_row(r, "seq"));
  }
  return rows;
}

// Reads back each row's seq, assuming every row has one, to turn a sorted result into input
// positions.
std::vector<int64_t> seqs(const std::vector<RowPtr>& rows) {
  std::vector<int64_t> out;
  for (const RowPtr& r : rows) out.push_back(std::get<int64_t>(r->decode().find("seq")->v));
  return out;
}

// Mixed kinds, NaN, both zeros, Null, lists, absent fields.
std::optional<RowValue> random_value(std::mt19937& rng, bool consistent) {
  // Consistent mode draws only picks 0 to 4: Int64 values, absent, Null and empty lists, which
  // either order totally or count as missing. Picks 5 to 8 add NaN, zeros of both signs, strings
  // and Uint64, which compare unordered with Int64 and with each other.
  int pick = static_cast<int>(rng() % (consistent ? 5 : 9));
  switch (pick) {
    case 0: return RowValue(int64_t(rng() % 20));  // many ties
    case 1: return std::nullopt;                   // absent
    case 2: return RowValue();                     // Null
    case 3: return RowValue(List{});
    case 4: return RowValue(int64_t(rng() % 20) - 10);
    case 5: return RowValue(std::nan(""));
    case 6: return RowValue((rng() % 2 ? 1.0 : -1.0) * double(rng() % 3));  // 0.0, -0.0 among them
    case 7: return RowValue(std::string(1, char('a' + rng() % 3)));
    default: return RowValue(uint64_t(rng() % 5));
  }
}

// The expected order when the values are consistent: by value, missing
// last (first when descending), ties by input position.
std::vector<int64_t> expected_order(const std::vector<std::optional<RowValue>>& values, SortDirection dir) {
  std::vector<int64_t> idx(values.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = int64_t(i);
  // Any value that is not a scalar counts as missing, the same as an absent field; otherwise
  // consistent values are always Int64.
  auto key = [&](int64_t i) -> std::optional<int64_t> {
    const auto& v = values[size_t(i)];
    if (!v || !v->is_scalar()) return std::nullopt;
    return std::get<int64_t>(v->v);
  };
  std::stable_sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) {
    auto ka = key(a), kb = key(b);
    // Swapping the keys reverses both the value order and the missing placement, so missing rows
    // come first when descending, while stable_sort keeps ties in input order either way.
    if (dir == SortDirection::Desc) std::swap(ka, kb);
    // When one key is missing, a comes first only if it has a key and b does not; two missing keys
    // tie.
    if (!ka || !kb) return ka && !kb;
    return *ka < *kb;
  });
  return idx;
}

TEST(QuerySort, ConsistentValuesGiveTheStableOrder) {
  std::mt19937 rng(7);
  // Sizes run from empty and one row through sizes near 16 up to a few thousand rows, each with
  // many ties from rng() % 20.
  for (size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 100u, 4099u}) {
    std::vector<std::optional<RowValue>> values;
    for (size_t i = 0; i < n; ++i) values.push_back(random_value(rng, true));
    for (SortDirection dir : {SortDirection::Asc, SortDirection::Desc}) {
      std::vector<RowPtr> rows = rows_of(values);
      // sort_and_limit reorders rows in place; with a limit of 10 the result must be the first ten
      // of the full order.
      sort_and_limit(rows, P({"v"}), dir, std::nullopt);
      EXPECT_EQ(seqs(rows), expected_order(values, dir)) << n;
      // The rows are rebuilt because the previous call already sorted them.
      rows = rows_of(values);
      sort_and_limit(rows, P({"v"}), dir, 10);
      std::vector<int64_t> want = expected_order(values, dir);
      want.resize(std::min<size_t>(10, n));
      EXPECT_EQ(seqs(rows), want) << n;
    }
  }
}

TEST(QuerySort, InconsistentValuesKeepEveryRow) {
  std::mt19937 rng(11);
  for (size_t n : {3u, 33u, 5000u}) {
    std::vector<std::optional<RowValue>> values;
    for (size_t i = 0; i < n; ++i) values.push_back(random_value(rng, false));
    for (SortDirection dir : {SortDirection::Asc, SortDirection::Desc}) {
      std::vector<RowPtr> rows = rows_of(values);
      // before holds the same row pointers in input order; the sort may reorder them but must
      // neither drop nor repeat any.
      std::vector<RowPtr> before = rows;
      sort_and_limit(rows, P({"v"}), dir, std::nullopt);
      ASSERT_EQ(rows.size(), before.size());
      // Sorting both vectors by RowPtr's own ordering makes the equality check compare them as
      // multisets.
      std::sort(rows.begin(), rows.end());
      std::sort(before.begin(), before.end());
      EXPECT_EQ(rows, before) << "not a permutation, n=" << n;
    }
  }
}

// The sort needs nothing of its comparison: even random answers leave a
// permutation.
TEST(QuerySort, RandomComparisonStillPermutes) {
  std::mt19937 rng(3);
  std::vector<int> items(3000);
  for (size_t i = 0; i < items.size(); ++i) items[i] = int(i);
  // Each call flips a coin, so the answers contradict one another; every item from 0 to 2999 must
  // still appear exactly once.
  stable_merge_sort(items, [&rng](int, int) { return rng() % 2 == 0; });
  std::sort(items.begin(), items.end());
  for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], int(i));
}

TEST(QuerySort, OrderByIsLess) {
  const FieldPath p = P({"v"});
  Row absent = R({}), null = R({{"v", RowValue()}}), one = R({{"v", int64_t{1}}}), two = R({{"v", int64_t{2}}});
  Row nan = R({{"v", std::nan("")}}), zero = R({{"v", 0.0}}), negzero = R({{"v", -0.0}});
  Row text = R({{"v", std::string("a")}});
  using D = SortDirection;
  // Descending reverses the value order; when ascending an absent field sorts after a value, and
  // Null is placed like an absent field.
  EXPECT_TRUE(order_by_is_less(p, D::Asc, one, two));
  EXPECT_FALSE(order_by_is_less(p, D::Asc, two, one));
  EXPECT_TRUE(order_by_is_less(p, D::Desc, two, one));
  EXPECT_TRUE(order_by_is_less(p, D::Asc, two, absent));
  EXPECT_FALSE(order_by_is_less(p, D::Asc, null, one));
  EXPECT_TRUE(order_by_is_less(p, D::Desc, null, one));
  // Absent and Null tie in both directions, since both count as missing.
  EXPECT_FALSE(order_by_is_less(p, D::Asc, absent, null));
  EXPECT_FALSE(order_by_is_less(p, D::Desc, absent, null));
  // Zeros of both signs, NaN, and values of different kinds are never less in either direction, so
  // the stable sort keeps them in input order.
  for (D d : {D::Asc, D::Desc}) {
    EXPECT_FALSE(order_by_is_less(p, d, zero, negzero));
    EXPECT_FALSE(order_by_is_less(p, d, negzero, zero));
    EXPECT_FALSE(order_by_is_less(p, d, nan, zero));
    EXPECT_FALSE(order_by_is_less(p, d, zero, nan));
    EXPECT_FALSE(order_by_is_less(p, d, text, one));
    EXPECT_FALSE(order_by_is_less(p, d, one, text));
  }
}

}  // namespace
}  // namespace velmo
