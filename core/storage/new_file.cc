#include "core/storage/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {

namespace {

std::unexpected<DbError> os_error() { return Err(IoError::os(errno)); }

#ifdef VELMO_TEST_HOOKS
std::atomic<bool> no_unnamed_files{false};
std::mutex temp_created_hook_mu;
TempCreatedHook temp_created_hook;  // guarded by temp_created_hook_mu
#endif

// The limit on names where pathconf gives none.
constexpr size_t kDefaultNameLimit = 255;

// The mode of a file while it has a temporary name: one that no file in use
// as a database has (nobody may read it), and that its owner may still open
// to take its lock.
constexpr mode_t kTempMode = 0200;

// The longest name the folder accepts.
size_t name_limit(const File& folder) {
  long limit = ::fpathconf(folder.fd(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : kDefaultNameLimit;
}

// What every temporary name of `names` beside the entry begins with: its
// name, or as much of it as leaves room for the infix and the suffix within
// the folder's limit on names, cut before a character of UTF-8 rather than
// inside one; then the infix.
std::string temp_name_start(const FolderEntry& at, const TempNames& names) {
  std::string_view name = at.name;
  const size_t added = names.infix.size() + names.suffix_len;
  const size_t limit = name_limit(at.folder);
  if (name.size() + added > limit && limit > added) {
    size_t keep = limit - added;
    // A character of UTF-8 has at most three continuation bytes (10xxxxxx).
    auto continues = [&](size_t i) {
      return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80;
    };
    for (int back = 0; back < 3 && keep > 1 && continues(keep); ++back) --keep;
    name = name.substr(0, keep);
  }
  return std::string(name) + std::string(names.infix);
}

bool is_temp_suffix(std::string_view suffix, const TempNames& names) {
  return suffix.size() == names.suffix_len &&
         std::all_of(suffix.begin(), suffix.end(),
                     [&](char c) { return names.alphabet.find(c) != std::string_view::npos; });
}

// head, then a random suffix.
std::string random_temp_name(const std::string& head, const TempNames& names) {
  std::random_device random;
  uint64_t bits = (uint64_t{random()} << 32) | random();
  std::string name = head;
  for (size_t i = 0; i < names.suffix_len; ++i, bits /= names.alphabet.size())
    name += names.alphabet[bits % names.alphabet.size()];
  return name;
}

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

// A file being made in a folder: locked from creation on, and its
// temporary name, while it has one, removed when it is dropped.
struct FileBeside {
  File file;
  const File* folder;
  std::string name;  // empty while the file has none

  FileBeside(File f, const File& in, std::string n)
      : file(std::move(f)), folder(&in), name(std::move(n)) {}
  FileBeside(FileBeside&& other) noexcept
      : file(std::move(other.file)), folder(other.folder), name(std::exchange(other.name, {})) {}
  FileBeside& operator=(FileBeside&&) = delete;
  ~FileBeside() { remove_name(); }

  void remove_name() {
    if (!name.empty()) ::unlinkat(folder->fd(), name.c_str(), 0);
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

// A new file in the entry's folder without a name, locked; none where the
// file system has no unnamed files.
Result<std::optional<FileBeside>> create_unnamed_beside(const FolderEntry& at, mode_t mode) {
#ifdef VELMO_TEST_HOOKS
  if (no_unnamed_files.load()) return std::optional<FileBeside>();
#endif
  File file = open_owned(
      [&] { return openat_retrying(at.folder.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
  if (!file.is_open()) {
    if (lacks_unnamed_files(errno)) return std::optional<FileBeside>();
    return os_error();
  }
  FileBeside made(std::move(file), at.folder, {});
  if (auto ok = lock_new(made.file); !ok) return Err(ok.error());
  return std::optional<FileBeside>(std::move(made));
}

// A new file beside the entry under a temporary name of `names` that nothing
// else uses yet, locked, then given the mode of temporary files; `mode` is
// the mode the system gave it. One whose lock another holds first (a
// remover looking at it), or whose name is gone once it is locked, is
// dropped for a new one.
Result<std::pair<FileBeside, mode_t>> create_named_beside(const FolderEntry& at,
                                                          const TempNames& names, mode_t mode) {
  const std::string head = temp_name_start(at, names);
  for (int tries = 0;; ++tries) {
    std::string name = random_temp_name(head, names);
    File file = open_owned([&] {
      return openat_retrying(at.folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                             mode);
    });
    if (!file.is_open()) {
      if (errno != EEXIST || tries == kMaxCreateTries) return os_error();
      continue;
    }
    FileBeside made(std::move(file), at.folder, std::move(name));
#ifdef VELMO_TEST_HOOKS
    {
      std::lock_guard lock(temp_created_hook_mu);
      if (temp_created_hook) temp_created_hook(at.folder, made.name);
    }
#endif
    auto locked = made.file.lock_exclusive(std::chrono::milliseconds{0});
    if (!locked) return Err(locked.error());
    struct stat st;
    if (::fstat(made.file.fd(), &st) != 0) return os_error();
    if (*locked && names_file(at.folder, made.name, st)) {
      if (::fchmod(made.file.fd(), kTempMode) != 0) return os_error();
      return std::pair<FileBeside, mode_t>(std::move(made), st.st_mode & 07777);
    }
    if (tries == kMaxCreateTries) return Err(IoError::os(*locked ? ENOENT : EWOULDBLOCK));
    // Locked by another, the name is still this file's and goes with it;
    // gone, it is not this file's to remove any more.
    if (*locked) made.name.clear();
  }
}

// Gives the new file that is to replace path the owner and group of `like`
// (its mode comes just before the rename). A file the process made has its
// owner, and a group of its own or of the folder: where that is not already
// the owner and group wanted and the process may not set them, the
// replacement is refused, as it would hand the file to another owner or
// group.
Status take_ownership(File& file, const std::string& path, const FileOwnership& like) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return os_error();
  if ((st.st_uid != like.uid || st.st_gid != like.gid) &&
      ::fchown(file.fd(), like.uid, like.gid) != 0) {
    const std::string cause = IoError::os(errno).text();
    return Err(IoError::other("the owner and group of " + path + " (uid " +
                              std::to_string(like.uid) + ", gid " + std::to_string(like.gid) +
                              ") cannot be kept: " + cause));
  }
  return {};
}

// Gives the new file its final mode, which ends its mark as a temporary
// file. After the owner and group: changing the owner may clear set-id bits.
Status give_mode(File& file, mode_t mode) {
  if (::fchmod(file.fd(), mode & 07777) != 0) return os_error();
  return {};
}

// The extended attribute holding a file's access ACL.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// The access ACL of the open file fd, as stored; empty when it has none or
// the file system has no ACLs.
Result<std::vector<char>> read_access_acl(int fd) {
  std::vector<char> acl;
  for (int tries = 0;; ++tries) {
    ssize_t size = ::fgetxattr(fd, kAccessAcl, nullptr, 0);
    if (size >= 0) {
      acl.resize(static_cast<size_t>(size));
      size = ::fgetxattr(fd, kAccessAcl, acl.data(), acl.size());
    }
    if (size >= 0) {
      acl.resize(static_cast<size_t>(size));
      return acl;
    }
    if (errno == ENODATA || errno == EOPNOTSUPP) return std::vector<char>();
    // ERANGE: the ACL grew between the two reads.
    if (errno != ERANGE || tries == kMaxCreateTries) return os_error();
  }
}

// The refusal of a replacement of path that cannot keep its access ACL.
std::unexpected<DbError> acl_not_kept(const std::string& path, const DbError& cause) {
  return Err(IoError::other("the access ACL of " + path + " cannot be kept: " + cause.inner_text()));
}

// Gives the new file that is to replace path the access ACL of the file
// there (open as like_fd), if it has one; a later change to the same mode
// leaves it as it is. Where the ACL cannot be read or set, the replacement
// is refused, as the new file would grant what the ACL withholds.
Status keep_access_acl(File& file, int like_fd, const std::string& path) {
  auto acl = read_access_acl(like_fd);
  if (!acl) return acl_not_kept(path, acl.error());
  if (acl->empty()) return {};
  Status set = injected_fault(FileCall::kSetAcl);
  if (set && ::fsetxattr(file.fd(), kAccessAcl, acl->data(), acl->size(), 0) != 0) set = os_error();
  if (!set) return acl_not_kept(path, set.error());
  return {};
}

// Takes the ownership of `like` (when given) for the file replacing path,
// and the access ACL of the file there, then writes the contents and syncs.
Status fill(File& file, std::span<const uint8_t> contents, const std::string& path,
            const FileOwnership* like) {
  if (like) {
    if (auto ok = take_ownership(file, path, *like); !ok) return ok;
    if (auto ok = keep_access_acl(file, like->fd, path); !ok) return ok;
  }
  if (auto ok = file.write_all_at(0, contents); !ok) return ok;
  return file.sync();
}

// Gives the unnamed file the name `to` in folder: 0, or the errno of the
// failure.
Result<int> link_unnamed(const File& file, const File& folder, const std::string& to) {
  if (auto ok = injected_fault(FileCall::kLink); !ok) return Err(ok.error());
  const std::string proc = "/proc/self/fd/" + std::to_string(file.fd());
  int rc = ::linkat(AT_FDCWD, proc.c_str(), folder.fd(), to.c_str(), AT_SYMLINK_FOLLOW);
  // Without /proc: by the descriptor itself, which needs a privilege.
  if (rc != 0 && errno == ENOENT)
    rc = ::linkat(file.fd(), "", folder.fd(), to.c_str(), AT_EMPTY_PATH);
  return rc == 0 ? 0 : errno;
}

// Gives the named file its final mode and renames it over the entry.
Result<std::optional<File>> rename_over(FileBeside& made, const FolderEntry& at, mode_t mode) {
  if (auto ok = give_mode(made.file, mode); !ok) return Err(ok.error());
  if (auto ok = rename_in(at.folder, made.name, at.name); !ok) return Err(ok.error());
  made.name.clear();
  return std::optional<File>(std::move(made.file));
}

enum class Placing : uint8_t { kLink, kReplace };

// link_new_file and replace_with_new_file; `like` only with kReplace.
Result<std::optional<File>> place_new_file(const FolderEntry& at,
                                           std::span<const uint8_t> contents, Placing how,
                                           const TempNames& names, const FileOwnership* like) {
  using Placed = std::optional<File>;
  const mode_t mode = like ? 0600 : 0666;
  auto unnamed = create_unnamed_beside(at, mode);
  if (!unnamed) return Err(unnamed.error());
  if (*unnamed) {
    FileBeside& made = **unnamed;
    if (auto ok = fill(made.file, contents, at.path, like); !ok) return Err(ok.error());
    if (how == Placing::kLink) {
      auto linked = link_unnamed(made.file, at.folder, at.name);
      if (!linked) return Err(linked.error());
      if (*linked == 0) return Placed(std::move(made.file));
      if (*linked == EEXIST) return Placed();
      if (!cannot_link_unnamed(*linked)) return Err(IoError::os(*linked));
    } else {
      // A rename needs a name: a temporary one, for the moment before it,
      // under the mark of temporary files.
      if (auto ok = give_mode(made.file, kTempMode); !ok) return Err(ok.error());
      const std::string head = temp_name_start(at, names);
      for (int tries = 0;; ++tries) {
        std::string name = random_temp_name(head, names);
        auto linked = link_unnamed(made.file, at.folder, name);
        if (!linked) return Err(linked.error());
        if (*linked == 0) {
          made.name = std::move(name);
          return rename_over(made, at, like->mode);
        }
        if (*linked == EEXIST && tries < kMaxCreateTries) continue;
        if (cannot_link_unnamed(*linked)) break;
        return Err(IoError::os(*linked));
      }
    }
    // No way to name an unnamed file here: a named one instead.
  }
  auto named = create_named_beside(at, names, mode);
  if (!named) return Err(named.error());
  auto& [made, given] = *named;
  if (auto ok = fill(made.file, contents, at.path, like); !ok) return Err(ok.error());
  if (how == Placing::kReplace) return rename_over(made, at, like->mode);
  if (auto ok = give_mode(made.file, given); !ok) return Err(ok.error());
  if (auto ok = injected_fault(FileCall::kLink); !ok) return Err(ok.error());
  if (::linkat(at.folder.fd(), made.name.c_str(), at.folder.fd(), at.name.c_str(), 0) == 0) {
    made.remove_name();
    return Placed(std::move(made.file));
  }
  if (errno == EEXIST) return Placed();
  if (!lacks_hard_links(errno)) return os_error();
  made.remove_name();
  // No hard links here: the file is made empty at the entry, then filled
  // under its lock, which an opener of the empty file waits for.
  File file = open_owned([&] {
    return openat_retrying(at.folder.fd(), at.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                           mode);
  });
  if (!file.is_open()) {
    if (errno == EEXIST) return Placed();
    return os_error();
  }
  auto locked = file.lock_exclusive(kNewFileLockWait);
  if (!locked) return Err(locked.error());
  if (!*locked) return Placed();  // an opener holds it: theirs
  if (auto size = file.size(); !size || *size != 0) return Placed();  // an opener filled it first
  if (auto ok = fill(file, contents, at.path, nullptr); !ok) {
    (void)file.set_size(0);  // never part of the contents
    return Err(ok.error());
  }
  return Placed(std::move(file));
}

// The entries of the open folder, read through a descriptor of its own.
std::vector<std::string> entry_names(const File& folder) {
  std::vector<std::string> names;
  int fd = openat_retrying(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const struct dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

// Whether st is of a file that only a maker of files makes: a regular file
// with the mode of temporary files and no other name.
bool marked_temp(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == kTempMode && st.st_nlink == 1;
}

}  // namespace

#ifdef VELMO_TEST_HOOKS
void set_no_unnamed_files(bool none) { no_unnamed_files.store(none); }

void set_temp_created_hook(TempCreatedHook hook) {
  std::lock_guard lock(temp_created_hook_mu);
  temp_created_hook = std::move(hook);
}
#endif

Result<FolderEntry> open_folder_entry(const std::string& path) {
  auto end = creation_path(path);
  if (!end) return Err(end.error());
  const size_t slash = end->find_last_of('/');
  std::string name = slash == std::string::npos ? *end : end->substr(slash + 1);
  // A path ending in a slash names the folder itself.
  if (name.empty()) name = ".";
  File folder = open_owned([&] {
    return open_retrying(parent_dir(*end).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  });
  if (!folder.is_open()) return os_error();
  return FolderEntry{std::move(folder), std::move(name), std::move(*end)};
}

Result<EntryId> entry_id(const FolderEntry& entry) {
  struct stat st;
  if (::fstat(entry.folder.fd(), &st) != 0) return os_error();
  return EntryId{st.st_dev, st.st_ino, entry.name};
}

Result<std::optional<File>> link_new_file(const FolderEntry& at, std::span<const uint8_t> contents,
                                          const TempNames& names) {
  return place_new_file(at, contents, Placing::kLink, names, nullptr);
}

Result<File> replace_with_new_file(const FolderEntry& at, std::span<const uint8_t> contents,
                                   const TempNames& names, const FileOwnership& like) {
  auto placed = place_new_file(at, contents, Placing::kReplace, names, &like);
  if (!placed) return Err(placed.error());
  return std::move(**placed);
}

void remove_leftover_temp_files(const FolderEntry& at, const TempNames& names) {
  const std::string prefix = temp_name_start(at, names);
  const int folder = at.folder.fd();
  for (const std::string& name : entry_names(at.folder)) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        !is_temp_suffix(std::string_view(name).substr(prefix.size()), names))
      continue;
    // A file of another mode is not opened at all.
    struct stat named;
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !marked_temp(named))
      continue;
    File file = open_owned([&] {
      return openat_retrying(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                             0);
    });
    if (!file.is_open()) continue;
    auto free = file.lock_exclusive(std::chrono::milliseconds{0});
    if (!free || !*free) continue;
    // Under its lock a maker's file keeps its mode: checked again, of the
    // file opened, and the name must still be that file's.
    struct stat opened;
    if (::fstat(file.fd(), &opened) != 0 || !marked_temp(opened) ||
        !names_file(at.folder, name, opened))
      continue;
    ::unlinkat(folder, name.c_str(), 0);
  }
}

Result<std::optional<File>> create_file_in(const FolderEntry& at,
                                           std::span<const uint8_t> contents) {
  auto made = link_new_file(at, contents, kCreateTempNames);
  if (!made || !*made) return made;
  (*made)->unlock();
  if (auto ok = sync_directory(at.folder); !ok) return Err(ok.error());
  return made;
}

Result<std::optional<File>> create_file_with(const std::string& path,
                                             std::span<const uint8_t> contents) {
  auto at = open_folder_entry(path);
  if (!at) return Err(at.error());
  return create_file_in(*at, contents);
}

}  // namespace velmo
