/*
 * Writes the sort entries of one run into a payload and reads them back one at a time. Encoding
 * writes each entry in turn through a ByteWriter. Decoding runs a ByteReader over the bytes after
 * reader.position and advances position by what it consumed.
 */
#include "core/query/spill_run.h"

#include "core/bytes.h"

namespace velmo {

namespace {

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string as_string(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::vector<uint8_t> encode_sort_run(std::span<const SortEntry> entries) {
  size_t size = 0;
  // Nine bytes per entry are the flag and the two four-byte lengths: a nine-byte key with a
  // four-byte primary key takes 22 bytes.
  for (const SortEntry& e : entries) size += 9 + e.key.size() + e.primary_key.size();
  std::vector<uint8_t> out;
  out.reserve(size);
  ByteWriter w(out);
  for (const SortEntry& e : entries) {
    w.u8(e.missing ? 1 : 0);
    w.bytes(as_bytes(e.key));
    w.bytes(as_bytes(e.primary_key));
  }
  return out;
}

std::optional<DecodedSortEntry> decode_sort_entry(SpillRunReader& reader) {
  if (reader.position >= reader.payload.size()) return std::nullopt;
  ByteReader r(std::span<const uint8_t>(reader.payload).subspan(reader.position));
  auto missing = r.u8();
  auto key = r.len_prefixed();
  // The primary key is read only when the key was complete.
  auto primary = key ? r.len_prefixed() : std::nullopt;
  if (!missing || !key || !primary) {
    // Moving to the end makes every later call on a truncated run return none too.
    reader.position = reader.payload.size();  // the run ends mid-entry
    return std::nullopt;
  }
  // r.position() counts from the start of the subspan, so it is added to the old position.
  reader.position += r.position();
  return DecodedSortEntry{*missing != 0, as_string(*key), as_string(*primary)};
}

}  // namespace velmo
