// The plan text of a request, line by line.
#include <gtest/gtest.h>

#include <string>

#include "core/catalog/catalog.h"
#include "core/query/explain.h"
#include "tests/cpp/db_ops_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;
using Kind = Predicate::Kind;

// people (1): by_age NonUnique on age, by_email Unique on email; quotes (2):
// an index named with a quote and a backslash.
Catalog explain_catalog() {
  // Both collections are applied through EXPECT_TRUE, so a rejected entry fails the test but the
  // function still returns whatever catalog was built.
  Catalog catalog;
  // The same field list is reused for collection 2, so the lookup on "email" in the escaping case
  // finds the same field layout.
  std::vector<FieldDef> fields = {F(P({"id"}), I64()), F(P({"email"}), Str()), F(P({"age"}), Opt(I64())),
                                  F(P({"name"}), Opt(Str()))};
  // by_email gets no kind argument, and the expected text shows kind=Unique for it, so Idx falls
  // back to Unique here.
  EXPECT_TRUE(apply_catalog_entry(
      catalog, create(1, "people", fields,
                      {Idx("by_age", P({"age"}), IndexKind::NonUnique), Idx("by_email", P({"email"}))}, "id")));
  // The name holds a quote and a backslash; the "index name escaped" case expects both printed
  // with a backslash before them, giving index="by \"e\\".
  EXPECT_TRUE(apply_catalog_entry(catalog, create(2, "quotes", fields, {Idx("by \"e\\", P({"email"}))}, "id")));
  return catalog;
}

// Builds an equality on a one-segment path, which is the only shape the cases need.
Predicate eq(const char* f, ScalarValue v) { return Predicate::compare(Kind::Eq, P({f}), std::move(v)); }

// name is streamed into failure messages; text is the whole expected output, down to the final
// newline after the last step.
struct ExplainCase {
  const char* name;
  QuerySpec spec;
  const char* text;
};

// QuerySpec is filled by position: collection id, predicate, limit, order_by, direction; the
// defaults mean no limit, no ordering and ascending.
QuerySpec spec(uint32_t c, std::optional<Predicate> p, std::optional<uint64_t> limit = std::nullopt,
               std::optional<FieldPath> order_by = std::nullopt, SortDirection dir = SortDirection::Asc) {
  return QuerySpec{c, std::move(p), limit, std::move(order_by), dir};
}

TEST(QueryExplain, Lines) {
  // Each text starts with "Plan:" and lists one step per two-space-indented line. A lookup's
  // leftover condition prints as ResidualFilter, a scan's condition as Filter. Limit comes before
  // OrderBy, Limit 0 is still printed, and a lookup on -0.0 prints no key.
  const ExplainCase cases[] = {
      {"lookup with limit", spec(1, eq("age", int64_t{30}), 5),
       "Plan:\n  IndexLookup index=\"by_age\" kind=NonUnique\n  Limit 5\n"},
      {"no filter, no limit", spec(1, std::nullopt), "Plan:\n  CollectionScan\n"},
      {"unindexed equality", spec(1, eq("name", std::string("x"))),
       "Plan:\n  CollectionScan\n  Filter Eq { path: FieldPath([\"name\"]), value: String(\"x\") }\n"},
      {"unique lookup with residual",
       spec(1, Predicate::all_of({eq("email", std::string("a@x")), eq("id", int64_t{30})})),
       "Plan:\n  IndexLookup index=\"by_email\" kind=Unique\n"
       "  ResidualFilter Eq { path: FieldPath([\"id\"]), value: Int64(30) }\n"},
      {"several unindexed equalities in order",
       spec(1, Predicate::all_of({eq("name", std::string("x")), eq("id", int64_t{1})})),
       "Plan:\n  CollectionScan\n  Filter And([Eq { path: FieldPath([\"name\"]), value: String(\"x\") }, "
       "Eq { path: FieldPath([\"id\"]), value: Int64(1) }])\n"},
      {"limit 0", spec(1, std::nullopt, 0), "Plan:\n  CollectionScan\n  Limit 0\n"},
      {"order by, descending", spec(1, eq("age", int64_t{1}), 2, P({"a", "b"}), SortDirection::Desc),
       "Plan:\n  IndexLookup index=\"by_age\" kind=NonUnique\n  Limit 2\n"
       "  OrderBy FieldPath([\"a\", \"b\"]) Desc\n"},
      {"order by, ascending", spec(1, std::nullopt, std::nullopt, P({"age"})),
       "Plan:\n  CollectionScan\n  OrderBy FieldPath([\"age\"]) Asc\n"},
      {"index name escaped", spec(2, eq("email", std::string("q"))),
       "Plan:\n  IndexLookup index=\"by \\\"e\\\\\" kind=Unique\n"},
      {"zero lookup shows no key", spec(1, eq("age", -0.0)),
       "Plan:\n  IndexLookup index=\"by_age\" kind=NonUnique\n"},
  };
  // The catalog is built once and shared by every case; .value() expects success, and the failing
  // path is checked by UnknownCollection below.
  Catalog catalog = explain_catalog();
  for (const ExplainCase& c : cases) EXPECT_EQ(explain_query(catalog, c.spec).value(), c.text) << c.name;
}

// Collection 9 is not in the catalog, so explain_query fails with the schema error text instead of
// returning plan text.
TEST(QueryExplain, UnknownCollection) {
  EXPECT_EQ(explain_query(explain_catalog(), spec(9, std::nullopt)).error().text(),
            "schema error: unknown collection id 9");
}

}  // namespace
}  // namespace velmo
