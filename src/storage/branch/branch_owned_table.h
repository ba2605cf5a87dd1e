#pragma once
// The checks a table passes before a branch owns it in its levels: the
// descriptor states the facts of the object its reader opened, it holds
// rows, and the two ends of its key range carry the branch's id (every
// internal key begins with the 16 bytes of its branch), so a table built
// from another branch's rows is never read as this branch's. Only the ends
// are tested; the rows are not read.

#include <expected>

#include "core/branch_id.h"
#include "storage/backend/table_object_facts.h"
#include "storage/errors/branch_runtime_error.h"
#include "storage/table/table_descriptor.h"

namespace velmor::storage {

// What the durable table catalog (or the manifest entry it is filled from)
// records of a table object beyond the descriptor: its size and block count.
struct RecordedTableObject {
  std::uint64_t byte_count = 0;
  std::uint32_t data_block_count = 0;
};

// A descriptor names its table by the identity its object facts carry:
// InvalidBranchState "table descriptor identity must match table facts
// identity" otherwise, where one name would stand for another's object.
std::expected<void, BranchRuntimeError> check_table_descriptor_identity(BytesView identity, const TableObjectFacts& facts);

// In this order: InvalidBranchState "branch-owned table descriptor facts
// must match reader facts" (row count, key range, commit range, and, when
// `recorded` is given, the name the reader was opened under, which is the
// table identity, and the recorded byte count and data block count; a table
// without an object reader is not compared), InvalidBranchState
// "branch-owned table must not be empty", InvalidBranchRow "branch-owned
// table rows must match the target branch". Callers without the catalog at
// hand (the branch layer's installs) pass no record: the durable publication
// that hands them the tables has compared those three already.
std::expected<void, BranchRuntimeError> check_branch_owned_table(const BranchId& branch, const TableDescriptor& table,
                                                                 const RecordedTableObject* recorded = nullptr);

// The table as `branch` will own it in its levels, once
// check_branch_owned_table passes; on a refusal the table is dropped.
std::expected<TableDescriptor, BranchRuntimeError> new_branch_owned_table(const BranchId& branch, TableDescriptor table,
                                                                          const RecordedTableObject* recorded = nullptr);

}  // namespace velmor::storage
