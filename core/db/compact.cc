// Compaction: a fresh image holding only the current state, built by
// replaying the catalog and every live row through the ordinary operations
// into an in-memory database, then written to another file or put in place
// of the database's own.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/db/db.h"
#include "core/storage/file.h"
#include "core/storage/pager.h"
#include "core/storage/writer_lock.h"

namespace velmo {

namespace {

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

// Fails when the file described by `other` is the database's own file.
Status refuse_own_file(Store& store, const struct stat& other) {
  auto* file_store = dynamic_cast<FileStore*>(&store);
  if (!file_store) return {};
  struct stat own;
  if (::fstat(file_store->pager().file().fd(), &own) != 0) return Err(os_error());
  if (own.st_dev == other.st_dev && own.st_ino == other.st_ino)
    return Err(DbError(IoError::invalid_input(
        "compaction destination is the database's own file; compact it in place instead")));
  return {};
}

// Writes the whole image into an open file, cuts it to the image's length
// and syncs it.
Status write_image(File& file, const std::vector<uint8_t>& image) {
  if (auto st = file.write_all_at(0, image); !st) return st;
  if (auto st = file.set_size(image.size()); !st) return st;
  return file.sync();
}

// Removes a temporary file unless released.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Status Db::compact_to(const std::string& destination) {
  // A cheap refusal of our own file before the image is built; the check
  // after the open below is the one that counts.
  if (struct stat st; ::stat(destination.c_str(), &st) == 0)
    if (auto refused = refuse_own_file(store(), st); !refused) return refused;
  auto image = build_image(view());
  if (!image) return Err(image.error());
  auto file = open_file(destination, OpenMode::kOpenOrCreate);
  if (!file) return Err(file.error());
  struct stat opened;
  if (::fstat(file->fd(), &opened) != 0) return Err(os_error());
  if (auto st = refuse_own_file(store(), opened); !st) return st;
  return write_image(*file, *image);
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
  // replaces the file a symbolic link points to, not the link.
  std::error_code ec;
  const std::string target = std::filesystem::canonical(absolute_path(), ec).string();
  if (ec) return Err(DbError(IoError::os(ec.value())));
  std::string temp_path = target + ".compact-XXXXXX";
  int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return Err(os_error());
  File temp(fd);
  TempFile cleanup(temp_path);
  // Locked until this Db has reopened the new file: a writer that opens it
  // after the rename waits, and finds it changed when this Db's reopen
  // happened first.
  auto temp_locked = temp.lock_exclusive(std::chrono::milliseconds{0});
  if (!temp_locked) return Err(temp_locked.error());
  // Owner and group before the mode: changing the owner may clear set-id bits.
  if (::fchown(temp.fd(), own_stat.st_uid, own_stat.st_gid) != 0 && errno != EPERM)
    return Err(os_error());
  if (::fchmod(temp.fd(), own_stat.st_mode & 07777) != 0) return Err(os_error());
  if (auto st = write_image(temp, *image); !st) return st;
  if (auto st = rename_file(temp_path, target); !st) return st;
  cleanup.release();
  // Another connection waiting on the old file now finds its path naming
  // the new one, and refuses its write.
  lock->release();
  Status dir_synced = sync_parent_directory(target);

  auto reopened = Db::open(absolute_path().string());
  if (!reopened) {
    // The file holds the new image, and this Db's handle the old, unlinked
    // one: nothing more may be written through it.
    writes_refused_ = true;
    return Err(reopened.error());
  }
  reopened->path_ = std::move(path_);
  *this = std::move(*reopened);
  return dir_synced;
}

}  // namespace velmo
