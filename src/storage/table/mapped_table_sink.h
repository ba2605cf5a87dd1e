#pragma once
// A table object built in memory through the builder's stream, into a
// buffer mapped on its own (see PageMappedAllocator): for objects that are
// published whole once built, such as a flush's output. The builder then
// holds only a small chunk; the object's pages go back to the system as
// soon as the sink is dropped.

#include <cstdint>
#include <vector>

#include "storage/base/page_mapped_allocator.h"
#include "storage/table/table_object_stream.h"

namespace velmor::storage {

class MappedTableSink final : public TableObjectStream {
 public:
  // Room for about `expected_bytes`, so the object is not copied as it
  // grows. Only a hint.
  explicit MappedTableSink(std::uint64_t expected_bytes);
  bool write(std::uint64_t offset, BytesView bytes) override;
  bool finish(BytesView header, std::uint64_t byte_count) override;
  // The whole object once `finish` succeeded.
  BytesView object() const { return BytesView(bytes_.data(), bytes_.size()); }

 private:
  std::vector<std::uint8_t, PageMappedAllocator<std::uint8_t>> bytes_;
  bool finished_ = false;
};

}  // namespace velmor::storage
