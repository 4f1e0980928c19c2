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
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Writes the image over a destination that may be another connection's
// database file. That connection tells a replaced image by the file's length
// and modification time; when the image has the old length and the write
// fell within the tick of the file's last change, the time is moved on.
Status write_image_over(File& file, const std::vector<uint8_t>& image) {
  struct stat before;
  if (::fstat(file.fd(), &before) != 0) return Err(os_error());
  if (auto st = write_image(file, image); !st) return st;
  if (before.st_size == 0) return {};  // no connection keeps an empty file
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{3};
  for (;;) {
    struct stat after;
    if (::fstat(file.fd(), &after) != 0) return Err(os_error());
    if (!same_time(after.st_mtim, before.st_mtim)) return {};
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
    if (::futimens(file.fd(), nullptr) != 0) return Err(os_error());
  }
}

// Temporary files of compaction in place are named after the database
// file: its name, ".compact-" and six letters or digits.
constexpr const char* kTempInfix = ".compact-";
constexpr size_t kTempSuffixLen = 6;

bool is_temp_suffix(std::string_view suffix) {
  return suffix.size() == kTempSuffixLen &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
         });
}

std::string random_temp_suffix() {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  uint64_t bits = uint64_t{random()} << 32 | random();
  std::string suffix;
  for (size_t i = 0; i < kTempSuffixLen; ++i, bits /= 62) suffix += kAlphabet[bits % 62];
  return suffix;
}

// Removes the temporary files that compactions of the file at target left
// when they were killed. The caller holds the file's writer lock, so no
// compaction of it is running; a temporary file that is still locked belongs
// to a running compaction all the same (one holds its file's lock from
// creation on) and is left alone, as is anything but a regular file.
// Best effort: what cannot be removed stays.
void remove_leftover_temp_files(const std::string& target) {
  const std::filesystem::path path(target);
  const std::string prefix = path.filename().string() + kTempInfix;
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        !is_temp_suffix(std::string_view(name).substr(prefix.size())))
      continue;
    const std::string leftover = it->path().string();
    int fd = ::open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    File file(fd);
    struct stat opened, named;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    auto free = file.lock_exclusive(std::chrono::milliseconds{0});
    if (!free || !*free) continue;
    if (::lstat(leftover.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino)
      ::unlink(leftover.c_str());
  }
}

// The compacted image in a temporary file beside the database file, locked,
// with the database file's owner, group and mode, written and synced. The
// file is built without a name where the file system allows (O_TMPFILE) and
// named only once it is complete, just before the rename, so that a process
// killed while writing it leaves nothing behind; elsewhere it is named from
// the start. The name is removed again unless renamed().
class TempImage {
 public:
  static Result<TempImage> write(const std::string& target, const struct stat& own,
                                 const std::vector<uint8_t>& image) {
    const std::string dir = std::filesystem::path(target).parent_path().string();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TempImage temp{File(fd)};
      if (auto st = temp.fill(own, image); !st) return Err(st.error());
      if (auto st = temp.link_beside(target); !st) return Err(st.error());
      if (!temp.path_.empty()) return temp;
      // No way to name an unnamed file here: write a named one instead.
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return Err(os_error());
    }
    std::string path = target + kTempInfix + std::string(kTempSuffixLen, 'X');
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Err(os_error());
    TempImage temp{File(fd)};
    temp.path_ = std::move(path);
    if (auto st = temp.fill(own, image); !st) return Err(st.error());
    return temp;
  }

  TempImage(TempImage&& other) noexcept
      : file_(std::move(other.file_)), path_(std::exchange(other.path_, {})) {}
  TempImage& operator=(TempImage&&) = delete;
  ~TempImage() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  // The file now has the database file's name; it stays locked until this
  // is dropped.
  void renamed() { path_.clear(); }

 private:
  explicit TempImage(File file) : file_(std::move(file)) {}

  Status fill(const struct stat& own, const std::vector<uint8_t>& image) {
    // Locked until the Db has reopened the new file: a writer that opens it
    // after the rename waits, and finds it changed when that reopen
    // happened first.
    auto locked = file_.lock_exclusive(std::chrono::milliseconds{0});
    if (!locked) return Err(locked.error());
    // Owner and group before the mode: changing the owner may clear set-id bits.
    if (::fchown(file_.fd(), own.st_uid, own.st_gid) != 0 && errno != EPERM)
      return Err(os_error());
    if (::fchmod(file_.fd(), own.st_mode & 07777) != 0) return Err(os_error());
    return write_image(file_, image);
  }

  // Gives the unnamed file a new name of the temporary pattern beside
  // target; leaves path_ empty when this system cannot link such a file.
  Status link_beside(const std::string& target) {
    const std::string proc = "/proc/self/fd/" + std::to_string(file_.fd());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path = target + kTempInfix + random_temp_suffix();
      int rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
      // Without /proc: by the descriptor itself, which needs a privilege.
      if (rc != 0 && errno == ENOENT)
        rc = ::linkat(file_.fd(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
      if (rc == 0) {
        path_ = std::move(path);
        return {};
      }
      if (errno == EEXIST) continue;
      if (errno == ENOENT || errno == EPERM || errno == EACCES || errno == EINVAL) return {};
      return Err(os_error());
    }
    return Err(DbError(IoError::os(EEXIST)));
  }

  File file_;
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
  // The destination may be another connection's database: its writer lock
  // is held for the whole write, as an append holds it, so no append lands
  // in the middle, and that connection finds the file changed afterwards.
  // Closing the file releases the lock.
  auto locked = file->lock_exclusive(kWriterLockWait);
  if (!locked) return Err(locked.error());
  if (!*locked) return Err(locked_by_another_writer());
  return write_image_over(*file, *image);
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
  remove_leftover_temp_files(target);
  auto temp = TempImage::write(target, own_stat, *image);
  if (!temp) return Err(temp.error());
  if (auto st = rename_file(temp->path(), target); !st) return st;
  temp->renamed();
  // Another connection waiting on the old file now finds its path naming
  // the new one, and refuses its write.
  lock->release();
  Status dir_synced = sync_parent_directory(target);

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
