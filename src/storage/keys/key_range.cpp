/*
 * Checks both ends, then moves the keys into the range once they have passed.
 */
#include "storage/keys/key_range.h"

#include <algorithm>

namespace velmor::storage {

std::expected<KeyRange, TableRuntimeError> new_key_range(Bytes first_key, Bytes last_key) {
  if (first_key.empty()) return std::unexpected(TableRuntimeError::InvalidRange{"first_key"});
  if (last_key.empty()) return std::unexpected(TableRuntimeError::InvalidRange{"last_key"});
  // Tests last before first, so equal keys pass; "ab" to "a" fails, the prefix sorting first.
  if (std::lexicographical_compare(last_key.begin(), last_key.end(), first_key.begin(), first_key.end())) {
    return std::unexpected(TableRuntimeError::InvalidRange{"key_range"});
  }
  return KeyRange{std::move(first_key), std::move(last_key)};
}

}  // namespace velmor::storage
