/*
 * Checks the transaction rules of Db using the testing helpers for registration, puts and deletes.
 * The fixture opens an in-memory image over a RecordingStore, registers "users" and writes two
 * rows, so transaction ids 1 to 3 are used. The tests then check commit and rollback with no
 * transaction open, how ids are taken and reset by an open, nested begins, a rollback that
 * restores every kind of staged change, commits that a reopen finds, and snapshots that leave
 * staged data out. The last test uses a store that fails on demand, so a failed append that cannot
 * be cut back leaves the database refusing writes until it is reopened.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "tests/cpp/db_test_util.h"
#include "tests/cpp/image_builder.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

namespace t = velmo::testing;

// The row has no age, which users accepts because age is optional.
Row user(int64_t id, std::string name, std::string email) {
  return t::make_row({{"id", RowValue(id)}, {"name", RowValue(std::move(name))},
                      {"email", RowValue(std::move(email))}});
}

// An in-memory database over a recording store, with collection "users"
// (unique by_email, non-unique by_name) holding rows 1 and 2.
class TxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<t::RecordingStore>();
    // A raw pointer to the store is kept before ownership moves into the Db, so tests can read the
    // bytes the Db writes.
    store_ = owned.get();
    auto db = Db::open_image(kInMemoryPath, std::move(owned));
    ASSERT_TRUE(db.has_value());
    db_ = std::make_unique<Db>(std::move(*db));
    ASSERT_TRUE(t::register_collection(
        *db_, "users",
        {t::field("id", t::prim(FieldTypeTag::Int64)), t::field("name", t::prim(FieldTypeTag::String)),
         t::field("email", t::prim(FieldTypeTag::String))},
        {t::index_on("by_email", "email", IndexKind::Unique),
         t::index_on("by_name", "name", IndexKind::NonUnique)},
        "id"));
    ASSERT_TRUE(t::put_row(*db_, 1, user(1, "ann", "a@x")));
    ASSERT_TRUE(t::put_row(*db_, 1, user(2, "ann", "b@x")));
  }

  // The id in the TxnBegin marker of the transaction appended at `at`.
  uint64_t txn_id_at(uint64_t at) {
    // The TxnBegin marker sits right after the header of the first segment appended at `at`.
    auto marker = std::span(store_->image()).subspan(at + kSegmentHeaderLen, kTxnMarkerLen);
    return *decode_txn_marker(marker);
  }
  size_t image_len() { return store_->image().size(); }

  t::RecordingStore* store_ = nullptr;
  std::unique_ptr<Db> db_;
};

// With no transaction open, commit succeeds and rollback does nothing. No bytes are appended, and
// the counter stays at 3 from the setup writes.
TEST_F(TxnTest, CommitAndRollbackWithoutATransactionDoNothing) {
  size_t len = image_len();
  EXPECT_TRUE(db_->commit().has_value());
  db_->rollback();
  EXPECT_EQ(image_len(), len);
  EXPECT_EQ(db_->txn_counter(), 3u);
}

// An open starts the counter over. An empty commit takes id 1 yet appends nothing, since the
// snapshot equals the image, and the next write is marked 2.
TEST_F(TxnTest, EmptyCommitWritesNothingButUsesAnId) {
  auto reopened = Db::open_snapshot_bytes(store_->image());
  ASSERT_TRUE(reopened.has_value());
  ASSERT_TRUE(reopened->begin_transaction());
  ASSERT_TRUE(reopened->commit());
  EXPECT_EQ(reopened->txn_counter(), 1u);
  EXPECT_EQ(reopened->snapshot_bytes()->size(), image_len());
  ASSERT_TRUE(t::delete_row(*reopened, 1, ScalarValue(int64_t{2})));
  EXPECT_EQ(reopened->txn_counter(), 2u);
  auto bytes = *reopened->snapshot_bytes();
  EXPECT_EQ(*decode_txn_marker(std::span(bytes).subspan(image_len() + kSegmentHeaderLen, kTxnMarkerLen)),
            2u);
}

TEST_F(TxnTest, FirstWriteAfterAnOpenIsTransaction1) {
  EXPECT_EQ(db_->txn_counter(), 3u);
  // store_ is pointed at the new store, so image_len and txn_id_at read the reopened database's
  // bytes.
  auto owned = std::make_unique<t::RecordingStore>(store_->image());
  store_ = owned.get();
  auto db = Db::open_image(kInMemoryPath, std::move(owned));
  ASSERT_TRUE(db.has_value());
  size_t at = image_len();
  ASSERT_TRUE(t::put_row(*db, 1, user(3, "cy", "c@x")));
  EXPECT_EQ(txn_id_at(at), 1u);
}

// begin_transaction took id 4 before the nested begin failed. That id stays with the open
// transaction, and its commit's marker carries it.
TEST_F(TxnTest, NestedBeginFailsAndKeepsTheOpenTransaction) {
  ASSERT_TRUE(db_->begin_transaction());
  ASSERT_TRUE(t::put_row(*db_, 1, user(3, "cy", "c@x")));
  auto nested = db_->begin_transaction();
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().is<TransactionError>());
  EXPECT_EQ(nested.error().text(), "transaction error: nested transactions are not supported");
  EXPECT_TRUE(db_->in_transaction());
  EXPECT_EQ(db_->txn()->pending.size(), 2u);  // index batch and record
  EXPECT_EQ(db_->txn_counter(), 4u);
  size_t at = image_len();
  ASSERT_TRUE(db_->commit());
  EXPECT_EQ(txn_id_at(at), 4u);
  EXPECT_NE(db_->view().latest_rows.find(1, scalar_key_bytes(ScalarValue(int64_t{3}))), nullptr);
}

// Every kind of staged change is visible in the current view and taken back
// by rollback, which leaves the whole state as it was.
TEST_F(TxnTest, RollbackRestoresTheWholeState) {
  // The staged changes cover a replace, a delete, an insert taking a freed unique key, a new
  // collection with a row, and a schema version dropping by_name. They also include direct index
  // edits: dropping an index, inserting into a map that did not exist, and deleting a unique key
  // that is absent. The checks before rollback show staged changes are visible in the view.
  const DbState before = db_->view();
  size_t len = image_len();
  ASSERT_TRUE(db_->begin_transaction());
  ASSERT_TRUE(t::put_row(*db_, 1, user(1, "bo", "a2@x")));  // replace: both indexes change
  ASSERT_TRUE(t::delete_row(*db_, 1, ScalarValue(int64_t{2})));
  ASSERT_TRUE(t::put_row(*db_, 1, user(3, "cy", "b@x")));  // takes the freed unique key
  ASSERT_TRUE(t::register_collection(*db_, "tags", {t::field("tag", t::prim(FieldTypeTag::String))},
                                     {}, "tag"));
  ASSERT_TRUE(t::put_row(*db_, 2, t::make_row({{"tag", RowValue(std::string("red"))}})));
  ASSERT_TRUE(t::new_schema_version(*db_, 1, collection_by_id(db_->view().catalog, 1)->fields,
                                    {t::index_on("by_email", "email", IndexKind::Unique)}));
  // These edits go straight to the state through edit() with nothing logged, and rollback must
  // still take them back.
  db_->edit().drop_index(1, "by_name");
  ASSERT_TRUE(db_->edit().apply_index(
      IndexEntry{1, "fresh", IndexKind::NonUnique, IndexOp::Insert, "k", "p"}));
  ASSERT_TRUE(db_->edit().apply_index(
      IndexEntry{1, "by_email", IndexKind::Unique, IndexOp::Delete, "nothing", "p"}));

  EXPECT_EQ(*unique_index_get(db_->view().indexes, 1, "by_email", "b@x"),
            scalar_key_bytes(ScalarValue(int64_t{3})));
  // Users rows 1 and 3 plus the one tags row.
  EXPECT_EQ(db_->view().latest_rows.size(), 3u);
  EXPECT_EQ(db_->resolve_collection_id("tags").value(), 2u);
  EXPECT_FALSE(db_->view() == before);

  db_->rollback();
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_TRUE(db_->view() == before);
  // Staged entries never reached the store.
  EXPECT_EQ(image_len(), len);
  EXPECT_FALSE(db_->resolve_collection_id("tags").has_value());
}

TEST_F(TxnTest, CommitKeepsTheChangesAndAReopenShowsThem) {
  ASSERT_TRUE(db_->begin_transaction());
  ASSERT_TRUE(t::put_row(*db_, 1, user(1, "bo", "a2@x")));
  ASSERT_TRUE(t::delete_row(*db_, 1, ScalarValue(int64_t{2})));
  const DbState staged = db_->view();
  ASSERT_TRUE(db_->commit());
  EXPECT_TRUE(db_->view() == staged);
  auto reopened = Db::open_snapshot_bytes(store_->image());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->view() == staged);
}

// The fixture's RecordingStore gives no snapshot bytes, but a database opened from snapshot bytes
// does. A copy taken while a put is staged shows only committed state, and into_store returns
// exactly the bytes opened.
TEST_F(TxnTest, SnapshotLeavesStagedChangesOut) {
  auto db = Db::open_snapshot_bytes(store_->image());
  ASSERT_TRUE(db.has_value());
  EXPECT_FALSE(db_->snapshot_bytes().has_value());  // not a VecStore
  const DbState committed = db->view();
  ASSERT_TRUE(db->begin_transaction());
  ASSERT_TRUE(t::put_row(*db, 1, user(3, "cy", "c@x")));
  auto copy = Db::open_snapshot_bytes(*db->snapshot_bytes());
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(copy->view() == committed);
  auto image = Db::into_store(std::move(*db));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->bytes(), store_->image());
}

// Trimming also removes U+3000, the ideographic space. The lookup is case-sensitive, and the error
// shows the trimmed name.
TEST_F(TxnTest, ResolveCollectionIdTrimsTheName) {
  EXPECT_EQ(db_->resolve_collection_id("  users\t").value(), 1u);
  EXPECT_EQ(db_->resolve_collection_id("users\u3000").value(), 1u);
  auto missing = db_->resolve_collection_id(" Users ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "schema error: unknown collection name \"Users\"");
}

// A store whose writes, length changes and syncs all fail while broken.
class BreakableStore final : public Store {
 public:
  // Reads and length queries always pass through. Writes, set_len and sync fail while `broken` is
  // true, and a sync that is allowed does nothing.
  explicit BreakableStore(std::vector<uint8_t> image) : inner_(std::move(image)) {}
  bool broken = false;
  Status read_at(uint64_t o, std::span<uint8_t> b) override { return inner_.read_at(o, b); }
  Status write_at(uint64_t o, std::span<const uint8_t> b) override {
    if (broken) return Err(IoError::other("disk gone"));
    return inner_.write_at(o, b);
  }
  Result<uint64_t> len() override { return inner_.len(); }
  Status sync() override {
    if (broken) return Err(IoError::other("disk gone"));
    return {};
  }
  Status set_len(uint64_t n) override {
    if (broken) return Err(IoError::other("disk gone"));
    return inner_.set_len(n);
  }
  const std::vector<uint8_t>& image() const { return inner_.bytes(); }

 private:
  VecStore inner_;
};

// The broken store fails both the append and the attempt to cut it back, so the database refuses
// writes from then on, even after the store works again. Direct writes, raise_header_minor5 and
// commit all return the refusal text, while reads and staging still work. A reopen from the
// store's bytes finds the committed state and accepts writes again.
TEST_F(TxnTest, WritesAreRefusedWhenAFailedAppendCannotBeCutBack) {
  const DbState committed = db_->view();
  auto owned = std::make_unique<BreakableStore>(store_->image());
  BreakableStore* store = owned.get();
  auto db = Db::open_image(kInMemoryPath, std::move(owned));
  ASSERT_TRUE(db.has_value());
  store->broken = true;
  auto failed = t::put_row(*db, 1, user(3, "cy", "c@x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "i/o error: disk gone");
  EXPECT_TRUE(db->writes_refused());
  EXPECT_TRUE(db->view() == committed);

  store->broken = false;
  const std::string refused =
      "i/o error: database refuses writes: a failed append could not be cut back; reopen the "
      "database";
  auto again = t::put_row(*db, 1, user(3, "cy", "c@x"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), refused);
  EXPECT_EQ(db->raise_header_minor5().error().text(), refused);
  ASSERT_TRUE(db->begin_transaction());  // reads and staging still work
  ASSERT_TRUE(t::put_row(*db, 1, user(3, "cy", "c@x")));
  EXPECT_EQ(db->commit().error().text(), refused);
  EXPECT_TRUE(db->view() == committed);

  auto reopened = Db::open_snapshot_bytes(store->image());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_TRUE(reopened->view() == committed);
  ASSERT_TRUE(t::put_row(*reopened, 1, user(3, "cy", "c@x")));
}

}  // namespace
}  // namespace velmo
