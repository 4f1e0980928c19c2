#include "core/storage/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
// Errors of renameat2(RENAME_NOREPLACE) where the kernel or the file system
// cannot rename that way.
bool cannot_rename_noreplace(int code) {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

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
// else uses yet, created with `mode` (the mode of temporary files, unless
// the caller must learn the mode the system gives a new file: returned
// with it), then locked, and given the mode of temporary files where the
// system gave it another. One whose lock another holds first (a remover
// looking at it), or whose name is gone once it is locked, is dropped for a
// new one.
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
      const mode_t given = st.st_mode & 07777;
      if (given != kTempMode && ::fchmod(made.file.fd(), kTempMode) != 0) return os_error();
      return std::pair<FileBeside, mode_t>(std::move(made), given);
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

// Whether the process may keep set-id bits where the kernel clears them on
// a write (CAP_FSETID).
bool may_keep_set_id_bits() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_FSETID)].effective & CAP_TO_MASK(CAP_FSETID)) != 0;
}

// Whether gid is the process's group or one of its supplementary groups.
bool in_group(gid_t gid) {
  if (::getegid() == gid) return true;
  int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = ::getgroups(count, groups.data());
  if (count < 0) return false;
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// The mode of the file replacing `like`: its mode, with the set-id bits that
// a write by this process would clear from it cleared. Without CAP_FSETID
// the kernel clears the setuid bit, and the setgid bit when the group may
// execute the file or the process is not in the file's group.
mode_t replacement_mode(const FileOwnership& like) {
  mode_t mode = like.mode & 07777;
  if (may_keep_set_id_bits()) return mode;
  mode &= ~S_ISUID;
  if ((mode & S_IXGRP) || !in_group(like.gid)) mode &= ~S_ISGID;
  return mode;
}

// The extended attributes holding a file's access ACL and a folder's
// default ACL.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";

// The ACL `name` of the open file fd, as stored; empty when it has none or
// the file system has no ACLs.
Result<std::vector<char>> read_acl(int fd, const char* name) {
  std::vector<char> acl;
  for (int tries = 0;; ++tries) {
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size >= 0) {
      acl.resize(static_cast<size_t>(size));
      size = ::fgetxattr(fd, name, acl.data(), acl.size());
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

// A stored ACL is a 4-byte version, then entries of a 16-bit tag, a 16-bit
// permission and a 32-bit id, little-endian. The mode's permission bits
// stand for three of its entries: the owner's, the mask (the owning group's
// where there is no mask) and others'.
constexpr size_t kAclHeaderSize = 4;
constexpr size_t kAclEntrySize = 8;
constexpr uint16_t kAclUserObj = 0x01, kAclGroupObj = 0x04, kAclMask = 0x10, kAclOther = 0x20;

// The offsets of the permissions of those three entries, in the order of
// the mode's triples; none when the ACL lacks one.
std::optional<std::array<size_t, 3>> mode_entries(const std::vector<char>& acl) {
  if (acl.size() < kAclHeaderSize || (acl.size() - kAclHeaderSize) % kAclEntrySize != 0)
    return std::nullopt;
  std::optional<size_t> user, group, mask, other;
  for (size_t at = kAclHeaderSize; at < acl.size(); at += kAclEntrySize) {
    const uint16_t tag = static_cast<uint16_t>(static_cast<uint8_t>(acl[at]) |
                                               static_cast<uint8_t>(acl[at + 1]) << 8);
    if (tag == kAclUserObj) user = at + 2;
    if (tag == kAclGroupObj) group = at + 2;
    if (tag == kAclMask) mask = at + 2;
    if (tag == kAclOther) other = at + 2;
  }
  if (!mask) mask = group;
  if (!user || !mask || !other) return std::nullopt;
  return std::array<size_t, 3>{*user, *mask, *other};
}

// The permission bits of the mode the ACL gives a file.
mode_t acl_mode(const std::vector<char>& acl, const std::array<size_t, 3>& entries) {
  mode_t mode = 0;
  for (size_t at : entries) mode = mode << 3 | (static_cast<uint8_t>(acl[at]) & 7);
  return mode;
}

// Sets those entries to the permission bits of mode, as a change of the
// file's mode would.
void set_acl_mode(std::vector<char>& acl, const std::array<size_t, 3>& entries, mode_t mode) {
  int shift = 6;
  for (size_t at : entries) {
    acl[at] = static_cast<char>(mode >> shift & 7);
    acl[at + 1] = 0;
    shift -= 3;
  }
}

// The umask of the process, read without changing it (umask() would, for
// every thread); none where /proc does not tell it.
std::optional<mode_t> process_umask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return std::nullopt;
  std::optional<mode_t> mask;
  char line[256];
  unsigned value = 0;
  while (!mask && std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "Umask: %o", &value) == 1) mask = value & 0777;
  }
  std::fclose(status);
  return mask;
}

// The mode the system gives a file created in the folder with mode 0666: as
// the folder's default ACL says where it has one, else 0666 less the umask.
// A file created with another mode and then given this one ends with the
// access ACL it would have had. None when it cannot be told.
std::optional<mode_t> new_file_mode(const File& folder) {
  auto acl = read_acl(folder.fd(), kDefaultAcl);
  if (!acl) return std::nullopt;
  if (acl->empty()) {
    auto mask = process_umask();
    if (!mask) return std::nullopt;
    return 0666 & ~*mask;
  }
  auto entries = mode_entries(*acl);
  if (!entries) return std::nullopt;
  return 0666 & acl_mode(*acl, *entries);
}

// The refusal of a replacement of path that cannot keep its access ACL.
std::unexpected<DbError> acl_not_kept(const std::string& path, const DbError& cause) {
  return Err(IoError::other("the access ACL of " + path + " cannot be kept: " + cause.inner_text()));
}

// Gives the new file that is to replace path the access ACL of the file
// there (open as like_fd), if it has one, and none if it has none (the new
// file may have taken one from its folder's default ACL). The ACL is set
// with the bits of the temporary files' mode in its entries that the mode
// stands for, so that the file keeps that mode; its final mode gives them
// back. Where the ACL cannot be read, set or removed, the replacement is
// refused, as the new file would grant what the old one withheld.
Status keep_access_acl(File& file, int like_fd, const std::string& path) {
  auto acl = read_acl(like_fd, kAccessAcl);
  if (!acl) return acl_not_kept(path, acl.error());
  if (acl->empty()) {
    auto inherited = read_acl(file.fd(), kAccessAcl);
    if (!inherited) return acl_not_kept(path, inherited.error());
    if (inherited->empty()) return {};
  } else if (auto entries = mode_entries(*acl)) {
    set_acl_mode(*acl, *entries, kTempMode);
  }
  Status set = injected_fault(FileCall::kSetAcl);
  if (set && (acl->empty() ? ::fremovexattr(file.fd(), kAccessAcl)
                           : ::fsetxattr(file.fd(), kAccessAcl, acl->data(), acl->size(), 0)) != 0)
    set = os_error();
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
          return rename_over(made, at, replacement_mode(*like));
        }
        if (*linked == EEXIST && tries < kMaxCreateTries) continue;
        if (cannot_link_unnamed(*linked)) break;
        return Err(IoError::os(*linked));
      }
    }
    // No way to name an unnamed file here: a named one instead.
  }
  // The mode of temporary files from the moment the name exists. A new
  // file's final mode is the one the system gives new files, which only a
  // file created with 0666 tells where it cannot be worked out.
  const std::optional<mode_t> final_mode =
      like ? replacement_mode(*like) : new_file_mode(at.folder);
  auto named = create_named_beside(at, names, final_mode ? kTempMode : mode);
  if (!named) return Err(named.error());
  auto& [made, given] = *named;
  if (auto ok = fill(made.file, contents, at.path, like); !ok) return Err(ok.error());
  if (how == Placing::kReplace) return rename_over(made, at, *final_mode);
  if (auto ok = give_mode(made.file, final_mode.value_or(given)); !ok) return Err(ok.error());
  if (auto ok = injected_fault(FileCall::kLink); !ok) return Err(ok.error());
  // Renamed where nothing is at the entry, so that no moment leaves the
  // temporary name beside it; else, where the file system cannot rename
  // that way, linked and the temporary name removed after.
  const int folder = at.folder.fd();
  if (::renameat2(folder, made.name.c_str(), folder, at.name.c_str(), RENAME_NOREPLACE) == 0) {
    made.name.clear();
    return Placed(std::move(made.file));
  }
  if (errno == EEXIST) return Placed();
  if (!cannot_rename_noreplace(errno)) return os_error();
  if (::linkat(folder, made.name.c_str(), folder, at.name.c_str(), 0) == 0) {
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

Result<FolderEntry> open_folder_entry(const std::string& path, FolderHold hold) {
  auto end = creation_path(path);
  if (!end) return Err(end.error());
  const size_t slash = end->find_last_of('/');
  std::string name = slash == std::string::npos ? *end : end->substr(slash + 1);
  // A path ending in a slash names the folder itself.
  if (name.empty()) name = ".";
  const int access = hold == FolderHold::kRead ? O_RDONLY : O_PATH;
  File folder = open_owned([&] {
    return open_retrying(parent_dir(*end).c_str(), access | O_DIRECTORY | O_CLOEXEC, 0);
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

}  // namespace velmo
