#include "core/crc32c.h"

#include <isa-l/crc.h>

#include <algorithm>

namespace velmo {

uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> data) {
  // ISA-L works on the raw register: no final XOR, and an int length.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  uint32_t reg = ~crc;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxPiece);
    reg = crc32_iscsi(const_cast<uint8_t*>(data.data()), static_cast<int>(n), reg);
    data = data.subspan(n);
  }
  return ~reg;
}

uint32_t crc32c(std::span<const uint8_t> data) { return crc32c_extend(0, data); }

}  // namespace velmo
