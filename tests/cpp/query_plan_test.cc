// The planner's choice of index and residual filter, the comparison of two
// scalars, filter evaluation on rows, predicate equality and debug forms.
#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <limits>
#include <string>
#include <vector>

#include "core/query/plan.h"
#include "core/query/predicate.h"
#include "tests/cpp/db_ops_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;
using Kind = Predicate::Kind;
// Short aliases keep the index lists in the case table on one line.
constexpr IndexKind kU = IndexKind::Unique;
constexpr IndexKind kN = IndexKind::NonUnique;

// Each helper builds a predicate on a one-segment path; lt and eq differ only in the comparison
// kind.
Predicate eq(const char* f, ScalarValue v) { return Predicate::compare(Kind::Eq, P({f}), std::move(v)); }
Predicate lt(const char* f, ScalarValue v) { return Predicate::compare(Kind::Lt, P({f}), std::move(v)); }
Predicate all(std::vector<Predicate> c) { return Predicate::all_of(std::move(c)); }
Predicate any(std::vector<Predicate> c) { return Predicate::any_of(std::move(c)); }
// Forces the Int64 kind; a literal that became Uint64 would compare unordered with Int64 values
// and change what the planner and matcher do.
ScalarValue i(int64_t v) { return v; }

// The indexes are passed straight to build_plan with no catalog, so a case controls both the
// definition order and the kind of each index.
struct PlanCase {
  const char* name;
  std::vector<IndexDef> indexes;
  std::optional<Predicate> predicate;
  const char* index;                  // nullptr: CollectionScan
  std::optional<Predicate> residual;  // the scan's filter or the lookup's residual
};

// NaN is needed for the cases that keep a NaN equality as a residual.
TEST(QueryPlan, IndexChoiceAndResidual) {
  const double nan = std::nan("");
  // Only an Eq on a fully matching path can pick an index; Or, ranges and empty And fall back to a
  // scan with the whole predicate as filter. A Unique index beats NonUnique whatever the order;
  // among equal kinds, the first matching equality in predicate order wins; on one path, the first
  // definition wins. Every top-level copy of the chosen equality is removed, one leftover child is
  // unwrapped, and several stay an And in their order. An equality inside a nested And can choose
  // the index but is not removed, and a NaN equality is kept as residual.
  const PlanCase cases[] = {
      {"no predicate", {Idx("ia", P({"a"}))}, std::nullopt, nullptr, std::nullopt},
      {"unindexed path", {Idx("ib", P({"b"}))}, eq("a", i(1)), nullptr, eq("a", i(1))},
      {"single indexed equality", {Idx("ia", P({"a"}), kN)}, eq("a", i(1)), "ia", std::nullopt},
      {"other child alone, not wrapped", {Idx("ib", P({"b"}))}, all({eq("a", i(1)), eq("b", i(2))}),
       "ib", eq("a", i(1))},
      {"two children left", {Idx("ib", P({"b"}))},
       all({eq("a", i(1)), eq("b", i(2)), eq("c", i(3))}), "ib", all({eq("a", i(1)), eq("c", i(3))})},
      {"same equality twice: both removed", {Idx("ia", P({"a"}))}, all({eq("a", i(1)), eq("a", i(1))}),
       "ia", std::nullopt},
      {"NonUnique then Unique: Unique", {Idx("ia", P({"a"}), kN), Idx("ib", P({"b"}), kU)},
       all({eq("a", i(1)), eq("b", i(2))}), "ib", eq("a", i(1))},
      {"both NonUnique: first", {Idx("ib", P({"b"}), kN), Idx("ia", P({"a"}), kN)},
       all({eq("a", i(1)), eq("b", i(2))}), "ia", eq("b", i(2))},
      {"both Unique: first", {Idx("ib", P({"b"}), kU), Idx("ia", P({"a"}), kU)},
       all({eq("a", i(1)), eq("b", i(2))}), "ia", eq("b", i(2))},
      {"Unique then NonUnique: Unique", {Idx("ia", P({"a"}), kU), Idx("ib", P({"b"}), kN)},
       all({eq("a", i(1)), eq("b", i(2))}), "ia", eq("b", i(2))},
      {"first definition on a path wins, whatever its kind",
       {Idx("na", P({"a"}), kN), Idx("ua", P({"a"}), kU)}, eq("a", i(1)), "na", std::nullopt},
      {"chosen equality inside a nested And stays",
       {Idx("ia", P({"a"}))}, all({all({eq("a", i(1)), lt("c", i(5))}), eq("d", i(4))}), "ia",
       all({all({eq("a", i(1)), lt("c", i(5))}), eq("d", i(4))})},
      {"And of one And: the inner And is the residual", {Idx("ia", P({"a"}))},
       all({all({eq("a", i(1))})}), "ia", all({eq("a", i(1))})},
      {"Or of indexed equalities: scan", {Idx("ia", P({"a"}))}, any({eq("a", i(1)), eq("a", i(2))}),
       nullptr, any({eq("a", i(1)), eq("a", i(2))})},
      {"range on an indexed path: scan", {Idx("ia", P({"a"}))}, lt("a", i(1)), nullptr, lt("a", i(1))},
      {"NaN equality stays as residual", {Idx("ia", P({"a"}))}, eq("a", nan), "ia", eq("a", nan)},
      {"NaN equality in an And stays", {Idx("ia", P({"a"}))}, all({eq("a", nan), eq("b", i(1))}), "ia",
       all({eq("a", nan), eq("b", i(1))})},
      {"empty And: scan", {Idx("ia", P({"a"}))}, all({}), nullptr, all({})},
      {"paths must match segment for segment", {Idx("ia", P({"a"}))},
       Predicate::compare(Kind::Eq, P({"a", "b"}), i(1)), nullptr,
       Predicate::compare(Kind::Eq, P({"a", "b"}), i(1))},
  };
  // SCOPED_TRACE labels every failure with the case name; an ASSERT failure returns from the test
  // body, so the cases after it do not run.
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    QuerySpec spec;
    spec.predicate = c.predicate;
    Plan plan = build_plan(7, c.indexes, spec);
    EXPECT_EQ(plan.collection_id, 7u);
    ASSERT_EQ(plan.kind, c.index ? Plan::Kind::IndexLookup : Plan::Kind::CollectionScan);
    // The filter must be present exactly when a residual is expected, before its text is compared.
    ASSERT_EQ(plan.filter.has_value(), c.residual.has_value());
    if (c.residual) {
      // The text forms are compared because predicate_eq never holds for NaN equalities, as
      // StructuralEquality shows, so the NaN cases could not pass with it.
      EXPECT_EQ(predicate_debug(*plan.filter), predicate_debug(*c.residual));
    }
    // A scan has no index name or kind to check.
    if (!c.index) continue;
    EXPECT_EQ(plan.index_name, c.index);
    // The plan's kind must match the definition it named, which is how the "Unique then NonUnique"
    // and "first definition" cases tell two indexes apart.
    for (const IndexDef& d : c.indexes) {
      if (d.name == c.index) {
        EXPECT_EQ(plan.index_kind, d.kind);
      }
    }
  }
}

// For a string value the expected key is just the string's characters; limit, order_by and
// direction are carried unchanged into the plan.
TEST(QueryPlan, LookupCarriesKeyLimitAndOrder) {
  QuerySpec spec;
  spec.predicate = eq("a", std::string("k"));
  spec.limit = 3;
  spec.order_by = P({"z"});
  spec.direction = SortDirection::Desc;
  std::vector<IndexDef> indexes = {Idx("ia", P({"a"}), kN)};
  Plan plan = build_plan(2, indexes, spec);
  EXPECT_EQ(plan.key, "k");
  EXPECT_FALSE(plan.other_zero_key);
  EXPECT_EQ(plan.index_kind, kN);
  EXPECT_EQ(plan.limit, 3u);
  EXPECT_EQ(plan.order_by, P({"z"}));
  EXPECT_EQ(plan.direction, SortDirection::Desc);
  // The same spec without a predicate becomes a scan, which must carry limit, order_by and
  // direction just like the lookup.
  spec.predicate.reset();
  Plan scan = build_plan(2, indexes, spec);
  EXPECT_EQ(scan.limit, 3u);
  EXPECT_EQ(scan.order_by, P({"z"}));
  EXPECT_EQ(scan.direction, SortDirection::Desc);
}

// 0.0 and -0.0 compare equal but give different key bytes, so a lookup on either zero also records
// the other zero's key; any nonzero value gets no second key.
TEST(QueryPlan, ZeroProbesBothZeroKeys) {
  std::vector<IndexDef> indexes = {Idx("ix", P({"x"}))};
  for (double v : {0.0, -0.0, 1.0, -1.0}) {
    QuerySpec spec;
    spec.predicate = eq("x", v);
    Plan plan = build_plan(1, indexes, spec);
    EXPECT_EQ(plan.key, scalar_key_bytes(v));
    // This is true for -0.0 as well, and -v then gives 0.0, so both zeros expect the opposite
    // zero's key.
    if (v == 0.0) {
      EXPECT_EQ(plan.other_zero_key, scalar_key_bytes(-v));
    } else {
      EXPECT_FALSE(plan.other_zero_key);
    }
  }
}

// An empty catalog has no collection 12, so plan_query returns the schema error rather than a
// plan.
TEST(QueryPlan, UnknownCollection) {
  QuerySpec spec;
  spec.collection_id = 12;
  EXPECT_EQ(plan_query(Catalog{}, spec).error().text(), "schema error: unknown collection id 12");
}

struct CompareCase {
  ScalarValue a, b;
  std::partial_ordering want;
};

// Values of the same kind are ordered by value, while any two kinds are unordered even when the
// numbers agree (Int64 1 against Uint64 1, Timestamp 3 against Int64 3). NaN is unordered, -0.0 is
// equivalent to 0.0, strings and bytes compare as unsigned bytes with a prefix less, and a string
// never compares with Bytes.
TEST(QueryPredicate, CompareScalars) {
  using O = std::partial_ordering;
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // lo and hi differ only in the first byte, so 0x80 against 0x01 decides the order with the
  // remaining bytes equal.
  Uuid lo, hi;
  lo.bytes[0] = 0x01;
  hi.bytes[0] = 0x80;
  const CompareCase cases[] = {
      {false, true, O::less},
      {true, true, O::equivalent},
      {int64_t{-1}, int64_t{1}, O::less},
      {uint64_t{1}, std::numeric_limits<uint64_t>::max(), O::less},
      {int64_t{1}, uint64_t{1}, O::unordered},
      {Timestamp{-5}, Timestamp{3}, O::less},
      {Timestamp{3}, int64_t{3}, O::unordered},
      {-0.0, 0.0, O::equivalent},
      {-inf, 1.0, O::less},
      {2.5, 1.0, O::greater},
      {nan, nan, O::unordered},
      {nan, 1.0, O::unordered},
      {1.0, int64_t{1}, O::unordered},
      {std::string("ab"), std::string("abc"), O::less},
      {std::string("abc"), std::string("abd"), O::less},
      {std::string(""), std::string("a"), O::less},
      {std::string("\xff"), std::string("a"), O::greater},
      {std::string("x"), std::string("x"), O::equivalent},
      {Bytes{1, 2}, Bytes{1, 2, 3}, O::less},
      {Bytes{1, 2, 3}, Bytes{1, 2, 4}, O::less},
      {Bytes{0x80}, Bytes{0x7f}, O::greater},
      {Bytes{}, Bytes{}, O::equivalent},
      {std::string("a"), Bytes{'a'}, O::unordered},
      {hi, lo, O::greater},
      {lo, lo, O::equivalent},
  };
  for (const CompareCase& c : cases) {
    // The debug forms of both values label any failing comparison.
    SCOPED_TRACE(scalar_debug(c.a) + " vs " + scalar_debug(c.b));
    EXPECT_EQ(compare_scalars(c.a, c.b), c.want);
  }
}

struct MatchCase {
  const char* name;
  Predicate predicate;
  bool want;
};

TEST(QueryPredicate, Matches) {
  const double nan = std::nan("");
  // The row holds one field of each shape the matcher must handle: integers of two kinds, -0.0,
  // NaN, a string, Null, a list and a nested object.
  Row row = R({{"n", int64_t{5}},
               {"u", uint64_t{5}},
               {"f", -0.0},
               {"g", nan},
               {"s", std::string("abc")},
               {"z", RowValue()},
               {"l", List{RowValue(int64_t{1})}},
               {"o", R({{"in", int64_t{2}}})}});
  // c builds comparisons for kinds that have no helper (Lte, Gt, Gte) and for paths with several
  // segments.
  auto c = [](Kind k, FieldPath p, ScalarValue v) { return Predicate::compare(k, std::move(p), std::move(v)); };
  // Eq follows compare_scalars, so a different kind never matches and 0.0 matches -0.0. Every
  // comparison fails on an absent field, Null, a list, an object, NaN, or a path that runs through
  // a scalar. An empty And matches and an empty Or does not.
  const MatchCase cases[] = {
      {"Eq same value", eq("n", i(5)), true},
      {"Eq other value", eq("n", i(6)), false},
      {"Eq other kind, same number", eq("n", uint64_t{5}), false},
      {"Eq 0.0 on -0.0", eq("f", 0.0), true},
      {"Eq NaN on NaN", eq("g", nan), false},
      {"Eq string", eq("s", std::string("abc")), true},
      {"Lt less", lt("n", i(6)), true},
      {"Lt equal", lt("n", i(5)), false},
      {"Lte equal", c(Kind::Lte, P({"n"}), i(5)), true},
      {"Gt greater", c(Kind::Gt, P({"n"}), i(4)), true},
      {"Gte less", c(Kind::Gte, P({"n"}), i(6)), false},
      {"Gte other kind", c(Kind::Gte, P({"n"}), uint64_t{1}), false},
      {"Lt other kind", c(Kind::Lt, P({"n"}), uint64_t{9}), false},
      {"Lt NaN", lt("g", 1.0), false},
      {"Gte NaN", c(Kind::Gte, P({"g"}), 1.0), false},
      {"Lt absent", lt("missing", i(1)), false},
      {"Gte absent", c(Kind::Gte, P({"missing"}), i(1)), false},
      {"Lt Null", lt("z", i(1)), false},
      {"Gte Null", c(Kind::Gte, P({"z"}), i(1)), false},
      {"Gte list", c(Kind::Gte, P({"l"}), i(0)), false},
      {"Lt object", lt("o", i(9)), false},
      {"nested path", c(Kind::Eq, P({"o", "in"}), i(2)), true},
      {"nested path through a scalar", c(Kind::Eq, P({"n", "in"}), i(5)), false},
      {"And empty", all({}), true},
      {"Or empty", any({}), false},
      {"And one false", all({eq("n", i(5)), eq("s", std::string("x"))}), false},
      {"Or one true", any({eq("n", i(1)), eq("s", std::string("abc"))}), true},
  };
  // Each case's name is streamed into its failure message.
  for (const MatchCase& m : cases) EXPECT_EQ(predicate_matches(row, m.predicate), m.want) << m.name;
}

// Structural equality compares values the way compare_scalars does, so 0.0 equals -0.0 and NaN
// never equals itself. Kind, path, operator, child order and child count must all agree.
TEST(QueryPredicate, StructuralEquality) {
  EXPECT_TRUE(predicate_eq(eq("a", i(1)), eq("a", i(1))));
  EXPECT_TRUE(predicate_eq(eq("a", 0.0), eq("a", -0.0)));
  EXPECT_FALSE(predicate_eq(eq("a", std::nan("")), eq("a", std::nan(""))));
  EXPECT_FALSE(predicate_eq(eq("a", i(1)), eq("a", uint64_t{1})));
  EXPECT_FALSE(predicate_eq(eq("a", i(1)), eq("b", i(1))));
  EXPECT_FALSE(predicate_eq(eq("a", i(1)), lt("a", i(1))));
  EXPECT_FALSE(predicate_eq(Predicate::compare(Kind::Eq, P({"a", "b"}), i(1)), eq("a", i(1))));
  EXPECT_TRUE(predicate_eq(all({eq("a", i(1)), eq("b", i(2))}), all({eq("a", i(1)), eq("b", i(2))})));
  EXPECT_FALSE(predicate_eq(all({eq("a", i(1)), eq("b", i(2))}), all({eq("b", i(2)), eq("a", i(1))})));
  EXPECT_FALSE(predicate_eq(all({eq("a", i(1))}), any({eq("a", i(1))})));
  EXPECT_FALSE(predicate_eq(all({eq("a", i(1))}), all({eq("a", i(1)), eq("a", i(1))})));
}

// Debug text names the operator with its path and typed value; quotes inside a path segment get a
// backslash, and And/Or list their children in order, with [] when empty.
TEST(QueryPredicate, DebugForms) {
  EXPECT_EQ(predicate_debug(eq("age", i(30))), "Eq { path: FieldPath([\"age\"]), value: Int64(30) }");
  EXPECT_EQ(predicate_debug(all({})), "And([])");
  EXPECT_EQ(predicate_debug(any({lt("a", 1.5),
                                 Predicate::compare(Kind::Gte, P({"address", "ci\"ty"}),
                                                    std::string("x"))})),
            "Or([Lt { path: FieldPath([\"a\"]), value: Float64(1.5) }, "
            "Gte { path: FieldPath([\"address\", \"ci\\\"ty\"]), value: String(\"x\") }])");
  EXPECT_EQ(predicate_debug(all({Predicate::compare(Kind::Lte, P({"t"}), Timestamp{-2}),
                                 Predicate::compare(Kind::Gt, P({"u"}), uint64_t{7})})),
            "And([Lte { path: FieldPath([\"t\"]), value: Timestamp(-2) }, "
            "Gt { path: FieldPath([\"u\"]), value: Uint64(7) }])");
  // The direction debug form is a C string, so it is compared with EXPECT_STREQ.
  EXPECT_STREQ(sort_direction_debug(SortDirection::Asc), "Asc");
  EXPECT_STREQ(sort_direction_debug(SortDirection::Desc), "Desc");
}

}  // namespace
}  // namespace velmo
