/*
 * Makes copies of keys and rows that belong to another branch. rewrite_row_for_branch first checks
 * the row's branch, then rebuilds its key through rewrite_physical_key_branch, so a wrong branch
 * or an invalid new key comes back as an error. rewrite_physical_key_bytes makes the same swap on
 * encoded bytes without checking the key.
 */
#include "storage/table/row_rewrite.h"

#include <algorithm>

namespace velmor::storage {

std::expected<void, BranchRuntimeError> check_row_branch(const StorageRow& row, const BranchId& branch) {
  if (row.key.branch_id != branch) {
    return std::unexpected(
        BranchRuntimeError{BranchRuntimeError::InvalidBranchRow{"physical key branch id does not match branch"}});
  }
  return {};
}

std::expected<PhysicalKey, BranchRuntimeError> rewrite_physical_key_branch(const PhysicalKey& key,
                                                                           const BranchId& target) {
  auto out = new_physical_key(target, key.space, key.storage_space, key.user_key);
  if (!out) {
    return std::unexpected(BranchRuntimeError{BranchRuntimeError::InvalidBranchRow{"rewritten physical key is invalid"}});
  }
  return std::move(*out);
}

std::expected<StorageRow, BranchRuntimeError> rewrite_row_for_branch(const StorageRow& row, const BranchId& expected,
                                                                     const BranchId& target) {
  if (auto r = check_row_branch(row, expected); !r) return std::unexpected(r.error());
  auto key = rewrite_physical_key_branch(row.key, target);
  if (!key) return std::unexpected(key.error());
  StorageRow out;
  out.key = std::move(*key);
  out.commit_version = row.commit_version;
  out.timestamp = row.timestamp;
  out.is_tombstone = row.is_tombstone;
  // For a tombstone both fields keep their defaults, even if the source row carried a value or an
  // expiry.
  if (!row.is_tombstone) {
    out.value = row.value;
    out.expiry = row.expiry;
  }
  return out;
}

Bytes rewrite_physical_key_bytes(BytesView physical, const BranchId& target) {
  Bytes out(physical.begin(), physical.end());
  // A key shorter than a branch id is returned unchanged.
  if (out.size() >= BranchId::kSize) std::copy(target.bytes().begin(), target.bytes().end(), out.begin());
  return out;
}

}  // namespace velmor::storage
