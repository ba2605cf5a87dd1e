#include "storage/branch/branch_owned_table.h"

#include <algorithm>

namespace velmor::storage {

namespace {

bool starts_with_branch(const std::optional<Bytes>& key, const BranchId& branch) {
  const auto& id = branch.bytes();
  return key && key->size() >= id.size() && std::equal(id.begin(), id.end(), key->begin());
}

}  // namespace

std::expected<void, BranchRuntimeError> check_branch_owned_table(const BranchId& branch, const TableDescriptor& table) {
  using E = BranchRuntimeError;
  if (table.row_count == 0) return std::unexpected(E{E::InvalidBranchState{"branch-owned table must not be empty"}});
  if (!starts_with_branch(table.first_key, branch) || !starts_with_branch(table.last_key, branch)) {
    return std::unexpected(E{E::InvalidBranchRow{"branch-owned table rows must match the target branch"}});
  }
  return {};
}

}  // namespace velmor::storage
