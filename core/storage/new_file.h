// New files that appear at a path whole: made beside the path, filled and
// synced, then linked or renamed into place; and the removal of what such a
// maker left beside the path when it was killed.
#ifndef VELMO_CORE_STORAGE_NEW_FILE_H_
#define VELMO_CORE_STORAGE_NEW_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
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
  int fd;  // the file replaced, open: its access ACL is taken over too
};

// A name in a folder held open. A file made, replaced or removed through
// it lands in that folder under that name, whatever becomes of the folder's
// path or of the symbolic links that led there meanwhile.
struct FolderEntry {
  File folder;  // open read-only, O_DIRECTORY
  std::string name;
  std::string path;  // the path resolved, for messages
};

// How open_folder_entry holds the folder: open for reading (needed to make
// or list files there), or for lookups only (O_PATH), which a folder that
// may be searched but not read allows.
enum class FolderHold : uint8_t { kRead, kLookupOnly };

// Resolves path once: the end of its chain of symbolic links (path itself
// when it is none, or when nothing is there), its folder opened.
Result<FolderEntry> open_folder_entry(const std::string& path,
                                      FolderHold hold = FolderHold::kRead);

// A name in a folder told by the folder's identity, so that two spellings
// of a path, or a path before and after its folder was renamed, are one
// place when the folder and the name are the same.
struct EntryId {
  dev_t dev;
  ino_t ino;
  std::string name;
  bool operator==(const EntryId&) const = default;
};
Result<EntryId> entry_id(const FolderEntry& entry);

// A new file holding exactly `contents` is made beside an entry and appears
// there in one step as seen by everyone else: it is created in the entry's
// folder without a name where the file system allows (O_TMPFILE), else under a
// temporary name of `names`; it holds its exclusive lock (flock) from creation
// on. While it has a temporary name it has mode 0200 (its owner may write it,
// nobody may read it), from the moment the name exists (its maker holds it open
// for writing; for a new file where neither /proc nor the folder's default ACL
// tells the mode new files get, only once it is locked) until its final mode
// replaces it just before it is put in place: that mode is what marks it to
// remove_leftover_temp_files as a maker's, and the lock as one still being
// made. It is written and synced, then put at the entry. A temporary name is
// removed again in every case; a process killed meanwhile leaves none behind
// where unnamed files exist, and elsewhere one of mode 0200, or, killed between
// the final mode and the rename or link, one of its final mode. The callers
// sync the folder afterwards.
//
// link_new_file puts it at the entry only when nothing is there (no symbolic
// link followed): an unnamed file by a link, a named one by a rename that
// replaces nothing (by a link, and its temporary name removed after, where the
// file system has no such rename); none when something is, and the caller opens
// that instead. It has the mode and access ACL of a file created there with
// mode 0666: 0666 less the umask, or as the folder's default ACL says. Where
// the file system has no hard links, the file is created empty at the entry and
// then filled under its lock (none when another opener holds that lock first).
// replace_with_new_file renames it over what is at the entry, with the owner,
// group and mode of `like`, less the set-id bits that a write by this process
// would clear (without CAP_FSETID: setuid, and setgid when the group may
// execute the file or the process is not in its group), and the access ACL of
// the file there, none when it has none; when the new file cannot be given that
// owner and group (the process may not set them) or that ACL (or have the one
// it took from its folder removed), it fails before anything is written and the
// entry is left as it was. Both return the new file open read-write and still
// locked.
Result<std::optional<File>> link_new_file(const FolderEntry& at, std::span<const uint8_t> contents,
                                          const TempNames& names);
Result<File> replace_with_new_file(const FolderEntry& at, std::span<const uint8_t> contents,
                                   const TempNames& names, const FileOwnership& like);

// Removes the files of temporary names of `names` beside the entry that a
// process killed while making a file left: regular files of mode 0200 with
// one name only, not one still locked (a running maker's), and only while
// the name still names the file checked, which it holds locked meanwhile.
// A file of any other mode is never opened. Best effort: what cannot be
// removed stays.
void remove_leftover_temp_files(const FolderEntry& at, const TempNames& names);

// Makes the file at the entry holding exactly `contents`, as link_new_file
// does with the temporary names of creation, then syncs the folder, so that
// the entry names either nothing or the whole contents, also after a crash.
// Returns the new file open read-write and unlocked; none when something is
// at the entry already (the caller opens that instead).
Result<std::optional<File>> create_file_in(const FolderEntry& at,
                                           std::span<const uint8_t> contents);

#ifdef VELMO_TEST_HOOKS
// Test builds only: a file made beside a path (link_new_file,
// replace_with_new_file) is never made without a name, as on a file system
// without unnamed files (O_TMPFILE).
void set_no_unnamed_files(bool none);
// Test builds only: called with the folder and the name of each file
// created under a temporary name, before the maker takes its lock; an
// empty hook is not called.
using TempCreatedHook = std::function<void(const File& folder, const std::string& name)>;
void set_temp_created_hook(TempCreatedHook hook);
#endif

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_NEW_FILE_H_
