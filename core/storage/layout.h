// The database image format: where the header, the two superblock slots and
// the segment log lie, the fixed records that frame them, their encoders and
// checking decoders, and the choice of the current superblock.
//
//   [0, 32)        file header
//   [32, 4128)     superblock slot A
//   [4128, 8224)   superblock slot B
//   [8224, end)    the log: segments back to back, a 32-byte header each
//                  followed by its payload
//
// All integers are little-endian; all checksums are CRC-32C.
#ifndef VELMO_CORE_STORAGE_LAYOUT_H_
#define VELMO_CORE_STORAGE_LAYOUT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/storage/store.h"

namespace velmo {

inline constexpr uint64_t kFileHeaderLen = 32;
inline constexpr uint64_t kSuperblockLen = 4096;
inline constexpr uint64_t kSlotAOffset = 32;
inline constexpr uint64_t kSlotBOffset = 4128;
inline constexpr uint64_t kLogStart = 8224;  // `log_start`
inline constexpr uint64_t kSegmentHeaderLen = 32;
inline constexpr uint64_t kTxnMarkerLen = 24;
inline constexpr uint64_t kCommitRecordLen = 18;
inline constexpr uint64_t kCommitSegmentLen = kSegmentHeaderLen + kCommitRecordLen;  // 50

// Format minors of the file header. The minor only rises; readers tell apart
// only images below kFormatMinorFramed and images at it.
//
// The 32-byte header alone, with no superblocks and no log behind it. Opening
// makes it an empty image at kFormatMinorUnframed.
inline constexpr uint16_t kFormatMinorBareHeader = 2;
// Superblocks and a log whose data segments stand without transaction
// markers: every data segment counts as committed. Readers treat minors 3,
// 4 and 5 alike.
inline constexpr uint16_t kFormatMinorUnframed = 3;
// The first step of the raise every append makes (to 4, to 5, to 6).
inline constexpr uint16_t kFormatMinorAppended = 4;
// What insert and delete raise an older image to before their checks; the
// second step of every append's raise.
inline constexpr uint16_t kFormatMinorRowWrites = 5;
// Every data segment lies between a TxnBegin and a TxnCommit or TxnAbort
// marker. New images are created at it, and every append raises an older
// image to it first.
inline constexpr uint16_t kFormatMinorFramed = 6;
inline constexpr uint16_t kNewestFormatMinor = kFormatMinorFramed;

enum class SegmentKind : uint16_t {
  CatalogEntry = 1,
  Record = 2,
  CommitRecord = 3,
  Checkpoint = 4,
  IndexBatch = 5,
  TxnBegin = 6,
  TxnCommit = 7,
  TxnAbort = 8,
  SpillRun = 9,
};

// ---- File header ----

struct FileHeader {
  uint16_t format_major = 0;
  uint16_t format_minor = 0;
  uint32_t header_len = 0;
  uint64_t header_reserved = 0;
  bool operator==(const FileHeader&) const = default;
};

std::vector<uint8_t> encode_file_header(uint16_t format_major, uint16_t format_minor,
                                        uint32_t header_len, uint64_t header_reserved);
// Checks length, magic, then major 0 and minor 2..=6.
Result<FileHeader> decode_file_header(std::span<const uint8_t> bytes);

// ---- Superblock ----

struct Superblock {
  uint64_t generation = 0;
  uint64_t commit_offset = 0;  // offset of the last publication's commit record; 0 = none
  uint32_t commit_len = 0;
  uint8_t reserved_byte = 0;
  uint64_t checkpoint_offset = 0;
  uint32_t checkpoint_flag = 0;
  bool operator==(const Superblock&) const = default;
};

// 4096 bytes, version 1.
std::vector<uint8_t> encode_superblock(const Superblock& sb);
// Reads versions 0 and 1. Checks length, magic, version, reserved byte, then
// the checksum.
Result<Superblock> decode_superblock(std::span<const uint8_t> bytes);

// The two slots as decoded; a slot that does not decode is absent.
struct SuperblockSlots {
  std::optional<Superblock> a;
  std::optional<Superblock> b;
};
enum class SuperblockSlot : uint8_t { A, B };

uint64_t superblock_slot_offset(SuperblockSlot slot);
// Reads both slots; only a read failure is an error.
Result<SuperblockSlots> read_superblock_slots(Store& store);
// The current slot: the valid one with the higher generation, slot A on a
// tie; none when neither is valid.
std::optional<SuperblockSlot> current_superblock_slot(const SuperblockSlots& slots);
// The current superblock; SuperblockChecksum when neither slot is valid.
Result<Superblock> read_superblocks(Store& store);

// Where the last publication ends: the end of the commit record the
// superblock names, or 0 when it names none. Log damage starting at or past
// this point belongs to an append that was never published.
uint64_t published_end(const Superblock& sb);

// ---- Segment header ----

struct SegmentHeader {
  uint64_t payload_len = 0;
  uint32_t payload_crc = 0;
  SegmentKind kind = SegmentKind::CatalogEntry;
  bool operator==(const SegmentHeader&) const = default;
};

// The 32-byte header: magic, version 0, kind, header length, payload length
// and checksum, reserved zeros, and the checksum of the 28 bytes before it.
using SegmentHeaderBytes = std::array<uint8_t, kSegmentHeaderLen>;
SegmentHeaderBytes segment_header_bytes(uint64_t payload_len, uint32_t payload_crc,
                                        SegmentKind kind);
std::vector<uint8_t> encode_segment_header(uint64_t payload_len, uint32_t payload_crc,
                                           SegmentKind kind);
// Appends the 32-byte header to the writer's buffer.
void write_segment_header(ByteWriter& w, uint64_t payload_len, uint32_t payload_crc,
                          SegmentKind kind);
// Checks length, magic, version, kind, header length, reserved byte, then
// the header checksum. The payload is not looked at.
Result<SegmentHeader> decode_segment_header(std::span<const uint8_t> bytes);

// ---- Transaction marker (payload of kinds 6, 7, 8) ----

std::vector<uint8_t> encode_txn_marker(uint64_t txn_id);
void write_txn_marker(ByteWriter& w, uint64_t txn_id);
// Every failure is InvalidTxnMarker with its own text.
Result<uint64_t> decode_txn_marker(std::span<const uint8_t> bytes);

// ---- Commit record (payload of kind 3; written, never decoded) ----

std::vector<uint8_t> encode_commit_record(uint64_t segment_offset, uint64_t segment_len);
void write_commit_record(ByteWriter& w, uint64_t segment_offset, uint64_t segment_len);

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_LAYOUT_H_
