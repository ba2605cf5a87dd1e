#pragma once
// KeyRange: a range of table keys, first and last key inclusive; both
// non-empty, the first not after the last (unsigned bytes, a proper prefix
// first). Built only through new_key_range.

#include <expected>

#include "storage/errors/table_runtime_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

struct KeyRange {
  Bytes first_key;
  Bytes last_key;
  bool operator==(const KeyRange&) const = default;
};

// InvalidRange naming "first_key" (empty), "last_key" (empty) or "key_range"
// (first after last). Equal keys form a range of one key.
std::expected<KeyRange, TableRuntimeError> new_key_range(Bytes first_key, Bytes last_key);

}  // namespace velmor::storage
