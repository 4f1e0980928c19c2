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
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace velmo {

namespace {

// One transfer is kept below what a single system call accepts.
constexpr size_t kMaxTransfer = size_t{1} << 30;

std::unexpected<DbError> os_error() { return Err(IoError::os(errno)); }

// The descriptors that Files own. An open is recorded once it has made its
// descriptor, a close forgotten before it closes it; a fork waits for those
// under way, so that the child's descriptors of Files are the ones recorded.
struct OwnedDescriptors {
  std::mutex mu;
  std::unordered_set<int> fds;  // guarded by mu
  int changing = 0;             // opens and closes under way; guarded by mu
  int forking = 0;              // forks waiting for them; guarded by mu
};

// Never destroyed: a thread may still close a File while the process exits.
OwnedDescriptors& owned() {
  static OwnedDescriptors* const owned = new OwnedDescriptors;
  return *owned;
}

constexpr std::chrono::milliseconds kForkPoll{1};

// Before a fork: waits until no open or close is under way, then holds the
// mutex through the fork (the child finds it free).
void before_fork() {
  OwnedDescriptors& o = owned();
  o.mu.lock();
  ++o.forking;
  while (o.changing > 0) {
    o.mu.unlock();
    std::this_thread::sleep_for(kForkPoll);
    o.mu.lock();
  }
}

void after_fork_in_parent() {
  OwnedDescriptors& o = owned();
  --o.forking;
  o.mu.unlock();
}

// Puts /dev/null over the child's copy of every owned descriptor (close-on-
// exec, as every descriptor of a File is): the copies no longer keep the
// parent's open files, nor their locks, while their numbers stay taken.
// Where /dev/null cannot be opened, the copies stay.
void after_fork_in_child() {
  OwnedDescriptors& o = owned();
  int null = open_retrying("/dev/null", O_PATH | O_CLOEXEC, 0);
  if (null >= 0) {
    for (int fd : o.fds) ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
  }
  o.forking = 0;
  o.mu.unlock();
}

// Registered before the other fork handlers of this file, so that its
// prepare handler runs after theirs: a thread holding a mutex they take may
// still open and close Files. Made when the library is loaded, before any
// File exists.
const bool owned_fork_safe = [] {
  owned();
  if (::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
    throw std::bad_alloc();
  }
  return true;
}();

// Holding o.mu: waits for the forks already waiting, then counts an open or
// a close as under way.
void begin_change(OwnedDescriptors& o, std::unique_lock<std::mutex>& lock) {
  while (o.forking > 0) {
    lock.unlock();
    std::this_thread::sleep_for(kForkPoll);
    lock.lock();
  }
  ++o.changing;
}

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

Status injected_fault([[maybe_unused]] FileCall call) {
#ifdef VELMO_TEST_HOOKS
  std::lock_guard lock(fault_hook_mu);
  if (int code = fault_hook ? fault_hook(call) : 0; code != 0) return Err(IoError::os(code));
#endif
  return {};
}

File open_owned(const std::function<int()>& open) {
  OwnedDescriptors& o = owned();
  std::unique_lock lock(o.mu);
  begin_change(o, lock);
  lock.unlock();
  int fd = open();
  int code = errno;
  lock.lock();
  --o.changing;
  if (fd >= 0) {
    try {
      o.fds.insert(fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      fd = -1;
      code = ENOMEM;
    }
  }
  lock.unlock();
  errno = code;
  return File(fd);
}

void File::close_owned() {
  OwnedDescriptors& o = owned();
  std::unique_lock lock(o.mu);
  begin_change(o, lock);
  // Forgotten first: once closed, the number may be another open's.
  o.fds.erase(fd_);
  lock.unlock();
  ::close(std::exchange(fd_, -1));
  lock.lock();
  --o.changing;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      unlock();
      close_owned();
    }
    locked_by_ = std::exchange(other.locked_by_, 0);
    fd_ = std::exchange(other.fd_, -1);
    identity_known_ = false;
    other.identity_known_ = false;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) {
    unlock();
    close_owned();
  }
}

int File::release() {
  identity_known_ = false;
  locked_by_ = 0;
  if (fd_ >= 0) {
    OwnedDescriptors& o = owned();
    std::lock_guard lock(o.mu);
    o.fds.erase(fd_);
  }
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
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_by_ = ::getpid();
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_error();
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{16});
  }
}

void File::unlock() {
  if (locked_by_ == 0) return;
  // A forked child's copy carries its parent's id: the lock is not its own.
  if (std::exchange(locked_by_, 0) != ::getpid()) return;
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

int open_retrying(const char* path, int flags, mode_t mode) {
  return openat_retrying(AT_FDCWD, path, flags, mode);
}

int openat_retrying(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

#ifdef VELMO_TEST_HOOKS
std::atomic<int> open_for_writing_fault{0};
#endif

// Opens an existing file without creating it; with the test hook armed, a
// read-write open fails with the hook's errno.
int open_existing(const char* path, int flags, int dirfd = AT_FDCWD) {
  int fd = openat_retrying(dirfd, path, flags, 0);
#ifdef VELMO_TEST_HOOKS
  if (int code = open_for_writing_fault.load(); fd >= 0 && code != 0 && (flags & O_RDWR)) {
    ::close(fd);
    errno = code;
    return -1;
  }
#endif
  return fd;
}

// How many symbolic links a creation follows (the system's own limit).
constexpr int kMaxLinkHops = 40;

bool os_code_is(const DbError& e, std::initializer_list<int> codes) {
  const IoError* io = e.get<IoError>();
  if (!io || io->kind != IoError::Kind::Os) return false;
  return std::find(codes.begin(), codes.end(), io->os_code) != codes.end();
}

}  // namespace

#ifdef VELMO_TEST_HOOKS
void set_open_for_writing_fault(int code) { open_for_writing_fault.store(code); }
#endif

// Opening without O_CREAT reports ENOENT for a link to a missing file, while
// an exclusive create refuses the link itself with EEXIST: the target has to
// be named.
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
    // Replaced by another file, or removed, since it was looked at: again.
    if (ec == std::errc::invalid_argument || ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return Err(IoError::os(ec.value()));
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool lacks_unnamed_files(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

bool is_write_refusal(const DbError& e) { return os_code_is(e, {EACCES, EPERM, EROFS}); }
bool is_missing_file(const DbError& e) { return os_code_is(e, {ENOENT}); }
bool is_symbolic_link(const DbError& e) { return os_code_is(e, {ELOOP}); }

Result<File> open_file(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kReadOnly) {
    File file = open_owned([&] { return open_existing(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (!file.is_open()) return os_error();
    return file;
  }
  const int base = O_RDWR | O_CLOEXEC;
  const int existing = base | (mode == OpenMode::kCreateTruncate ? O_TRUNC : 0);
  // Opening without O_CREAT first tells whether this call made the file;
  // the loop covers the file appearing or vanishing between the two tries.
  for (int tries = 0;; ++tries) {
    File file = open_owned([&] { return open_existing(path.c_str(), existing); });
    if (file.is_open()) return file;
    if (errno != ENOENT || mode == OpenMode::kOpenExisting || tries == kMaxCreateTries)
      return os_error();
    auto target = creation_path(path);
    if (!target) return Err(target.error());
    file = open_owned(
        [&] { return open_retrying(target->c_str(), base | O_CREAT | O_EXCL, 0666); });
    if (file.is_open()) {
      if (auto ok = sync_parent_directory(*target); !ok) return Err(ok.error());
      return file;
    }
    if (errno != EEXIST) return os_error();
  }
}

Status sync_parent_directory(const std::string& path) {
  if (auto ok = injected_fault(FileCall::kSyncDirectory); !ok) return ok;
  File handle = open_owned([&] {
    return open_retrying(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  });
  if (!handle.is_open()) return os_error();
  return fsync_retrying(handle.fd());
}

Status sync_directory(const File& dir) {
  if (auto ok = injected_fault(FileCall::kSyncDirectory); !ok) return ok;
  return fsync_retrying(dir.fd());
}

Status rename_in(const File& dir, const std::string& from, const std::string& to) {
  if (auto ok = injected_fault(FileCall::kRename); !ok) return ok;
  if (::renameat(dir.fd(), from.c_str(), dir.fd(), to.c_str()) != 0) return os_error();
  return {};
}

bool names_file(const File& dir, const std::string& name, const struct stat& file) {
  struct stat named;
  return ::fstatat(dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == file.st_dev && named.st_ino == file.st_ino;
}

namespace {

// Opens the existing entry `name` of the open directory `dir` with `access`,
// not following a symbolic link there.
Result<File> open_existing_entry(const File& dir, const std::string& name, int access) {
  File file = open_owned(
      [&] { return open_existing(name.c_str(), access | O_NOFOLLOW | O_CLOEXEC, dir.fd()); });
  if (!file.is_open()) return os_error();
  return file;
}

}  // namespace

Result<File> open_existing_in(const File& dir, const std::string& name) {
  return open_existing_entry(dir, name, O_RDWR);
}

Result<File> open_read_only_in(const File& dir, const std::string& name) {
  return open_existing_entry(dir, name, O_RDONLY);
}

Result<File> open_unnamed_temp_file() {
  const char* dir = std::getenv("TMPDIR");
  return open_unnamed_temp_file(dir && *dir ? dir : "/tmp");
}

Result<File> open_unnamed_temp_file(const std::string& dir) {
  File file =
      open_owned([&] { return open_retrying(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (file.is_open()) return file;
  if (!lacks_unnamed_files(errno)) return os_error();
  return create_unlinked_temp_file(dir);
}

Result<File> create_unlinked_temp_file(const std::string& dir) {
  std::string path = dir + "/velmo-XXXXXX";
  File file = open_owned([&] {
    int fd;
    do {
      fd = ::mkostemp(path.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  });
  if (!file.is_open()) return os_error();
  if (::unlink(path.c_str()) != 0) return os_error();
  return file;
}

}  // namespace velmo
