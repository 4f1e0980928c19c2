// The engine database: one image in a store, its committed state, and at
// most one open transaction.
//
// The current view -- what every read, check, plan and query uses -- is the
// open transaction's state when one is open and the committed state
// otherwise. Both live in one DbState: staged writes change it in place and
// the transaction keeps an undo log (see txn.h), so view() is always it.
//
// Writes reach the log in one of two ways. Outside a transaction a write
// appends its entries as one transaction (autocommit) and changes the state
// only when the append succeeded. Inside one it stages its entries and
// changes the state at once. An engine operation therefore runs:
//
//   checks against view()  ->  append_or_stage(entries)  ->  edit() changes
//
// (a catalog change inside a transaction applies first and stages only an
// entry the catalog accepted).
//
// Several connections may open one file; one writes at a time. Each write
// takes the store's writer lock and is refused, writing nothing, when
// another connection wrote the file since this one last read or wrote it
// (see storage/writer_lock.h): a connection keeps the state it loaded and
// must reopen to see the others' writes.
#ifndef VELMO_CORE_DB_DB_H_
#define VELMO_CORE_DB_DB_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/editor.h"
#include "core/db/schema_plan.h"
#include "core/db/shape_cache.h"
#include "core/db/state.h"
#include "core/db/txn.h"
#include "core/error.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"
#include "core/record/schema.h"
#include "core/storage/new_file.h"
#include "core/storage/vec_store.h"
#include "core/storage/store.h"

namespace velmo {

inline constexpr const char* kInMemoryPath = ":memory:";

// What register_collection gives a new collection.
struct RegisteredCollection {
  uint32_t collection_id = 0;
  uint32_t schema_version = 1;
};

class Db {
 public:
  // Opens the database file at path, creating it when absent (never
  // truncating it); an operating-system failure is DbError::Io. Opening
  // locks nothing unless it writes (creating the image or cutting an
  // incomplete tail off).
  static Result<Db> open(const std::string& path);
  // A fresh, empty database in memory (an 8274-byte image).
  static Result<Db> open_in_memory();
  // Opens an image held in memory; the bytes become the store without a
  // copy. Empty bytes give a fresh database.
  static Result<Db> open_snapshot_bytes(std::vector<uint8_t> bytes);
  // Every opening ends here: creates a fresh image in an empty store,
  // converts a bare minor-2 header, or validates an existing image, cuts an
  // incomplete log tail off and rebuilds the state from an optional
  // checkpoint and the log. `path` is kept as given.
  static Result<Db> open_image(std::string path, std::unique_ptr<Store> store);

  Db(Db&&) = default;
  Db& operator=(Db&&) = default;

  // A copy of the whole in-memory image (staged changes of an open
  // transaction are not in it); none for a database not held in memory.
  std::optional<std::vector<uint8_t>> snapshot_bytes() const;
  // Gives up the in-memory image and drops everything else; null for a
  // database not held in memory.
  static std::unique_ptr<VecStore> into_store(Db&& db);

  // Takes the next transaction id and opens the one transaction; a second
  // begin fails with DbError::Transaction and changes nothing.
  Status begin_transaction();
  // Writes the staged entries as one transaction and keeps the changes. On
  // failure the changes are taken back. Without a transaction: nothing.
  Status commit();
  // Takes the open transaction's changes back; nothing is written.
  void rollback();

  // The id of the collection with that name (trimmed of White_Space) in the
  // current view; SchemaError UnknownCollectionName otherwise.
  Result<uint32_t> resolve_collection_id(std::string_view name) const;

  // ---- The current view and the Db's fields ----
  const DbState& view() const { return state_; }
  bool in_transaction() const { return txn_.has_value(); }
  const TxnState* txn() const { return txn_ ? &*txn_ : nullptr; }
  const std::string& path() const { return path_; }
  // The file's absolute path as resolved at open; empty in memory.
  const std::filesystem::path& absolute_path() const { return absolute_path_; }
  bool is_in_memory() const;
  Store& store() { return *store_; }
  uint64_t log_start() const { return log_start_; }
  uint64_t txn_counter() const { return txn_counter_; }
  uint16_t format_minor() const { return format_minor_; }
  // Set when a failed append could not be cut back, or when the file was
  // compacted in place but could not be reopened: every later write then
  // fails with an I/O error naming the cause until the database is reopened.
  bool writes_refused() const { return refusal_ != Refusal::kNone; }
  // Changes whenever the current view may have changed: every state edit
  // (a write, autocommitted or staged, a catalog change, backfill, index
  // rebuild), commit, rollback, opening and compaction in place. Numbers
  // come from one process-wide counter, so they only grow, also across a
  // reopen, and no two databases share one. Reads and refused writes leave
  // it as it was.
  uint64_t generation() const { return generation_; }

  // ---- Write plumbing for the engine operations ----
  // Raises an image below format minor 5 to 5 (insert and delete do this
  // before their checks).
  Status raise_header_minor5();
  // Outside a transaction: takes the next id and appends the entries as one
  // transaction; a failed append is cut back off the store and its error
  // returned. Inside one: stages the entries. Call after every check passed.
  Status append_or_stage(std::vector<PendingEntry> entries);
  Status append_or_stage(std::span<const LogEntry> entries);
  // Changes the current view; inside a transaction rollback takes them back.
  // Every change to the state passes here, after its checks.
  StateEditor edit() {
    bump_generation();
    return StateEditor(state_, txn_ ? &*txn_ : nullptr);
  }

  // ==== Engine operations ====
  // Each runs every check against view() before it takes a transaction id
  // or writes or stages anything; a refused call leaves store, state and
  // counter as they were (insert and delete raise the header to minor 5
  // first, and that raise stands).

  // -- Rows (rows.cc) --
  // Stores the row under its primary key, replacing any row there: record
  // op Insert or Replace, plus one index batch of the removals for the old
  // row and the insertions for the new one. Unique keys held by another
  // primary key fail with UniqueViolation.
  Status insert(uint32_t collection_id, Row row);
  // The stored row under the key, or null when none. Writes nothing.
  Result<RowPtr> get(uint32_t collection_id, const ScalarValue& key) const;
  // Removes the row under the key (record op Delete and its index
  // removals); an absent key succeeds and writes nothing.
  Status delete_row(uint32_t collection_id, const ScalarValue& key);

  // -- Collections and schema versions (collections.cc) --
  // A new collection at schema version 1 under the next collection id; the
  // name and the primary field name are trimmed of White_Space.
  Result<RegisteredCollection> register_collection(std::string_view name,
                                                   std::vector<FieldDef> fields,
                                                   std::vector<IndexDef> indexes,
                                                   std::string_view primary_field);
  // A new schema version when the change classifies as safe; otherwise
  // MigrationRequired or IncompatibleChange with the reason.
  Result<uint32_t> register_schema_version(uint32_t collection_id, std::vector<FieldDef> fields,
                                           std::vector<IndexDef> indexes);
  // A new schema version without the classification. Indexes the version
  // adds or changes are filled from the existing rows and indexes it drops
  // or changes are emptied, in the same transaction as the catalog entry; a
  // unique clash among existing rows fails with UniqueViolation.
  Result<uint32_t> force_schema_version(uint32_t collection_id, std::vector<FieldDef> fields,
                                        std::vector<IndexDef> indexes);
  // How the change would classify and what it would need. Changes nothing.
  Result<SchemaPlan> plan_schema_version(uint32_t collection_id,
                                         const std::vector<FieldDef>& fields,
                                         const std::vector<IndexDef>& indexes) const;

  // -- Migrations (backfill.cc); each runs a transaction of its own and
  //    fails with the transaction error while one is open --
  // Gives every row lacking the top-level field the value; all or nothing.
  Status backfill_top_level_field(uint32_t collection_id, std::string_view field_name,
                                  const RowValue& value);
  // Derives every row's index entries again and adds them.
  Status rebuild_indexes(uint32_t collection_id);

  // -- Compaction (compact.cc) --
  // Writes an image of the current view (live rows only) to a new file
  // that replaces the destination whole: renamed over an existing file (a
  // symbolic link's target, not the link, keeping its owner, group and
  // mode; refused when the process may not give the new file that owner
  // and group), or linked to a missing one. The destination is resolved
  // once, at the start, to its folder (held open) and name, and checked,
  // replaced or made there; an empty one is refused as open refuses it,
  // and a name there that has become a symbolic link since is left alone
  // and fails the call.
  // Refuses the database's own file, however spelled, the place where it
  // was opened (its folder known by identity, also once renamed), and a
  // destination that leads where the database's path leads now, which
  // another connection's compaction may have filled with a newer file.
  // Holds an existing destination's writer lock from before the
  // rename until after it (waiting for it as a write does), so that a
  // connection on that file finds it changed. A failure leaves the
  // destination as it was.
  Status compact_to(const std::string& destination);
  // Replaces the database file by an image of the committed state, through
  // a new file renamed over the file (a symbolic link's target, not the
  // link) with its owner, group and mode (refused when the process may not
  // give the new file that owner and group), and reopens it by its absolute
  // path. Runs under the writer lock; refused while a transaction is open
  // or when another connection wrote the file. Removes what compactions and
  // creations of the file that were killed left beside it.
  Status compact_in_place();

 private:
  Db() = default;

  uint64_t next_txn_id();
  void bump_generation();
  // Appends the transaction; cuts a failed append back off the store.
  Status append_framed(FramedTxn& txn);

  // Why writes are refused until the database is reopened.
  enum class Refusal : uint8_t { kNone, kAppendNotCutBack, kNotReopenedAfterCompaction };
  static DbError writes_refused_error(Refusal refusal);
  // The absolute form of a path given to open or compact_to, taken before
  // anything is looked up there; an empty path is refused (EINVAL).
  static Result<std::filesystem::path> absolute_of(const std::string& path);

  std::string path_;
  std::filesystem::path absolute_path_;
  // The folder (told by identity) and the name the open resolved the path
  // to (the end of its symbolic links) and opened the file in; none in
  // memory.
  std::optional<EntryId> place_;
  std::unique_ptr<Store> store_;
  DbState state_;
  std::optional<TxnState> txn_;
  uint64_t log_start_ = 0;
  uint64_t txn_counter_ = 0;
  uint16_t format_minor_ = 0;
  Refusal refusal_ = Refusal::kNone;
  uint64_t generation_ = 0;
  CurrentShapes shapes_;  // for the rows inserts write
};

#ifdef VELMO_TEST_HOOKS
// Test builds only: called by compact_to once the image is built, before
// the destination's name is looked at again; an empty hook is not called.
void set_compact_image_built_hook(std::function<void()> hook);
// Test builds only: called by Db::open of a file once it has read the
// file, before it returns; an empty hook is not called. The hook may open
// and compact the file itself.
void set_open_read_hook(std::function<void()> hook);
#endif

}  // namespace velmo

#endif  // VELMO_CORE_DB_DB_H_
