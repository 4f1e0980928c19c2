/*
 * Tests classify_schema_change, which compares old and new field and index lists and returns a
 * kind (safe, needs migration, breaking) with a reason. The cases fix which rule wins when several
 * apply. They also test the field_type_eq and constraints_eq helpers it compares with, where float
 * bounds compare with == and constraint order matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/catalog/schema_change.h"
#include "tests/cpp/catalog_builders.h"

namespace velmo {
namespace {

using namespace velmo::testing;
using K = SchemaChangeKind::Kind;

FieldType Enum(std::vector<std::string> v) { return FieldType::enumeration(std::move(v)); }

TEST(SchemaChange, ClassifiesByTheFirstRuleThatFires) {
  // The base schema has a plain key, a string with two length constraints, a two-segment path and
  // a top-level enum.
  const std::vector<FieldDef> base = {
      F(P({"id"}), I64()),
      F(P({"name"}), Str(), {Constraint::min_length(1), Constraint::max_length(50)}),
      F(P({"addr", "city"}), Str()),
      F(P({"kind"}), Enum({"a", "b"})),
  };
  // by_name is built without a kind and the cases treat it as unique, since renaming it gives "new
  // unique index". by_city is non-unique.
  const std::vector<IndexDef> base_idx = {Idx("by_name", P({"name"})),
                                          Idx("by_city", P({"addr", "city"}), IndexKind::NonUnique)};
  // Each case starts from a fresh copy of the base and applies its change, so changes never leak
  // between cases.
  auto with = [&](auto&& change) {
    std::vector<FieldDef> f = base;
    change(f);
    return f;
  };
  auto with_idx = [&](auto&& change) {
    std::vector<IndexDef> i = base_idx;
    change(i);
    return i;
  };
  auto same = [](auto&) {};
  auto add_required = [](std::vector<FieldDef>& f) { f.push_back(F(P({"age"}), I64())); };
  // Index 2 is addr.city.
  auto drop_city = [](std::vector<FieldDef>& f) { f.erase(f.begin() + 2); };
  auto change_index_kind = [](std::vector<IndexDef>& i) { i[0].kind = IndexKind::NonUnique; };
  auto add_unique = [](std::vector<IndexDef>& i) { i.push_back(Idx("by_id", P({"id"}))); };

  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    std::vector<IndexDef> indexes;
    K kind;
    const char* reason;
  };
  // The cases show this order: a removed field, then a new required field (which wins over a
  // changed index), then a changed index, then a new unique index. New optional fields, new fields
  // with two segments, dropped indexes, new non-unique indexes, reordering, and a top-level enum
  // that only grows or reorders are all safe.
  const Case cases[] = {
      {"identical", base, base_idx, K::Safe, ""},
      {"new optional top-level field",
       with([](auto& f) { f.push_back(F(P({"nick"}), Opt(Str()))); }), base_idx, K::Safe, ""},
      {"new field of two segments", with([](auto& f) { f.push_back(F(P({"addr", "zip"}), I64())); }),
       base_idx, K::Safe, ""},
      {"index removed", base, with_idx([](auto& i) { i.pop_back(); }), K::Safe, ""},
      {"new non-unique index", base,
       with_idx([](auto& i) { i.push_back(Idx("by_id", P({"id"}), IndexKind::NonUnique)); }), K::Safe, ""},
      {"fields reordered", with([](auto& f) { std::swap(f[0], f[3]); }), base_idx, K::Safe, ""},
      {"top-level enum reordered and grown",
       with([](auto& f) { f[3].type = Enum({"b", "a", "c"}); }), base_idx, K::Safe, ""},
      {"new required field", with(add_required), base_idx, K::NeedsMigration,
       "new required field [\"age\"] needs backfill"},
      {"field of two segments removed", with(drop_city), base_idx, K::Breaking,
       "field removed: [\"addr\", \"city\"]"},
      {"int64 made optional", with([](auto& f) { f[0].type = Opt(I64()); }), base_idx, K::Breaking,
       "type changed for field [\"id\"]"},
      {"top-level enum lost a variant", with([](auto& f) { f[3].type = Enum({"a", "c"}); }), base_idx,
       K::Breaking, "type changed for field [\"kind\"]"},
      {"constraints reordered", with([](auto& f) { std::swap(f[1].constraints[0], f[1].constraints[1]); }),
       base_idx, K::Breaking, "constraints changed for field [\"name\"]"},
      {"bound changed", with([](auto& f) { f[1].constraints[1] = Constraint::max_length(51); }), base_idx,
       K::Breaking, "constraints changed for field [\"name\"]"},
      {"constraints and type changed: constraints reported",
       with([](auto& f) {
         // Both constraints and type change, and the constraints reason is the one reported.
         f[1].type = I64();
         f[1].constraints.clear();
       }),
       base_idx, K::Breaking, "constraints changed for field [\"name\"]"},
      {"index kind changed", base, with_idx(change_index_kind), K::Breaking,
       "index changed: \"by_name\""},
      {"index path changed", base, with_idx([](auto& i) { i[1].path = P({"addr"}); }), K::Breaking,
       "index changed: \"by_city\""},
      {"unique index renamed", base, with_idx([](auto& i) { i[0].name = "by_name2"; }), K::NeedsMigration,
       "new unique index \"by_name2\" needs rebuild/validation"},
      {"new required field beats a changed index", with(add_required), with_idx(change_index_kind),
       K::NeedsMigration, "new required field [\"age\"] needs backfill"},
      {"removed field beats a new required field",
       with([&](auto& f) {
         drop_city(f);
         add_required(f);
       }),
       base_idx, K::Breaking, "field removed: [\"addr\", \"city\"]"},
      {"changed index beats a new unique index", base,
       with_idx([&](auto& i) {
         change_index_kind(i);
         add_unique(i);
       }),
       K::Breaking, "index changed: \"by_name\""},
      {"new required field beats a new unique index", with(add_required), with_idx(add_unique),
       K::NeedsMigration, "new required field [\"age\"] needs backfill"},
      {"new unique index alone", with(same), with_idx(add_unique), K::NeedsMigration,
       "new unique index \"by_id\" needs rebuild/validation"},
      {"names print quoted and escaped", with([](auto& f) { f.push_back(F(P({"a\"b\n"}), I64())); }),
       base_idx, K::NeedsMigration, "new required field [\"a\\\"b\\n\"] needs backfill"},
  };
  for (const Case& c : cases) {
    // base and base_idx are always the old schema, so each case describes only the new side.
    SchemaChangeKind got = classify_schema_change(base, base_idx, c.fields, c.indexes);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

TEST(SchemaChange, KindNames) {
  EXPECT_STREQ(SchemaChangeKind::safe().name(), "safe");
  EXPECT_STREQ(SchemaChangeKind::needs_migration("x").name(), "needs_migration");
  EXPECT_STREQ(SchemaChangeKind::breaking("x").name(), "breaking");
}

TEST(SchemaChange, FieldTypeEquality) {
  // Wraps a single member "m" in an object type, so member constraints and member types can be
  // compared.
  auto obj = [](std::vector<Constraint> cs, FieldType t = I64()) {
    return FieldType::object({F(P({"m"}), std::move(t), std::move(cs))});
  };
  struct Case {
    const char* name;
    FieldType a, b;
    bool eq;
  };
  // Enum growth and reordering are unequal when nested, even though a top-level enum that grows or
  // reorders is classified as safe above. Member bounds compare with ==, so 0.0 equals -0.0 and
  // NaN never equals itself.
  const Case cases[] = {
      {"same primitive", I64(), I64(), true},
      {"different primitives", I64(), prim(FieldTypeTag::Uint64), false},
      {"optional vs list", Opt(Str()), FieldType::list(Str()), false},
      {"inner types differ", FieldType::list(I64()), FieldType::list(Str()), false},
      {"nested enum grown", Opt(Enum({"a", "b"})), Opt(Enum({"a", "b", "c"})), false},
      {"nested enum reordered", FieldType::list(Enum({"a", "b"})), FieldType::list(Enum({"b", "a"})), false},
      {"equal objects", obj({Constraint::min_f64(0.0)}), obj({Constraint::min_f64(-0.0)}), true},
      {"member constraint differs", obj({Constraint::min_i64(1)}), obj({Constraint::min_i64(2)}), false},
      {"member type differs", obj({}, I64()), obj({}, Str()), false},
      {"member path differs", obj({}), FieldType::object({F(P({"n"}), I64())}), false},
      {"member count differs", obj({}), FieldType::object({}), false},
      {"member NaN bound equals nothing", obj({Constraint::max_f64(NAN)}), obj({Constraint::max_f64(NAN)}),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(field_type_eq(c.a, c.b), c.eq) << c.name;
}

TEST(SchemaChange, ConstraintEquality) {
  using C = Constraint;
  struct Case {
    const char* name;
    std::vector<C> a, b;
    bool eq;
  };
  // Lists compare position by position, so the same constraints in another order are unequal. A
  // constraint's kind and value must both match.
  const Case cases[] = {
      {"both empty", {}, {}, true},
      {"length differs", {C::min_i64(1)}, {}, false},
      {"order matters", {C::min_i64(1), C::max_i64(2)}, {C::max_i64(2), C::min_i64(1)}, false},
      {"zero equals negative zero", {C::max_f64(0.0)}, {C::max_f64(-0.0)}, true},
      {"NaN equals nothing", {C::min_f64(NAN)}, {C::min_f64(NAN)}, false},
      {"same kind, other value", {C::max_length(3)}, {C::max_length(4)}, false},
      {"other kind, same value", {C::min_u64(3)}, {C::min_length(3)}, false},
      {"regex byte for byte", {C::regex("a+")}, {C::regex("a+")}, true},
      {"regex differs", {C::regex("a+")}, {C::regex("a*")}, false},
      {"kinds without value", {C::simple(ConstraintKind::Email), C::simple(ConstraintKind::Url)},
       {C::simple(ConstraintKind::Email), C::simple(ConstraintKind::Url)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(constraints_eq(c.a, c.b), c.eq) << c.name;
}

}  // namespace
}  // namespace velmo
