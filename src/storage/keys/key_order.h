#pragma once
// The strict order check of a sorted list of internal keys: no key twice, no
// key after its successor (unsigned bytes, a proper prefix first).

#include <expected>
#include <span>

#include "storage/errors/table_runtime_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

// The first violation as DuplicateInternalKey (a copy of the key) or
// InvalidRowOrder (copies of the earlier and the later key).
std::expected<void, TableRuntimeError> check_strict_key_order(std::span<const Bytes> keys);

}  // namespace velmor::storage
