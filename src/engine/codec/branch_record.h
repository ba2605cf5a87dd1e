#pragma once
// The branch catalog's records: one BranchRecord for every branch name ever
// created (deleted ones stay, so that a later branch of the same name gets
// the next generation), the kind of a branch operation in flight, and the
// caller-facing BranchInfo.

#include <cstdint>
#include <optional>
#include <string>

#include "core/branch_id.h"

namespace velmor::engine {

enum class BranchStatus : std::uint8_t { Active = 0, Deleted = 1 };

// Where a branch was forked from.
struct BranchParent {
  std::string name;
  BranchId branch_id;
  std::uint64_t generation = 0;
  std::uint64_t fork_version = 0;
  std::optional<std::uint64_t> fork_timestamp;

  friend bool operator==(const BranchParent&, const BranchParent&) = default;
};

// The last merge into a branch.
struct MergeParent {
  std::string source_name;
  BranchId source_branch_id;
  std::uint64_t source_generation = 0;
  std::uint64_t merged_at = 0;  // commit version of the merge on the target
  std::optional<std::uint64_t> merged_timestamp;
  // The source's version the merge took; the next merge's branch point.
  std::optional<std::uint64_t> source_merged_version;

  friend bool operator==(const MergeParent&, const MergeParent&) = default;
};

struct BranchRecord {
  std::string name;
  BranchId branch_id;
  // The storage branch holding the branch's rows: branch_id, except that the
  // all-zero identity is stored under sixteen 0x01 bytes.
  BranchId storage_branch_id;
  std::uint64_t generation = 0;
  BranchStatus status = BranchStatus::Active;
  std::optional<BranchParent> parent;
  std::optional<std::uint64_t> created_at;  // commit versions from storage's summary
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t state_revision = 0;
  std::optional<MergeParent> merge_parent;

  bool is_active() const { return status == BranchStatus::Active; }

  friend bool operator==(const BranchRecord&, const BranchRecord&) = default;
};

// The kind byte of a pending branch operation. Create also covers the three
// forks.
enum class PendingBranchOperationKind : std::uint8_t { Create = 0, Delete = 1, Merge = 2 };

struct PendingBranchRecord {
  PendingBranchOperationKind kind = PendingBranchOperationKind::Create;
  BranchRecord record;

  friend bool operator==(const PendingBranchRecord&, const PendingBranchRecord&) = default;
};

// What branch get, list, create, fork and delete hand to their callers: the
// record without its storage identity.
struct BranchInfo {
  std::string name;
  BranchId branch_id;
  std::uint64_t generation = 0;
  BranchStatus status = BranchStatus::Active;
  std::optional<BranchParent> parent;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t state_revision = 0;
  std::optional<MergeParent> merge_parent;

  friend bool operator==(const BranchInfo&, const BranchInfo&) = default;
};

BranchInfo branch_info_from_record(const BranchRecord& record);

// A record for a new branch, before its storage operation: identities derived
// from the name, status active, no parent, no lifecycle versions, state
// revision 0, no merge source.
BranchRecord new_branch_record(std::string name, std::uint64_t generation);
BranchRecord new_forked_branch_record(std::string name, std::uint64_t generation, BranchParent parent);

}  // namespace velmor::engine
