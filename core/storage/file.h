// The operating-system file layer under the page cache: an owned POSIX file
// descriptor with positioned reads and writes that retry interrupted and
// short transfers, opens, folder syncs and renames. Every system failure
// becomes IoError::os(errno). New files that appear at a path whole are made
// in new_file.h.
#ifndef VELMO_CORE_STORAGE_FILE_H_
#define VELMO_CORE_STORAGE_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "core/error.h"

namespace velmo {

// What the file system reports of an open file.
struct FileStat {
  uint64_t size;
  int64_t modified_ns;  // the last modification time, in ns
};

// An owned descriptor. Every descriptor a File owns is recorded process-wide
// from the moment it is opened (see open_owned). In a child made by fork(),
// each of them refers to /dev/null instead, opened as a path only: every
// read, write, sync and lock through the child's copy of a File fails with
// EBADF, and dropping it closes /dev/null. So a child holds no open file of
// its parent's and no lock, also once the parent has died. A fork() waits
// for the opens and closes of Files under way in other threads. A child
// made without fork handlers (vfork, a raw clone) keeps the copies until it
// execs (close-on-exec), as does one forked where /dev/null cannot be
// opened.
class File {
 public:
  File() = default;
  File(File&& other) noexcept
      : locked_by_(std::exchange(other.locked_by_, 0)), fd_(std::exchange(other.fd_, -1)) {
    other.identity_known_ = false;
  }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // gives back the lock (see unlock), then closes the descriptor

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives up ownership of the descriptor, and of the lock when held: the
  // caller gives that back, and a forked child keeps its copy.
  int release();

  // Fills the whole buffer from offset; an end of file before that fails
  // with "failed to fill whole buffer" (unexpected end of file).
  Status read_exact_at(uint64_t offset, std::span<uint8_t> buf);
  // Writes all bytes at offset, extending the file as needed.
  Status write_all_at(uint64_t offset, std::span<const uint8_t> bytes);
  // The file's current size, asked of the file system at every call.
  Result<uint64_t> size() const;
  // The size and the last modification time, from one call.
  Result<FileStat> stat() const;
  // Cuts the file or extends it with zeros.
  Status set_size(uint64_t new_size);
  // Flushes the file's data and metadata to stable storage.
  Status sync();

  // Takes the exclusive advisory lock (flock) of this open file description,
  // retrying with short sleeps for at most `wait` (zero: one try); false
  // when another holder kept it that long. Other descriptors of the same
  // file, in this process or another, exclude each other.
  Result<bool> lock_exclusive(std::chrono::milliseconds wait);
  // Gives the lock back explicitly, when this process took it through this
  // File; otherwise does nothing. The lock belongs to the open file
  // description, which a child made without fork handlers shares: closing a
  // descriptor gives it back only once no copy is left open (such a child's
  // copy keeps it held), and an explicit release by any process sharing it
  // gives it back for all. So a lock is never left to the close, and a
  // child never gives back its parent's lock, whether it unlocks or drops
  // its copy of the File.
  void unlock();
  // Whether path, followed through symbolic links, names this open file
  // (same device and inode); false when nothing is there any more.
  Result<bool> is_named_by(const std::string& path) const;

 private:
  friend File open_owned(const std::function<int()>& open);
  explicit File(int fd) : fd_(fd) {}
  // Forgets the descriptor among the owned ones, then closes it.
  void close_owned();

  // The process that took the lock through this File; 0 while not held.
  pid_t locked_by_ = 0;
  int fd_ = -1;
  // The open file's device and inode, asked once: a descriptor never
  // changes the file it refers to.
  mutable bool identity_known_ = false;
  mutable dev_t dev_ = 0;
  mutable ino_t ino_ = 0;
};

// The one way a File comes to own a descriptor: runs `open`, a call that
// returns a new descriptor or -1 with errno set and takes no lock, and
// records the descriptor among the owned ones before a fork() can copy it.
// A File that is not open, with errno set, when `open` failed.
File open_owned(const std::function<int()>& open);

enum class OpenMode : uint8_t {
  kOpenOrCreate,    // read-write; created when absent, never truncated
  kCreateTruncate,  // read-write; created when absent, emptied when present
  kOpenExisting,    // read-write; neither created nor truncated
  kReadOnly,        // read only; neither created nor truncated
};

// Opens path (mode 0666 when created, close-on-exec, unlocked). When the
// call creates the file it also flushes the file's directory, so that the
// new name survives a power loss. A symbolic link whose target is missing
// gets its target created.
Result<File> open_file(const std::string& path, OpenMode mode);

// Whether opening for writing failed only because the file may not be
// written: no permission (EACCES, EPERM) or a read-only file system (EROFS).
bool is_write_refusal(const DbError& e);
// Whether an open failed because nothing is at the path (ENOENT).
bool is_missing_file(const DbError& e);
// Whether an open that follows no symbolic link failed because one is there
// (ELOOP).
bool is_symbolic_link(const DbError& e);

// Flushes the directory holding path (its entries: creations, removals).
Status sync_parent_directory(const std::string& path);
// Flushes the open directory `dir`.
Status sync_directory(const File& dir);

// A new read-write file with no name, removed by the system when its last
// descriptor closes: created in $TMPDIR (else /tmp) with O_TMPFILE, or where
// the file system lacks that, by create_unlinked_temp_file.
Result<File> open_unnamed_temp_file();
Result<File> open_unnamed_temp_file(const std::string& dir);
// mkstemp in dir (mode 0600, close-on-exec), then unlink at once.
Result<File> create_unlinked_temp_file(const std::string& dir);

// Renames the entry `from` of the open directory `dir` to its entry `to`,
// replacing whatever is there (a symbolic link too, not followed).
Status rename_in(const File& dir, const std::string& from, const std::string& to);
// Whether the entry `name` of the open directory `dir` is the file `file`
// was taken of (same device and inode), no symbolic link followed; false
// when nothing is there or it cannot be looked at.
bool names_file(const File& dir, const std::string& name, const struct stat& file);
// Opens the existing entry `name` of the open directory `dir` read-write,
// not following a symbolic link there (ELOOP), as open_file does with
// kOpenExisting.
Result<File> open_existing_in(const File& dir, const std::string& name);
// Opens the existing entry `name` of the open directory `dir` read only,
// not following a symbolic link there (ELOOP).
Result<File> open_read_only_in(const File& dir, const std::string& name);

// The file-system calls of this layer that change something.
enum class FileCall : uint8_t { kWrite, kSetSize, kSync, kSyncDirectory, kRename, kLink, kSetAcl };

// -- Pieces shared with the making of new files (new_file.cc) --

// Fails with the test hook's errno when it injects one into this call (test
// builds only; otherwise never).
Status injected_fault(FileCall call);
// open(2), retried while a signal interrupts it.
int open_retrying(const char* path, int flags, mode_t mode);
// openat(2), retried while a signal interrupts it.
int openat_retrying(int dirfd, const char* name, int flags, mode_t mode);
// The folder holding path: "." for a bare name.
std::string parent_dir(const std::string& path);
// Where creating path makes the file: path itself, or when path is a
// symbolic link, the end of its chain of links.
Result<std::string> creation_path(const std::string& path);
// Whether an O_TMPFILE open failed only because the kernel or the file
// system has no unnamed files.
bool lacks_unnamed_files(int code);
// Bound on the retries of creation races; reaching it ends the call with
// the last system error.
inline constexpr int kMaxCreateTries = 100;

#ifdef VELMO_TEST_HOOKS
// Test builds only: every FileCall first asks the hook, which returns 0 to
// let it run or an errno value that the call then fails with, having done
// nothing. One hook for the whole process; an empty one lets every call run.
using FileFaultHook = std::function<int(FileCall)>;
void set_file_fault_hook(FileFaultHook hook);
// Test builds only: every read-write open of an existing file fails with
// this errno value (0: none), as on a file the process may only read.
void set_open_for_writing_fault(int code);
#endif

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_FILE_H_
