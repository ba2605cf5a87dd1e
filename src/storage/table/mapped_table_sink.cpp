/*
 * Gathers an object from strictly consecutive writes, then lays the header over its first bytes
 * and refuses further changes.
 */
#include "storage/table/mapped_table_sink.h"

#include <algorithm>
#include <cstring>

namespace velmor::storage {

MappedTableSink::MappedTableSink(std::uint64_t expected_bytes) {
  // A wild hint must not become an allocation failure.
  constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;
  bytes_.reserve(static_cast<std::size_t>(std::min(expected_bytes, kMaxReserve)));
}

bool MappedTableSink::write(std::uint64_t offset, BytesView bytes) {
  // With 10 bytes held, only offset 10 is accepted; 8 or 12 changes nothing.
  if (finished_ || offset != bytes_.size()) return false;
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return true;
}

bool MappedTableSink::finish(BytesView header, std::uint64_t byte_count) {
  if (finished_ || byte_count != bytes_.size() || header.size() > bytes_.size()) return false;
  // Replaces bytes already written, so the stream must have begun with room for the header.
  if (!header.empty()) std::memcpy(bytes_.data(), header.data(), header.size());
  finished_ = true;
  return true;
}

}  // namespace velmor::storage
