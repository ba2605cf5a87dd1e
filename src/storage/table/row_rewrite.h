#pragma once
// Moving rows and keys between a child branch and its parent: every key
// carries its branch's 16 bytes, so reading an inherited layer rewrites the
// lookup key to the parent and each row found there back to the child. All
// of these work on copies.

#include <expected>

#include "core/branch_id.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/keys/physical_key.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

// Refuses a row of another branch: "physical key branch id does not match branch".
std::expected<void, BranchRuntimeError> check_row_branch(const StorageRow& row, const BranchId& branch);
// "rewritten physical key is invalid" when the copy is not a valid key.
std::expected<PhysicalKey, BranchRuntimeError> rewrite_physical_key_branch(const PhysicalKey& key,
                                                                           const BranchId& target);
// The row must carry `expected`; a tombstone stays a tombstone without value or expiry.
std::expected<StorageRow, BranchRuntimeError> rewrite_row_for_branch(const StorageRow& row, const BranchId& expected,
                                                                     const BranchId& target);
// The physical key bytes of `physical` with its leading branch id replaced.
Bytes rewrite_physical_key_bytes(BytesView physical, const BranchId& target);

}  // namespace velmor::storage
