// Test stores shared by the storage and engine tests: a store that records
// every write, length change and sync and can be told to fail one
// operation, a temporary directory, and the fresh image that opening makes.
#ifndef VELMO_TESTS_CPP_TEST_STORES_H_
#define VELMO_TESTS_CPP_TEST_STORES_H_

#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/storage/file.h"
#include "core/storage/new_file.h"
#include "core/storage/append.h"
#include "core/storage/layout.h"
#include "core/storage/scan.h"
#include "core/storage/vec_store.h"
#include "core/storage/store.h"
#include "core/storage/writer_lock.h"

namespace velmo::testing {

// A VecStore that logs what changes it, in order. Reads are not logged.
class RecordingStore final : public Store {
 public:
  enum class Op { Read, Write, SetLen, Sync };
  struct Event {
    Op op;
    uint64_t offset = 0;         // Write: where; SetLen: the new length
    std::vector<uint8_t> bytes;  // Write: what (only the part that landed)
  };

  explicit RecordingStore(std::vector<uint8_t> image = {}) : inner_(std::move(image)) {}

  // The nth call (0-based, counted from now) of op fails with "injected
  // fault" (kind other); a failing write first writes its first keep bytes.
  void fail_nth(Op op, size_t nth, size_t keep = 0) {
    fault_ = Fault{op, counts_[static_cast<int>(op)] + nth, keep};
  }
  void clear_fault() { fault_.reset(); }
  // Asked at every write, length change and sync (after fail_nth's fault);
  // true fails that call with "injected fault", having changed nothing.
  void set_fault_filter(std::function<bool(Op)> fails) { filter_ = std::move(fails); }

  Status read_at(uint64_t offset, std::span<uint8_t> buf) override {
    if (injected(Op::Read)) return fault_error();
    return inner_.read_at(offset, buf);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (injected(Op::Write)) {
      auto part = bytes.first(std::min(bytes.size(), keep_));
      if (!part.empty() && inner_.write_at(offset, part)) log_write(offset, part);
      return fault_error();
    }
    auto ok = inner_.write_at(offset, bytes);
    if (ok) log_write(offset, bytes);
    return ok;
  }
  Result<uint64_t> len() override { return inner_.len(); }
  Status sync() override {
    if (injected(Op::Sync)) return fault_error();
    events_.push_back({Op::Sync, 0, {}});
    return {};
  }
  Status set_len(uint64_t new_len) override {
    if (injected(Op::SetLen)) return fault_error();
    events_.push_back({Op::SetLen, new_len, {}});
    return inner_.set_len(new_len);
  }

  const std::vector<uint8_t>& image() const { return inner_.bytes(); }
  std::vector<uint8_t>& mutable_image() { return inner_.mutable_bytes(); }
  const std::vector<Event>& events() const { return events_; }
  void clear_events() { events_.clear(); }

  // base with the given events applied in order: the image a crash leaves
  // when exactly those changes reached the disk.
  static std::vector<uint8_t> replay(std::vector<uint8_t> base, std::span<const Event> events) {
    for (const Event& e : events) {
      if (e.op == Op::Write) (void)vec_store_write_at(base, e.offset, e.bytes);
      if (e.op == Op::SetLen) base.resize(e.offset);
    }
    return base;
  }

 private:
  struct Fault {
    Op op;
    size_t at;
    size_t keep;
  };

  bool injected(Op op) {
    size_t n = counts_[static_cast<int>(op)]++;
    if (!fault_ || fault_->op != op || fault_->at != n) {
      keep_ = 0;
      return op != Op::Read && filter_ && filter_(op);
    }
    keep_ = fault_->keep;
    fault_.reset();
    return true;
  }
  static std::unexpected<DbError> fault_error() { return Err(IoError::other("injected fault")); }
  void log_write(uint64_t offset, std::span<const uint8_t> bytes) {
    events_.push_back({Op::Write, offset, {bytes.begin(), bytes.end()}});
  }

  VecStore inner_;
  std::vector<Event> events_;
  size_t counts_[4] = {0, 0, 0, 0};
  std::optional<Fault> fault_;
  std::function<bool(Op)> filter_;
  size_t keep_ = 0;
};

// A fresh directory under the system's temporary folder, removed with all
// its content at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Where a test waits out the writer lock's bound, a test build shortens it
// for the scope.
class ShortLockWait {
 public:
#ifdef VELMO_TEST_HOOKS
  ShortLockWait() { set_writer_lock_wait(std::chrono::milliseconds{100}); }
  ~ShortLockWait() { set_writer_lock_wait(std::chrono::milliseconds{0}); }
#endif
};

// A child process that does nothing until the end of the scope kills it,
// keeping open its copies of every descriptor open at the fork. Forked by
// the system call itself, which runs no fork handlers: it may be made where
// a handler's mutex is held (inside a file fault hook). It runs nothing but
// pause().
class SleepingChild {
 public:
  SleepingChild() : pid_(static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0))) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~SleepingChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

#ifdef VELMO_TEST_HOOKS
// Runs `call` with the file layer's n-th change (counted from 1) failing
// with EIO, and, when `unnamed` is false, as on a file system without
// unnamed files. Returns the change that failed; none when the call made
// fewer than n.
template <class Call>
std::optional<FileCall> with_file_change_failing(int n, bool unnamed, Call&& call) {
  std::optional<FileCall> failed;
  int left = n;
  set_no_unnamed_files(!unnamed);
  set_file_fault_hook([&](FileCall c) {
    if (--left != 0) return 0;
    failed = c;
    return EIO;
  });
  call();
  set_file_fault_hook(nullptr);
  set_no_unnamed_files(false);
  return failed;
}
#endif

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Every byte of the file at path (none when it cannot be read).
inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The error's text without its variant prefix, or "ok".
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("ok") : r.error().inner_text();
}

// What the recovery scan says of `image` cut to its first `cut` bytes when
// the cut lies before the end the superblock publishes: the bytes left after
// the last whole segment, or a payload reaching past the end.
inline std::string cut_short_error(const std::vector<uint8_t>& image, uint64_t cut) {
  VecStore whole(image);
  uint64_t at = kLogStart;  // where the segment holding the cut begins
  auto segments = scan_segments(whole, kLogStart);
  for (const SegmentInfo& s : segments.value()) {
    if (s.end() <= cut) at = s.end();
  }
  if (cut - at >= kSegmentHeaderLen) return "segment payload extends past end of file";
  return "truncated segment header: got " + std::to_string(cut - at) + " bytes, expected 32";
}

// The fresh image that opening writes into an empty store: the minor-6
// header, both superblocks and the first commit record (8274 bytes).
inline Status write_fresh_image(Store& store) {
  if (auto ok = store.write_at(0, encode_file_header(0, 6, 32, 0)); !ok) return ok;
  if (auto ok = init_superblocks(store); !ok) return ok;
  if (auto ok = publish_commit(store, kLogStart); !ok) return ok;
  return store.sync();
}

}  // namespace velmo::testing

#endif  // VELMO_TESTS_CPP_TEST_STORES_H_
