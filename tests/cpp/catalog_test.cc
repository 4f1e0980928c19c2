/*
 * Tests the in-memory catalog's handling of entries. It covers creating collections and adding
 * schema versions, the order in which rules refuse bad entries and their exact texts, and the id
 * and version limits. It also covers copy independence, name lookup and normalization, listings,
 * replay from encoded entries, and top-level field lookup. Every entry goes through apply, which
 * also checks that check_catalog_entry agrees and changes nothing, that refusals leave the catalog
 * unchanged, and that accepted entries decode. The fixture holds "users" (id 1, version 3, primary
 * "id", index by_email) and "logs" (id 2, version 1).
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/catalog/catalog.h"
#include "core/catalog/schema_change.h"
#include "tests/cpp/catalog_builders.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// Everything a catalog holds, in a comparable form.
struct Snapshot {
  std::vector<CollectionInfo> collections;
  std::vector<std::pair<std::string, uint32_t>> names;
  uint32_t next_id;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const Catalog& c) {
  // The names map is copied and sorted, so the map's iteration order cannot affect equality.
  Snapshot s{collections_sorted_by_id(c), {c.names.begin(), c.names.end()}, c.next_id};
  std::sort(s.names.begin(), s.names.end());
  return s;
}

// "ok" or the full error text, so check and apply results can be compared as strings.
std::string outcome(const Status& s) { return s ? "ok" : s.error().text(); }

// Applies the entry, and checks that check_catalog_entry agrees, that a
// rejected entry leaves the catalog as it was, and that an accepted entry
// reads back from its bytes.
std::string apply(Catalog& catalog, const CatalogEntry& entry) {
  const Snapshot before = snapshot(catalog);
  // A check alone must not touch the catalog, whatever its outcome.
  const std::string checked = outcome(check_catalog_entry(catalog, entry));
  EXPECT_EQ(snapshot(catalog), before);
  const std::string applied = outcome(apply_catalog_entry(catalog, entry));
  EXPECT_EQ(checked, applied);
  if (applied != "ok") {
    EXPECT_EQ(snapshot(catalog), before);
  } else {
    // Accepted entries must survive encoding, since the catalog is rebuilt from written entries.
    auto decoded = decode_catalog_entry(encode_catalog_entry(entry));
    EXPECT_TRUE(decoded) << decoded.error().text();
  }
  return applied;
}

const std::vector<FieldDef> kUserFields = {F(P({"id"}), I64()), F(P({"email"}), Str())};

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // After the setup below, next_id is 3 and users is at version 3.
    ASSERT_EQ(apply(catalog_, create(1, "users", kUserFields, {Idx("by_email", P({"email"}))}, "id")), "ok");
    ASSERT_EQ(apply(catalog_, new_version(1, 2, kUserFields)), "ok");
    ASSERT_EQ(apply(catalog_, new_version(1, 3, kUserFields)), "ok");
    ASSERT_EQ(apply(catalog_, create(2, "logs", {F(P({"msg"}), Str())})), "ok");
  }
  Catalog catalog_;
};

const std::string kTooDeep = "schema error: field type of field [\"f\"] nests deeper than 32 levels";
const std::string kBadPath = "schema error: invalid field path";

TEST_F(CatalogTest, CreateCollectionRulesInOrder) {
  const std::string long_name(1024, 'n');
  const std::string max_name(1023, 'n');
  auto deep_member = FieldType::object({F(P({"m"}), nested_optional(32))});
  struct Case {
    const char* name;
    CatalogEntry entry;
    std::string want;
  };
  // Each case breaks two rules and expects the earlier one's text. The resulting order is: name,
  // then version, id, duplicate name, primary field, and only then nesting, name lengths, paths
  // and UTF-8.
  const Case cases[] = {
      {"empty name before a wrong version", create(9, "", {}, {}, std::nullopt, 2),
       "schema error: invalid collection name"},
      {"1024-byte name", create(3, long_name), "schema error: invalid collection name"},
      {"wrong version before a wrong id and a taken name", create(9, "users", {}, {}, std::nullopt, 2),
       "schema error: invalid schema version: expected 1, got 2"},
      {"wrong id before a taken name", create(9, "users"),
       "schema error: unexpected collection id in catalog replay: expected 3, got 9"},
      {"taken name before a missing primary field", create(3, "users", {}, {}, "nope"),
       "schema error: duplicate collection name: \"users\""},
      {"primary field only as a nested path", create(3, "x", {F(P({"id", "sub"}), I64())}, {}, "id"),
       "schema error: primary field \"id\" not found as a top-level field"},
      {"primary field missing", create(3, "x", kUserFields, {}, "Id"),
       "schema error: primary field \"Id\" not found as a top-level field"},
      // What the decoder could not read back is refused after the rules above.
      {"taken name before an unreadable definition", create(3, "users", {F(P({"f"}), nested_optional(33))}),
       "schema error: duplicate collection name: \"users\""},
      {"type nested 33 deep", create(3, "x", {F(P({"f"}), nested_optional(33))}), kTooDeep},
      {"member type nested 33 deep", create(3, "x", {F(P({"f"}), deep_member)}), kTooDeep},
      {"1024-byte primary field name", create(3, "x", {F(P({long_name}), I64())}, {}, long_name),
       "schema error: primary field name of 1024 bytes is too long (at most 1023 bytes)"},
      {"1024-byte index name", create(3, "x", kUserFields, {Idx(long_name, P({"id"}))}),
       "schema error: index name of 1024 bytes is too long (at most 1023 bytes)"},
      {"empty index name", create(3, "x", kUserFields, {Idx("", P({"id"}))}),
       "schema error: index name is empty"},
      {"index path without segments", create(3, "x", kUserFields, {Idx("i", P({}))}), kBadPath},
      {"field path with an empty segment", create(3, "x", {F(P({"a", ""}), I64())}), kBadPath},
      {"member path without segments",
       create(3, "x", {F(P({"o"}), FieldType::object({F(P({}), I64())}))}), kBadPath},
      {"name not UTF-8", create(3, "\xff"), "schema error: invalid UTF-8 in schema definition"},
      {"enum variant not UTF-8", create(3, "x", {F(P({"e"}), FieldType::enumeration({"\xc0\xaf"}))}),
       "schema error: invalid UTF-8 in schema definition"},
  };
  for (const Case& c : cases) EXPECT_EQ(apply(catalog_, c.entry), c.want) << c.name;
  // No refused create advanced next_id.
  EXPECT_EQ(catalog_.next_id, 3u);
}

TEST_F(CatalogTest, CreateCollectionAccepts) {
  // Stored names are matched exactly, so case and surrounding spaces make them distinct, and 1023
  // bytes is accepted for every name.
  const CatalogEntry accepted[] = {
      create(3, "Users"),                // names differ by case
      create(4, " users"),               // names are not trimmed here
      create(5, std::string(1023, 'n'),  // the longest name, index name and primary field
             {F(P({std::string(1023, 'p')}), nested_optional(32))},
             {Idx(std::string(1023, 'i'), P({std::string(1023, 'p')}))}, std::string(1023, 'p')),
  };
  for (const CatalogEntry& e : accepted) {
    ASSERT_EQ(apply(catalog_, e), "ok");
    const auto& c = *e.as_create();
    const CollectionInfo* info = collection_by_id(catalog_, c.id);
    ASSERT_NE(info, nullptr);
    // A new collection starts at schema version 1 with exactly the fields, indexes and primary
    // field it was given.
    EXPECT_EQ(*info, (CollectionInfo{c.name, c.id, c.fields, c.indexes, c.primary_field, 1}));
    EXPECT_EQ(catalog_.names.at(c.name), c.id);
    EXPECT_EQ(catalog_.next_id, c.id + 1);
  }
}

TEST(Catalog, FirstCollectionCarriesIdOne) {
  Catalog catalog;
  EXPECT_EQ(catalog.next_id, 1u);
  // Ids must be given in sequence, starting at 1 in an empty catalog.
  EXPECT_EQ(apply(catalog, create(2, "a")),
            "schema error: unexpected collection id in catalog replay: expected 1, got 2");
  EXPECT_EQ(apply(catalog, create(1, "a")), "ok");
  EXPECT_EQ(catalog.next_id, 2u);
}

// The last id is never given out, so no collection can take the place of
// another once next_id stops growing.
TEST(Catalog, RefusesNewCollectionsOnceIdsAreUsedUp) {
  Catalog catalog;
  // next_id is set directly to reach the limit without creating every earlier collection.
  catalog.next_id = kLastCollectionId - 1;
  ASSERT_EQ(apply(catalog, create(kLastCollectionId - 1, "a")), "ok");
  EXPECT_EQ(catalog.next_id, kLastCollectionId);
  EXPECT_EQ(apply(catalog, create(kLastCollectionId, "b")), "schema error: collection ids are used up");
  // The catalog's own rules still come first.
  EXPECT_EQ(apply(catalog, create(kLastCollectionId, "a")), "schema error: duplicate collection name: \"a\"");
  // Existing collections keep getting new versions.
  EXPECT_EQ(apply(catalog, new_version(kLastCollectionId - 1, 2)), "ok");
}

TEST_F(CatalogTest, NewSchemaVersionRulesInOrder) {
  const std::string long_name(1024, 'n');
  struct Case {
    const char* name;
    CatalogEntry entry;
    std::string want;
  };
  // The fixture has users at version 3, so 4 is expected. An unknown id is reported before any
  // version check.
  const Case cases[] = {
      {"unknown id before a wrong version", new_version(9, 1), "schema error: unknown collection id 9"},
      {"repeated version", new_version(1, 3, kUserFields),
       "schema error: invalid schema version: expected 4, got 3"},
      {"skipped version before a dropped primary field", new_version(1, 5),
       "schema error: invalid schema version: expected 4, got 5"},
      {"primary field only as a nested path", new_version(1, 4, {F(P({"id", "x"}), I64())}),
       "schema error: schema update must retain top-level primary field \"id\""},
      {"dropped primary field before an unreadable definition",
       new_version(1, 4, {F(P({"f"}), nested_optional(33))}),
       "schema error: schema update must retain top-level primary field \"id\""},
      {"type nested 33 deep", new_version(2, 2, {F(P({"f"}), nested_optional(33))}), kTooDeep},
      {"1024-byte index name", new_version(2, 2, {F(P({"msg"}), Str())}, {Idx(long_name, P({"msg"}))}),
       "schema error: index name of 1024 bytes is too long (at most 1023 bytes)"},
      {"empty index name", new_version(2, 2, {}, {Idx("", P({"msg"}))}), "schema error: index name is empty"},
      {"index path with an empty segment", new_version(2, 2, {}, {Idx("i", P({""}))}), kBadPath},
  };
  for (const Case& c : cases) EXPECT_EQ(apply(catalog_, c.entry), c.want) << c.name;
}

TEST_F(CatalogTest, NewSchemaVersionReplacesFieldsAndIndexes) {
  const std::vector<FieldDef> retyped = {F(P({"id"}), Str()), F(P({"n"}), Opt(I64()))};
  const std::vector<IndexDef> indexes = {Idx("by_n", P({"n"}), IndexKind::NonUnique)};
  // A new version replaces fields and indexes wholesale, even retyping the primary field, but
  // keeps the name and the primary field name.
  ASSERT_EQ(apply(catalog_, new_version(1, 4, retyped, indexes)), "ok");
  EXPECT_EQ(*collection_by_id(catalog_, 1),
            (CollectionInfo{"users", 1, retyped, indexes, std::string("id"), 4}));
  // A collection without a primary field takes any field list.
  ASSERT_EQ(apply(catalog_, new_version(2, 2)), "ok");
  EXPECT_EQ(*collection_by_id(catalog_, 2), (CollectionInfo{"logs", 2, {}, {}, std::nullopt, 2}));
  EXPECT_EQ(catalog_.next_id, 3u);
}

TEST(Catalog, SchemaVersionSaturatesAtTheLastValue) {
  Catalog catalog;
  ASSERT_EQ(apply(catalog, create(1, "a")), "ok");
  auto info = std::make_shared<CollectionInfo>(*collection_by_id(catalog, 1));
  info->schema_version = UINT32_MAX;
  catalog.collections[1] = info;
  // At UINT32_MAX the expected version stays UINT32_MAX instead of wrapping to 0, so that value is
  // accepted again and kept.
  EXPECT_EQ(apply(catalog, new_version(1, 0)), "schema error: invalid schema version: expected 4294967295, got 0");
  const std::vector<FieldDef> fields = {F(P({"x"}), I64())};
  ASSERT_EQ(apply(catalog, new_version(1, UINT32_MAX, fields)), "ok");
  EXPECT_EQ(collection_by_id(catalog, 1)->schema_version, UINT32_MAX);
  EXPECT_EQ(collection_by_id(catalog, 1)->fields, fields);
}

// A transaction works on a copy; changing the copy must not reach the
// catalog it came from, nor a schema handed out before.
TEST_F(CatalogTest, CopiesAreIndependent) {
  const Snapshot original = snapshot(catalog_);
  // The handle is taken before the copy; it must keep showing version 3 after the copy moves on.
  auto handle = collection_handle_by_id(catalog_, 1);
  Catalog copy = catalog_;
  ASSERT_EQ(apply(copy, new_version(1, 4, {F(P({"id"}), I64())})), "ok");
  ASSERT_EQ(apply(copy, create(3, "new")), "ok");
  EXPECT_EQ(snapshot(catalog_), original);
  EXPECT_EQ(handle->fields, kUserFields);
  EXPECT_EQ(handle->schema_version, 3u);
  EXPECT_EQ(collection_by_id(copy, 1)->schema_version, 4u);
}

TEST_F(CatalogTest, Lookups) {
  EXPECT_EQ(collection_by_id(catalog_, 2)->name, "logs");
  EXPECT_EQ(collection_by_id(catalog_, 3), nullptr);
  EXPECT_EQ(collection_handle_by_id(catalog_, 0), nullptr);
  struct Case {
    const char* arg;
    std::optional<uint32_t> want;
  };
  // Lookup trims surrounding whitespace, including the commented ideographic space and the bytes
  // around "logs", but is case-sensitive and keeps inner spaces.
  const Case cases[] = {
      {"users", 1},
      {"  users\t", 1},
      {"users\xe3\x80\x80", 1},  // ideographic space
      {"\xc2\xa0logs\xe2\x80\xa8", 2},
      {"Users", std::nullopt},
      {"user", std::nullopt},
      {"", std::nullopt},
      {"us ers", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(collection_id_by_name(catalog_, c.arg), c.want) << c.arg;
}

TEST(Catalog, Listings) {
  Catalog catalog;
  const char* names[] = {"b", "ab", "a", "B", "\xc3\xa9", "abc", "Z"};
  uint32_t id = 1;
  for (const char* n : names) ASSERT_EQ(apply(catalog, create(id++, n)), "ok");
  // The order is byte order: uppercase before lowercase and the multibyte name last. The id
  // listing keeps creation order.
  EXPECT_EQ(sorted_collection_names(catalog),
            (std::vector<std::string>{"B", "Z", "a", "ab", "abc", "b", "\xc3\xa9"}));
  auto all = collections_sorted_by_id(catalog);
  ASSERT_EQ(all.size(), 7u);
  for (uint32_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, i + 1);
    EXPECT_EQ(all[i].name, names[i]);
  }
}

TEST(Catalog, NormalizeCollectionName) {
  struct Case {
    std::string arg;
    std::string want;  // empty: refused
  };
  // Whitespace is trimmed before the length limit, so a 1023-byte name with padding passes, while
  // 1024 bytes or nothing left is refused.
  const Case cases[] = {
      {"users", "users"},
      {" \t\n users \xe3\x80\x80", "users"},
      {"a b", "a b"},
      {"", ""},
      {" \t \xe2\x80\x83", ""},
      {std::string(1023, 'x'), std::string(1023, 'x')},
      {"  " + std::string(1023, 'x') + "  ", std::string(1023, 'x')},
      {std::string(1024, 'x'), ""},
  };
  for (const Case& c : cases) {
    auto got = normalize_collection_name(c.arg);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error().text(), "schema error: invalid collection name");
    } else {
      ASSERT_TRUE(got) << c.arg;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A catalog rebuilt from the written entries holds object members with
// their constraints, so the same schema proposed again is a safe change.
TEST(Catalog, ReplayKeepsMemberConstraints) {
  const std::vector<FieldDef> fields = {
      F(P({"id"}), I64()),
      F(P({"addr"}), FieldType::object({F(P({"zip"}), Str(), {Constraint::min_length(5)})})),
  };
  const std::vector<IndexDef> indexes = {Idx("by_zip", P({"addr", "zip"}))};
  const CatalogEntry entries[] = {create(1, "people", fields, indexes, "id"),
                                  new_version(1, 2, fields, indexes)};
  Catalog live, replayed;
  for (const CatalogEntry& e : entries) {
    ASSERT_EQ(apply(live, e), "ok");
    auto decoded = decode_catalog_entry(encode_catalog_entry(e));
    ASSERT_TRUE(decoded) << decoded.error().text();
    // The replayed catalog is built only from decoded bytes, so member constraints lost in
    // encoding would show here.
    ASSERT_EQ(apply(replayed, std::move(*decoded)), "ok");
  }
  EXPECT_EQ(snapshot(replayed), snapshot(live));
  const CollectionInfo& info = *collection_by_id(replayed, 1);
  // Proposing the stored schema again must classify as safe, which requires the member constraints
  // to match.
  EXPECT_EQ(classify_schema_change(info.fields, info.indexes, fields, indexes), SchemaChangeKind::safe());
}

TEST(Catalog, TopLevelField) {
  const std::vector<FieldDef> fields = {F(P({"a", "b"}), I64()), F(P({"c"}), I64()),
                                        F(P({"c"}), Str())};
  // A field counts as top-level only with a single segment, the lookup is case-sensitive, and the
  // first match wins.
  EXPECT_EQ(top_level_field(fields, "c"), &fields[1]);  // the first of two
  EXPECT_EQ(top_level_field(fields, "a"), nullptr);
  EXPECT_EQ(top_level_field(fields, "C"), nullptr);
  EXPECT_EQ(top_level_field({}, "c"), nullptr);
  EXPECT_TRUE(has_nested_field(fields));
  // Dropping the two-segment first field leaves no nested path.
  EXPECT_FALSE(has_nested_field(std::span(fields).subspan(1)));
}

}  // namespace
}  // namespace velmo
