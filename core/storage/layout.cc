/*
 * Encodes and decodes the store's fixed binary records: the file header, the superblock kept in
 * two slots, segment headers, transaction markers and commit records. Encoders append to a
 * ByteWriter or return a fresh vector. Decoders check the length first, then the magic, version
 * and reserved fields, then a CRC-32C over a leading prefix. Reading superblocks takes both slots
 * in one read and uses the valid one with the higher generation; a slot that fails to decode is
 * ignored, so one damaged slot leaves the other in use.
 */
#include "core/storage/layout.h"

#include <cstring>
#include <limits>
#include <string>

#include "core/crc32c.h"

namespace velmo {

namespace {

// Decoders compare these four-byte tags whole, and a mismatch fails before any other field is
// read.
constexpr Magic kFileMagic = {'V', 'D', 'B', '0'};
constexpr Magic kSuperblockMagic = {'V', 'S', 'B', '0'};
constexpr Magic kSegmentMagic = {'V', 'S', 'G', '0'};

void write_magic(ByteWriter& w, const Magic& m) { w.raw(m.data(), m.size()); }

// Pads reserved fields, and places for checksums that put_crc overwrites later.
void write_zeros(ByteWriter& w, size_t n) { w.buffer().resize(w.buffer().size() + n, 0); }

// Reads a fixed-size record whose length the caller has checked: every
// field is present, so the reader's optionals are never empty.
class FixedReader {
 public:
  explicit FixedReader(std::span<const uint8_t> bytes) : r_(bytes) {}
  uint8_t u8() { return *r_.u8(); }
  uint16_t u16() { return *r_.u16(); }
  uint32_t u32() { return *r_.u32(); }
  uint64_t u64() { return *r_.u64(); }
  Magic magic() {
    Magic m;
    std::memcpy(m.data(), r_.take(m.size())->data(), m.size());
    return m;
  }
  void skip(size_t n) { r_.take(n); }

 private:
  ByteReader r_;
};

// Stores the CRC-32C of buf[from, from + len) as a u32 at buf[from + len].
void put_crc(std::vector<uint8_t>& buf, size_t from, size_t len) {
  // buf must already hold the four bytes after from + len. The CRC goes in low byte first:
  // 0x11223344 becomes 44 33 22 11.
  uint32_t crc = crc32c(std::span<const uint8_t>(buf).subspan(from, len));
  for (int i = 0; i < 4; ++i) buf[from + len + i] = static_cast<uint8_t>(crc >> (8 * i));
}

bool crc_matches(std::span<const uint8_t> b, size_t len, uint32_t stored) {
  // The caller reads the stored value itself, because its position differs by record and version.
  return crc32c(b.first(len)) == stored;
}

}  // namespace

// ---- File header ----

std::vector<uint8_t> encode_file_header(uint16_t format_major, uint16_t format_minor,
                                        uint32_t header_len, uint64_t header_reserved) {
  std::vector<uint8_t> out;
  // 4 + 2 + 2 + 4 + 8 + 12 = 32 bytes are written.
  out.reserve(kFileHeaderLen);
  ByteWriter w(out);
  write_magic(w, kFileMagic);
  w.u16(format_major);
  w.u16(format_minor);
  w.u32(header_len);
  w.u64(header_reserved);
  write_zeros(w, 12);
  return out;
}

Result<FileHeader> decode_file_header(std::span<const uint8_t> bytes) {
  // Bytes past kFileHeaderLen are ignored, and header_len is returned unchecked.
  if (bytes.size() < kFileHeaderLen) return Err(fmt_err::truncated_header(bytes.size(), kFileHeaderLen));
  FixedReader r(bytes);
  Magic magic = r.magic();
  if (magic != kFileMagic) return Err(fmt_err::bad_magic(magic));
  FileHeader h;
  h.format_major = r.u16();
  h.format_minor = r.u16();
  h.header_len = r.u32();
  h.header_reserved = r.u64();
  // Only major 0 with a minor between kFormatMinorBareHeader and kNewestFormatMinor is accepted.
  // Because this runs after the magic check, a wrong magic is reported first.
  if (h.format_major != 0 || h.format_minor < kFormatMinorBareHeader || h.format_minor > kNewestFormatMinor) {
    return Err(fmt_err::unsupported_version(h.format_major, h.format_minor));
  }
  return h;
}

// ---- Superblock ----

std::vector<uint8_t> encode_superblock(const Superblock& sb) {
  std::vector<uint8_t> out;
  out.reserve(kSuperblockLen);
  ByteWriter w(out);
  write_magic(w, kSuperblockMagic);
  // The superblock is always written as version 1. Layout: magic 0–3, version 4–7, generation
  // 8–15, commit_offset 16–23, commit_len 24–27, reserved 28, checkpoint_offset 36–43,
  // checkpoint_flag 44–47. The version 0 CRC place at 32–35 stays zero.
  w.u16(1);
  w.u16(0);
  w.u64(sb.generation);
  w.u64(sb.commit_offset);
  w.u32(sb.commit_len);
  w.u8(sb.reserved_byte);
  write_zeros(w, 3 + 4);  // bytes 29..36
  w.u64(sb.checkpoint_offset);
  w.u32(sb.checkpoint_flag);
  write_zeros(w, kSuperblockLen - 48);
  // Overwrites bytes 48–51 with the CRC of bytes 0–47, so kSuperblockLen must be at least 52.
  put_crc(out, 0, 48);
  return out;
}

Result<Superblock> decode_superblock(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSuperblockLen) {
    return Err(fmt_err::truncated_superblock(bytes.size(), kSuperblockLen));
  }
  FixedReader r(bytes);
  Magic magic = r.magic();
  if (magic != kSuperblockMagic) return Err(fmt_err::bad_superblock_magic(magic));
  uint16_t version = r.u16();
  // Versions 0 and 1 are read. Version 0 keeps its CRC at 32–35 over 32 bytes; version 1 keeps it
  // at 48–51 over 48 bytes.
  if (version >= 2) return Err(fmt_err::unsupported_version(0, version));
  r.skip(2);
  Superblock sb;
  sb.generation = r.u64();
  sb.commit_offset = r.u64();
  sb.commit_len = r.u32();
  sb.reserved_byte = r.u8();
  // A nonzero reserved byte is reported as an unsupported version carrying that byte's value.
  if (sb.reserved_byte != 0) return Err(fmt_err::unsupported_version(0, sb.reserved_byte));
  r.skip(3);
  uint32_t crc_v0 = r.u32();
  uint64_t checkpoint_offset = r.u64();
  uint32_t checkpoint_flag = r.u32();
  uint32_t crc_v1 = r.u32();
  bool ok = version == 1 ? crc_matches(bytes, 48, crc_v1) : crc_matches(bytes, 32, crc_v0);
  if (!ok) return Err(format_error(FormatError::Code::SuperblockChecksum));
  // For version 0 the checkpoint fields are not taken from the bytes and keep their default values
  // in Superblock.
  if (version == 1) {
    sb.checkpoint_offset = checkpoint_offset;
    sb.checkpoint_flag = checkpoint_flag;
  }
  return sb;
}

uint64_t superblock_slot_offset(SuperblockSlot slot) {
  return slot == SuperblockSlot::A ? kSlotAOffset : kSlotBOffset;
}

Result<SuperblockSlots> read_superblock_slots(Store& store) {
  // Both slots in one read: they lie back to back.
  std::vector<uint8_t> buf(2 * kSuperblockLen);
  // Slot B is decoded from the second half of buf, so this relies on kSlotBOffset equaling
  // kSlotAOffset + kSuperblockLen.
  if (auto ok = store.read_at(kSlotAOffset, buf); !ok) return Err(ok.error());
  std::span<const uint8_t> all(buf);
  SuperblockSlots slots;
  // A decode failure leaves the slot empty instead of failing the call; only a read error is
  // returned.
  if (auto a = decode_superblock(all.first(kSuperblockLen))) slots.a = *a;
  if (auto b = decode_superblock(all.subspan(kSuperblockLen))) slots.b = *b;
  return slots;
}

std::optional<SuperblockSlot> current_superblock_slot(const SuperblockSlots& slots) {
  if (slots.a && slots.b) {
    // A tie goes to A. For example, A at generation 7 and B at 7 gives A; B at 8 gives B.
    return slots.b->generation > slots.a->generation ? SuperblockSlot::B : SuperblockSlot::A;
  }
  if (slots.a) return SuperblockSlot::A;
  if (slots.b) return SuperblockSlot::B;
  return std::nullopt;
}

Result<Superblock> read_superblocks(Store& store) {
  auto slots = read_superblock_slots(store);
  if (!slots) return Err(slots.error());
  auto current = current_superblock_slot(*slots);
  // With no valid slot, a checksum error is reported whatever made each slot fail.
  if (!current) return Err(format_error(FormatError::Code::SuperblockChecksum));
  return *current == SuperblockSlot::A ? *slots->a : *slots->b;
}

uint64_t published_end(const Superblock& sb) {
  // A commit_offset of 0 means nothing is published. Otherwise the sum saturates: an offset within
  // kCommitSegmentLen of the maximum yields the maximum instead of wrapping.
  if (sb.commit_offset == 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return sb.commit_offset > kMax - kCommitSegmentLen ? kMax : sb.commit_offset + kCommitSegmentLen;
}

// ---- Segment header ----

SegmentHeaderBytes segment_header_bytes(uint64_t payload_len, uint32_t payload_crc,
                                        SegmentKind kind) {
  // Layout: magic 0–3, version 4–5, kind 6–7, header length 8–11, payload_len 12–19, payload_crc
  // 20–23, reserved 24–27, header CRC 28–31 over bytes 0–27. put writes n bytes low first.
  SegmentHeaderBytes h{};  // the reserved bytes stay zero
  auto put = [&h](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(h.data(), kSegmentMagic.data(), kSegmentMagic.size());
  put(4, 0, 2);  // version
  put(6, static_cast<uint16_t>(kind), 2);
  put(8, kSegmentHeaderLen, 4);
  put(12, payload_len, 8);
  put(20, payload_crc, 4);
  put(28, crc32c(std::span<const uint8_t>(h).first(28)), 4);
  return h;
}

void write_segment_header(ByteWriter& w, uint64_t payload_len, uint32_t payload_crc,
                          SegmentKind kind) {
  SegmentHeaderBytes h = segment_header_bytes(payload_len, payload_crc, kind);
  w.raw(h.data(), h.size());
}

std::vector<uint8_t> encode_segment_header(uint64_t payload_len, uint32_t payload_crc,
                                           SegmentKind kind) {
  std::vector<uint8_t> out;
  out.reserve(kSegmentHeaderLen);
  ByteWriter w(out);
  write_segment_header(w, payload_len, payload_crc, kind);
  return out;
}

Result<SegmentHeader> decode_segment_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSegmentHeaderLen) {
    return Err(fmt_err::truncated_segment_header(bytes.size(), kSegmentHeaderLen));
  }
  FixedReader r(bytes);
  Magic magic = r.magic();
  if (magic != kSegmentMagic) return Err(fmt_err::bad_segment_magic(magic));
  uint16_t version = r.u16();
  if (version != 0) return Err(fmt_err::unsupported_version(0, version));
  uint16_t kind = r.u16();
  // Only kinds 1 through 9 are accepted.
  if (kind < 1 || kind > 9) return Err(fmt_err::unsupported_version(0, kind));
  uint32_t header_len = r.u32();
  // A wrong length is reported through its low 16 bits, the width the version error carries.
  if (header_len != kSegmentHeaderLen) return Err(fmt_err::unsupported_version(0, header_len & 0xFFFF));
  SegmentHeader h;
  h.payload_len = r.u64();
  h.payload_crc = r.u32();
  h.kind = static_cast<SegmentKind>(kind);
  uint8_t reserved = r.u8();
  // Only byte 24 is compared with zero. Bytes 25–27 are skipped here but are still covered by the
  // header CRC.
  if (reserved != 0) return Err(fmt_err::unsupported_version(0, reserved));
  r.skip(3);
  if (!crc_matches(bytes, 28, r.u32())) return Err(format_error(FormatError::Code::SegmentHeaderChecksum));
  return h;
}

// ---- Transaction marker ----

void write_txn_marker(ByteWriter& w, uint64_t txn_id) {
  // The marker may start mid-buffer. Layout: version 0–1, txn_id 2–9, zero field 10–17, CRC 18–21
  // over bytes 0–17, tail 22–23, which is 24 bytes.
  size_t start = w.size();
  w.u16(0);
  w.u64(txn_id);
  write_zeros(w, 8 + 4 + 2);  // zero field, checksum's place, zero tail
  put_crc(w.buffer(), start, 18);
}

std::vector<uint8_t> encode_txn_marker(uint64_t txn_id) {
  std::vector<uint8_t> out;
  out.reserve(kTxnMarkerLen);
  ByteWriter w(out);
  write_txn_marker(w, txn_id);
  return out;
}

Result<uint64_t> decode_txn_marker(std::span<const uint8_t> bytes) {
  // Unlike the other decoders, this one demands the exact length, so trailing bytes fail.
  if (bytes.size() != kTxnMarkerLen) {
    return Err(fmt_err::invalid_txn_marker("expected " + std::to_string(kTxnMarkerLen) +
                                           " bytes, got " + std::to_string(bytes.size())));
  }
  FixedReader r(bytes);
  uint16_t version = r.u16();
  if (version != 0) {
    return Err(fmt_err::invalid_txn_marker("unsupported txn payload version " + std::to_string(version)));
  }
  uint64_t txn_id = r.u64();
  // The zero field is skipped without a check, though the CRC covers it.
  r.skip(8);
  if (!crc_matches(bytes, 18, r.u32())) return Err(fmt_err::invalid_txn_marker("txn payload crc mismatch"));
  return txn_id;
}

// ---- Commit record ----

void write_commit_record(ByteWriter& w, uint64_t segment_offset, uint64_t segment_len) {
  // The 18-byte commit record has a version and two fields and carries no checksum of its own.
  w.u16(0);
  w.u64(segment_offset);
  w.u64(segment_len);
}

std::vector<uint8_t> encode_commit_record(uint64_t segment_offset, uint64_t segment_len) {
  std::vector<uint8_t> out;
  out.reserve(kCommitRecordLen);
  ByteWriter w(out);
  write_commit_record(w, segment_offset, segment_len);
  return out;
}

}  // namespace velmo
