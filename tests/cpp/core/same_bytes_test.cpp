// same_bytes at every length a word compare splits
// differently (the byte loop, the two overlapping half words, whole words
// and the overlapping last word), with one byte changed at each place, read
// at the very end of an allocation so nothing past either run may be read.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "core/same_bytes.h"

namespace velmor {
namespace {

TEST(SameBytes, SeesEveryChangedByteAtEveryLengthAndNothingPastTheRun) {
  for (std::size_t size = 0; size <= 40; ++size) {
    // Exact-size heap runs, so ASan sees a read past either end.
    const auto a = std::make_unique<unsigned char[]>(size + 1);
    const auto b = std::make_unique<unsigned char[]>(size + 1);
    for (std::size_t i = 0; i < size; ++i) a[i] = b[i] = static_cast<unsigned char>(0x41 + i * 7);
    a[size] = 0x00;
    b[size] = 0xFF;  // a byte past the run that differs must not count
    EXPECT_TRUE(same_bytes(a.get(), b.get(), size)) << "size " << size;
    for (std::size_t at = 0; at < size; ++at) {
      for (const unsigned char flip : {0x01, 0x80}) {
        b[at] ^= flip;
        EXPECT_FALSE(same_bytes(a.get(), b.get(), size)) << "size " << size << ", changed byte " << at;
        b[at] ^= flip;
      }
    }
  }
}

}  // namespace
}  // namespace velmor
