/*
 * Builds the in-memory records for new and forked branches, the fork on top of the plain one, and
 * copies a record into its caller-facing form.
 */
#include "engine/codec/branch_record.h"

#include <utility>

#include "engine/validation/branch_identity.h"

namespace velmor::engine {

BranchInfo branch_info_from_record(const BranchRecord& record) {
  return BranchInfo{
      .name = record.name,
      .branch_id = record.branch_id,
      .generation = record.generation,
      .status = record.status,
      .parent = record.parent,
      .created_at = record.created_at,
      .deleted_at = record.deleted_at,
      .state_revision = record.state_revision,
      .merge_parent = record.merge_parent,
  };
}

BranchRecord new_branch_record(std::string name, std::uint64_t generation) {
  // Derived before the move below, which leaves the parameter's contents unspecified.
  const BranchId id = derive_branch_id(name);
  BranchRecord record;
  record.name = std::move(name);
  record.branch_id = id;
  record.storage_branch_id = storage_branch_id_for(id);
  record.generation = generation;
  return record;
}

BranchRecord new_forked_branch_record(std::string name, std::uint64_t generation, BranchParent parent) {
  // A fork's identities come from its own name, as for any new branch; the parent adds only its
  // origin.
  BranchRecord record = new_branch_record(std::move(name), generation);
  record.parent = std::move(parent);
  return record;
}

}  // namespace velmor::engine
