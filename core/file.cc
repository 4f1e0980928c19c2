/*
 * Wraps a POSIX file descriptor with positioned reads and writes, size changes and fsync, plus
 * helpers for durable creation and for renaming. All failures come back as IoError values built
 * from errno. Interrupted system calls are retried on EINTR, and positioned transfers loop until
 * the whole span is done. Under VELMO_TEST_HOOKS, a process-wide hook consulted before writes,
 * size changes, syncs, renames and directory syncs can inject an errno to exercise failure paths;
 * reads never consult it.
 */
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

namespace velmo {

namespace {

// One transfer is kept below what a single system call accepts.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// Must be called straight after the failing call, before anything else can overwrite errno.
std::unexpected<DbError> os_error() { return Err(IoError::os(errno)); }

#ifdef VELMO_TEST_HOOKS
// Serializes installing the hook with calls to it from any thread.
std::mutex fault_hook_mu;
FileFaultHook fault_hook;  // guarded by fault_hook_mu
#endif

// Fails with the test hook's errno when it injects one into this call.
Status injected_fault([[maybe_unused]] FileCall call) {
#ifdef VELMO_TEST_HOOKS
  std::lock_guard lock(fault_hook_mu);
  // A hook returning 0 lets the call go ahead; any other value fails it as that OS error before
  // the system call is made.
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

// Ensures offset and offset + len both fit in off_t before casting. len is compared with the room
// left rather than summed, so the check cannot overflow itself. Example: an offset equal to the
// off_t maximum with len 1 fails with EINVAL.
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

// Closes the currently held descriptor before taking over the other one; release() leaves the
// source at -1 so its destructor closes nothing.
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

// Hands the descriptor to the caller, who then owns closing it.
int File::release() { return std::exchange(fd_, -1); }

Status File::read_exact_at(uint64_t offset, std::span<uint8_t> buf) {
  if (auto ok = checked_offset(offset, buf.size()); !ok) return ok;
  while (!buf.empty()) {
    // Each call asks for at most 1 GiB; a short read just advances buffer and offset for the next
    // round.
    ssize_t n = ::pread(fd_, buf.data(), std::min(buf.size(), kMaxTransfer),
                        static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // Zero bytes with room still left in the buffer means the file ended first.
    if (n == 0) return Err(IoError::unexpected_eof("failed to fill whole buffer"));
    buf = buf.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status File::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (auto ok = checked_offset(offset, bytes.size()); !ok) return ok;
  // The hook is consulted once per call, so an injected fault fails the whole write before any
  // byte is written.
  if (auto ok = injected_fault(FileCall::kWrite); !ok) return ok;
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), std::min(bytes.size(), kMaxTransfer),
                         static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // A zero-byte pwrite would otherwise loop forever, so it is reported as a failure.
    if (n == 0) return Err(IoError::other("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error();
  return static_cast<uint64_t>(st.st_size);
}

Status File::set_size(uint64_t new_size) {
  // Length 0 only checks that new_size itself fits in off_t.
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

namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<File> open_file(const std::string& path, OpenMode mode) {
  const int base = O_RDWR | O_CLOEXEC;
  // O_TRUNC applies only when opening an existing file; a newly created one is empty anyway.
  const int existing = base | (mode == OpenMode::kCreateTruncate ? O_TRUNC : 0);
  // Opening without O_CREAT first tells whether this call made the file;
  // the loop covers the file appearing or vanishing between the two tries.
  for (;;) {
    int fd = open_retrying(path.c_str(), existing, 0);
    if (fd >= 0) return File(fd);
    // Only a missing file leads on to creation, and never for kOpenExisting.
    if (errno != ENOENT || mode == OpenMode::kOpenExisting) return os_error();
    // O_EXCL fails with EEXIST if someone else created the file since the first try, which sends
    // the loop back to open it as existing.
    fd = open_retrying(path.c_str(), base | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      File file(fd);
      // The parent directory is synced so the new directory entry survives a crash; if that fails,
      // file is destroyed on return and its descriptor closed.
      if (auto ok = sync_parent_directory(path); !ok) return Err(ok.error());
      return file;
    }
    if (errno != EEXIST) return os_error();
  }
}

Status sync_parent_directory(const std::string& path) {
  std::string dir;
  // Directory of the path: "data.vdb" gives ".", "/data.vdb" gives "/", "db/data.vdb" gives "db".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) dir = ".";
  else if (slash == 0) dir = "/";
  else dir = path.substr(0, slash);
  if (auto ok = injected_fault(FileCall::kSyncDirectory); !ok) return ok;
  int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return os_error();
  // handle closes the directory descriptor on every return path.
  File handle(fd);
  return fsync_retrying(handle.fd());
}

Status rename_file(const std::string& from, const std::string& to) {
  if (auto ok = injected_fault(FileCall::kRename); !ok) return ok;
  if (std::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return {};
}

}  // namespace velmo
