#include "core/storage/new_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace velmo {

namespace {

std::unexpected<DbError> os_error() { return Err(IoError::os(errno)); }

#ifdef VELMO_TEST_HOOKS
std::atomic<bool> no_unnamed_files{false};
#endif

// The limit on names where pathconf gives none.
constexpr size_t kDefaultNameLimit = 255;

// The longest name the folder accepts.
size_t name_limit(const std::string& dir) {
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : kDefaultNameLimit;
}

// Where path's last component begins.
size_t name_start(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// What every temporary name of `names` beside path begins with: path's name,
// or as much of it as leaves room for the infix and the suffix within the
// folder's limit on names, cut before a character of UTF-8 rather than
// inside one; then the infix.
std::string temp_name_start(const std::string& path, const TempNames& names) {
  std::string_view name = std::string_view(path).substr(name_start(path));
  const size_t added = names.infix.size() + names.suffix_len;
  const size_t limit = name_limit(parent_dir(path));
  if (name.size() + added > limit && limit > added) {
    size_t keep = limit - added;
    // A character of UTF-8 has at most three continuation bytes (10xxxxxx).
    auto continues = [&](size_t at) {
      return (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
    };
    for (int back = 0; back < 3 && keep > 1 && continues(keep); ++back) --keep;
    name = name.substr(0, keep);
  }
  return std::string(name) + std::string(names.infix);
}

// path's folder as path spells it, then temp_name_start.
std::string temp_names_head(const std::string& path, const TempNames& names) {
  return path.substr(0, name_start(path)) + temp_name_start(path, names);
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
  const std::string head = temp_names_head(path, names);
  for (int tries = 0;; ++tries) {
    std::string name = random_temp_name(head, names);
    int fd = open_retrying(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      FileBeside made(File(fd), std::move(name));
      if (auto ok = lock_new(made.file); !ok) return Err(ok.error());
      return made;
    }
    if (errno != EEXIST || tries == kMaxCreateTries) return os_error();
  }
}

// Gives the new file that is to replace path the owner, group and mode of
// `like`. A file the process made has its owner, and a group of its own or
// of the folder: where that is not already the owner and group wanted and
// the process may not set them, the replacement is refused, as it would
// hand the file to another owner or group.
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
  // Owner and group before the mode: changing the owner may clear set-id bits.
  if (::fchmod(file.fd(), like.mode & 07777) != 0) return os_error();
  return {};
}

// The extended attribute holding a file's access ACL.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// The access ACL of the file at path, as stored; empty when it has none or
// the file system has no ACLs.
Result<std::vector<char>> read_access_acl(const std::string& path) {
  std::vector<char> acl;
  for (int tries = 0;; ++tries) {
    ssize_t size = ::getxattr(path.c_str(), kAccessAcl, nullptr, 0);
    if (size >= 0) {
      acl.resize(static_cast<size_t>(size));
      size = ::getxattr(path.c_str(), kAccessAcl, acl.data(), acl.size());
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
// there, if it has one; after the mode, which would rewrite the ACL's mask.
// Where the ACL cannot be read or set, the replacement is refused, as the
// new file would grant what the ACL withholds.
Status keep_access_acl(File& file, const std::string& path) {
  auto acl = read_access_acl(path);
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
    if (auto ok = keep_access_acl(file, path); !ok) return ok;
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
    if (auto ok = fill(made.file, contents, path, like); !ok) return Err(ok.error());
    if (how == Placing::kLink) {
      auto linked = link_unnamed(made.file, path);
      if (!linked) return Err(linked.error());
      if (*linked == 0) return Placed(std::move(made.file));
      if (*linked == EEXIST) return Placed();
      if (!cannot_link_unnamed(*linked)) return Err(IoError::os(*linked));
    } else {
      // A rename needs a name: a temporary one, for the moment before it.
      const std::string head = temp_names_head(path, names);
      for (int tries = 0;; ++tries) {
        std::string name = random_temp_name(head, names);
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
  if (auto ok = fill(named->file, contents, path, like); !ok) return Err(ok.error());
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
  if (auto ok = fill(file, contents, path, nullptr); !ok) {
    (void)file.set_size(0);  // never part of the contents
    return Err(ok.error());
  }
  return Placed(std::move(file));
}

}  // namespace

#ifdef VELMO_TEST_HOOKS
void set_no_unnamed_files(bool none) { no_unnamed_files.store(none); }
#endif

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
  const std::string prefix = temp_name_start(path, names);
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

}  // namespace velmo
