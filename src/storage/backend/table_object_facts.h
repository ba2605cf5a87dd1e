#pragma once
// The facts of one immutable table object, built next to its name by the
// flush and table paths.

#include <cstdint>
#include <expected>

#include "storage/names/object_name.h"
#include "storage/errors/storage_format_error.h"
#include "storage/keys/key_range.h"

namespace velmor::storage {

struct TableObjectFacts {
  ObjectName object;
  KeyRange key_range;
  std::uint64_t row_count = 0;   // nonzero
  std::uint64_t commit_min = 0;  // lowest commit version of its rows
  std::uint64_t commit_max = 0;  // highest
  std::uint64_t byte_count = 0;  // the object's size, nonzero
  std::uint32_t data_block_count = 0;  // 1 to row_count
};

// InvalidValue naming "row_count" (zero), "data_block_count" (zero or above
// the row count) or "byte_count" (zero), checked in that order.
std::expected<TableObjectFacts, StorageFormatError> new_table_object_facts(ObjectName object, std::uint64_t row_count,
                                                                           std::uint32_t data_block_count,
                                                                           KeyRange key_range,
                                                                           std::uint64_t commit_min,
                                                                           std::uint64_t commit_max,
                                                                           std::uint64_t byte_count);

}  // namespace velmor::storage
