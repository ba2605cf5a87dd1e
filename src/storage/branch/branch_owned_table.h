#pragma once
// The checks a table passes before a branch owns it in its levels: the
// descriptor states the facts of the object its reader opened, it holds
// rows, and the two ends of its key range carry the branch's id (every
// internal key begins with the 16 bytes of its branch), so a table built
// from another branch's rows is never read as this branch's. Only the ends
// are tested; the rows are not read.

#include <expected>

#include "core/branch_id.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

// In this order: InvalidBranchState "branch-owned table descriptor facts
// must match reader facts" (row count, key range, commit range; a table
// without an object reader is not compared), InvalidBranchState
// "branch-owned table must not be empty", InvalidBranchRow "branch-owned
// table rows must match the target branch".
std::expected<void, BranchRuntimeError> check_branch_owned_table(const BranchId& branch, const TableDescriptor& table);

// The table as `branch` will own it in its levels, once
// check_branch_owned_table passes; on a refusal the table is dropped.
std::expected<TableDescriptor, BranchRuntimeError> new_branch_owned_table(const BranchId& branch, TableDescriptor table);

}  // namespace velmor::storage
