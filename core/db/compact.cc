// Compaction: a fresh image holding only the current state, built by
// replaying the catalog and every live row through the ordinary operations
// into an in-memory database, then written to a new file that is renamed
// over the destination or the database's own file (or linked to a
// destination that does not exist yet).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/db/db.h"
#include "core/storage/file.h"
#include "core/storage/new_file.h"
#include "core/storage/pager.h"
#include "core/storage/writer_lock.h"

namespace velmo {

namespace {

#ifdef VELMO_TEST_HOOKS
std::mutex image_built_hook_mu;
std::function<void()> image_built_hook;  // guarded by image_built_hook_mu
#endif

// A fresh image, and what one row usually adds to it: its transaction's
// markers, commit record, record and index batch.
constexpr size_t kFreshImageBytes = 8274;
constexpr size_t kReservedBytesPerRow = 384;

// A live row in bytewise key order within its collection. The key's first
// eight bytes, read big-endian, decide most comparisons without a look at
// the key itself.
struct RowRef {
  uint32_t collection_id;
  uint64_t prefix;
  const CollectionRows::value_type* entry;

  static RowRef of(uint32_t collection_id, const CollectionRows::value_type& entry) {
    uint8_t head[8] = {};
    std::memcpy(head, entry.key().data(), std::min<size_t>(8, entry.key().size()));
    uint64_t prefix = 0;
    for (uint8_t b : head) prefix = prefix << 8 | b;
    return {collection_id, prefix, &entry};
  }
  friend bool operator<(const RowRef& a, const RowRef& b) {
    if (a.collection_id != b.collection_id) return a.collection_id < b.collection_id;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.entry->key() < b.entry->key();
  }
};

DbError os_error() { return DbError(IoError::os(errno)); }

// The image of the view: its collections in id order, each brought to its
// current schema version, then every live row inserted again.
Result<std::vector<uint8_t>> build_image(const DbState& view) {
  // Room for the usual image up front: growing a large image step by step
  // costs a copy and fresh pages at every step.
  std::vector<uint8_t> room;
  room.reserve(kFreshImageBytes + view.latest_rows.size() * kReservedBytesPerRow);
  auto fresh = Db::open_image(kInMemoryPath, std::make_unique<VecStore>(std::move(room)));
  if (!fresh) return Err(fresh.error());
  for (CollectionInfo& c : collections_sorted_by_id(view.catalog)) {
    if (!c.primary_field)
      return Err(DbError(schema_err::with_id(SchemaError::Code::NoPrimaryKey, c.id)));
    auto made = fresh->register_collection(c.name, c.fields, c.indexes, *c.primary_field);
    if (!made) return Err(made.error());
    if (made->collection_id != c.id)
      return Err(DbError(schema_err::with_name(SchemaError::Code::IncompatibleChange,
                                               "collection id mismatch during compaction")));
    for (uint32_t v = 2; v <= c.schema_version && v != 0; ++v) {
      if (auto st = fresh->force_schema_version(c.id, c.fields, c.indexes); !st)
        return Err(st.error());
    }
  }
  // Any row order gives an equivalent image. Ascending primary keys make
  // every index insertion land beside the previous one, which keeps the
  // ordered primary-key sets of the non-unique indexes in cache.
  std::vector<RowRef> order;
  order.reserve(view.latest_rows.size());
  for (const auto& [collection_id, rows] : view.latest_rows.by_collection())
    for (const auto& entry : rows) order.push_back(RowRef::of(collection_id, entry));
  std::sort(order.begin(), order.end());
  for (const RowRef& ref : order) {
    if (auto st = fresh->insert(ref.collection_id, ref.entry->row->decode()); !st)
      return Err(st.error());
  }
  return Db::into_store(std::move(*fresh))->take_bytes();
}

DbError own_file_destination() {
  return DbError(IoError::invalid_input(
      "compaction destination is the database's own file; compact it in place instead"));
}

// Fails when the file described by `other` is the database's own file.
Status refuse_own_file(Store& store, const struct stat& other) {
  auto* file_store = dynamic_cast<FileStore*>(&store);
  if (!file_store) return {};
  struct stat own;
  if (::fstat(file_store->pager().file().fd(), &own) != 0) return Err(os_error());
  if (own.st_dev == other.st_dev && own.st_ino == other.st_ino) return Err(own_file_destination());
  return {};
}

// Fails when the entry is where the database was opened (its folder told by
// its identity, so that a renamed folder still matches), or where the
// database's path leads now: another connection may have put a newer file
// there (by a compaction) that this Db's image must not replace, though it
// is not this Db's file any more.
Status refuse_own_place(const std::optional<EntryId>& opened_at, const std::filesystem::path& own,
                        const FolderEntry& dest) {
  if (own.empty()) return {};
  auto id = entry_id(dest);
  if (!id) return Err(id.error());
  if (opened_at && *id == *opened_at) return Err(own_file_destination());
  auto own_entry = open_folder_entry(own.string());
  if (!own_entry) return {};  // its folder is gone: nothing there to replace
  auto own_id = entry_id(*own_entry);
  if (own_id && *id == *own_id) return Err(own_file_destination());
  return {};
}

// The refusal of a destination whose name became a symbolic link after the
// destination was resolved: the link is neither followed nor replaced.
DbError became_symbolic_link(const FolderEntry& dest) {
  return DbError(IoError::other("compaction destination " + dest.path +
                                " became a symbolic link during the compaction; it is left as "
                                "it is"));
}

// Temporary files of compaction are named after the file they replace: its
// name (cut short where the whole would be too long), ".compact-" and six
// letters or digits.
constexpr TempNames kCompactTempNames{
    ".compact-", 6, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"};

// How often compact_to goes round when its destination appears, vanishes or
// is replaced by another writer between its steps.
constexpr int kMaxDestinationRounds = 16;

// Removes what compactions and creations of the file at the entry left
// beside it when they were killed.
void remove_leftovers(const FolderEntry& at) {
  remove_leftover_temp_files(at, kCompactTempNames);
  remove_leftover_temp_files(at, kCreateTempNames);
}

// Replaces the existing file at the entry, open as `file`, by a new file
// holding the image. Under the file's writer lock, as an append holds it, so
// that no append lands on the old file meanwhile and a connection on it
// finds its path naming another file afterwards. False when the entry no
// longer names the locked file: the caller goes round.
Result<bool> replace_destination(File& file, const struct stat& opened, const FolderEntry& at,
                                 const std::vector<uint8_t>& image) {
  auto locked = file.lock_exclusive(kWriterLockWait);
  if (!locked) return Err(locked.error());
  if (!*locked) return Err(locked_by_another_writer());
  if (!names_file(at.folder, at.name, opened)) return false;
  remove_leftovers(at);
  auto made = replace_with_new_file(at, image, kCompactTempNames,
                                    {opened.st_uid, opened.st_gid, opened.st_mode, file.fd()});
  if (!made) return Err(made.error());
  if (auto st = sync_directory(at.folder); !st) return Err(st.error());
  return true;
}

}  // namespace

#ifdef VELMO_TEST_HOOKS
void set_compact_image_built_hook(std::function<void()> hook) {
  std::lock_guard lock(image_built_hook_mu);
  image_built_hook = std::move(hook);
}
#endif

Status Db::compact_to(const std::string& destination) {
  if (auto absolute = absolute_of(destination); !absolute) return Err(absolute.error());
  // The destination is resolved once, here, to its folder and name, and the
  // folder is held: what is checked there is what is replaced or made there,
  // whatever symbolic links or folder names change meanwhile. Our own place
  // and file are refused before the image is built.
  auto at = open_folder_entry(destination);
  if (!at) return Err(at.error());
  if (auto refused = refuse_own_place(place_, absolute_path(), *at); !refused) return refused;
  if (struct stat st; ::fstatat(at->folder.fd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    if (auto refused = refuse_own_file(store(), st); !refused) return refused;
  auto image = build_image(view());
  if (!image) return Err(image.error());
#ifdef VELMO_TEST_HOOKS
  {
    std::lock_guard lock(image_built_hook_mu);
    if (image_built_hook) image_built_hook();
  }
#endif
  // The destination is replaced whole, never written over: it names the old
  // file or the new one, and a compaction that fails leaves the old one as
  // it was. Each round looks at what the name holds now.
  for (int round = 0; round < kMaxDestinationRounds; ++round) {
    // Our path may have come to lead here meanwhile.
    if (auto refused = refuse_own_place(place_, absolute_path(), *at); !refused) return refused;
    auto file = open_existing_in(at->folder, at->name);
    if (!file) {
      if (is_symbolic_link(file.error())) return Err(became_symbolic_link(*at));
      if (!is_missing_file(file.error())) return Err(file.error());
      remove_leftovers(*at);
      auto made = create_file_in(*at, *image);
      if (!made) return Err(made.error());
      if (*made) return {};
      continue;  // it appeared meanwhile: replace it
    }
    struct stat opened;
    if (::fstat(file->fd(), &opened) != 0) return Err(os_error());
    if (auto st = refuse_own_file(store(), opened); !st) return st;
    // Never a rename over a device, a pipe or the like.
    if (!S_ISREG(opened.st_mode)) return Err(DbError(IoError::os(EINVAL)));
    auto replaced = replace_destination(*file, opened, *at, *image);
    if (!replaced) return Err(replaced.error());
    if (*replaced) return {};
  }
  return Err(locked_by_another_writer());
}

Status Db::compact_in_place() {
  if (in_transaction()) return Err(DbError(TransactionError{}));
  auto* file_store = dynamic_cast<FileStore*>(&store());
  if (!file_store || absolute_path().empty())
    return Err(DbError(IoError::invalid_input("compaction in place needs a database file")));
  // The writer lock is held from here to the rename: no other connection
  // writes the old file meanwhile, and one that wrote before is not lost
  // (the image is built from this state only when nobody else wrote).
  auto lock = WriterLock::for_write(store());
  if (!lock) return Err(lock.error());
  struct stat own_stat;
  if (::fstat(file_store->pager().file().fd(), &own_stat) != 0) return Err(os_error());

  auto image = build_image(view());
  if (!image) return Err(image.error());

  // The new image goes to a temporary file beside the database file and is
  // made durable there; the rename then swaps it in at once, so the path
  // names either the old image or the new one, never a mix. The rename
  // replaces the file a symbolic link points to, not the link, resolved
  // once: the entry checked to name this Db's file is the one replaced.
  auto at = open_folder_entry(absolute_path().string());
  if (!at) return Err(at.error());
  struct stat named;
  if (::fstatat(at->folder.fd(), at->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Err(os_error());
    return Err(changed_by_another_connection());
  }
  if (named.st_dev != own_stat.st_dev || named.st_ino != own_stat.st_ino)
    return Err(changed_by_another_connection());
  remove_leftovers(*at);
  // The new file stays locked until this Db has reopened it: a writer that
  // opens it after the rename waits, and finds it changed when the reopen
  // came first.
  auto replaced = replace_with_new_file(*at, *image, kCompactTempNames,
                                        {own_stat.st_uid, own_stat.st_gid, own_stat.st_mode,
                                         file_store->pager().file().fd()});
  if (!replaced) return Err(replaced.error());
  // Another connection waiting on the old file now finds its path naming
  // the new one, and refuses its write.
  lock->release();
  Status dir_synced = sync_directory(at->folder);

  auto reopened = Db::open(absolute_path().string());
  if (!reopened) {
    // The file holds the new image, and this Db's handle the old, unlinked
    // one: nothing more may be written through it.
    refusal_ = Refusal::kNotReopenedAfterCompaction;
    return Err(reopened.error());
  }
  reopened->path_ = std::move(path_);
  *this = std::move(*reopened);
  return dir_synced;
}

}  // namespace velmo
