/*
 * Tests the catalog payload codec in seven groups. It decodes hand-built bytes of stored versions
 * 1 to 5, round-trips entries without loss, and picks version 5 only when object members carry
 * constraints. It also checks that every truncation reports UnexpectedEof, that malformed input
 * reports its first fault with exact text, that nesting is limited to 32 levels, and the debug
 * text of each CatalogError kind. Inputs are built with Wire from the shared builders, and faults
 * are compared as the full DbError text.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/catalog/codec.h"
#include "tests/cpp/catalog_builders.h"

namespace velmo {
namespace {

using namespace velmo::testing;

// The largest u32. As a count it far exceeds any input, so the decoder must run out of data
// instead of trusting it. The round-trip test also uses it as an id and a version.
constexpr uint32_t kHuge = 0xFFFFFFFFu;

// Returns "decoded" on success, so a single string comparison covers both acceptance and each
// fault.
std::string error_text(const std::vector<uint8_t>& bytes) {
  auto r = decode_catalog_entry(bytes);
  return r ? std::string("decoded") : r.error().text();
}

std::string eof() { return "format error: invalid catalog payload: UnexpectedEof"; }
std::string catalog_fault(const std::string& debug) {
  return "format error: invalid catalog payload: " + debug;
}

// Create entry of collection 7 "users" up to (not including) its field list.
Wire create_head(uint16_t version) {
  Wire w;
  // Version u16, then kind 1, which the cases pair with create(), then id 7, name "users", and
  // schema version 1, matching create(7, "users")'s default version.
  w.u16(version).u16(1).u32(7).str("users").u32(1);
  return w;
}

// The two fields {id: int64, tags: list<string>} without constraint lists.
Wire& two_fields(Wire& w, bool with_constraints) {
  // Tag 1 pairs with int64 and tags 9 then 4 with list<string>, as two_field_defs expects. Only
  // versions 3 and up carry the empty constraint count after each type.
  w.u32(2).path({"id"}).u8(1);
  if (with_constraints) w.u32(0);
  w.path({"tags"}).u8(9).u8(4);
  if (with_constraints) w.u32(0);
  return w;
}

std::vector<FieldDef> two_field_defs() {
  return {F(P({"id"}), I64()), F(P({"tags"}), FieldType::list(Str()))};
}

// Every type tag, every constraint kind, float bounds that only survive
// bit for bit, an empty enum variant and names at the length limit.
CatalogEntry rich_entry(bool member_constraints) {
  // Two object members: a float and a two-segment path whose object holds a uuid. With
  // member_constraints, both members carry constraints, which makes the encoder choose version 5.
  std::vector<FieldDef> members = {
      F(P({"x"}), prim(FieldTypeTag::Float64)),
      F(P({"y", "z"}), FieldType::object({F(P({"deep"}), prim(FieldTypeTag::Uuid))})),
  };
  if (member_constraints) {
    members[0].constraints = {Constraint::min_f64(-0.0), Constraint::simple(ConstraintKind::NonEmpty)};
    members[1].type.members[0].constraints = {Constraint::regex("^[a-f]+$")};
  }
  // -0.0 and the NaN bound only compare equal bit for bit. 1023-byte names sit one byte under the
  // rejected 1024. Depth 32 is the accepted nesting limit. "obj.x" is listed alongside the object
  // "obj".
  std::vector<FieldDef> fields = {
      F(P({"id"}), prim(FieldTypeTag::Uint64), {Constraint::min_u64(1), Constraint::max_u64(~0ull)}),
      F(P({"b"}), prim(FieldTypeTag::Bool)),
      F(P({"n"}), I64(), {Constraint::min_i64(std::numeric_limits<int64_t>::min()),
                          Constraint::max_i64(-1)}),
      F(P({"f"}), prim(FieldTypeTag::Float64),
        {Constraint::min_f64(-0.0), Constraint::max_f64(std::nan("0x5"))}),
      F(P({"s"}), Str(), {Constraint::min_length(0), Constraint::max_length(10),
                          Constraint::regex("h\xc3\xa9llo"), Constraint::simple(ConstraintKind::Email),
                          Constraint::simple(ConstraintKind::Url),
                          Constraint::simple(ConstraintKind::NonEmpty)}),
      F(P({"raw"}), prim(FieldTypeTag::Bytes)),
      F(P({"ts"}), prim(FieldTypeTag::Timestamp)),
      F(P({"opt"}), Opt(FieldType::list(Opt(Str())))),
      F(P({"obj"}), FieldType::object(std::move(members))),
      F(P({"obj", "x"}), prim(FieldTypeTag::Float64)),
      F(P({"e"}), FieldType::enumeration({"a", "", "\xe2\x82\xac"})),
      F(P({"deep"}), nested_optional(32)),
      F(P({"empty_obj"}), FieldType::object({})),
  };
  std::vector<IndexDef> indexes = {Idx("by_s", P({"s"})), Idx(std::string(1023, 'i'), P({"obj", "x"}),
                                                              IndexKind::NonUnique)};
  // The primary field "id" is the first field, so a later catalog check would accept it.
  return create(7, std::string(1023, 'c'), std::move(fields), std::move(indexes), "id");
}

TEST(CatalogCodec, DecodesEveryStoredVersion) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    CatalogEntry want;
    // When false, the stored version differs from what the encoder picks today, so only decoding
    // is checked.
    bool written_as_is;  // the encoder writes exactly these bytes
  };
  std::vector<Case> cases;
  {
    Wire w = create_head(1);
    // Version 1 has no constraint lists, index list or primary field. The decoder leaves them
    // empty, and the encoder would write a newer version.
    two_fields(w, false);
    cases.push_back({"v1 create: no constraints, indexes or primary field", w.b,
                     create(7, "users", two_field_defs()), false});
  }
  {
    Wire w = create_head(2);
    // Tag 10 is an object with one member, "m", of tag 3 (float64). Version 2 adds a primary field
    // string but still has no constraints or indexes.
    w.u32(1).path({"id"}).u8(10).u32(1).path({"m"}).u8(3);
    w.str("id");
    cases.push_back({"v2 create: primary field, object member", w.b,
                     create(7, "users", {F(P({"id"}), FieldType::object({F(P({"m"}),
                                                      prim(FieldTypeTag::Float64))}))},
                            {}, "id"),
                     false});
  }
  {
    Wire w = create_head(3);
    // Constraint tag 1 with a u64 holding -5 in two's complement decodes as min_i64(-5). Tag 2
    // with 150 decodes as max_i64(150). Tag 9 below is the regex.
    w.u32(2).path({"age"}).u8(1).u32(2).u8(1).u64(static_cast<uint64_t>(-5)).u8(2).u64(150);
    w.path({"name"}).u8(4).u32(1).u8(9).str("^a");
    // A primary field of length 0 decodes as no primary field; version 3 has no index list.
    w.u32(0);
    cases.push_back({"v3 create: constraints, no indexes, empty primary field", w.b,
                     create(7, "users",
                            {F(P({"age"}), I64(), {Constraint::min_i64(-5), Constraint::max_i64(150)}),
                             F(P({"name"}), Str(), {Constraint::regex("^a")})}),
                     false});
  }
  {
    Wire w = create_head(4);
    two_fields(w, true);
    // Each index is a kind byte, a path and a name. Kind 1 decodes as Unique and kind 2 as
    // NonUnique.
    w.u32(2).u8(1).path({"id"}).str("by_id").u8(2).path({"a", "b"}).str("by_ab");
    w.str("id");
    cases.push_back({"v4 create", w.b,
                     create(7, "users", two_field_defs(),
                            {Idx("by_id", P({"id"})), Idx("by_ab", P({"a", "b"}), IndexKind::NonUnique)},
                            "id"),
                     true});
  }
  {
    Wire w = create_head(4);
    // Zero fields, zero indexes and an empty primary field. written_as_is shows that an absent
    // primary field is encoded as a 0-length string.
    w.u32(0).u32(0).u32(0);
    cases.push_back({"v4 create: primary field length 0", w.b, create(7, "users"), true});
  }
  {
    Wire w;
    // Kind 2 is a new schema version: collection id 3, version 5, and no name or primary field.
    w.u16(1).u16(2).u32(3).u32(5);
    two_fields(w, false);
    cases.push_back({"v1 new version", w.b, new_version(3, 5, two_field_defs()), false});
  }
  {
    Wire w;
    w.u16(3).u16(2).u32(3).u32(5);
    two_fields(w, true);
    cases.push_back({"v3 new version: no indexes", w.b, new_version(3, 5, two_field_defs()), false});
  }
  {
    Wire w;
    w.u16(4).u16(2).u32(3).u32(5);
    two_fields(w, true);
    w.u32(1).u8(2).path({"tags"}).str("by_tag");
    cases.push_back({"v4 new version", w.b,
                     new_version(3, 5, two_field_defs(), {Idx("by_tag", P({"tags"}), IndexKind::NonUnique)}),
                     true});
  }
  {
    Wire w;
    w.u16(5).u16(2).u32(3).u32(5);
    // In version 5, each member's constraint list follows that member's type. Member "a" has one
    // tag-1 constraint with value 3; member "b" has none.
    w.u32(1).path({"o"}).u8(10).u32(2);
    w.path({"a"}).u8(1).u32(1).u8(1).u64(3);
    w.path({"b"}).u8(4).u32(0);
    w.u32(0);  // field constraints
    w.u32(0);  // indexes
    cases.push_back({"v5 new version: member constraints after member types", w.b,
                     new_version(3, 5, {F(P({"o"}), FieldType::object({F(P({"a"}), I64(),
                                                                         {Constraint::min_i64(3)}),
                                                                       F(P({"b"}), Str())}))}),
                     true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_catalog_entry(c.bytes);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
    if (c.written_as_is) {
      // Checked only for the current layouts; older versions re-encode differently.
      EXPECT_EQ(encode_catalog_entry(c.want), c.bytes);
    }
  }
}

TEST(CatalogCodec, RoundTripsKeepEveryDefinition) {
  // kHuge exercises the full u32 range of id and version, and create(1, "a") is the emptiest
  // entry.
  const CatalogEntry entries[] = {
      rich_entry(false),
      rich_entry(true),
      new_version(kHuge, kHuge, rich_entry(true).fields(), rich_entry(true).indexes()),
      create(1, "a"),
  };
  for (const CatalogEntry& e : entries) {
    auto bytes = encode_catalog_entry(e);
    auto got = decode_catalog_entry(bytes);
    ASSERT_TRUE(got) << got.error().text();
    // operator== on constraints compares float bounds by bit pattern.
    EXPECT_EQ(*got, e);
  }
}

// Object-member constraints: entries that carry them are written as
// version 5 and keep them; all others stay version 4.
TEST(CatalogCodec, MemberConstraintsSelectVersion5) {
  struct Case {
    const char* name;
    std::vector<FieldDef> fields;
    uint16_t version;
  };
  // Builds an object with one int64 member "m" carrying the given constraints.
  auto obj = [](std::vector<Constraint> cs) {
    return FieldType::object({F(P({"m"}), I64(), std::move(cs))});
  };
  // Constraints on the top-level field itself keep version 4. Any member constraint, at any depth
  // or under list or optional, selects version 5.
  const Case cases[] = {
      {"no objects", two_field_defs(), 4},
      {"top-level constraints only", {F(P({"a"}), obj({}), {Constraint::simple(ConstraintKind::NonEmpty)})}, 4},
      {"member constraint", {F(P({"a"}), obj({Constraint::max_i64(9)}))}, 5},
      {"member constraint under list and optional",
       {F(P({"a"}), I64()), F(P({"b"}), FieldType::list(Opt(obj({Constraint::min_i64(0)}))))}, 5},
      {"constraint of a member's member",
       {F(P({"a"}), FieldType::object({F(P({"m"}), obj({Constraint::simple(ConstraintKind::Url)}))}))}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalog_entry_version(c.fields), c.version);
    // The same fields give the same version for both entry kinds.
    for (const CatalogEntry& e : {create(1, "c", c.fields), new_version(1, 2, c.fields)}) {
      auto bytes = encode_catalog_entry(e);
      // The version is the first two bytes, little-endian.
      EXPECT_EQ(bytes[0] | bytes[1] << 8, c.version);
      auto got = decode_catalog_entry(bytes);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, e);
    }
  }
}

TEST(CatalogCodec, EveryTruncationIsUnexpectedEof) {
  for (bool member_constraints : {false, true}) {
    auto bytes = encode_catalog_entry(rich_entry(member_constraints));
    // Every proper prefix, down to zero bytes, must fail with UnexpectedEof rather than decode or
    // report a different fault. ASSERT stops at the first bad length.
    for (size_t n = 0; n < bytes.size(); ++n) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_EQ(error_text(cut), eof()) << "length " << n;
    }
  }
}

TEST(CatalogCodec, ReportsTheFirstFault) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // The raw bytes follow the path "f": a type tag, then (from version 3) a u32 constraint count
  // and the constraints.
  auto v4_field = [](std::initializer_list<uint8_t> type_and_constraints) {
    Wire w = create_head(4);
    w.u32(1).path({"f"}).raw(type_and_constraints);
    return w;
  };
  // Zero fields, then whatever index bytes fill appends.
  auto with_indexes = [](auto&& fill) {
    Wire w = create_head(4);
    w.u32(0);
    fill(w);
    return w.b;
  };
  // The cases fix the check order. The version is judged before the kind is fully read, and name
  // lengths are judged before their bytes are read. A 1024-byte primary field reports
  // CollectionNameTooLong, and anything left after a well-formed entry reports TrailingBytes.
  std::vector<Case> cases = {
      {"one byte", {4}, eof()},
      {"version only", {4, 0}, eof()},
      {"version and a half kind", {4, 0, 1}, eof()},
      {"version 0", {0, 0}, catalog_fault("UnknownCatalogPayloadVersion { got: 0 }")},
      {"version 6 in 3 bytes", {6, 0, 1}, catalog_fault("UnknownCatalogPayloadVersion { got: 6 }")},
      {"kind 3", {4, 0, 3, 0}, catalog_fault("UnknownEntryKind { got: 3 }")},
      {"kind 0", {4, 0, 0, 0, 1, 0, 0, 0}, catalog_fault("UnknownEntryKind { got: 0 }")},
      {"empty collection name", Wire().u16(4).u16(1).u32(1).u32(0).b,
       catalog_fault("EmptyCollectionName")},
      {"collection name of 1024 bytes, judged before its bytes",
       Wire().u16(4).u16(1).u32(1).u32(1024).b, catalog_fault("CollectionNameTooLong { got: 1024 }")},
      {"collection name longer than the input", Wire().u16(4).u16(1).u32(1).u32(10).raw({'a'}).b, eof()},
      {"collection name not UTF-8", Wire().u16(4).u16(1).u32(1).u32(2).raw({0xc0, 0x80}).u32(1).b,
       catalog_fault("InvalidUtf8")},
      {"primary field of 1024 bytes", create_head(4).u32(0).u32(0).u32(1024).b,
       catalog_fault("CollectionNameTooLong { got: 1024 }")},
      {"primary field not UTF-8", create_head(4).u32(0).u32(0).u32(1).raw({0xff}).b,
       catalog_fault("InvalidUtf8")},
      {"path of no segments", create_head(4).u32(1).u32(0).u8(0).b, "schema error: invalid field path"},
      {"empty path segment", create_head(4).u32(1).u32(2).str("a").str("").u8(0).b,
       "schema error: invalid field path"},
      {"path segment not UTF-8", create_head(4).u32(1).u32(1).u32(1).raw({0x80}).b,
       catalog_fault("InvalidUtf8")},
      {"type tag 12", v4_field({12}).b, "format error: invalid catalog payload: unknown type tag 12"},
      {"type tag 12 inside a list", v4_field({9, 12}).b,
       "format error: invalid catalog payload: unknown type tag 12"},
      {"constraint tag 0", v4_field({1, 1, 0, 0, 0, 0}).b,
       "format error: invalid catalog payload: unknown constraint tag 0"},
      {"constraint tag 13", v4_field({1, 1, 0, 0, 0, 13}).b,
       "format error: invalid catalog payload: unknown constraint tag 13"},
      {"constraint value cut short", v4_field({1, 1, 0, 0, 0, 1, 1, 2, 3}).b, eof()},
      {"regex not UTF-8", v4_field({4, 1, 0, 0, 0, 9, 1, 0, 0, 0, 0xfe}).b, catalog_fault("InvalidUtf8")},
      {"enum variant not UTF-8", v4_field({11, 1, 0, 0, 0, 1, 0, 0, 0, 0xed, 0xa0, 0x80}).b,
       catalog_fault("InvalidUtf8")},
      {"index kind 0", with_indexes([](Wire& w) { w.u32(1).u8(0); }),
       catalog_fault("UnknownIndexKind { got: 0 }")},
      {"index kind 3", with_indexes([](Wire& w) { w.u32(1).u8(3).path({"a"}).str("i"); }),
       catalog_fault("UnknownIndexKind { got: 3 }")},
      {"empty index name", with_indexes([](Wire& w) { w.u32(1).u8(1).path({"a"}).u32(0); }),
       catalog_fault("EmptyIndexName")},
      {"index name of 1024 bytes", with_indexes([](Wire& w) { w.u32(1).u8(1).path({"a"}).u32(1024); }),
       catalog_fault("IndexNameTooLong { got: 1024 }")},
      {"index path empty", with_indexes([](Wire& w) { w.u32(1).u8(2).u32(0); }),
       "schema error: invalid field path"},
      {"one trailing byte", create_head(4).u32(0).u32(0).u32(0).u8(0).b, catalog_fault("TrailingBytes")},
      {"v3 entry that carries an index list is left with trailing bytes",
       create_head(3).u32(0).u32(0).u32(0).b, catalog_fault("TrailingBytes")},
      {"v1 entry followed by a constraint list it does not hold",
       create_head(1).u32(1).path({"a"}).u8(1).u32(0).b, catalog_fault("TrailingBytes")},
  };
  // Huge counts in a tiny input: each fails at the end of the data.
  const std::pair<const char*, Wire> huge[] = {
      {"field count", create_head(4).u32(kHuge)},
      {"path segment count", create_head(4).u32(1).u32(kHuge).str("a")},
      {"constraint count", create_head(4).u32(1).path({"a"}).u8(1).u32(kHuge).u8(10)},
      {"member count", create_head(4).u32(1).path({"a"}).u8(10).u32(kHuge)},
      {"variant count", create_head(4).u32(1).path({"a"}).u8(11).u32(kHuge).str("")},
      {"index count", create_head(4).u32(0).u32(kHuge)},
      {"index count of a new version", Wire().u16(4).u16(2).u32(1).u32(2).u32(0).u32(kHuge)},
  };
  // Each huge count must end as UnexpectedEof; none may fail first on a length or allocation
  // check.
  for (const auto& [name, w] : huge) cases.push_back({name, w.b, eof()});
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.bytes), c.want) << c.name;
  }
}

TEST(CatalogCodec, TypeNestingLimit) {
  // Wraps one encoded field type in a create entry. The third argument of encode_field_type is
  // false. From version 3 a constraint count is written, then the index count and an empty primary
  // field.
  auto entry_bytes = [](const FieldType& t, uint16_t version) {
    Wire e = create_head(version);
    e.u32(1).path({"f"});
    ByteWriter w(e.b);
    encode_field_type(w, t, false);
    if (version >= 3) e.u32(0);
    e.u32(0).u32(0);
    return e.b;
  };
  const std::string too_deep = catalog_fault("TypeNestingTooDeep { max: 32 }");
  // 32 optionals are the most allowed; one more must fail before the rest is read.
  EXPECT_EQ(error_text(entry_bytes(nested_optional(32), 4)), "decoded");
  EXPECT_EQ(error_text(entry_bytes(nested_optional(33), 4)), too_deep);

  // Lists and object members count as levels too.
  FieldType t = prim(FieldTypeTag::Int64);
  // Even steps wrap in an object member and odd steps in a list, giving 33 wrappers in total.
  for (int i = 0; i < 33; ++i)
    t = i % 2 ? FieldType::list(std::move(t)) : FieldType::object({F(P({"m"}), std::move(t))});
  EXPECT_EQ(error_text(entry_bytes(t, 4)), too_deep);
  // 32 levels above an enum: its variants are no level.
  FieldType e = FieldType::enumeration({"a"});
  // 32 optionals over an enum decode, so the enum's variants add no level.
  for (int i = 0; i < 32; ++i) e = Opt(std::move(e));
  EXPECT_EQ(error_text(entry_bytes(e, 4)), "decoded");
}

TEST(CatalogCodec, ErrorDebugForms) {
  using K = CatalogError::Kind;
  struct Case { CatalogError e; const char* want; };
  const Case cases[] = {
      {{K::UnexpectedEof, 0}, "UnexpectedEof"},
      {{K::UnknownCatalogPayloadVersion, 9}, "UnknownCatalogPayloadVersion { got: 9 }"},
      {{K::UnknownEntryKind, 65535}, "UnknownEntryKind { got: 65535 }"},
      {{K::TrailingBytes, 0}, "TrailingBytes"},
      {{K::TypeNestingTooDeep, 32}, "TypeNestingTooDeep { max: 32 }"},
      {{K::InvalidUtf8, 0}, "InvalidUtf8"},
      {{K::CollectionNameTooLong, 4294967295u}, "CollectionNameTooLong { got: 4294967295 }"},
      {{K::EmptyCollectionName, 0}, "EmptyCollectionName"},
      {{K::IndexNameTooLong, 2000}, "IndexNameTooLong { got: 2000 }"},
      {{K::EmptyIndexName, 0}, "EmptyIndexName"},
      {{K::UnknownIndexKind, 255}, "UnknownIndexKind { got: 255 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.debug(), c.want);
    // Every kind maps to FormatError::InvalidCatalogPayload, with the debug form appended to a
    // fixed prefix.
    DbError d = catalog_error_to_db_error(c.e);
    ASSERT_TRUE(d.is<FormatError>());
    EXPECT_EQ(d.get<FormatError>()->code, FormatError::Code::InvalidCatalogPayload);
    EXPECT_EQ(d.text(), std::string("format error: invalid catalog payload: ") + c.want);
  }
}

}  // namespace
}  // namespace velmo
