#include "core/db/db.h"

#include <errno.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/storage/file.h"
#include "core/storage/new_file.h"
#include "core/storage/pager.h"
#include "core/storage/append.h"
#include "core/storage/writer_lock.h"
#include "core/text.h"

namespace velmo {

namespace {

std::atomic<uint64_t> last_generation{0};

#ifdef VELMO_TEST_HOOKS
std::mutex open_read_hook_mu;
std::function<void()> open_read_hook;  // guarded by open_read_hook_mu
#endif

// The image a new database file starts with.
Result<std::vector<uint8_t>> fresh_image() {
  auto db = Db::open_in_memory();
  if (!db) return Err(db.error());
  return Db::into_store(std::move(*db))->take_bytes();
}

// Bound on the tries of a file that keeps vanishing between being found
// missing and being found there.
constexpr int kMaxOpenTries = 100;

// Where path leads, for an open: the folder open_folder_entry resolves it to,
// held, and the name there. A folder that may be searched but not read
// (mode 0711, say) cannot be held to make a file in; it is held for lookups
// only (O_PATH), which opens a file there and tells its place, and
// `no_new_file` says why none is made there.
struct OpenPlace {
  FolderEntry at;
  std::optional<DbError> no_new_file;
};

Result<OpenPlace> open_place(const std::string& path) {
  auto at = open_folder_entry(path);
  if (at) return OpenPlace{std::move(*at), std::nullopt};
  const IoError* io = at.error().get<IoError>();
  if (!io || io->kind != IoError::Kind::Os || io->os_code != EACCES) return Err(at.error());
  auto lookups = open_folder_entry(path, FolderHold::kLookupOnly);
  if (!lookups) return Err(at.error());
  return OpenPlace{std::move(*lookups), std::move(at.error())};
}

}  // namespace

#ifdef VELMO_TEST_HOOKS
void set_open_read_hook(std::function<void()> hook) {
  std::lock_guard lock(open_read_hook_mu);
  open_read_hook = std::move(hook);
}
#endif

DbError Db::writes_refused_error(Refusal refusal) {
  const char* cause = refusal == Refusal::kNotReopenedAfterCompaction
                          ? "the database file was compacted but could not be reopened"
                          : "a failed append could not be cut back";
  return DbError(IoError::other(std::string("database refuses writes: ") + cause +
                                "; reopen the database"));
}

Result<std::filesystem::path> Db::absolute_of(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return Err(DbError(IoError::os(ec.value())));
  return absolute;
}

Result<Db> Db::open(const std::string& path) {
  auto absolute = absolute_of(path);
  if (!absolute) return Err(absolute.error());
  // The path is resolved once a round to its folder and name, and the file
  // is opened, or made, in that folder under that name: that is the place
  // the database was opened, whatever becomes of the path meanwhile.
  for (int tries = 0;; ++tries) {
    auto place = open_place(path);
    if (!place) return Err(place.error());
    const FolderEntry& at = place->at;
    bool read_only = false;
    auto file = open_existing_in(at.folder, at.name);
    if (!file && is_write_refusal(file.error())) {
      file = open_read_only_in(at.folder, at.name);
      read_only = file.has_value();
    }
    const bool again = tries < kMaxOpenTries;
    // A symbolic link put at the name since it was resolved: resolved anew.
    if (!file && is_symbolic_link(file.error()) && again) continue;
    if (!file && is_missing_file(file.error()) && again) {
      if (place->no_new_file) return Err(*place->no_new_file);
      // A new file appears under its name complete, or not at all.
      auto image = fresh_image();
      if (!image) return Err(image.error());
      auto made = create_file_in(at, *image);
      if (!made) return Err(made.error());
      if (!*made) continue;  // someone else made it first: open theirs
      file = std::move(**made);
    }
    if (!file) return Err(file.error());
    auto opened_at = entry_id(at);
    if (!opened_at) return Err(opened_at.error());
    auto db = open_image(path, file_store_new(std::move(*file), absolute->string(), read_only));
    if (!db) return Err(db.error());
#ifdef VELMO_TEST_HOOKS
    std::function<void()> hook;
    {
      std::lock_guard lock(open_read_hook_mu);
      hook = open_read_hook;
    }
    if (hook) hook();
#endif
    db->absolute_path_ = std::move(*absolute);
    db->place_ = std::move(*opened_at);
    return db;
  }
}

Result<Db> Db::open_in_memory() { return open_image(kInMemoryPath, std::make_unique<VecStore>()); }

Result<Db> Db::open_snapshot_bytes(std::vector<uint8_t> bytes) {
  return open_image(kInMemoryPath, std::make_unique<VecStore>(std::move(bytes)));
}

bool Db::is_in_memory() const { return dynamic_cast<const VecStore*>(store_.get()) != nullptr; }

std::optional<std::vector<uint8_t>> Db::snapshot_bytes() const {
  const auto* vec = dynamic_cast<const VecStore*>(store_.get());
  if (!vec) return std::nullopt;
  return vec->bytes();
}

std::unique_ptr<VecStore> Db::into_store(Db&& db) {
  if (!db.is_in_memory()) return nullptr;
  Db gone = std::move(db);
  return std::unique_ptr<VecStore>(static_cast<VecStore*>(gone.store_.release()));
}

void Db::bump_generation() {
  generation_ = last_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t Db::next_txn_id() {
  if (txn_counter_ != std::numeric_limits<uint64_t>::max()) ++txn_counter_;
  return txn_counter_;
}

Status Db::begin_transaction() {
  if (txn_) return Err(DbError(TransactionError{}));
  txn_.emplace(next_txn_id());
  txn_->catalog_at_begin = state_.catalog;
  return {};
}

Status Db::commit() {
  if (!txn_) return {};
  TxnState txn = std::move(*txn_);
  txn_.reset();
  bump_generation();
  if (txn.pending.empty()) return {};
  if (auto st = append_framed(txn.pending); !st) {
    undo_transaction(txn, state_);
    return st;
  }
  return {};
}

void Db::rollback() {
  if (!txn_) return;
  bump_generation();
  undo_transaction(*txn_, state_);
  txn_.reset();
}

Result<uint32_t> Db::resolve_collection_id(std::string_view name) const {
  if (auto id = collection_id_by_name(state_.catalog, name)) return *id;
  return Err(DbError(schema_err::with_name(SchemaError::Code::UnknownCollectionName,
                                           std::string(trim_unicode_whitespace(name)))));
}

Status Db::raise_header_minor5() {
  if (writes_refused()) return Err(writes_refused_error(refusal_));
  if (format_minor_ >= kFormatMinorRowWrites) return {};
  auto lock = WriterLock::for_write(*store_);
  if (!lock) return Err(lock.error());
  return upgrade_header_minor5(*store_, format_minor_);
}

Status Db::append_or_stage(std::vector<PendingEntry> entries) {
  std::vector<LogEntry> log;
  log.reserve(entries.size());
  for (const PendingEntry& e : entries) log.push_back({e.kind, e.payload});
  return append_or_stage(log);
}

Status Db::append_or_stage(std::span<const LogEntry> entries) {
  if (txn_) {
    for (const LogEntry& e : entries) txn_->pending.add(e.kind, e.payload);
    return {};
  }
  FramedTxn txn(next_txn_id());
  for (const LogEntry& e : entries) txn.add(e.kind, e.payload);
  return append_framed(txn);
}

Status Db::append_framed(FramedTxn& txn) {
  if (writes_refused()) return Err(writes_refused_error(refusal_));
  auto lock = WriterLock::for_write(*store_);
  if (!lock) return Err(lock.error());
  AppendMark mark;
  auto st = append_transaction(*store_, log_start_, format_minor_, txn, mark);
  if (st) return st;
  // Nothing of a failed append may stay behind for the next one to land on;
  // when it cannot be cut off, no further write is attempted.
  if (!cut_back_append(*store_, mark)) refusal_ = Refusal::kAppendNotCutBack;
  return st;
}

}  // namespace velmo
