/*
 * Pins the text, byte, order and hash behaviour of the 16-byte branch id, plus the printed forms
 * of three storage number types. Text goes through parse_branch_id, raw bytes through from_bytes,
 * and both hand back a result holding either an id or a BranchIdError. The tests therefore assert
 * which one it holds before reading it. Ordering is checked against hand-made byte arrays first
 * and then against the arrays' own comparison for every pair of a larger set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/branch_id.h"
#include "storage/ids/commit_version.h"
#include "storage/ids/storage_space_id.h"
#include "storage/ids/timestamp.h"

namespace velmor {
namespace {

// Byte i is i * 0x11, so i = 10 gives 0xaa and i = 15 gives 0xff, the largest that fits a byte.
// All sixteen bytes differ, so a byte printed in the wrong place shows in the text.
BranchId counting_id() {
  BranchId::Bytes b{};
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i * 0x11);
  return BranchId(b);
}

TEST(BranchIdText, DisplaysCanonicalLowerCaseAndParsesEitherCase) {
  const BranchId id = counting_id();
  EXPECT_EQ(id.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(branch_id_to_string(id), "00112233-4455-6677-8899-aabbccddeeff");

  auto upper = parse_branch_id("00112233-4455-6677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, id);
  // The case of the input is not kept: an id parsed from capitals prints in lower case.
  EXPECT_EQ(upper->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  auto mixed = parse_branch_id("00112233-4455-6677-8899-aAbBcCdDeEfF");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, id);
}

TEST(BranchIdText, EveryNonCanonicalSpellingIsInvalidText) {
  const std::vector<std::string> bad = {
      "00112233445566778899aabbccddeeff",         // no hyphens
      "{00112233-4455-6677-8899-aabbccddeeff}",   // braces
      "urn:uuid:00112233-4455-6677-8899-aabbccddeeff",
      "00112233-4455-6677-8899-aabbccddeef",      // 35
      "00112233-4455-6677-8899-aabbccddeeff0",    // 37
      " 00112233-4455-6677-8899-aabbccddeef",     // leading blank, 36 long
      "00112233-4455-6677-8899-aabbccddeef ",     // trailing blank, 36 long
      "0011223-34455-6677-8899-aabbccddeeff",     // hyphen moved
      "00112233-4455-6677-8899-aabbccddeegf",     // non-hex
      "00112233-4455-6677-8899-aabbccdd-eff",     // hyphen in a digit position
      "abc",
      "",
  };
  // Five of the entries are exactly 36 characters long, so a length check alone would let them
  // through; the hyphen places and the digits must be checked too.
  for (const auto& text : bad) {
    auto parsed = parse_branch_id(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().kind, BranchIdError::Kind::InvalidText) << text;
    EXPECT_EQ(parsed.error().message(), "invalid branch id text");
  }
}

TEST(BranchIdText, RoundTripsAndNilIsAccepted) {
  // All zeros is valid text, and it gives the same id as a default-constructed one.
  auto nil = parse_branch_id("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->is_nil());
  EXPECT_EQ(*nil, BranchId{});

  BranchId::Bytes b{};
  for (int seed = 0; seed < 50; ++seed) {
    // Bytes 0 and 1 differ by 101 modulo 256, so they are never both zero and no seed gives the
    // nil id. Seed 0 starts 0, 101, 202, 47 (303 cut to a byte).
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>((seed * 37 + i * 101) & 0xff);
    const BranchId id(b);
    EXPECT_FALSE(id.is_nil());
    auto back = parse_branch_id(id.to_string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->bytes(), b);
  }
}

TEST(BranchIdBytes, LengthOtherThanSixteenIsInvalidLength) {
  std::vector<std::uint8_t> fifteen(15, 1);
  auto short_id = BranchId::from_bytes(fifteen);
  ASSERT_FALSE(short_id.has_value());
  EXPECT_EQ(short_id.error().kind, BranchIdError::Kind::InvalidLength);
  EXPECT_EQ(short_id.error().message(), "invalid branch id length: expected 16 bytes, got 15");

  std::vector<std::uint8_t> sixteen(16, 7);
  auto ok = BranchId::from_bytes(sixteen);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->bytes()[15], 7);
}

TEST(BranchIdOrder, OrdersByBytesFromTheFirst) {
  // low is 00 ff ff ... and high is 01 00 00 ..., so only the first byte puts low ahead. Comparing
  // from the last byte, or as little-endian words, would turn the order round.
  BranchId::Bytes low{};
  low.fill(0xff);
  low[0] = 0x00;
  BranchId::Bytes high{};
  high[0] = 0x01;
  EXPECT_LT(BranchId(low), BranchId(high));

  std::vector<BranchId> ids = {BranchId(high), BranchId(low), BranchId{}};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids[0], BranchId{});
  EXPECT_EQ(ids[2], BranchId(high));

  std::unordered_set<BranchId> set(ids.begin(), ids.end());
  EXPECT_EQ(set.size(), 3u);
}

// The comparisons agree with the byte arrays' own lexicographic order for ids
// that differ in any one byte (either word, high and low bit values) and for
// random ids; at compile time too.
TEST(BranchIdOrder, AgreesWithTheBytesInEveryPosition) {
  static_assert(BranchId(BranchId::Bytes{1}) > BranchId{});
  static_assert(BranchId(BranchId::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x80}) == BranchId(BranchId::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x80}));
  std::vector<BranchId::Bytes> all;
  for (int at = 0; at < 16; ++at) {
    // 0x01 lies below the 0x40 fill and the other three above it. 0x80 and 0xff would fall below
    // it if bytes were compared as signed.
    for (std::uint8_t value : {std::uint8_t{0x01}, std::uint8_t{0x7f}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
      BranchId::Bytes b{};
      b.fill(0x40);
      b[at] = value;
      all.push_back(b);
    }
  }
  std::uint64_t seed = 7;
  for (int i = 0; i < 64; ++i) {
    BranchId::Bytes b{};
    for (auto& byte : b) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The shift keeps the top three bits, so each byte is 0 to 7.
      byte = static_cast<std::uint8_t>(seed >> 61);  // few values: many equal prefixes
    }
    all.push_back(b);
  }
  // Takes all 128 * 128 ordered pairs, each array with itself included, so less, equal and greater
  // all occur.
  for (const auto& a : all) {
    for (const auto& b : all) {
      ASSERT_EQ(BranchId(a) <=> BranchId(b), a <=> b);
      ASSERT_EQ(BranchId(a) == BranchId(b), a == b);
    }
  }
}

TEST(BranchIdDebug, ListsDecimalBytes) {
  EXPECT_EQ(counting_id().debug_string(),
            "BranchId([0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255])");
}

TEST(CommitVersionText, DecimalWithoutPaddingAndDebugForms) {
  using storage::CommitVersion;
  std::string sink;
  storage::format_commit_version(CommitVersion{0}, sink);
  EXPECT_EQ(sink, "0");
  // The largest version is 2^64 - 1, printed in full as an unsigned number.
  EXPECT_EQ(CommitVersion::max().to_string(), "18446744073709551615");
  EXPECT_EQ(CommitVersion{7}.debug_string(), "CommitVersion(7)");
  EXPECT_EQ(storage::Timestamp{42}.debug_string(), "Timestamp(42)");
  EXPECT_EQ(storage::StorageSpaceId{3}.debug_string(), "StorageSpaceId(3)");
  // The storage-owned range ends at 31; 32 is the first id outside it.
  EXPECT_TRUE(storage::StorageSpaceId{31}.is_storage_owned());
  EXPECT_FALSE(storage::StorageSpaceId{32}.is_storage_owned());
}

}  // namespace
}  // namespace velmor
