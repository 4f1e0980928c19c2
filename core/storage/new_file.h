// New files that appear at a path whole: made beside the path, filled and
// synced, then linked or renamed into place; and the removal of what such a
// maker left beside the path when it was killed.
#ifndef VELMO_CORE_STORAGE_NEW_FILE_H_
#define VELMO_CORE_STORAGE_NEW_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/storage/file.h"

namespace velmo {

// The temporary names of files made beside a path: the path's name, then
// `infix`, then `suffix_len` characters of `alphabet`. Where that would be
// longer than the folder's limit on names, the part taken from the path's
// name is cut short (at a character boundary of UTF-8) to fit.
struct TempNames {
  std::string_view infix;
  size_t suffix_len;
  std::string_view alphabet;
};
// Those of a database file being created.
inline constexpr TempNames kCreateTempNames{".create-", 10, "0123456789abcdefghijklmnopqrstuvwxyz"};

// The owner, group and mode a new file takes over from the file it replaces.
struct FileOwnership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// A new file holding exactly `contents` is made beside a path and appears
// there in one step as seen by everyone else: it is created in the path's
// folder without a name where the file system allows (O_TMPFILE), else under
// a temporary name of `names` beside the path; it holds its exclusive lock
// (flock) from creation on, so that remove_leftover_temp_files passes it by;
// it is written and synced; then put at the path. A temporary name is removed
// again in every case; a process killed meanwhile leaves none behind where
// unnamed files exist. The callers sync the folder afterwards.
//
// link_new_file puts it at path, with mode 0666 less the umask, only when
// nothing is there (no symbolic link followed): none when something is, and
// the caller opens that instead. Where the file system has no hard links,
// the file is created empty at path and then filled under its lock (none
// when another opener holds that lock first). replace_with_new_file renames
// it over what is at path, with the owner, group and mode of `like` and the
// access ACL of the file at path; when the new file cannot be given that
// owner and group (the process may not set them) or that ACL, it fails
// before anything is written and path is left as it was. Both return the
// new file open read-write and still locked.
Result<std::optional<File>> link_new_file(const std::string& path,
                                          std::span<const uint8_t> contents,
                                          const TempNames& names);
Result<File> replace_with_new_file(const std::string& path, std::span<const uint8_t> contents,
                                   const TempNames& names, const FileOwnership& like);

// Removes the files of temporary names of `names` beside path that a process
// killed while making a file left: regular files only, not one still locked
// (a running maker's), and only while the name still names the file checked.
// The caller holds the writer lock of the file at path. Best effort: what
// cannot be removed stays.
void remove_leftover_temp_files(const std::string& path, const TempNames& names);

// Makes the file at path holding exactly `contents`, as link_new_file does
// with the temporary names of creation, then syncs the folder, so that the
// path names either nothing or the whole contents, also after a crash.
// Returns the new file open read-write and unlocked; none when something is
// at the path already (the caller opens that instead). A symbolic link whose
// target is missing gets its target made.
Result<std::optional<File>> create_file_with(const std::string& path,
                                             std::span<const uint8_t> contents);

#ifdef VELMO_TEST_HOOKS
// Test builds only: a file made beside a path (link_new_file,
// replace_with_new_file) is never made without a name, as on a file system
// without unnamed files (O_TMPFILE).
void set_no_unnamed_files(bool none);
#endif

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_NEW_FILE_H_
