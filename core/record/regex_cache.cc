#include "core/record/regex_cache.h"

#include <pthread.h>

#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace velmo {

namespace {

// Schemas hold few patterns; the bound only stops a stream of distinct
// patterns from growing the cache without end.
constexpr size_t kMaxPatterns = 64;

struct PatternHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using PatternMap =
    std::unordered_map<std::string, std::shared_ptr<const re2::RE2>, PatternHash, std::equal_to<>>;

struct Cache {
  std::mutex mu;
  PatternMap map;
};

// In a forked child only the forking thread goes on. Another thread of the
// parent may have held the mutex, or been inside one of the compiled
// patterns (whose matching takes locks of its own), at the moment of the
// fork: the child starts from an empty cache, built in place without
// freeing the old one, whose state may be half-changed.
void start_afresh_in_child();

// Made when the library is loaded, before any thread can use it (a
// function-local static's guard could itself be left held by a fork).
// Never destroyed: usable during exit.
Cache* const the_cache = [] {
  auto* c = new Cache();
  if (::pthread_atfork(nullptr, nullptr, start_afresh_in_child) != 0) throw std::bad_alloc();
  return c;
}();

void start_afresh_in_child() {
  new (&the_cache->mu) std::mutex();
  new (&the_cache->map) PatternMap();
}

std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                          options);
}

}  // namespace

std::shared_ptr<const re2::RE2> compiled_regex(std::string_view pattern) {
  Cache& c = *the_cache;
  {
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.map.find(pattern);
    if (it != c.map.end()) return it->second;
  }
  // Compile without the lock; if another thread got there first, its
  // result is the one kept and returned.
  std::shared_ptr<const re2::RE2> re = compile(pattern);
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.map.find(pattern);
  if (it != c.map.end()) return it->second;
  if (c.map.size() >= kMaxPatterns) c.map.clear();
  c.map.emplace(std::string(pattern), re);
  return re;
}

}  // namespace velmo
