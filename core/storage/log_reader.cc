#include "core/storage/log_reader.h"

#include <algorithm>

namespace velmo {

Result<std::span<const uint8_t>> LogReader::view(uint64_t offset, uint64_t n) {
  if (offset >= start_ && n <= buf_.size() && offset - start_ <= buf_.size() - n) {
    return std::span<const uint8_t>(buf_).subspan(static_cast<size_t>(offset - start_),
                                                  static_cast<size_t>(n));
  }
  // A new window from offset: as long as the log allows, and at least n.
  uint64_t want = std::max(n, std::min(kLogWindow, len_ > offset ? len_ - offset : 0));
  if (buf_.capacity() > 2 * kLogWindow && want <= kLogWindow) {
    std::vector<uint8_t>().swap(buf_);  // give back a window grown for one large payload
  }
  buf_.resize(static_cast<size_t>(want));
  start_ = offset;
  if (auto ok = store_.read_at(offset, buf_); !ok) {
    buf_.clear();
    return Err(ok.error());
  }
  return std::span<const uint8_t>(buf_).first(static_cast<size_t>(n));
}

}  // namespace velmo
