// The exporters' pool: a buffer keeps its bytes as it grows past the mapped
// size and on by remapping, and builders built again after a free are whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <arrow/api.h>

#include "executor/io/export_memory.h"

namespace velmor::executor::io {
namespace {

void fill(std::uint8_t* data, std::int64_t from, std::int64_t to) {
  for (std::int64_t i = from; i < to; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
}

void grow_and_shrink(arrow::MemoryPool* pool);

bool holds(const std::uint8_t* data, std::int64_t to) {
  for (std::int64_t i = 0; i < to; ++i) {
    if (data[i] != static_cast<std::uint8_t>(i * 131 + 7)) return false;
  }
  return true;
}

// Small to mapped, mapped to larger mapped (remapped, across and past the
// first huge page), smaller mapped, and back below the mapped size: the kept
// bytes survive every step, in the exporters' pool and in the readers'.
TEST(ExportMemoryPool, GrowingAndShrinkingKeepTheBytes) {
  for (arrow::MemoryPool* pool : {export_memory_pool(), reader_memory_pool()}) {
    SCOPED_TRACE(pool == export_memory_pool() ? "export pool" : "reader pool");
    grow_and_shrink(pool);
  }
}

void grow_and_shrink(arrow::MemoryPool* pool) {
  const std::int64_t before = pool->bytes_allocated();
  std::uint8_t* data = nullptr;
  ASSERT_TRUE(pool->Allocate(4096, 64, &data).ok());
  fill(data, 0, 4096);
  std::int64_t size = 4096;
  for (const std::int64_t next : {std::int64_t{1} << 20, std::int64_t{3} << 20, std::int64_t{8} << 20, (std::int64_t{40} << 20) + 123}) {
    ASSERT_TRUE(pool->Reallocate(size, next, 64, &data).ok());
    ASSERT_TRUE(holds(data, size)) << "after growing to " << next;
    fill(data, size, next);
    size = next;
  }
  EXPECT_EQ(pool->bytes_allocated() - before, size);
  // Shrinking while still mapped keeps the bytes that remain.
  const std::int64_t smaller = (std::int64_t{2} << 20) + 5;
  ASSERT_TRUE(pool->Reallocate(size, smaller, 64, &data).ok());
  ASSERT_TRUE(holds(data, smaller));
  size = smaller;
  ASSERT_TRUE(pool->Reallocate(size, 1000, 64, &data).ok());
  EXPECT_TRUE(holds(data, 1000));
  pool->Free(data, 1000, 64);
  EXPECT_EQ(pool->bytes_allocated(), before);
}

// Buffers built, freed and built again (as repeated exports do) come out
// whole each time.
TEST(ExportMemoryPool, BuildersBuiltAgainAfterAFreeComeOutWhole) {
  for (int round = 0; round < 3; ++round) {
    arrow::StringBuilder text(export_memory_pool());
    arrow::UInt64Builder numbers(export_memory_pool());
    const std::string cell(100, static_cast<char>('a' + round));
    for (std::uint64_t i = 0; i < 60000; ++i) {
      ASSERT_TRUE(text.Append(cell).ok());
      ASSERT_TRUE(numbers.Append(i * 3 + static_cast<std::uint64_t>(round)).ok());
    }
    std::shared_ptr<arrow::Array> texts, values;
    ASSERT_TRUE(text.Finish(&texts).ok());
    ASSERT_TRUE(numbers.Finish(&values).ok());
    ASSERT_TRUE(texts->ValidateFull().ok());
    const auto& strings = static_cast<const arrow::StringArray&>(*texts);
    const auto& integers = static_cast<const arrow::UInt64Array&>(*values);
    for (std::int64_t i : {std::int64_t{0}, std::int64_t{31337}, std::int64_t{59999}}) {
      EXPECT_EQ(strings.GetView(i), cell);
      EXPECT_EQ(integers.Value(i), static_cast<std::uint64_t>(i) * 3 + static_cast<std::uint64_t>(round));
    }
  }
}

}  // namespace
}  // namespace velmor::executor::io
