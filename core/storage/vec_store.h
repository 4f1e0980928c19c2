// The in-memory byte store: the whole image in one growable vector.
#ifndef VELMO_CORE_STORAGE_VEC_STORE_H_
#define VELMO_CORE_STORAGE_VEC_STORE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/storage/store.h"

namespace velmo {

// Writes bytes at offset, lengthening the vector with zeros up to the end.
// Fails with "overflow" (invalid input), writing nothing, when offset plus
// the length passes 2^64 - 1.
Status vec_store_write_at(std::vector<uint8_t>& vec, uint64_t offset,
                          std::span<const uint8_t> bytes);
// Fills buf from offset; "read past end of VecStore" (unexpected end of
// file) when the range passes the vector's end.
Status vec_store_read_at(const std::vector<uint8_t>& vec, uint64_t offset,
                         std::span<uint8_t> buf);

class VecStore final : public Store {
 public:
  VecStore() = default;
  // The bytes become the image without a copy.
  explicit VecStore(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  Status read_at(uint64_t offset, std::span<uint8_t> buf) override {
    return vec_store_read_at(bytes_, offset, buf);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    return vec_store_write_at(bytes_, offset, bytes);
  }
  Result<uint64_t> len() override { return bytes_.size(); }
  Status sync() override { return {}; }
  // Sets the vector's length; growing fills with zeros.
  Status set_len(uint64_t new_len) override;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& mutable_bytes() { return bytes_; }
  // Moves the image out, leaving the store empty.
  std::vector<uint8_t> take_bytes() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_VEC_STORE_H_
