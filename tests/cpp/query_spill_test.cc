// The ORDER BY through sorted runs: sort keys, the run codec, the merge,
// and execute_with_spill over a database file with runs in a temporary
// file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/storage/file.h"
#include "core/query/sort_key.h"
#include "core/query/spill.h"
#include "core/query/spill_merge.h"
#include "core/query/spill_run.h"
#include "tests/cpp/catalog_builders.h"
#include "tests/cpp/db_ops_fixture.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using testing::F;
using testing::I64;
using testing::Opt;
using testing::P;
using testing::R;
using testing::TempDir;
using testing::file_bytes;

std::string hex(const std::string& s) {
  // Two lowercase hex digits per byte make the expected keys readable in the case table.
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Negation flips the sign bit of the NaN, which puts its key before -inf, while the positive quiet
// NaN sorts after +inf.
double neg_nan() { return -std::numeric_limits<double>::quiet_NaN(); }

// Unlike compare_scalars, 0.0 and -0.0 get different keys here, and a string and Bytes with the
// same content get different keys too.
TEST(SortKeyTest, BytesOfEachKind) {
  struct Case {
    ScalarValue value;
    std::string key_hex;
  };
  const Case cases[] = {
      {false, "0000"},
      {true, "0001"},
      {int64_t{-1}, "017fffffffffffffff"},
      {int64_t{0}, "018000000000000000"},
      {uint64_t{0x0102030405060708}, "020102030405060708"},
      {0.0, "038000000000000000"},
      {-0.0, "037fffffffffffffff"},
      {1.0, "03bff0000000000000"},
      {-1.0, "03400fffffffffffff"},
      {std::string("ab"), "046162"},
      {Bytes{0x61, 0x62}, "056162"},
      {Uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
       "060102030405060708090a0b0c0d0e0f10"},
      {Timestamp{-2}, "077ffffffffffffffe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(scalar_sort_key(c.value)), c.key_hex) << scalar_debug(c.value);
  }
}

TEST(SortKeyTest, KeysOrderKindsThenValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // Strictly ascending.
  const std::vector<ScalarValue> ascending = {
      false,
      true,
      std::numeric_limits<int64_t>::min(),
      int64_t{-1},
      int64_t{0},
      int64_t{1},
      std::numeric_limits<int64_t>::max(),
      uint64_t{0},
      uint64_t{1},
      uint64_t{1} << 63,
      std::numeric_limits<uint64_t>::max(),
      neg_nan(),
      -inf,
      -1e300,
      -1.0,
      -tiny,
      -0.0,
      0.0,
      tiny,
      1.0,
      1e300,
      inf,
      std::numeric_limits<double>::quiet_NaN(),
      std::string(""),
      std::string("a"),
      std::string("ab"),
      std::string("b"),
      std::string("\xff"),
      Bytes{},
      Bytes{0x61},
      Bytes{0x61, 0x62},
      Bytes{0xff},
      Uuid{},
      Uuid{{0xff}},
      Timestamp{std::numeric_limits<int64_t>::min()},
      Timestamp{-1},
      Timestamp{0},
      Timestamp{1},
  };
  // Checking only neighbours is enough, because < on strings is transitive.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(scalar_sort_key(ascending[i]), scalar_sort_key(ascending[i + 1]))
        << scalar_debug(ascending[i]) << " vs " << scalar_debug(ascending[i + 1]);
  }
}

// A key exists only when the path ends at a scalar; absent fields, Null, lists and objects give
// none, and a path can go through nested objects.
TEST(SortKeyTest, MissingUnlessScalarAtPath) {
  Row row = R({{"n", RowValue()},
               {"l", List{RowValue(int64_t{1})}},
               {"o", R({{"x", int64_t{7}}})},
               {"s", std::string("x")}});
  EXPECT_FALSE(sort_key_at_path(row, P({"absent"})));
  EXPECT_FALSE(sort_key_at_path(row, P({"n"})));
  EXPECT_FALSE(sort_key_at_path(row, P({"l"})));
  EXPECT_FALSE(sort_key_at_path(row, P({"o"})));
  EXPECT_EQ(sort_key_at_path(row, P({"o", "x"})), scalar_sort_key(int64_t{7}));
  EXPECT_EQ(sort_key_at_path(row, P({"s"})), scalar_sort_key(std::string("x")));
}

TEST(SortKeyTest, SpillOrderMissingLastThenKeyThenPrimaryKey) {
  // The numeric field is the same in every entry, so missing, key and primary key alone decide the
  // order.
  std::vector<SortEntry> entries = {
      {"", 1, "b", true}, {"k2", 1, "a", false}, {"k1", 1, "z", false},
      {"", 1, "a", true}, {"k2", 1, "c", false},
  };
  auto primaries = [&] {
    std::string out;
    for (const SortEntry& e : entries) out += e.primary_key;
    return out;
  };
  // Ascending puts keyed entries first, by key, then the two missing ones, with primary keys
  // breaking ties: k1 z, k2 a, k2 c, missing a, missing b gives "zacab".
  sort_entries(entries, SortDirection::Asc);
  EXPECT_EQ(primaries(), "zacab");
  // Descending reverses everything, primary-key tie-break included: missing b, missing a, k2 c, k2
  // a, k1 z gives "bacaz".
  sort_entries(entries, SortDirection::Desc);
  EXPECT_EQ(primaries(), "bacaz");
}

// ---- Run codec ----

TEST(SpillRunTest, EncodeDecodeRoundTrip) {
  // The key is long and the primary key is five NUL bytes, so the lengths must be stored
  // explicitly rather than ended by a terminator.
  std::vector<SortEntry> entries = {{"k", 3, "pk1", false},
                                    {"", 3, "", true},
                                    {std::string(300, 'x'), 3, std::string(5, '\0'), false}};
  SpillRunReader reader{encode_sort_run(entries), 0};
  // Each entry costs 9 bytes beyond its key and primary key, and the numeric field adds none: 27 +
  // 1 + 3 + 300 + 5 = 336.
  EXPECT_EQ(reader.payload.size(), 3 * 9 + 1 + 3 + 300 + 5);
  for (const SortEntry& e : entries) {
    auto d = decode_sort_entry(reader);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->missing, e.missing);
    EXPECT_EQ(d->key, e.key);
    EXPECT_EQ(d->primary_key, e.primary_key);
  }
  // Once the run is used up, decoding keeps returning nothing on every later call.
  EXPECT_FALSE(decode_sort_entry(reader));
  EXPECT_FALSE(decode_sort_entry(reader));
}

// Each tail is appended after one valid entry: a lone flag, a length cut short, a length past the
// end, or a missing primary-key length. The good entry must still decode, and every later call
// must fail.
TEST(SpillRunTest, DamagedPayloadEndsTheRun) {
  std::vector<uint8_t> whole = encode_sort_run(std::vector<SortEntry>{{"key", 1, "pk", false}});
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;  // after one good entry
  };
  const Case cases[] = {
      {"flag only", {0}},
      {"short key length", {0, 5, 0}},
      {"huge key length", {0, 0xff, 0xff, 0xff, 0xff, 'a', 'b'}},
      {"key cut short", {0, 4, 0, 0, 0, 'a'}},
      {"huge primary-key length", {1, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 'p'}},
      {"no primary-key length", {1, 0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SpillRunReader reader{whole, 0};
    reader.payload.insert(reader.payload.end(), c.tail.begin(), c.tail.end());
    auto first = decode_sort_entry(reader);
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->primary_key, "pk");
    EXPECT_FALSE(decode_sort_entry(reader)) << c.name;
    EXPECT_FALSE(decode_sort_entry(reader)) << c.name;
  }
}

// ---- Merge ----

std::vector<KeyBytes> drain(RowKeyIter& it) {
  // next() yields an error, an end marker, or a key; an error or the end stops the loop, and every
  // key must belong to collection 7.
  std::vector<KeyBytes> out;
  for (;;) {
    auto k = it.next();
    EXPECT_TRUE(k);
    if (!k || !*k) return out;
    EXPECT_EQ((*k)->collection_id, 7u);
    out.push_back((*k)->primary_key);
  }
}

// Entries with keys i % 5 (every 7th missing) split into sorted runs of
// run_size; the merge must give the order of one whole sort.
void check_merge(size_t n, size_t run_size, SortDirection direction) {
  // Keys take five values, so there are many ties, and entries with i % 7 == 3 are missing (3, 10,
  // 17, ...). Each primary key is the key of i, so ties break by input position.
  std::vector<SortEntry> all;
  for (size_t i = 0; i < n; ++i) {
    bool missing = i % 7 == 3;
    all.push_back(
        {missing ? "" : scalar_sort_key(int64_t(i % 5)), 7, scalar_sort_key(int64_t(i)), missing});
  }
  std::vector<SpillRunReader> readers;
  // The last run is shorter when run_size does not divide n; 41 entries in runs of 8 give five
  // runs of 8 and one of 1.
  for (size_t start = 0; start < n; start += run_size) {
    std::vector<SortEntry> run(all.begin() + start, all.begin() + std::min(n, start + run_size));
    sort_entries(run, direction);
    readers.push_back({encode_sort_run(run), 0});
  }
  // The whole list is sorted only after the runs have been copied out of it, and gives the
  // expected merged order.
  sort_entries(all, direction);
  std::vector<KeyBytes> expected;
  for (const SortEntry& e : all) expected.push_back(e.primary_key);

  RowKeyIterPtr it =
      make_spill_merge_iter(start_spill_merge(std::move(readers), 7, direction, nullptr));
  EXPECT_EQ(drain(*it), expected) << n << " " << run_size;
}

// The cases cover no runs, a single entry, runs that divide n exactly, a short last run, and one
// run holding everything.
TEST(SpillMergeTest, MergeGivesTheOrderOfOneSort) {
  for (SortDirection d : {SortDirection::Asc, SortDirection::Desc}) {
    check_merge(0, 4, d);
    check_merge(1, 4, d);
    check_merge(40, 4, d);
    check_merge(41, 8, d);
    check_merge(100, 100, d);
  }
}

TEST(SpillMergeTest, HeadOrderPutsTheNextOutputRowGreatest) {
  // merge_head_order is positive when its first head should come out before the second: key "a"
  // before "b", and a present key before a missing one. Setting descending flips both signs.
  MergeHead low{"a", "1", 0, false, false};
  MergeHead high{"b", "0", 1, false, false};
  MergeHead missing{"", "0", 2, false, true};
  EXPECT_TRUE(merge_head_order(low, high) > 0);
  EXPECT_TRUE(merge_head_order(high, missing) > 0);
  for (MergeHead* h : {&low, &high, &missing}) h->descending = true;
  EXPECT_TRUE(merge_head_order(low, high) < 0);
  EXPECT_TRUE(merge_head_order(high, missing) < 0);
}

// ---- execute_with_spill over a database file ----

// Sets TMPDIR for the scope and puts the old value back.
class TmpdirScope {
 public:
  // The old TMPDIR is saved only if it was set, so the destructor either restores it or removes
  // the variable.
  explicit TmpdirScope(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirScope() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// Each test opens a new database file in its own temporary directory; the one registered
// collection has id 1, with a key id and an optional v.
class SpillExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("db.velmo");
    db_.emplace(Db::open(path_).value());
    db_->register_collection("items", {F(P({"id"}), I64()), F(P({"v"}), Opt(I64()))}, {}, "id")
        .value();
  }

  // Inserts rows id = first .. first + n - 1 with v from value(id) (none:
  // absent), in one transaction.
  template <class ValueOf>
  void insert(int64_t first, int64_t n, ValueOf value) {
    // All rows go into a single transaction, which is committed before any query runs.
    ASSERT_TRUE(db_->begin_transaction());
    for (int64_t id = first; id < first + n; ++id) {
      Row row = R({{"id", id}});
      if (std::optional<int64_t> v = value(id)) row.set("v", *v);
      ASSERT_TRUE(db_->insert(1, std::move(row)));
    }
    ASSERT_TRUE(db_->commit());
  }

  QuerySpec order_by_v(SortDirection direction, std::optional<uint64_t> limit = std::nullopt) {
    QuerySpec spec;
    spec.collection_id = 1;
    spec.order_by = P({"v"});
    spec.direction = direction;
    spec.limit = limit;
    return spec;
  }

  // The ids of the spilled result, in order.
  std::vector<int64_t> run(const QuerySpec& spec, SpillStats* stats = nullptr) {
    // The database path is passed through so the spill has a file to work beside; rows are read
    // until an error or the end marker.
    auto rows = execute_with_spill(db_->view(), spec, path_, stats);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
    std::vector<int64_t> ids;
    if (!rows) return ids;
    for (;;) {
      auto row = rows->next();
      EXPECT_TRUE(row);
      if (!row || !*row) return ids;
      ids.push_back(std::get<int64_t>((*row)->decode().find("id")->v));
    }
  }

  TempDir dir_;
  std::string path_;
  std::optional<Db> db_;
};

// Runs hold at most 2048 entries, so the run count is rows / 2048 rounded up: 2047 and 2048 give
// 1, 2049 and 4096 give 2, and 4097 gives 3. have carries the rows already inserted, so each case
// adds only new ids. v = id * 37 % 1000 repeats (id 0 and id 1000 both give 0), so equal values
// must come out ordered by the key bytes of id.
TEST_F(SpillExecTest, RunsOfAtMost2048Entries) {
  struct Case {
    int64_t rows;
    uint64_t runs;
  };
  int64_t have = 0;
  for (Case c : {Case{2047, 1}, Case{2048, 1}, Case{2049, 2}, Case{4096, 2}, Case{4097, 3}}) {
    insert(have, c.rows - have,
           [](int64_t id) { return std::optional<int64_t>((id * 37) % 1000); });
    have = c.rows;
    SpillStats stats;
    std::vector<int64_t> ids = run(order_by_v(SortDirection::Asc), &stats);
    EXPECT_EQ(stats.runs, c.runs) << c.rows;
    EXPECT_EQ(stats.entries, uint64_t(c.rows));
    ASSERT_EQ(ids.size(), size_t(c.rows));
    for (size_t i = 1; i < ids.size(); ++i) {
      int64_t a = (ids[i - 1] * 37) % 1000, b = (ids[i] * 37) % 1000;
      ASSERT_TRUE(a < b || (a == b && scalar_key_bytes(ids[i - 1]) < scalar_key_bytes(ids[i])))
          << i;
    }
  }
}

TEST_F(SpillExecTest, MissingRowsLastAscendingFirstDescending) {
  // id: v -- 1: 5, 2: absent, 3: 5, 4: 1, 5: absent, 6: 9
  insert(1, 6, [](int64_t id) -> std::optional<int64_t> {
    switch (id) {
      case 1:
      case 3:
        return 5;
      case 4:
        return 1;
      case 6:
        return 9;
      default:
        return std::nullopt;
    }
  });
  // Ascending: 4 (v 1), then 1 and 3 (v 5, by id), then 6 (v 9), then the missing 2 and 5.
  // Descending is the exact reverse.
  EXPECT_EQ(run(order_by_v(SortDirection::Asc)), (std::vector<int64_t>{4, 1, 3, 6, 2, 5}));
  EXPECT_EQ(run(order_by_v(SortDirection::Desc)), (std::vector<int64_t>{5, 2, 6, 3, 1, 4}));
}

TEST_F(SpillExecTest, LimitCountsTheMergedOrderAfterEveryRowSpilled) {
  // v = 5000 - id, so ascending v gives descending ids; all 5000 rows are still spilled, into
  // ceil(5000 / 2048) = 3 runs, before the limit of 3 applies.
  insert(0, 5000, [](int64_t id) { return std::optional<int64_t>(5000 - id); });
  SpillStats stats;
  EXPECT_EQ(run(order_by_v(SortDirection::Asc, 3), &stats),
            (std::vector<int64_t>{4999, 4998, 4997}));
  EXPECT_EQ(stats.entries, 5000u);
  EXPECT_EQ(stats.runs, 3u);
  EXPECT_TRUE(run(order_by_v(SortDirection::Desc, 0)).empty());
}

TEST_F(SpillExecTest, EmptyResultWritesNoRun) {
  // The stats start at 9, so the zeros show the call resets them even when no rows match.
  SpillStats stats{9, 9};
  EXPECT_TRUE(run(order_by_v(SortDirection::Asc), &stats).empty());
  EXPECT_EQ(stats.runs, 0u);
  EXPECT_EQ(stats.entries, 0u);
}

TEST_F(SpillExecTest, QueriesLeaveTheDatabaseFileAsItWas) {
  insert(0, 3000, [](int64_t id) { return std::optional<int64_t>(id % 17); });
  // The runs must not be written into the database file: its bytes stay the same while a result is
  // open and after queries end, and its size does not grow.
  std::vector<uint8_t> before = file_bytes(path_);
  ASSERT_FALSE(before.empty());
  {
    auto rows = execute_with_spill(db_->view(), order_by_v(SortDirection::Desc), path_);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(file_bytes(path_), before);  // while the result is open
  }
  run(order_by_v(SortDirection::Asc, 10));
  EXPECT_EQ(file_bytes(path_), before);
  EXPECT_EQ(std::filesystem::file_size(path_), before.size());
}

TEST_F(SpillExecTest, RunsLeaveNoNameBehind) {
  insert(0, 10, [](int64_t id) { return std::optional<int64_t>(id); });
  TempDir tmp;
  // Redirecting TMPDIR to an empty directory shows the runs leave no directory entry there, even
  // while the result is still open.
  TmpdirScope scope(tmp.path());
  auto rows = execute_with_spill(db_->view(), order_by_v(SortDirection::Asc), path_);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(SpillExecTest, UnusableTmpdirIsAnIoError) {
  insert(0, 10, [](int64_t id) { return std::optional<int64_t>(id); });
  // TMPDIR points at a directory that does not exist, or at the database file itself, which is not
  // a directory; both must fail with an Io error.
  for (std::string dir : {dir_.file("absent/dir"), path_}) {
    TmpdirScope scope(dir);
    auto rows = execute_with_spill(db_->view(), order_by_v(SortDirection::Asc), path_);
    ASSERT_FALSE(rows) << dir;
    EXPECT_EQ(rows.error().variant(), DbError::Variant::Io) << dir;
  }
}

TEST_F(SpillExecTest, WithoutPathOrOrderByNothingSpills) {
  insert(1, 3, [](int64_t id) { return std::optional<int64_t>(-id); });
  // TMPDIR points nowhere usable, so any spill would fail. Without a path the rows are sorted in
  // memory (v = -id, so id 3 comes first), and without order_by the rows are returned without
  // sorting even though a path is given.
  TmpdirScope scope(dir_.file("absent"));  // a spill would fail
  auto sorted = execute_with_spill(db_->view(), order_by_v(SortDirection::Asc), std::nullopt);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(std::get<int64_t>((*sorted->next())->decode().find("id")->v), 3);
  QuerySpec plain;
  plain.collection_id = 1;
  auto lazy = execute_with_spill(db_->view(), plain, path_);
  ASSERT_TRUE(lazy);
  EXPECT_TRUE(*lazy->next());
}

TEST_F(SpillExecTest, UnknownCollection) {
  // Collection 42 does not exist, so the error kind is Schema rather than Io.
  QuerySpec spec = order_by_v(SortDirection::Asc);
  spec.collection_id = 42;
  auto rows = execute_with_spill(db_->view(), spec, path_);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().variant(), DbError::Variant::Schema);
}

// ---- The temporary file ----

TEST(UnnamedTempFileTest, HasNoNameAndReadsBack) {
  TempDir tmp;
  using Open = Result<File> (*)(const std::string&);
  // Both ways of opening the temporary file must give a file with no links, mode 0600 and nothing
  // left in the directory, which still reads back what was written at offset 5.
  for (Open open : {static_cast<Open>(&open_unnamed_temp_file), &create_unlinked_temp_file}) {
    auto file = open(tmp.path());
    ASSERT_TRUE(file);
    struct stat st;
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    const uint8_t data[] = {1, 2, 3};
    ASSERT_TRUE(file->write_all_at(5, data));
    uint8_t back[3];
    ASSERT_TRUE(file->read_exact_at(5, back));
    EXPECT_EQ(back[2], 3);
  }
}

}  // namespace
}  // namespace velmo
