// The fast CRC-32 must give zlib's values bit for bit: every stored object
// ends with one, and objects written before and after must still verify.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "storage/base/byte_io.h"
#include "storage/base/crc32_fold.h"

namespace velmor::storage {
namespace {

std::uint32_t zlib_crc(std::uint32_t crc, BytesView b) {
  return static_cast<std::uint32_t>(::crc32(crc, b.data(), static_cast<uInt>(b.size())));
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// Short runs (a record's length field is 4 bytes), lengths around every lane
// (16) and block (64) edge, an odd page, 1 MiB.
// The wide fold's 128-byte stride and its 256-byte floor have edges of their own.
constexpr std::size_t kLengths[] = {0,   1,   3,   4,   5,   8,   15,  16,   17,       31,         32,     48,
                                    63,  64,  65,  79,  80,  127, 128, 129,  191,      255,        256,    257,
                                    271, 383, 384, 385, 511, 512, 513, 1000, 4096 + 3, 65536 + 13, 1 << 20};

// Each implementation the process can run, against zlib itself.
struct Impl {
  const char* name;
  std::uint32_t (*fn)(std::uint32_t, BytesView);
};

std::vector<Impl> implementations() {
  std::vector<Impl> out{{"crc32_update", &crc32_update}, {"portable", &crc32_portable}, {"bytewise", &crc32_bytewise}};
  if (crc32_folding_supported()) out.push_back({"folded", &crc32_folded});
  if (crc32_wide_folding_supported()) out.push_back({"folded wide", &crc32_folded_wide});
  return out;
}

TEST(Crc32, KnownCheckValue) {
  for (const Impl& impl : implementations()) {
    EXPECT_EQ(impl.fn(0, view_of("123456789")), 0xCBF43926u) << impl.name;
  }
  EXPECT_EQ(crc32_of(view_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32_of({}), 0u);
}

TEST(Crc32, EqualsZlibOverLengthsStartsAndSeeds) {
  // Room for every misaligned start in front of the longest run.
  const Bytes pool = random_bytes((1 << 20) + 64, 7);
  for (const Impl& impl : implementations()) {
    for (std::size_t len : kLengths) {
      for (std::size_t start : {0, 1, 3, 7, 8, 13, 15, 33}) {
        const BytesView b = BytesView(pool).subspan(start, len);
        for (std::uint32_t seed : {0u, 0xFFFFFFFFu, 0x12345678u}) {
          ASSERT_EQ(impl.fn(seed, b), zlib_crc(seed, b)) << impl.name << " len " << len << " start " << start
                                                         << " seed " << seed;
        }
      }
    }
  }
}

TEST(Crc32, EqualsZlibOnUniformBytes) {
  // All-zero and all-one inputs catch a register that is not inverted on the
  // way in or out.
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
    for (std::size_t len : kLengths) {
      const Bytes b(len, fill);
      for (const Impl& impl : implementations()) {
        ASSERT_EQ(impl.fn(0, b), zlib_crc(0, b)) << impl.name << " fill " << int(fill) << " len " << len;
      }
    }
  }
}

TEST(Crc32, UpdateChainsAcrossSplitPoints) {
  const Bytes b = random_bytes(4096 + 77, 11);
  const std::uint32_t whole = zlib_crc(0, b);
  const BytesView v(b);
  // Splits inside a lane, on lane and block edges, and near both ends.
  for (std::size_t cut : {0, 1, 15, 16, 17, 63, 64, 65, 100, 1024, 2047, 4096, 4096 + 76, 4096 + 77}) {
    for (const Impl& impl : implementations()) {
      EXPECT_EQ(impl.fn(impl.fn(0, v.first(cut)), v.subspan(cut)), whole) << impl.name << " cut " << cut;
    }
  }
  // Many uneven pieces, as a writer appending frames would feed it.
  std::uint32_t crc = 0;
  std::size_t at = 0;
  for (std::size_t step = 1; at < b.size(); step = step * 3 % 257 + 1) {
    const std::size_t n = std::min(step, b.size() - at);
    crc = crc32_update(crc, v.subspan(at, n));
    at += n;
  }
  EXPECT_EQ(crc, whole);
}

TEST(Crc32, ConcatJoinsTwoRunsChecksummedApart) {
  const Bytes b = random_bytes(70000, 13);
  const BytesView v(b);
  for (std::size_t cut : {0, 1, 64, 65, 4099, 69999, 70000}) {
    EXPECT_EQ(crc32_concat(crc32_of(v.first(cut)), crc32_of(v.subspan(cut)), b.size() - cut), zlib_crc(0, b))
        << "cut " << cut;
  }
}

}  // namespace
}  // namespace velmor::storage
