#include "core/storage/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace velmo {

namespace {

// One transfer is kept below what a single system call accepts.
constexpr size_t kMaxTransfer = size_t{1} << 30;

std::unexpected<DbError> os_error() { return Err(IoError::os(errno)); }

#ifdef VELMO_TEST_HOOKS
std::mutex fault_hook_mu;
FileFaultHook fault_hook;  // guarded by fault_hook_mu

// The mutex is taken around a fork, so that a forked child never finds it
// held by a thread that does not exist there (the hook calls no code that
// could wait for the forking thread).
const bool fault_hook_fork_safe = [] {
  if (::pthread_atfork([] { fault_hook_mu.lock(); }, [] { fault_hook_mu.unlock(); },
                       [] { fault_hook_mu.unlock(); }) != 0) {
    throw std::bad_alloc();
  }
  return true;
}();
#endif

// Fails with the test hook's errno when it injects one into this call.
Status injected_fault([[maybe_unused]] FileCall call) {
#ifdef VELMO_TEST_HOOKS
  std::lock_guard lock(fault_hook_mu);
  if (int code = fault_hook ? fault_hook(call) : 0; code != 0) return Err(IoError::os(code));
#endif
  return {};
}

Status fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error();
  }
  return {};
}

Status checked_offset(uint64_t offset, size_t len) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMax || len > kMax - offset) return Err(IoError::os(EINVAL));
  return {};
}

}  // namespace

#ifdef VELMO_TEST_HOOKS
void set_file_fault_hook(FileFaultHook hook) {
  std::lock_guard lock(fault_hook_mu);
  fault_hook = std::move(hook);
}
#endif

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() {
  identity_known_ = false;
  return std::exchange(fd_, -1);
}

Status File::read_exact_at(uint64_t offset, std::span<uint8_t> buf) {
  if (auto ok = checked_offset(offset, buf.size()); !ok) return ok;
  while (!buf.empty()) {
    ssize_t n = ::pread(fd_, buf.data(), std::min(buf.size(), kMaxTransfer),
                        static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return Err(IoError::unexpected_eof("failed to fill whole buffer"));
    buf = buf.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status File::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (auto ok = checked_offset(offset, bytes.size()); !ok) return ok;
  if (auto ok = injected_fault(FileCall::kWrite); !ok) return ok;
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), std::min(bytes.size(), kMaxTransfer),
                         static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return Err(IoError::other("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<uint64_t> File::size() const {
  auto st = stat();
  if (!st) return Err(st.error());
  return st->size;
}

Result<FileStat> File::stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error();
  return FileStat{static_cast<uint64_t>(st.st_size),
                int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Status File::set_size(uint64_t new_size) {
  if (auto ok = checked_offset(new_size, 0); !ok) return ok;
  if (auto ok = injected_fault(FileCall::kSetSize); !ok) return ok;
  while (::ftruncate(fd_, static_cast<off_t>(new_size)) != 0) {
    if (errno != EINTR) return os_error();
  }
  return {};
}

Status File::sync() {
  if (auto ok = injected_fault(FileCall::kSync); !ok) return ok;
  return fsync_retrying(fd_);
}

Result<bool> File::lock_exclusive(std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_error();
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{16});
  }
}

void File::unlock() {
  while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
  }
}

Result<bool> File::is_named_by(const std::string& path) const {
  if (!identity_known_) {
    struct stat own;
    if (::fstat(fd_, &own) != 0) return os_error();
    dev_ = own.st_dev;
    ino_ = own.st_ino;
    identity_known_ = true;
  }
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return os_error();
  }
  return dev_ == named.st_dev && ino_ == named.st_ino;
}

namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

#ifdef VELMO_TEST_HOOKS
std::atomic<int> open_for_writing_fault{0};
std::atomic<bool> no_unnamed_files{false};
#endif

// Opens an existing file without creating it; with the test hook armed, a
// read-write open fails with the hook's errno.
int open_existing(const char* path, int flags) {
  int fd = open_retrying(path, flags, 0);
#ifdef VELMO_TEST_HOOKS
  if (int code = open_for_writing_fault.load(); fd >= 0 && code != 0 && (flags & O_RDWR)) {
    ::close(fd);
    errno = code;
    return -1;
  }
#endif
  return fd;
}

// Bounds on the retries of creation races; reaching one ends the call with
// the last system error.
constexpr int kMaxCreateTries = 100;
// How many symbolic links a creation follows (the system's own limit).
constexpr int kMaxLinkHops = 40;

// Where creating path makes the file: path itself, or when path is a
// symbolic link, the end of its chain of links. Opening without O_CREAT
// reports ENOENT for a link to a missing file, while an exclusive create
// refuses the link itself with EEXIST: the target has to be named.
Result<std::string> creation_path(const std::string& path) {
  std::filesystem::path at = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at.string();
      return os_error();
    }
    if (!S_ISLNK(st.st_mode)) return at.string();
    if (hops == kMaxLinkHops) return Err(IoError::os(ELOOP));
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return Err(IoError::os(ec.value()));
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

// The folder holding path.
std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_temp_suffix(std::string_view suffix, const TempNames& names) {
  return suffix.size() == names.suffix_len &&
         std::all_of(suffix.begin(), suffix.end(),
                     [&](char c) { return names.alphabet.find(c) != std::string_view::npos; });
}

std::string random_temp_name(const std::string& path, const TempNames& names) {
  std::random_device random;
  uint64_t bits = (uint64_t{random()} << 32) | random();
  std::string name = path + std::string(names.infix);
  for (size_t i = 0; i < names.suffix_len; ++i, bits /= names.alphabet.size())
    name += names.alphabet[bits % names.alphabet.size()];
  return name;
}

// Errors of an O_TMPFILE open on kernels and file systems without it.
bool lacks_unnamed_files(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }
// Errors of linking an unnamed file where that cannot be done: no /proc and
// no privilege to link by the descriptor (ENOENT), or a file system that
// refuses.
bool cannot_link_unnamed(int code) {
  return code == ENOENT || code == EPERM || code == EACCES || code == EINVAL || code == EOPNOTSUPP;
}
// Errors of link() on a file system without hard links.
bool lacks_hard_links(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOSYS; }

// How long the no-hard-links fallback of creation waits for the lock of the
// file it has just created, which an opener may have taken first.
constexpr std::chrono::milliseconds kNewFileLockWait{2000};

// A file being made beside a path: locked from creation on, and its
// temporary name, while it has one, removed when it is dropped.
struct FileBeside {
  File file;
  std::string name;  // empty while the file has none

  FileBeside(File f, std::string n) : file(std::move(f)), name(std::move(n)) {}
  FileBeside(FileBeside&& other) noexcept
      : file(std::move(other.file)), name(std::exchange(other.name, {})) {}
  FileBeside& operator=(FileBeside&&) = delete;
  ~FileBeside() { remove_name(); }

  void remove_name() {
    if (!name.empty()) ::unlink(name.c_str());
    name.clear();
  }
};

// Takes the exclusive lock of a file this process has just created, which
// nobody else can have opened yet.
Status lock_new(File& file) {
  auto locked = file.lock_exclusive(std::chrono::milliseconds{0});
  if (!locked) return Err(locked.error());
  if (!*locked) return Err(IoError::os(EWOULDBLOCK));
  return {};
}

// A new file beside path without a name, locked; none where the file system
// has no unnamed files.
Result<std::optional<FileBeside>> create_unnamed_beside(const std::string& path, mode_t mode) {
#ifdef VELMO_TEST_HOOKS
  if (no_unnamed_files.load()) return std::optional<FileBeside>();
#endif
  int fd = open_retrying(parent_dir(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) {
    if (lacks_unnamed_files(errno)) return std::optional<FileBeside>();
    return os_error();
  }
  FileBeside made(File(fd), {});
  if (auto ok = lock_new(made.file); !ok) return Err(ok.error());
  return std::optional<FileBeside>(std::move(made));
}

// A new file beside path under a temporary name of `names` that nothing else
// uses yet, locked at once.
Result<FileBeside> create_named_beside(const std::string& path, const TempNames& names,
                                       mode_t mode) {
  for (int tries = 0;; ++tries) {
    std::string name = random_temp_name(path, names);
    int fd = open_retrying(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      FileBeside made(File(fd), std::move(name));
      if (auto ok = lock_new(made.file); !ok) return Err(ok.error());
      return made;
    }
    if (errno != EEXIST || tries == kMaxCreateTries) return os_error();
  }
}

// Gives the owner, group and mode of `like` (when given), writes the
// contents and syncs.
Status fill(File& file, std::span<const uint8_t> contents, const FileOwnership* like) {
  if (like) {
    // Owner and group before the mode: changing the owner may clear set-id bits.
    if (::fchown(file.fd(), like->uid, like->gid) != 0 && errno != EPERM) return os_error();
    if (::fchmod(file.fd(), like->mode & 07777) != 0) return os_error();
  }
  if (auto ok = file.write_all_at(0, contents); !ok) return ok;
  return file.sync();
}

// Gives the unnamed file the name `to`: 0, or the errno of the failure.
Result<int> link_unnamed(const File& file, const std::string& to) {
  if (auto ok = injected_fault(FileCall::kLink); !ok) return Err(ok.error());
  const std::string proc = "/proc/self/fd/" + std::to_string(file.fd());
  int rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW);
  // Without /proc: by the descriptor itself, which needs a privilege.
  if (rc != 0 && errno == ENOENT) rc = ::linkat(file.fd(), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH);
  return rc == 0 ? 0 : errno;
}

// Renames the named file over path.
Result<std::optional<File>> rename_over(FileBeside& made, const std::string& path) {
  if (auto ok = rename_file(made.name, path); !ok) return Err(ok.error());
  made.name.clear();
  return std::optional<File>(std::move(made.file));
}

enum class Placing : uint8_t { kLink, kReplace };

// link_new_file and replace_with_new_file; `like` only with kReplace.
Result<std::optional<File>> place_new_file(const std::string& path,
                                           std::span<const uint8_t> contents, Placing how,
                                           const TempNames& names, const FileOwnership* like) {
  using Placed = std::optional<File>;
  const mode_t mode = like ? 0600 : 0666;
  auto unnamed = create_unnamed_beside(path, mode);
  if (!unnamed) return Err(unnamed.error());
  if (*unnamed) {
    FileBeside& made = **unnamed;
    if (auto ok = fill(made.file, contents, like); !ok) return Err(ok.error());
    if (how == Placing::kLink) {
      auto linked = link_unnamed(made.file, path);
      if (!linked) return Err(linked.error());
      if (*linked == 0) return Placed(std::move(made.file));
      if (*linked == EEXIST) return Placed();
      if (!cannot_link_unnamed(*linked)) return Err(IoError::os(*linked));
    } else {
      // A rename needs a name: a temporary one, for the moment before it.
      for (int tries = 0;; ++tries) {
        std::string name = random_temp_name(path, names);
        auto linked = link_unnamed(made.file, name);
        if (!linked) return Err(linked.error());
        if (*linked == 0) {
          made.name = std::move(name);
          return rename_over(made, path);
        }
        if (*linked == EEXIST && tries < kMaxCreateTries) continue;
        if (cannot_link_unnamed(*linked)) break;
        return Err(IoError::os(*linked));
      }
    }
    // No way to name an unnamed file here: a named one instead.
  }
  auto named = create_named_beside(path, names, mode);
  if (!named) return Err(named.error());
  if (auto ok = fill(named->file, contents, like); !ok) return Err(ok.error());
  if (how == Placing::kReplace) return rename_over(*named, path);
  if (auto ok = injected_fault(FileCall::kLink); !ok) return Err(ok.error());
  if (::link(named->name.c_str(), path.c_str()) == 0) {
    named->remove_name();
    return Placed(std::move(named->file));
  }
  if (errno == EEXIST) return Placed();
  if (!lacks_hard_links(errno)) return os_error();
  named->remove_name();
  // No hard links here: the file is made empty at path, then filled under
  // its lock, which an opener of the empty file waits for.
  int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Placed();
    return os_error();
  }
  File file(fd);
  auto locked = file.lock_exclusive(kNewFileLockWait);
  if (!locked) return Err(locked.error());
  if (!*locked) return Placed();  // an opener holds it: theirs
  if (auto size = file.size(); !size || *size != 0) return Placed();  // an opener filled it first
  if (auto ok = fill(file, contents, nullptr); !ok) {
    (void)file.set_size(0);  // never part of the contents
    return Err(ok.error());
  }
  return Placed(std::move(file));
}

bool os_code_is(const DbError& e, std::initializer_list<int> codes) {
  const IoError* io = e.get<IoError>();
  if (!io || io->kind != IoError::Kind::Os) return false;
  return std::find(codes.begin(), codes.end(), io->os_code) != codes.end();
}

}  // namespace

#ifdef VELMO_TEST_HOOKS
void set_open_for_writing_fault(int code) { open_for_writing_fault.store(code); }
void set_no_unnamed_files(bool none) { no_unnamed_files.store(none); }
#endif

bool is_write_refusal(const DbError& e) { return os_code_is(e, {EACCES, EPERM, EROFS}); }
bool is_missing_file(const DbError& e) { return os_code_is(e, {ENOENT}); }

Result<File> open_file(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kReadOnly) {
    int fd = open_existing(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error();
    return File(fd);
  }
  const int base = O_RDWR | O_CLOEXEC;
  const int existing = base | (mode == OpenMode::kCreateTruncate ? O_TRUNC : 0);
  // Opening without O_CREAT first tells whether this call made the file;
  // the loop covers the file appearing or vanishing between the two tries.
  for (int tries = 0;; ++tries) {
    int fd = open_existing(path.c_str(), existing);
    if (fd >= 0) return File(fd);
    if (errno != ENOENT || mode == OpenMode::kOpenExisting || tries == kMaxCreateTries)
      return os_error();
    auto target = creation_path(path);
    if (!target) return Err(target.error());
    fd = open_retrying(target->c_str(), base | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      File file(fd);
      if (auto ok = sync_parent_directory(*target); !ok) return Err(ok.error());
      return file;
    }
    if (errno != EEXIST) return os_error();
  }
}

Result<std::optional<File>> link_new_file(const std::string& path,
                                          std::span<const uint8_t> contents,
                                          const TempNames& names) {
  return place_new_file(path, contents, Placing::kLink, names, nullptr);
}

Result<File> replace_with_new_file(const std::string& path, std::span<const uint8_t> contents,
                                   const TempNames& names, const FileOwnership& like) {
  auto placed = place_new_file(path, contents, Placing::kReplace, names, &like);
  if (!placed) return Err(placed.error());
  return std::move(**placed);
}

void remove_leftover_temp_files(const std::string& path, const TempNames& names) {
  const std::string dir = parent_dir(path);
  const std::string prefix = path.substr(path.find_last_of('/') + 1) + std::string(names.infix);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        !is_temp_suffix(std::string_view(name).substr(prefix.size()), names))
      continue;
    const std::string leftover = it->path().string();
    int fd = open_retrying(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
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

Result<std::optional<File>> create_file_with(const std::string& path,
                                             std::span<const uint8_t> contents) {
  auto target = creation_path(path);
  if (!target) return Err(target.error());
  auto made = link_new_file(*target, contents, kCreateTempNames);
  if (!made || !*made) return made;
  (*made)->unlock();
  if (auto ok = sync_parent_directory(*target); !ok) return Err(ok.error());
  return made;
}

Status sync_parent_directory(const std::string& path) {
  if (auto ok = injected_fault(FileCall::kSyncDirectory); !ok) return ok;
  int fd = open_retrying(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return os_error();
  File handle(fd);
  return fsync_retrying(handle.fd());
}

Status rename_file(const std::string& from, const std::string& to) {
  if (auto ok = injected_fault(FileCall::kRename); !ok) return ok;
  if (std::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return {};
}

Result<File> open_unnamed_temp_file() {
  const char* dir = std::getenv("TMPDIR");
  return open_unnamed_temp_file(dir && *dir ? dir : "/tmp");
}

Result<File> open_unnamed_temp_file(const std::string& dir) {
  int fd = open_retrying(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return File(fd);
  if (!lacks_unnamed_files(errno)) return os_error();
  return create_unlinked_temp_file(dir);
}

Result<File> create_unlinked_temp_file(const std::string& dir) {
  std::string path = dir + "/velmo-XXXXXX";
  int fd;
  do {
    fd = ::mkostemp(path.data(), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error();
  File file(fd);
  if (::unlink(path.c_str()) != 0) return os_error();
  return file;
}

}  // namespace velmo
