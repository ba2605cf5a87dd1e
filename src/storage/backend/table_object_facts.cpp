/*
 * Builds the facts of a table object only when its counts are consistent, moving the name and key
 * range into the result.
 */
#include "storage/backend/table_object_facts.h"

namespace velmor::storage {

std::expected<TableObjectFacts, StorageFormatError> new_table_object_facts(ObjectName object, std::uint64_t row_count,
                                                                           std::uint32_t data_block_count,
                                                                           KeyRange key_range,
                                                                           std::uint64_t commit_min,
                                                                           std::uint64_t commit_max,
                                                                           std::uint64_t byte_count) {
  if (row_count == 0) return std::unexpected(StorageFormatError::InvalidValue{"row_count"});
  // Equality is allowed, as one row per block is the limit: 10 rows accept 10 blocks and refuse
  // 11.
  if (data_block_count == 0 || data_block_count > row_count) {
    return std::unexpected(StorageFormatError::InvalidValue{"data_block_count"});
  }
  if (byte_count == 0) return std::unexpected(StorageFormatError::InvalidValue{"byte_count"});
  // The initialisers follow the struct's field order, not the parameter order: data_block_count
  // comes last.
  return TableObjectFacts{std::move(object), std::move(key_range), row_count, commit_min, commit_max, byte_count,
                          data_block_count};
}

}  // namespace velmor::storage
