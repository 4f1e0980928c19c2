// The two executors over a small database: limits, residual filters,
// lookups that miss, the in-memory ORDER BY, lazy results against
// materialized ones, and equality with a signed zero through an index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/query/execute.h"
#include "core/query/plan.h"
#include "tests/cpp/db_ops_fixture.h"

namespace velmo {
namespace {

using namespace velmo::testing;
using Kind = Predicate::Kind;

constexpr uint32_t kIndexed = 1;  // grp, code, x and ux indexed
constexpr uint32_t kPlain = 2;    // the same fields, no index

FieldType F64() { return prim(FieldTypeTag::Float64); }

std::vector<FieldDef> item_fields() {
  return {F(P({"id"}), I64()), F(P({"grp"}), Opt(I64())), F(P({"code"}), Opt(Str())),
          F(P({"x"}), Opt(F64())), F(P({"ux"}), Opt(F64())), F(P({"n"}), Opt(I64()))};
}

Predicate eq(const char* field, ScalarValue v) { return Predicate::compare(Kind::Eq, P({field}), std::move(v)); }
Predicate cmp(Kind kind, const char* field, ScalarValue v) { return Predicate::compare(kind, P({field}), std::move(v)); }

// Rows 1..40 in both collections: grp = id % 4, code "c<id>", n = id % 3,
// x cycling through 0.0, -0.0, 1.0, NaN and (absent); ux 0.0 on row 5 and
// -0.0 on row 6.
Db items_db() {
  Db db = Db::open_in_memory().value();
  db.register_collection("items", item_fields(),
                         {Idx("by_grp", P({"grp"}), IndexKind::NonUnique), Idx("by_code", P({"code"})),
                          Idx("by_x", P({"x"}), IndexKind::NonUnique), Idx("by_ux", P({"ux"}))},
                         "id")
      .value();
  db.register_collection("plain", item_fields(), {}, "id").value();
  const double xs[] = {0.0, -0.0, 1.0, std::nan("")};
  for (int64_t id = 1; id <= 40; ++id) {
    Row row = R({{"id", id}, {"grp", id % 4}, {"code", "c" + std::to_string(id)}, {"n", id % 3}});
    if (id % 5 != 4) row.set("x", xs[id % 5]);
    if (id == 5) row.set("ux", 0.0);
    if (id == 6) row.set("ux", -0.0);
    for (uint32_t c : {kIndexed, kPlain}) EXPECT_TRUE(db.insert(c, row)) << id;
  }
  return db;
}

std::vector<int64_t> ids(const std::vector<RowPtr>& rows) {
  std::vector<int64_t> out;
  for (const RowPtr& r : rows) out.push_back(std::get<int64_t>(r->decode().find("id")->v));
  return out;
}

// Every row a lazy result yields, then two more pulls that must be the end.
std::vector<RowPtr> drain(QueryRows q) {
  std::vector<RowPtr> out;
  for (;;) {
    Result<RowPtr> r = q.next();
    EXPECT_TRUE(r);
    if (!r || !*r) break;
    out.push_back(*r);
  }
  for (int i = 0; i < 2; ++i) {
    Result<RowPtr> r = q.next();
    EXPECT_TRUE(r && !*r) << "end does not repeat";
  }
  return out;
}

std::vector<int64_t> run_materialized(const Db& db, const QuerySpec& spec) {
  return ids(execute_to_rows(db.view(), spec).value());
}
std::vector<int64_t> run_lazy(const Db& db, const QuerySpec& spec) {
  return ids(drain(execute_lazy(db.view(), spec).value()));
}

// Ids in ascending primary-key byte order, the order of a lookup.
std::vector<int64_t> by_key_bytes(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end(), [](int64_t a, int64_t b) { return key_of(a) < key_of(b); });
  return v;
}
std::vector<int64_t> sorted(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

QuerySpec spec_of(uint32_t c, std::optional<Predicate> p, std::optional<uint64_t> limit = std::nullopt) {
  QuerySpec s;
  s.collection_id = c;
  s.predicate = std::move(p);
  s.limit = limit;
  return s;
}

TEST(QueryExecute, UnknownCollectionFailsInEveryEntryPoint) {
  Db db = items_db();
  QuerySpec spec = spec_of(99, eq("grp", int64_t{1}));
  EXPECT_EQ(execute_to_rows(db.view(), spec).error().text(), "schema error: unknown collection id 99");
  EXPECT_EQ(execute_lazy(db.view(), spec).error().text(), "schema error: unknown collection id 99");
  spec.order_by = P({"n"});
  EXPECT_EQ(execute_lazy(db.view(), spec).error().text(), "schema error: unknown collection id 99");
  EXPECT_EQ(plan_key_iter(db.view(), spec).error().text(), "schema error: unknown collection id 99");
}

struct FilterCase {
  const char* name;
  std::optional<Predicate> predicate;
  std::vector<int64_t> matching;  // every matching id, ascending
};

// Each request on both collections (lookup and scan), with limits from
// none down to 0: both executors agree with each other, a lookup yields
// ascending primary-key bytes, and a limit keeps that many matching rows.
TEST(QueryExecute, LookupsScansResidualsAndLimits) {
  Db db = items_db();
  const FilterCase cases[] = {
      {"every row", std::nullopt, {}},
      {"non-unique lookup", eq("grp", int64_t{2}), {2, 6, 10, 14, 18, 22, 26, 30, 34, 38}},
      {"non-unique lookup with residual",
       Predicate::all_of({eq("grp", int64_t{2}), eq("n", int64_t{0})}), {6, 18, 30}},
      {"unique lookup", eq("code", std::string("c7")), {7}},
      {"unique lookup whose row fails the residual",
       Predicate::all_of({eq("code", std::string("c7")), eq("n", int64_t{0})}), {}},
      {"unique miss", eq("code", std::string("none")), {}},
      {"non-unique miss", eq("grp", int64_t{9}), {}},
      {"scan filter", cmp(Kind::Lt, "id", int64_t{4}), {1, 2, 3}},
      {"unique and non-unique: the unique one is used",
       Predicate::all_of({eq("grp", int64_t{3}), eq("code", std::string("c11"))}), {11}},
  };
  std::vector<int64_t> all;
  for (int64_t i = 1; i <= 40; ++i) all.push_back(i);
  for (const FilterCase& c : cases) {
    const std::vector<int64_t>& matching = c.predicate ? c.matching : all;
    for (uint32_t coll : {kIndexed, kPlain}) {
      const bool lookup = coll == kIndexed && c.predicate &&
                          build_plan(coll, db.view().catalog.collections.at(coll)->indexes,
                                     spec_of(coll, c.predicate))
                                  .kind == Plan::Kind::IndexLookup;
      for (std::optional<uint64_t> limit :
           {std::optional<uint64_t>(), std::optional<uint64_t>(50), std::optional<uint64_t>(2),
            std::optional<uint64_t>(1), std::optional<uint64_t>(0)}) {
        SCOPED_TRACE(std::string(c.name) + (coll == kIndexed ? " indexed" : " plain") + " limit " +
                     (limit ? std::to_string(*limit) : "none"));
        QuerySpec spec = spec_of(coll, c.predicate, limit);
        std::vector<int64_t> got = run_materialized(db, spec);
        EXPECT_EQ(run_lazy(db, spec), got) << "lazy and materialized differ";
        size_t want = std::min<size_t>(matching.size(), limit.value_or(1000));
        ASSERT_EQ(got.size(), want);
        if (lookup) {
          std::vector<int64_t> expected = by_key_bytes(matching);
          expected.resize(want);
          EXPECT_EQ(got, expected);
        } else {
          for (int64_t id : got) EXPECT_TRUE(std::ranges::binary_search(matching, id)) << id;
          std::vector<int64_t> s = sorted(got);
          EXPECT_EQ(std::ranges::adjacent_find(s), s.end()) << "a row twice";
        }
      }
    }
  }
}

// The spilled ORDER BY pulls the plan's keys without a limit.
TEST(QueryExecute, PlanKeyIterYieldsKeysWithoutTheLimit) {
  Db db = items_db();
  QuerySpec spec = spec_of(kIndexed, eq("grp", int64_t{1}), 2);
  RowKeyIterPtr iter = plan_key_iter(db.view(), spec).value();
  std::vector<KeyBytes> keys;
  while (auto k = iter->next().value()) {
    EXPECT_EQ(k->collection_id, kIndexed);
    keys.push_back(k->primary_key);
  }
  EXPECT_FALSE(iter->next().value());
  std::vector<KeyBytes> expected;
  for (int64_t id : by_key_bytes({1, 5, 9, 13, 17, 21, 25, 29, 33, 37})) expected.push_back(key_of(id));
  EXPECT_EQ(keys, expected);
}

// A key the index holds but the rows do not is skipped by every form.
TEST(QueryExecute, IndexKeyWithoutRowIsSkipped) {
  Db db = items_db();
  DbState view = db.view();
  view.latest_rows.erase(kIndexed, key_of(5));
  view.latest_rows.erase(kIndexed, key_of(7));
  QuerySpec non_unique = spec_of(kIndexed, eq("grp", int64_t{1}));
  EXPECT_EQ(ids(execute_to_rows(view, non_unique).value()), by_key_bytes({1, 9, 13, 17, 21, 25, 29, 33, 37}));
  EXPECT_EQ(ids(drain(execute_lazy(view, non_unique).value())), by_key_bytes({1, 9, 13, 17, 21, 25, 29, 33, 37}));
  QuerySpec unique = spec_of(kIndexed, eq("code", std::string("c7")));
  EXPECT_TRUE(execute_to_rows(view, unique).value().empty());
  EXPECT_TRUE(drain(execute_lazy(view, unique).value()).empty());
}

// 0.0 and -0.0 are equal to the filter, so a lookup finds the rows stored
// under either zero, each once and in ascending primary-key order, just as
// the scan of the unindexed collection does.
TEST(QueryExecute, SignedZeroLookupMatchesTheScan) {
  Db db = items_db();
  for (double zero : {0.0, -0.0}) {
    for (const char* field : {"x", "ux"}) {
      for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
        SCOPED_TRACE(std::string(field) + (std::signbit(zero) ? " -0.0" : " 0.0"));
        QuerySpec indexed = spec_of(kIndexed, eq(field, zero), limit);
        QuerySpec plain = spec_of(kPlain, eq(field, zero));
        std::vector<int64_t> want = by_key_bytes(run_materialized(db, plain));
        ASSERT_EQ(want.size(), field[0] == 'x' ? 16u : 2u);
        if (limit) want.resize(std::min<size_t>(*limit, want.size()));
        EXPECT_EQ(run_materialized(db, indexed), want);
        EXPECT_EQ(run_lazy(db, indexed), want);
        // With a residual the merged lookup still filters each row once.
        QuerySpec residual = spec_of(kIndexed, Predicate::all_of({eq(field, zero), cmp(Kind::Gt, "id", int64_t{5})}));
        std::vector<int64_t> over5;
        for (int64_t id : by_key_bytes(run_materialized(db, plain))) if (id > 5) over5.push_back(id);
        EXPECT_EQ(run_materialized(db, residual), over5);
        EXPECT_EQ(run_lazy(db, residual), over5);
      }
    }
  }
  // NaN equals nothing, through the index or not.
  for (uint32_t coll : {kIndexed, kPlain}) {
    EXPECT_TRUE(run_materialized(db, spec_of(coll, eq("x", std::nan("")))).empty());
    EXPECT_TRUE(run_lazy(db, spec_of(coll, eq("x", std::nan("")))).empty());
  }
}

TEST(QueryExecute, OrderByWithMissingValuesAndTies) {
  Db db = items_db();
  // grp 1: rows 1, 5, 9, ..., 37; x is absent on 9, 29, NaN on 33, 13.
  QuerySpec spec = spec_of(kIndexed, eq("grp", int64_t{1}));
  std::vector<int64_t> gathered = run_materialized(db, spec);
  spec.order_by = P({"n"});
  for (SortDirection dir : {SortDirection::Asc, SortDirection::Desc}) {
    spec.direction = dir;
    std::vector<int64_t> want;  // by n (id % 3), ties in gathering order
    for (int64_t n : dir == SortDirection::Asc ? std::vector<int64_t>{0, 1, 2} : std::vector<int64_t>{2, 1, 0})
      for (int64_t id : gathered)
        if (id % 3 == n) want.push_back(id);
    EXPECT_EQ(run_materialized(db, spec), want);
    EXPECT_EQ(run_lazy(db, spec), want);
    spec.limit = 4;
    want.resize(4);
    EXPECT_EQ(run_materialized(db, spec), want);
    EXPECT_EQ(run_lazy(db, spec), want);
    spec.limit.reset();
  }
  // Missing values (absent) last ascending, first descending; ties (0.0
  // and -0.0 among them) keep gathering order, here the table's order.
  std::vector<Predicate> picks;
  for (int64_t id : {1, 5, 9, 29, 2, 22, 24}) picks.push_back(eq("id", id));
  spec.predicate = Predicate::any_of(std::move(picks));  // a scan
  spec.order_by = P({"x"});
  gathered = run_materialized(db, spec_of(kIndexed, spec.predicate));
  auto with_x = [&](int kind) {  // 0: zero, 1: one, 2: absent (id % 5 == 4)
    std::vector<int64_t> out;
    for (int64_t id : gathered) {
      int r = static_cast<int>(id % 5);
      if ((kind == 0 && r <= 1) || (kind == 1 && r == 2) || (kind == 2 && r == 4)) out.push_back(id);
    }
    return out;
  };
  ASSERT_TRUE(std::ranges::none_of(gathered, [](int64_t id) { return id % 5 == 3; })) << "no NaN here";
  auto cat = [](std::vector<std::vector<int64_t>> parts) {
    std::vector<int64_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  spec.direction = SortDirection::Asc;
  EXPECT_EQ(run_materialized(db, spec), cat({with_x(0), with_x(1), with_x(2)}));
  spec.direction = SortDirection::Desc;
  EXPECT_EQ(run_materialized(db, spec), cat({with_x(2), with_x(1), with_x(0)}));
}

TEST(QueryExecute, MaterializedResultRepeatsTheEnd) {
  Db db = items_db();
  QuerySpec spec = spec_of(kIndexed, eq("grp", int64_t{0}), 3);
  spec.order_by = P({"id"});
  EXPECT_EQ(run_lazy(db, spec), std::vector<int64_t>({4, 8, 12}));
  spec.limit = 0;
  EXPECT_TRUE(run_lazy(db, spec).empty());
}

TEST(QueryExecute, FetchRowByKey) {
  Db db = items_db();
  std::vector<RowPtr> out;
  fetch_row_by_key(db.view().latest_rows, kIndexed, key_of(3), out);
  fetch_row_by_key(db.view().latest_rows, kIndexed, key_of(99), out);
  fetch_row_by_key(db.view().latest_rows, 7, key_of(3), out);
  EXPECT_EQ(ids(out), std::vector<int64_t>({3}));
  EXPECT_EQ(out[0], *db.view().latest_rows.find(kIndexed, key_of(3))) << "a shared handle, not a copy";
}

// Yields keys "a", "b", then an error, then the end.
class ScriptedIter : public RowKeyIter {
 public:
  Result<std::optional<RowKey>> next() override {
    switch (step_++) {
      case 0: return RowKey{1, "a"};
      case 1: return Err(DbError(QueryError{"boom"}));
      case 2: return RowKey{1, "b"};
      default: return std::nullopt;
    }
  }
  int step_ = 0;
};

TEST(QueryExecute, LimitIterCountsKeysAndPassesErrors) {
  auto inner = std::make_unique<ScriptedIter>();
  ScriptedIter* raw = inner.get();
  RowKeyIterPtr limited = make_limit_iter(std::move(inner), 2);
  EXPECT_EQ(limited->next().value()->primary_key, "a");
  EXPECT_EQ(limited->next().error().inner_text(), "boom");
  EXPECT_EQ(limited->next().value()->primary_key, "b");
  EXPECT_FALSE(limited->next().value());
  EXPECT_EQ(raw->step_, 3) << "the limit reached, the inner iterator is not called";

  RowKeyIterPtr none = make_limit_iter(std::make_unique<ScriptedIter>(), 0);
  EXPECT_FALSE(none->next().value());
}

}  // namespace
}  // namespace velmo
