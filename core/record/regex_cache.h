// Compiled regular expressions shared between checks. A pattern is compiled
// once with RE2's default settings (logging off) and kept, whether it
// compiled or not, so a failed compile reports the same error every time.
#ifndef VELMO_CORE_RECORD_REGEX_CACHE_H_
#define VELMO_CORE_RECORD_REGEX_CACHE_H_

#include <re2/re2.h>

#include <memory>
#include <string_view>

namespace velmo {

// The compiled form of the pattern; ok() is false and error() holds RE2's
// description when it does not compile. Thread-safe; the result stays valid
// for as long as the caller holds it. A forked child starts with an empty
// cache, whatever the parent's threads were doing at the fork.
std::shared_ptr<const re2::RE2> compiled_regex(std::string_view pattern);

}  // namespace velmo

#endif  // VELMO_CORE_RECORD_REGEX_CACHE_H_
