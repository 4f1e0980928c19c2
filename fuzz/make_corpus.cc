// Writes the seed corpus of every fuzz target: make_corpus DIR fills
// DIR/<target>/ with real images and payloads made by the engine's own
// writers, plus the older forms only the readers still handle.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/db/checkpoint.h"
#include "core/db/db.h"
#include "fuzz/fuzz_schemas.h"
#include "tests/cpp/image_builder.h"

namespace {

using namespace velmo;
namespace fs = std::filesystem;
using K = SegmentKind;
using fuzz::FuzzSchema;

// Root directory of the corpus, set once by main before any seed is written; every put() path is
// built under it.
fs::path g_root;

// Hand-written payload bytes, for the forms no writer produces any more.
struct Wire {
  // Holds the bytes in call order. Each method wraps b in a fresh ByteWriter, which appends, and
  // returns *this so a whole payload can be written as one chain.
  Bytes b;
  Wire& u8(uint8_t v) { ByteWriter(b).u8(v); return *this; }
  Wire& u16(uint16_t v) { ByteWriter(b).u16(v); return *this; }
  Wire& u32(uint32_t v) { ByteWriter(b).u32(v); return *this; }
  Wire& u64(uint64_t v) { ByteWriter(b).u64(v); return *this; }
  Wire& str(std::string_view s) { ByteWriter(b).str(s); return *this; }
  // Writes a path as a u32 segment count followed by each segment written with str().
  Wire& path(std::initializer_list<std::string_view> segs) {
    u32(static_cast<uint32_t>(segs.size()));
    for (std::string_view s : segs) str(s);
    return *this;
  }
};

// Creates DIR/target on each call, which does nothing when it already exists. A second seed with
// the same target and name replaces the first.
void put(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void put_text(const std::string& target, const std::string& name, const std::string& text) {
  put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// A value of the type with a little of everything in it: lists of two items,
// optionals present.
RowValue sample(const FieldType& t, int64_t seed) {
  // Each type derives its value from seed. For seed 5 the values are: Bool false, Int64 5, Uint64
  // 15, Float64 1.25, String "s5", Bytes {1,2,5}, every Uuid byte 5, and Timestamp{5000}.
  switch (t.tag) {
    case FieldTypeTag::Bool: return RowValue(seed % 2 == 0);
    case FieldTypeTag::Int64: return RowValue(seed);
    case FieldTypeTag::Uint64: return RowValue(static_cast<uint64_t>(seed) * 3);
    case FieldTypeTag::Float64: return RowValue(seed / 4.0);
    case FieldTypeTag::String: return RowValue(std::string("s") + std::to_string(seed));
    case FieldTypeTag::Bytes: return RowValue(Bytes{1, 2, static_cast<uint8_t>(seed)});
    case FieldTypeTag::Uuid: {
      Uuid u;
      u.bytes.fill(static_cast<uint8_t>(seed));
      return RowValue(u);
    }
    case FieldTypeTag::Timestamp: return RowValue(Timestamp{seed * 1000});
    // An optional takes its item's value, so sampled optionals are never absent.
    case FieldTypeTag::Optional: return sample(t.item(), seed);
    // The second item uses seed + 1, so for most item types the two list items differ.
    case FieldTypeTag::List: return RowValue(List{sample(t.item(), seed), sample(t.item(), seed + 1)});
    // Object members are keyed by the first segment of their path, and every member gets the same
    // seed.
    case FieldTypeTag::Object: {
      FieldMap m;
      for (const FieldDef& f : t.members) m.set(f.path.front(), sample(f.type, seed));
      return RowValue(std::move(m));
    }
    // The first variant is used, or an empty string when the enumeration has none.
    case FieldTypeTag::Enum: return RowValue(t.variants.empty() ? std::string() : t.variants[0]);
  }
  // Reached only for a tag that the switch above does not list.
  return RowValue();
}

// Every field gets the same seed, keyed by the first segment of its path, so a row's values all
// follow from one number.
Row sample_row(const FuzzSchema& s, int64_t seed) {
  Row row;
  for (const FieldDef& f : s.fields) row.set(f.path.front(), sample(f.type, seed));
  return row;
}

// Falls back to the first field when no field is named like the primary.
const FieldDef& primary_of(const FuzzSchema& s) {
  for (const FieldDef& f : s.fields)
    if (f.path.front() == s.primary) return f;
  return s.fields.front();
}

// The key is the sampled row's own primary value turned into a scalar, so the key and the row
// agree. The schema version is always 1.
Bytes record_of(const FuzzSchema& s, uint32_t cid, RecordOp op, int64_t seed) {
  Row row = sample_row(s, seed);
  ScalarValue key = *row_value_as_scalar(*row.find(s.primary));
  return *encode_record_payload_from_row(cid, 1, op, key, primary_of(s), s.fields, row);
}

// The version-1 form: every value a tagged scalar. Primitive schemas only.
Bytes record_v1_of(const FuzzSchema& s, uint32_t cid, int64_t seed) {
  Row row = sample_row(s, seed);
  Bytes out;
  ByteWriter w(out);
  w.u16(1);
  w.u32(cid);
  w.u32(1);
  w.u8(static_cast<uint8_t>(RecordOp::Insert));
  (void)encode_tagged_scalar(*row_value_as_scalar(*row.find(s.primary)), primary_of(s).type, out);
  std::vector<const FieldDef*> rest = non_primary_fields(s.fields, s.primary);
  w.u32(static_cast<uint32_t>(rest.size()));
  for (const FieldDef* f : rest)
    (void)encode_tagged_scalar(*row_value_as_scalar(*row.find(f->path.front())), f->type, out);
  return out;
}

// Gates record_v1_of, which turns every field's value into a scalar.
bool all_primitive(const FuzzSchema& s) {
  for (const FieldDef& f : s.fields)
    if (!f.type.is_primitive()) return false;
  return true;
}

// The collection is named "c" followed by cid, with schema version 1 and s.primary as its primary
// field.
Bytes create_of(const FuzzSchema& s, uint32_t cid, std::vector<IndexDef> indexes = {}) {
  return encode_catalog_entry(CatalogEntry(CatalogEntry::CreateCollection{
      cid, "c" + std::to_string(cid), 1, s.fields, std::move(indexes), s.primary}));
}

// Layout: a u16 of 0, the u64 position, a u32 count of catalog entries and each entry, a u32 count
// of records and each record, then the index batch. Every blob is written with ByteWriter::bytes.
Bytes checkpoint_payload(uint64_t position, const std::vector<Bytes>& catalog,
                         const std::vector<Bytes>& records, const Bytes& batch) {
  Bytes out;
  ByteWriter w(out);
  w.u16(0);
  w.u64(position);
  w.u32(static_cast<uint32_t>(catalog.size()));
  for (const Bytes& c : catalog) w.bytes(c);
  w.u32(static_cast<uint32_t>(records.size()));
  for (const Bytes& r : records) w.bytes(r);
  w.bytes(batch);
  return out;
}

// Two entries on collection 1: a non-unique insert and a unique delete.
std::vector<IndexEntry> sample_index_entries() {
  return {{1, "by_name", IndexKind::NonUnique, IndexOp::Insert, "\x04s1", "\x01\x01"},
          {1, "u", IndexKind::Unique, IndexOp::Delete, "\x01\x02", "\x01\x02"}};
}

void payload_seeds(const std::vector<FuzzSchema>& schemas) {
  // Record payloads against each schema: inserts, replaces, deletes, v1.
  for (size_t i = 0; i < schemas.size(); ++i) {
    const FuzzSchema& s = schemas[i];
    for (RecordOp op : {RecordOp::Insert, RecordOp::Replace, RecordOp::Delete}) {
      // The leading byte i is the schema index that the record target reads first. Files are named
      // s<i>_op<numeric op>.
      Bytes in{static_cast<uint8_t>(i)};
      Bytes p = record_of(s, 1, op, 5);
      in.insert(in.end(), p.begin(), p.end());
      put("record", "s" + std::to_string(i) + "_op" + std::to_string(int(op)), in);
    }
    if (all_primitive(s)) {
      Bytes in{static_cast<uint8_t>(i)};
      Bytes p = record_v1_of(s, 1, 3);
      in.insert(in.end(), p.begin(), p.end());
      put("record", "s" + std::to_string(i) + "_v1", in);
    }
    // The same payload with its fields taken from a catalog entry.
    Bytes in{0xFF};
    ByteWriter(in).bytes(create_of(s, 1));
    Bytes p = record_of(s, 1, RecordOp::Insert, 9);
    in.insert(in.end(), p.begin(), p.end());
    put("record", "entry_s" + std::to_string(i), in);
    put("catalog", "v4_s" + std::to_string(i), create_of(s, 1));
  }

  // Catalog entries: v4 and v5 as written today, and the older forms.
  using testing::field;
  using testing::prim;
  // Builds a single-segment field carrying the given constraints.
  auto F = [](const char* name, FieldType t, std::vector<Constraint> cs = {}) {
    FieldDef f = field(name, std::move(t));
    f.constraints = std::move(cs);
    return f;
  };
  auto create = [](std::vector<FieldDef> fields, std::vector<IndexDef> indexes) {
    return encode_catalog_entry(CatalogEntry(CatalogEntry::CreateCollection{
        7, "users", 1, std::move(fields), std::move(indexes), "id"}));
  };
  FieldType Str = prim(FieldTypeTag::String), I64 = prim(FieldTypeTag::Int64);
  FieldType deep = I64;
  // Wraps Int64 in eight Optional layers.
  for (int i = 0; i < 8; ++i) deep = FieldType::optional(deep);
  std::vector<FieldDef> members = {F("x", prim(FieldTypeTag::Float64),
                                     {Constraint::min_f64(-1), Constraint::simple(ConstraintKind::NonEmpty)}),
                                   F("s", Str, {Constraint::regex("^[a-f]+$")})};
  // A two-segment path field beside the "obj" object. It is also the path of the by_x index.
  FieldDef obj_x{FieldPath{{"obj", "x"}}, prim(FieldTypeTag::Float64), {}};
  std::vector<FieldDef> fields = {
      F("id", prim(FieldTypeTag::Uint64), {Constraint::min_u64(1), Constraint::max_u64(9)}),
      F("n", I64, {Constraint::min_i64(-4), Constraint::max_i64(4)}),
      F("f", prim(FieldTypeTag::Float64), {Constraint::max_f64(2.5)}),
      F("s", Str, {Constraint::min_length(1), Constraint::max_length(10),
                   Constraint::simple(ConstraintKind::Email), Constraint::simple(ConstraintKind::Url)}),
      F("obj", FieldType::object(members)),
      obj_x,
      F("e", FieldType::enumeration({"a", "b"})),
      F("deep", deep),
  };
  std::vector<IndexDef> indexes = {{"by_s", FieldPath{{"s"}}, IndexKind::Unique},
                                   {"by_x", obj_x.path, IndexKind::NonUnique}};
  put("catalog", "v5_create", create(fields, indexes));
  // Clearing the object members' constraints and rebuilding fields[4] (the "obj" field) leaves
  // constraints only on top-level fields. That form is written as v4_create and v4_new_version.
  members[0].constraints.clear();
  members[1].constraints.clear();
  fields[4] = F("obj", FieldType::object(members));
  put("catalog", "v4_create", create(fields, indexes));
  // Version 2 of collection 7, with the same fields and indexes.
  put("catalog", "v4_new_version", encode_catalog_entry(CatalogEntry(
      CatalogEntry::NewSchemaVersion{7, 2, fields, indexes})));
  {
    Wire w;
    // Hand-written entries whose leading u16 (1, 2, 3) matches the v-number in the file name.
    // encode_catalog_entry does not produce these forms.
    w.u16(1).u16(1).u32(7).str("users").u32(1);
    w.u32(2).path({"id"}).u8(1).path({"tags"}).u8(9).u8(4);
    put("catalog", "v1_create", w.b);
  }
  {
    Wire w;
    w.u16(2).u16(1).u32(7).str("users").u32(1);
    w.u32(1).path({"id"}).u8(10).u32(1).path({"m"}).u8(3).str("id");
    put("catalog", "v2_create", w.b);
  }
  {
    Wire w;
    w.u16(3).u16(1).u32(7).str("users").u32(1);
    // static_cast<uint64_t>(-5) writes the two's-complement bits of -5, 0xFFFFFFFFFFFFFFFB.
    w.u32(2).path({"age"}).u8(1).u32(2).u8(1).u64(static_cast<uint64_t>(-5)).u8(2).u64(150);
    w.path({"name"}).u8(4).u32(1).u8(9).str("^a").u32(0);
    put("catalog", "v3_create", w.b);
  }

  // Index batches: version 2 as written, version 1 (inserts, no op byte).
  put("index_batch", "v2", encode_index_batch(sample_index_entries()));
  // An empty batch, so the decoder also sees a zero entry count.
  put("index_batch", "v2_empty", encode_index_batch({}));
  {
    Wire w;
    // Per the section comment, a version-1 batch, whose entries carry no op byte.
    w.u16(1).u32(1).u32(1).u8(1).str("u").str("\x01\x02").str("\x01\x07");
    put("index_batch", "v1", w.b);
  }

  // Checkpoints over several schemas, with rows and index entries.
  std::vector<Bytes> catalog, records;
  // Schema i gets collection id i + 1, and each gets one insert with seed 2.
  for (size_t i = 0; i < schemas.size(); ++i) {
    catalog.push_back(create_of(schemas[i], static_cast<uint32_t>(i + 1)));
    records.push_back(record_of(schemas[i], static_cast<uint32_t>(i + 1), RecordOp::Insert, 2));
  }
  // Deletes the seed-2 key of collection 1, which the first record inserted, so replay must both
  // add and remove a row.
  records.push_back(record_of(schemas[0], 1, RecordOp::Delete, 2));
  put("checkpoint", "many", checkpoint_payload(kLogStart, catalog, records,
                                               encode_index_batch(sample_index_entries())));
  // A checkpoint with no catalog entries, no records and an empty index batch.
  put("checkpoint", "empty", checkpoint_payload(kLogStart, {}, {}, encode_index_batch({})));
}

// An engine image holding every schema, rows, indexes, deletes and a
// second schema version.
std::vector<uint8_t> engine_image(const std::vector<FuzzSchema>& schemas) {
  // The image is built through the public Db API and not by hand.
  Db db = *Db::open_in_memory();
  for (size_t i = 0; i < schemas.size(); ++i) {
    const FuzzSchema& s = schemas[i];
    std::vector<IndexDef> indexes;
    // Only non-primary primitive fields that are not Float64 get an index. Odd schema indexes get
    // unique indexes and even ones non-unique.
    for (const FieldDef& f : s.fields)
      if (f.path.front() != s.primary && f.type.is_primitive() && f.type.tag != FieldTypeTag::Float64)
        indexes.push_back({"by_" + f.path.front(), f.path, i % 2 ? IndexKind::Unique : IndexKind::NonUnique});
    auto made = db.register_collection("c" + std::to_string(i), s.fields, indexes, s.primary);
    // A schema the Db refuses is reported on stderr and skipped, so the image can hold fewer
    // collections than there are schemas.
    if (!made) {
      std::fprintf(stderr, "schema %zu: %s\n", i, made.error().text().c_str());
      continue;
    }
    // Rows with seeds 1 to 3 are inserted, then the seed-2 row is deleted. Results are ignored, so
    // an insert that fails just leaves that row out.
    for (int64_t k = 1; k <= 3; ++k) (void)db.insert(made->collection_id, sample_row(s, k));
    (void)db.delete_row(made->collection_id, *row_value_as_scalar(*sample_row(s, 2).find(s.primary)));
  }
  (void)db.begin_transaction();
  (void)db.insert(1, sample_row(schemas[0], 4));
  // The rolled-back insert on collection id 1 leaves no row. It still exercises the transaction
  // path before the snapshot.
  db.rollback();
  std::vector<FieldDef> more = schemas[0].fields;
  // Appends an optional field, so version 2 of collection 1 differs from version 1 by one field.
  more.push_back(fuzz::def("extra", FieldType::optional(fuzz::prim(FieldTypeTag::Int64))));
  (void)db.register_schema_version(1, more, {});
  return *db.snapshot_bytes();
}

void image_seeds(const std::vector<FuzzSchema>& schemas) {
  using testing::ImageBuilder;
  // Fresh images of every minor, and the bare minor-2 header.
  for (uint16_t minor = 3; minor <= 6; ++minor)
    put("open", "fresh_minor" + std::to_string(minor), ImageBuilder(minor).bytes());
  // A header alone, whose length argument is kFileHeaderLen.
  put("open", "bare_minor2", encode_file_header(0, 2, kFileHeaderLen, 0));
  put("open", "engine", engine_image(schemas));

  // Every segment kind, at every minor: data segments, markers, an aborted
  // transaction, a spill run, a commit record, then a named checkpoint.
  for (uint16_t minor = 3; minor <= 6; ++minor) {
    ImageBuilder img(minor);
    Bytes create = create_of(schemas[0], 1, {{"by_name", FieldPath{{"name"}}, IndexKind::NonUnique}});
    Bytes rec = record_of(schemas[0], 1, RecordOp::Insert, 1);
    // std::string(..., 6) keeps the embedded zero bytes. Built from the literal alone, the string
    // would stop at the first \x00.
    std::vector<IndexEntry> batch_entries = {{1, "by_name", IndexKind::NonUnique, IndexOp::Insert,
                                       std::string("\x04\x00\x00\x00s1", 6), "\x01\x01"}};
    Bytes batch = encode_index_batch(batch_entries);
    // Only minor 6 wraps segments in transactions (begin, abort, txn). The other minors get the
    // same kinds of payload as plain segments.
    if (minor == 6) {
      img.txn(1, {{K::CatalogEntry, create}, {K::IndexBatch, batch}, {K::Record, rec}});
      img.begin(2);
      img.seg(K::Record, record_of(schemas[0], 1, RecordOp::Insert, 9));
      img.abort(2);
      img.txn(3, {{K::Record, record_v1_of(schemas[0], 1, 5)},
                  {K::Record, record_of(schemas[0], 1, RecordOp::Delete, 1)}});
    } else {
      img.seg(K::CatalogEntry, create);
      img.seg(K::IndexBatch, batch);
      img.seg(K::Record, rec);
      img.seg(K::Record, record_v1_of(schemas[0], 1, 5));
    }
    img.seg(K::SpillRun, Bytes{1, 2, 3, 4});
    img.publish();
    put("open", "segments_minor" + std::to_string(minor), img.bytes());

    // The checkpoint's position is the offset just past its own segment: at + kSegmentHeaderLen +
    // payload size. The payload is built once with 0 to learn its size. It is then built again
    // with the real end, which keeps the same size because the position is a fixed-width u64.
    uint64_t at = img.len();
    Bytes cp = checkpoint_payload(0, {create}, {record_of(schemas[0], 1, RecordOp::Insert, 7)},
                                  encode_index_batch({}));
    uint64_t end = at + kSegmentHeaderLen + cp.size();
    cp = checkpoint_payload(end, {create}, {record_of(schemas[0], 1, RecordOp::Insert, 7)},
                            encode_index_batch({}));
    img.seg(K::Checkpoint, cp);
    // Names the checkpoint by its segment's start offset at.
    img.name_checkpoint(at, 1);
    put("open", "checkpoint_minor" + std::to_string(minor), img.bytes());

    // An unpublished, torn tail for the recovery scan to cut.
    std::vector<uint8_t> torn = img.bytes();
    // Dropping the last 5 bytes cuts into the checkpoint segment just appended, leaving an
    // incomplete tail.
    torn.resize(torn.size() - 5);
    put("open", "torn_minor" + std::to_string(minor), torn);
  }
}

void text_seeds() {
  put_text("json", "doc", R"({"a": [1, -0, 2.5e3, "x\u00e9\ud83d\ude00", true, false, null], "b": {}})");
  // 2^64 - 1, the largest uint64 value.
  put_text("json", "big", "18446744073709551615");
  // The smallest int64 value, and 1e400, which lies beyond the range of a double.
  put_text("json", "neg", "[-9223372036854775808, 1e400, \"\\n\\t\"]");
  const std::string fields =
      R"([{"path": ["id"], "type": "int64"},
          {"path": ["name"], "type": "string", "constraints": [{"min_length": 1}, {"regex": "^a"}]},
          {"path": ["n"], "type": "uint64", "constraints": [{"min_u64": 0}, {"max_u64": 9}]},
          {"path": ["f"], "type": "float64", "constraints": [{"min_f64": -2.5}]},
          {"path": ["o"], "type": {"optional": {"list": "uuid"}}},
          {"path": ["e"], "type": {"enum": ["a", "b"]}},
          {"path": ["obj"], "type": {"object": [{"path": ["x"], "type": "bool"},
             {"path": ["s"], "type": "string", "constraints": [{"email": true}, {"nonempty": true}]}]}},
          {"path": ["obj", "x"], "type": "bool"},
          {"path": ["t"], "type": "timestamp"}, {"path": ["b"], "type": "bytes"}])";
  const std::string indexes =
      R"([{"name": "by_name", "path": ["name"], "kind": "unique"},
          {"name": "by_x", "path": ["obj", "x"], "kind": "non_unique"}])";
  put_text("schema_json", "fields_only", fields);
  // The NUL byte is the separator at which schema_json_fuzz splits the field list from the index
  // list.
  put_text("schema_json", "with_indexes", fields + std::string(1, '\0') + indexes);
  // The same field list also seeds the plain JSON reader.
  put_text("json", "schema", fields);

  put_text("sql", "star", "SELECT * FROM users");
  // Mixed-case keywords, a dotted column, parentheses, every comparison form, ORDER BY with DESC
  // and a LIMIT.
  put_text("sql", "full",
           "select a, b.c FROM t WHERE (a = ? OR b.c < ?) AND d >= ? ORDER BY b.c DESC LIMIT 10");
  put_text("sql", "ops", "SELECT x FROM t WHERE x <= ? AND y > ? ORDER BY x asc");
  put_text("sql", "nested", "SELECT * FROM t WHERE ((((a = ?))))");
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output directory, is accepted. Anything else exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  g_root = argv[1];
  // Built once and passed to both seed writers, so the schema index written as a record seed's
  // first byte follows the same order that record_fuzz reads from fuzz_schemas().
  const std::vector<FuzzSchema> schemas = fuzz::fuzz_schemas();
  payload_seeds(schemas);
  image_seeds(schemas);
  text_seeds();
  return 0;
}
