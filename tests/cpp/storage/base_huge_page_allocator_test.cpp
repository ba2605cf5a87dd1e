// Arrays on the huge-page allocator: below a huge page they come from
// operator new, from one on they are mapped on their own. Either way an
// array must hold every element it was given through growth, copies and
// release, and a mapped one must start on a huge-page boundary (or the
// kernel cannot back it with huge pages at all).

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "storage/base/outside_heap.h"
#include "storage/base/page_mapped_allocator.h"

namespace velmor::storage {
namespace {

struct alignas(64) Line {
  std::uint64_t words[8];
};

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 12)); }

TEST(HugePageAllocator, ArraysOnEitherSideOfAHugePageHoldTheirBytes) {
  // Sizes around the point where arrays start to be mapped, and mapped sizes
  // that are no multiple of a page or of a huge page (the mapping is cut to
  // whole pages; a wrong cut would fault past the end or unmap a neighbour).
  const std::vector<std::size_t> sizes{1,
                                       kSmallPageBytes + 1,
                                       kHugePageBytes - 1,
                                       kHugePageBytes,
                                       kHugePageBytes + 1,
                                       kHugePageBytes + kSmallPageBytes,
                                       3 * kHugePageBytes + 12345};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t, HugePageAllocator<std::uint8_t>> bytes(size);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0u) << i;
    for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern(i);
    if (size >= kHugePageBytes) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % kHugePageBytes, 0u);
    }
    // A copy is a second array of the same size, released on its own.
    {
      const auto copy = bytes;
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(copy[i], pattern(i)) << i;
    }
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], pattern(i)) << i;
  }
}

TEST(HugePageAllocator, GrowthAcrossAHugePageKeepsEveryElement) {
  // One element at a time from a small array to a mapped one and on through
  // several mapped reallocations, each moving the elements to a new mapping.
  std::vector<Line, HugePageAllocator<Line>> lines;
  const std::size_t count = 5 * kHugePageBytes / sizeof(Line) + 7;
  for (std::size_t i = 0; i < count; ++i) {
    Line line{};
    line.words[0] = i;
    line.words[7] = ~i;
    lines.push_back(line);
  }
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lines.data()) % alignof(Line), 0u);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(lines[i].words[0], i);
    ASSERT_EQ(lines[i].words[7], ~i);
  }
  // Shrunk below a huge page, the array moves back to operator new.
  lines.resize(10);
  lines.shrink_to_fit();
  for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(lines[i].words[0], i);
}

TEST(OutsideHeap, LargeBuffersAreMappedPastTheThresholdCeilingAndKeepTheirBytes) {
  // Below the mapped size a plain reserve; from it on (a timeline run, a
  // snapshot, one larger than the ceiling itself) room past the ceiling, so
  // freeing it cannot turn into a higher threshold. Either way the bytes
  // already held stay and the ones appended after read back.
  const std::vector<std::size_t> sizes{kPageMappedFromBytes - 1, kPageMappedFromBytes, std::size_t{21} << 20,
                                       kMallocThresholdCeiling + 12345};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes{7, 8, 9};
    reserve_outside_heap(bytes, size);
    EXPECT_GE(bytes.capacity(), size);
    const std::uint8_t* const at = bytes.data();
    for (std::size_t i = 3; i < size; ++i) bytes.push_back(pattern(i));
    EXPECT_EQ(bytes.data(), at);  // no growth past the reserve
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes[0], 7u);
    EXPECT_EQ(bytes[2], 9u);
    for (std::size_t i = 3; i < size; ++i) ASSERT_EQ(bytes[i], pattern(i)) << i;
    // Whether malloc maps the room or serves it from free room a heap
    // already holds depends on what ran before; the size asked for is ours.
    if (size >= kPageMappedFromBytes) {
      EXPECT_GT(bytes.capacity(), kMallocThresholdCeiling);
    } else {
      EXPECT_LT(bytes.capacity(), kPageMappedFromBytes);
    }
  }
  // Counted in elements, not bytes.
  std::vector<Line> lines;
  reserve_outside_heap(lines, kPageMappedFromBytes / sizeof(Line));
  EXPECT_GE(lines.capacity() * sizeof(Line), kMallocThresholdCeiling);
}

}  // namespace
}  // namespace velmor::storage
