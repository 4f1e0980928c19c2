/*
 * Tests the on-disk encodings of the file header, superblock, segment header, transaction marker
 * and commit record. Each encoder is checked by reading fixed little-endian byte positions and by
 * a round trip through its decoder. Each decoder is then fed buffers changed from a valid
 * encoding, and the error texts show which check runs first. The put_ and get_ helpers write and
 * read little-endian integers in place, and reseal recomputes a CRC-32C, so a changed field meets
 * the field checks instead of a checksum mismatch.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/crc32c.h"
#include "core/storage/layout.h"
#include "core/storage/vec_store.h"
#include "tests/cpp/test_stores.h"

namespace velmo {
namespace {

using testing::error_text;

// Little-endian: byte at + i receives bits 8i to 8i + 7 of v.
void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}
// Stores the CRC-32C of bytes [0, len) at len.
void reseal(std::vector<uint8_t>& b, size_t len) { put_u32(b, len, crc32c(std::span(b).first(len))); }

using Mutate = std::function<void(std::vector<uint8_t>&)>;
// One decode failure: a change applied to a valid encoding, and the error text expected from it.
struct FailCase {
  const char* what;
  Mutate mutate;
  const char* text;
};

// ---- File header ----

TEST(FileHeader, RoundTripsAndLaysOutItsFields) {
  // Magic at 0..4, then major and minor as u16 at 4 and 6, a reserved u64 whose low byte is at 12,
  // and zeros from 20 to 32.
  auto b = encode_file_header(0, 6, 32, 0x0102030405060708);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "VDB0");
  EXPECT_EQ(b[6], 6);
  EXPECT_EQ(b[12], 0x08);
  EXPECT_TRUE(std::all_of(b.begin() + 20, b.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(*decode_file_header(b), (FileHeader{0, 6, 32, 0x0102030405060708}));
  // header_len, the reserved field and bytes 20..32 are taken as they are.
  auto odd = encode_file_header(0, 3, 64, 7);
  // Byte 25 lies in the zero tail, which decode does not check.
  odd[25] = 0xEE;
  EXPECT_EQ(*decode_file_header(odd), (FileHeader{0, 3, 64, 7}));
}

TEST(FileHeader, DecodeFailuresInCheckOrder) {
  // Length is checked before magic, and magic before version. For major 0, minors 2 through 6
  // decode while 1 and 7 do not.
  const FailCase cases[] = {
      {"short", [](auto& b) { b.resize(31); }, "truncated header: got 31 bytes, expected 32"},
      {"short beats magic", [](auto& b) { b.resize(3); b[0] = 'X'; },
       "truncated header: got 3 bytes, expected 32"},
      {"magic", [](auto& b) { b[0] = 'X'; }, "bad magic bytes: expected \"VDB0\", got [58, 44, 42, 30]"},
      {"magic beats version", [](auto& b) { b[3] = 0; put_u16(b, 6, 9); },
       "bad magic bytes: expected \"VDB0\", got [56, 44, 42, 00]"},
      {"minor 7", [](auto& b) { put_u16(b, 6, 7); }, "unsupported format version 0.7"},
      {"minor 1", [](auto& b) { put_u16(b, 6, 1); }, "unsupported format version 0.1"},
      {"major 1", [](auto& b) { put_u16(b, 4, 1); }, "unsupported format version 1.6"},
  };
  for (const auto& c : cases) {
    auto b = encode_file_header(0, 6, 32, 0);
    c.mutate(b);
    EXPECT_EQ(error_text(decode_file_header(b)), c.text) << c.what;
  }
  for (uint16_t minor = 2; minor <= 6; ++minor) {
    EXPECT_TRUE(decode_file_header(encode_file_header(0, minor, 32, 0))) << minor;
  }
}

// ---- Superblock ----

const Superblock kFull{0x1122334455667788, 8418, 18, 0, 9000, 1};

TEST(Superblock, RoundTripsAndLaysOutItsFields) {
  // Version 1 layout: version u16 at 4, generation at 8, commit offset at 16, commit length at 24,
  // a zero u32 at 32, checkpoint offset at 36, checkpoint flag at 44, CRC-32C over bytes 0..48 at
  // 48, then zeros to 4096.
  auto b = encode_superblock(kFull);
  ASSERT_EQ(b.size(), 4096u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "VSB0");
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[8], 0x88);
  EXPECT_EQ(b[16], 8418 & 0xFF);
  EXPECT_EQ(b[24], 18);
  EXPECT_EQ(get_u32(b, 32), 0u);
  EXPECT_EQ(b[36], 9000 & 0xFF);
  EXPECT_EQ(b[44], 1);
  EXPECT_EQ(get_u32(b, 48), crc32c(std::span(b).first(48)));
  EXPECT_TRUE(std::all_of(b.begin() + 52, b.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(*decode_superblock(b), kFull);
}

TEST(Superblock, VersionZeroHasNoCheckpointFields) {
  auto b = encode_superblock(kFull);
  // Switching to version 0 moves the checksum to 32. The checkpoint fields then decode as zero
  // even though their bytes are still present.
  put_u16(b, 4, 0);
  reseal(b, 32);  // version 0 keeps its checksum at 32, over bytes 0..32
  Superblock want = kFull;
  want.checkpoint_offset = 0;
  want.checkpoint_flag = 0;
  EXPECT_EQ(*decode_superblock(b), want);
  // The version-1 checksum at 48 does not count for version 0.
  auto v0_without_own_crc = encode_superblock(kFull);
  put_u16(v0_without_own_crc, 4, 0);
  reseal(v0_without_own_crc, 48);
  EXPECT_EQ(error_text(decode_superblock(v0_without_own_crc)), "superblock checksum mismatch");
}

TEST(Superblock, DecodeFailuresInCheckOrder) {
  // Checks run in this order: length, magic, version, byte 28, then the checksum, which also
  // covers the checkpoint fields. Each change also breaks a later check, showing that the earlier
  // check wins.
  const FailCase cases[] = {
      {"short", [](auto& b) { b.resize(4095); }, "truncated superblock: got 4095 bytes, expected 4096"},
      {"magic", [](auto& b) { b[1] = 'X'; put_u16(b, 4, 7); },
       "bad superblock magic bytes: expected \"VSB0\", got [56, 58, 42, 30]"},
      {"version 7", [](auto& b) { put_u16(b, 4, 7); b[28] = 5; }, "unsupported format version 0.7"},
      {"version 2", [](auto& b) { put_u16(b, 4, 2); }, "unsupported format version 0.2"},
      {"reserved byte", [](auto& b) { b[28] = 5; }, "unsupported format version 0.5"},
      {"checksum", [](auto& b) { b[9] ^= 1; }, "superblock checksum mismatch"},
      {"checkpoint fields are covered", [](auto& b) { b[44] ^= 1; }, "superblock checksum mismatch"},
  };
  for (const auto& c : cases) {
    auto b = encode_superblock(kFull);
    c.mutate(b);
    EXPECT_EQ(error_text(decode_superblock(b)), c.text) << c.what;
  }
  // Bytes the decoder ignores, resealed, still decode.
  auto b = encode_superblock(kFull);
  // Bytes 6, 29 and 100 are not examined once the checksum matches.
  b[6] = b[29] = b[100] = 0x5A;
  reseal(b, 48);
  EXPECT_EQ(*decode_superblock(b), kFull);
}

TEST(Superblock, CurrentSlotChoice) {
  // Generation g gets commit offset g * 100, so the chosen slot can be identified even when the
  // generations match.
  auto valid = [](uint64_t gen) { return encode_superblock(Superblock{gen, gen * 100, 18, 0, 0, 0}); };
  // Byte 50 lies inside the stored checksum at 48..52, so only the checksum is broken.
  auto bad_crc = [&](uint64_t gen) { auto b = valid(gen); b[50] ^= 0xFF; return b; };
  auto bad_magic = [&](uint64_t gen) { auto b = valid(gen); b[0] = 0; return b; };
  struct Case {
    const char* what;
    std::vector<uint8_t> a, b;
    int want_gen;  // -1: no valid slot
  };
  const Case cases[] = {
      {"equal generations choose A", valid(5), [&] { auto b = valid(5); put_u64(b, 16, 1); reseal(b, 48); return b; }(), 5},
      {"B newer", valid(4), valid(5), 5},
      {"A newer", valid(9), valid(5), 9},
      {"A damaged", bad_crc(9), valid(5), 5},
      {"B damaged", valid(2), bad_magic(7), 2},
      {"neither", bad_magic(1), bad_magic(2), -1},
  };
  for (const auto& c : cases) {
    VecStore store;
    ASSERT_TRUE(store.write_at(kSlotAOffset, c.a));
    ASSERT_TRUE(store.write_at(kSlotBOffset, c.b));
    auto sb = read_superblocks(store);
    if (c.want_gen < 0) {
      // With neither slot valid the error is the checksum mismatch, even though both slots were
      // damaged in their magic.
      EXPECT_EQ(error_text(sb), "superblock checksum mismatch") << c.what;
    } else {
      ASSERT_TRUE(sb) << c.what;
      EXPECT_EQ(sb->generation, static_cast<uint64_t>(c.want_gen)) << c.what;
      EXPECT_EQ(sb->commit_offset, sb->generation * 100) << c.what;  // slot A on the tie
    }
  }
  // 100 bytes cannot hold a slot, so the store's own read error comes through.
  VecStore short_store(std::vector<uint8_t>(100));
  EXPECT_EQ(error_text(read_superblocks(short_store)), "read past end of VecStore");
}

TEST(Superblock, PublishedEnd) {
  // The published end is commit offset plus 32 plus commit length: 8224 + 32 + 18 = 8274. A zero
  // offset and length give 0, not 32, and the sum stops at the top of the range.
  EXPECT_EQ(published_end(Superblock{2, 8224, 18, 0, 0, 0}), 8274u);
  EXPECT_EQ(published_end(Superblock{1, 0, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(published_end(Superblock{1, ~uint64_t{0} - 10, 18, 0, 0, 0}), ~uint64_t{0});
}

// ---- Segment header ----

TEST(SegmentHeader, RoundTripsAndLaysOutItsFields) {
  // Layout: kind u16 at 6 (IndexBatch is 5), header_len u32 at 8 set to 32, payload length u64 at
  // 12, payload CRC at 20, and the header's own CRC-32C over 0..28 at 28. Kinds 1 through 9
  // round-trip.
  auto b = encode_segment_header(0x123456789A, 0xCAFEBABE, SegmentKind::IndexBatch);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "VSG0");
  EXPECT_EQ(b[6], 5);
  EXPECT_EQ(b[8], 32);
  EXPECT_EQ(b[12], 0x9A);
  EXPECT_EQ(get_u32(b, 20), 0xCAFEBABEu);
  EXPECT_EQ(get_u32(b, 28), crc32c(std::span(b).first(28)));
  for (uint16_t k = 1; k <= 9; ++k) {
    auto kind = static_cast<SegmentKind>(k);
    EXPECT_EQ(*decode_segment_header(encode_segment_header(7, 9, kind)), (SegmentHeader{7, 9, kind}));
  }
}

TEST(SegmentHeader, DecodeFailuresInCheckOrder) {
  // Order: length, magic, version, kind, header_len, byte 24, then checksum. 65568 has 32 in its
  // low 16 bits yet fails, so all 32 bits of header_len are compared.
  const FailCase cases[] = {
      {"short", [](auto& b) { b.resize(31); }, "truncated segment header: got 31 bytes, expected 32"},
      {"magic", [](auto& b) { b.assign(32, 0); },
       "bad segment magic bytes: expected \"VSG0\", got [00, 00, 00, 00]"},
      {"version", [](auto& b) { put_u16(b, 4, 1); put_u16(b, 6, 0); }, "unsupported format version 0.1"},
      {"kind 0", [](auto& b) { put_u16(b, 6, 0); }, "unsupported format version 0.0"},
      {"kind 10", [](auto& b) { put_u16(b, 6, 10); put_u32(b, 8, 7); }, "unsupported format version 0.10"},
      {"header_len low 16 bits", [](auto& b) { put_u32(b, 8, 65568); }, "unsupported format version 0.32"},
      {"header_len", [](auto& b) { put_u32(b, 8, 31); b[24] = 1; }, "unsupported format version 0.31"},
      {"reserved byte", [](auto& b) { b[24] = 3; }, "unsupported format version 0.3"},
      {"checksum", [](auto& b) { b[12] ^= 1; }, "segment header checksum mismatch"},
  };
  for (const auto& c : cases) {
    auto b = encode_segment_header(18, 77, SegmentKind::Record);
    c.mutate(b);
    EXPECT_EQ(error_text(decode_segment_header(b)), c.text) << c.what;
  }
  auto ignored = encode_segment_header(18, 77, SegmentKind::Record);
  // Bytes 25 and 27 are not checked once the CRC matches.
  ignored[25] = ignored[27] = 0xAB;
  reseal(ignored, 28);
  EXPECT_TRUE(decode_segment_header(ignored));
}

// ---- Transaction marker and commit record ----

TEST(TxnMarker, RoundTripsAndLaysOutItsFields) {
  // Marker payload: u16 version 0, txn id u64 at 2, a zero field at 10..18, CRC-32C over 0..18 at
  // 18, and two more bytes to make 24.
  auto b = encode_txn_marker(0xABCDEF);
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[2], 0xEF);
  EXPECT_EQ(get_u32(b, 18), crc32c(std::span(b).first(18)));
  EXPECT_EQ(*decode_txn_marker(b), 0xABCDEFu);
  // The zero field at 10..18 is covered by the checksum but not checked.
  b[12] = 9;
  reseal(b, 18);
  // Byte 23 lies past the stored CRC, so it is not covered and not checked.
  b[23] = 4;
  EXPECT_EQ(*decode_txn_marker(b), 0xABCDEFu);
}

TEST(TxnMarker, DecodeFailuresInCheckOrder) {
  const std::string prefix = "invalid transaction marker payload: ";
  // Order: an exact 24-byte length, then the version, then the CRC. Each failure is a FormatError
  // of code InvalidTxnMarker, and its text carries the prefix.
  const FailCase cases[] = {
      {"25 bytes", [](auto& b) { b.push_back(0); }, "expected 24 bytes, got 25"},
      {"10 bytes", [](auto& b) { b.resize(10); put_u16(b, 0, 3); }, "expected 24 bytes, got 10"},
      {"version", [](auto& b) { put_u16(b, 0, 3); b[5] ^= 1; }, "unsupported txn payload version 3"},
      {"checksum", [](auto& b) { b[5] ^= 1; }, "txn payload crc mismatch"},
  };
  for (const auto& c : cases) {
    auto b = encode_txn_marker(77);
    c.mutate(b);
    auto r = decode_txn_marker(b);
    ASSERT_FALSE(r) << c.what;
    ASSERT_NE(r.error().get<FormatError>(), nullptr);
    EXPECT_EQ(r.error().get<FormatError>()->code, FormatError::Code::InvalidTxnMarker);
    EXPECT_EQ(r.error().inner_text(), prefix + c.text) << c.what;
  }
}

TEST(CommitRecord, Layout) {
  // A zero u16 first, then the segment's own offset and length as u64 values at 2 and 10.
  std::vector<uint8_t> want(18, 0);
  put_u64(want, 2, 8224);
  put_u64(want, 10, 50);
  EXPECT_EQ(encode_commit_record(8224, 50), want);
}

}  // namespace
}  // namespace velmo
