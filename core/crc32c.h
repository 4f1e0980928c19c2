// CRC-32C (Castagnoli, reflected, initial value and final XOR all ones), the
// checksum of every fixed record and segment payload of an image.
#ifndef VELMO_CORE_CRC32C_H_
#define VELMO_CORE_CRC32C_H_

#include <cstdint>
#include <span>

namespace velmo {

// The CRC-32C of data.
uint32_t crc32c(std::span<const uint8_t> data);

// Continues a finished CRC-32C over more bytes:
// crc32c_extend(crc32c(a), b) == crc32c(a followed by b).
uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> data);

}  // namespace velmo

#endif  // VELMO_CORE_CRC32C_H_
