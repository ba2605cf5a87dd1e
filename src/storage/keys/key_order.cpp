/*
 * Walks neighbouring pairs and stops at the first that is equal or descending; the order is
 * transitive, so ascending neighbours prove the whole list.
 */
#include "storage/keys/key_order.h"

#include <algorithm>

namespace velmor::storage {

std::expected<void, TableRuntimeError> check_strict_key_order(std::span<const Bytes> keys) {
  // Starting at 1, an empty list or a single key passes.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const Bytes& previous = keys[i - 1];
    const Bytes& current = keys[i];
    const auto order = std::lexicographical_compare_three_way(previous.begin(), previous.end(), current.begin(),
                                                              current.end());
    if (order == 0) return std::unexpected(TableRuntimeError::DuplicateInternalKey{current});
    if (order > 0) return std::unexpected(TableRuntimeError::InvalidRowOrder{previous, current});
  }
  return {};
}

}  // namespace velmor::storage
