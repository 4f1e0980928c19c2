// The hash of the maps keyed by key bytes: one hash for the std::string held
// in the map and the std::string_view a lookup may pass instead.
#ifndef VELMO_CORE_KEY_BYTES_HASH_H_
#define VELMO_CORE_KEY_BYTES_HASH_H_

#include <cstddef>
#include <string_view>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

namespace velmo {

struct KeyBytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(s.data(), s.size()));
  }
};

}  // namespace velmo

#endif  // VELMO_CORE_KEY_BYTES_HASH_H_
