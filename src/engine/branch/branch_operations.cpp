/*
 * Creates, forks, looks up, lists and deletes branches by keeping storage and the branch catalog
 * in step. Each changing operation runs the same sequence: check the latch and the names, record a
 * pending entry, run the storage operation, fold its summary into the record, and commit that
 * record to the catalog. Forks add a step before the catalog write, copying the vector index
 * manifests at the fork version. How an error is handled depends on how far the sequence got:
 * before the pending entry it is simply returned, after it a cleanup call comes first, and a
 * failed catalog write is returned without one.
 */
#include "engine/branch/branch_operations.h"

#include <utility>

#include "engine/branch/branch_catalog_writes.h"
#include "engine/control/database.h"
#include "engine/data/vector_index/vector_manifest_fork.h"

namespace velmor::engine {
namespace {

// Run before the catalog is consulted, so a latched control plane answers with its stored failure
// and not with a lookup result that may be out of date.
std::expected<void, EngineError> latch_check(const ControlPlane& control_plane) {
  if (auto failure = control_plane.failure()) return std::unexpected(std::move(*failure));
  return {};
}

EngineError already_exists(std::string_view name) {
  std::string message = "branch `";
  message.append(name);
  message.append("` already exists");
  return EngineError::new_error("already_exists.engine.branch", std::move(message));
}

// Shares its error code with other missing branches; the message is what tells the caller that the
// source of a fork, not the new name, is the problem.
EngineError source_not_found(std::string_view source) {
  std::string message = "source branch `";
  message.append(source);
  message.append("` does not exist");
  return EngineError::new_error("not_found.engine.branch", std::move(message));
}

EngineError branch_delete_refused(std::string message) {
  return EngineError::new_error("invalid_argument.engine.branch_delete", std::move(message));
}

// A deleted record of the name hands its successor the next generation.
std::uint64_t next_generation(const ControlPlane& control_plane, std::string_view name) {
  // Uses find_record and not find_active, since a deleted record must still be seen here. A name
  // last used at generation 3 gets 4, and a name without a record gets 1.
  const BranchRecord* previous = control_plane.find_record(name);
  return previous == nullptr ? 1 : previous->generation + 1;
}

// The checks every new branch passes before its pending entry is written:
// its identity is free and the branch index can take its name.
std::expected<void, EngineError> check_new_branch(const ControlPlane& control_plane, const BranchRecord& record) {
  // Runs before anything is written, so a failure here needs no cleanup.
  if (auto unique = check_storage_identity_unique(control_plane, record); !unique) return unique;
  return check_branch_index_capacity(control_plane, record.name);
}

// Ties the fork to one exact source: the branch id and generation are stored beside the name,
// because a name can be taken again by a later generation.
BranchParent parent_of(const BranchRecord& source, std::uint64_t fork_version,
                       std::optional<std::uint64_t> fork_timestamp) {
  return BranchParent{source.name, source.branch_id, source.generation, fork_version, fork_timestamp};
}

std::uint64_t settled_fork_version(const StorageBranchOutcome& fork, const StorageBranchSummary& summary) {
  // The version in the fork's own outcome wins, and the summary is only the fallback. With no
  // outcome version and a summary version of 12 the result is 12; with neither it is 0.
  if (fork.fork_version) return *fork.fork_version;
  return summary.fork_version.value_or(0);
}

// Fork at a version or at a timestamp (the operation's source is filled in
// once the source is resolved): the record carries no parent until storage
// says where the fork landed.
std::expected<BranchInfo, EngineError> fork_at_point(EngineStorage& storage, ControlPlane& control_plane,
                                                     std::string_view source_name, std::string name,
                                                     StorageBranchOperation operation) {
  if (auto latched = latch_check(control_plane); !latched) return std::unexpected(std::move(latched.error()));
  // The new name is tested before the source, so a call with a taken name and a missing source
  // reports the taken name.
  if (control_plane.find_active(name) != nullptr) return std::unexpected(already_exists(name));
  const BranchRecord* found = control_plane.find_active(source_name);
  if (found == nullptr) return std::unexpected(source_not_found(source_name));
  // A copy, not the pointer: the source's fields are needed again after calls that receive the
  // control plane for writing.
  const BranchRecord source = *found;
  // Replaces the empty BranchId that the two public callers put in, and must happen before the
  // operation reaches storage.
  operation.source = source.storage_branch_id;

  const std::uint64_t generation = next_generation(control_plane, name);
  // `name` is copied here because the final record below still needs it.
  BranchRecord record = new_branch_record(name, generation);
  if (auto checked = check_new_branch(control_plane, record); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Comes before the storage call, so that a fork interrupted halfway leaves an entry naming the
  // branch it was creating.
  if (auto pending = record_pending_branch_operation(storage, record, PendingBranchOperationKind::Create); !pending) {
    return std::unexpected(std::move(pending.error()));
  }
  auto forked = run_storage_branch_operation(storage, record.storage_branch_id, operation, generation);
  // A failed fork goes through settle_failed_fork, not the plain clearing of the pending entry
  // that create_branch uses.
  if (!forked) return std::unexpected(settle_failed_fork(storage, control_plane, record, std::move(forked.error())));
  const std::uint64_t fork_version = settled_fork_version(*forked, forked->summary);
  // Built anew, since only now are the fork version and timestamp known for the parent. The
  // summary is applied afterwards, as it would be lost if it had gone into the earlier record.
  BranchRecord final_record =
      new_forked_branch_record(std::move(name), generation, parent_of(source, fork_version, forked->fork_timestamp));
  apply_storage_summary(final_record, forked->summary);
  // Needs the settled fork version, and comes before the catalog write so that the branch is not
  // listed without its manifests. The storage branch exists by now, so a failure has to abandon it
  // and not merely clear the pending entry.
  if (auto copied = copy_vector_index_manifests_at_fork(storage, source, final_record, fork_version,
                                                        forked->fork_timestamp);
      !copied) {
    return std::unexpected(abandon_forked_branch(storage, control_plane, final_record, std::move(copied.error())));
  }
  // Returned without undoing the fork: a failed catalog write latches the control plane, and later
  // calls then stop at the latch check.
  if (auto written = commit_branch_catalog_record(storage, control_plane, final_record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return branch_info_from_record(final_record);
}

}  // namespace

std::expected<BranchInfo, EngineError> create_branch(EngineStorage& storage, ControlPlane& control_plane,
                                                     std::string name) {
  if (auto latched = latch_check(control_plane); !latched) return std::unexpected(std::move(latched.error()));
  if (control_plane.find_active(name) != nullptr) return std::unexpected(already_exists(name));
  // Must be read before `name` is moved into the record on the next line.
  const std::uint64_t generation = next_generation(control_plane, name);
  BranchRecord record = new_branch_record(std::move(name), generation);
  if (auto checked = check_new_branch(control_plane, record); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // From here on a failure leaves a pending entry behind, which is why the storage error below
  // goes through the cleanup call.
  if (auto pending = record_pending_branch_operation(storage, record, PendingBranchOperationKind::Create); !pending) {
    return std::unexpected(std::move(pending.error()));
  }
  auto created =
      run_storage_branch_operation(storage, record.storage_branch_id, StorageBranchOperation::create(), generation);
  if (!created) {
    return std::unexpected(
        clear_pending_branch_operation(storage, control_plane, record.name, std::move(created.error())));
  }
  // The record was made before storage had the branch; what storage reports is folded in before
  // the record is written and returned.
  apply_storage_summary(record, created->summary);
  if (auto written = commit_branch_catalog_record(storage, control_plane, record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return branch_info_from_record(record);
}

std::expected<BranchInfo, EngineError> fork_branch_current(EngineStorage& storage, ControlPlane& control_plane,
                                                           std::string_view source_name, std::string name) {
  if (auto latched = latch_check(control_plane); !latched) return std::unexpected(std::move(latched.error()));
  if (control_plane.find_active(name) != nullptr) return std::unexpected(already_exists(name));
  const BranchRecord* found = control_plane.find_active(source_name);
  if (found == nullptr) return std::unexpected(source_not_found(source_name));
  // Copied for use after the fork, when the parent is built a second time and the manifests are
  // copied.
  const BranchRecord source = *found;

  const std::uint64_t generation = next_generation(control_plane, name);
  // The fork version is unknown until storage forks; the pending entry
  // carries the parent without it.
  BranchRecord record = new_forked_branch_record(name, generation, parent_of(source, 0, std::nullopt));
  if (auto checked = check_new_branch(control_plane, record); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto pending = record_pending_branch_operation(storage, record, PendingBranchOperationKind::Create); !pending) {
    return std::unexpected(std::move(pending.error()));
  }
  auto forked = run_storage_branch_operation(storage, record.storage_branch_id,
                                             StorageBranchOperation::fork_from_head(source.storage_branch_id),
                                             generation);
  if (!forked) return std::unexpected(settle_failed_fork(storage, control_plane, record, std::move(forked.error())));
  // Asks the new branch for its summary after the fork, unlike fork_at_point, which uses the
  // summary in the fork's outcome. The fallback for the fork version and the final record both
  // draw on this answer.
  auto described =
      run_storage_branch_operation(storage, record.storage_branch_id, StorageBranchOperation::describe(), std::nullopt);
  // The fork itself has succeeded, so failing to describe it means giving up an existing storage
  // branch.
  if (!described) {
    return std::unexpected(abandon_forked_branch(storage, control_plane, record, std::move(described.error())));
  }
  const std::uint64_t fork_version = settled_fork_version(*forked, described->summary);
  BranchRecord final_record =
      new_forked_branch_record(std::move(name), generation, parent_of(source, fork_version, std::nullopt));
  apply_storage_summary(final_record, described->summary);
  // No timestamp is passed, because a fork from the head is fixed by its version alone.
  if (auto copied = copy_vector_index_manifests_at_fork(storage, source, final_record, fork_version, std::nullopt);
      !copied) {
    return std::unexpected(abandon_forked_branch(storage, control_plane, final_record, std::move(copied.error())));
  }
  if (auto written = commit_branch_catalog_record(storage, control_plane, final_record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return branch_info_from_record(final_record);
}

std::expected<BranchInfo, EngineError> fork_branch_at_version(EngineStorage& storage, ControlPlane& control_plane,
                                                              std::string_view source, std::string name,
                                                              std::uint64_t version) {
  // The empty BranchId is only a placeholder; fork_at_point fills in the source's id once the name
  // is resolved.
  return fork_at_point(storage, control_plane, source, std::move(name),
                       StorageBranchOperation::fork_at_version(BranchId{}, version));
}

std::expected<BranchInfo, EngineError> fork_branch_at_timestamp(EngineStorage& storage, ControlPlane& control_plane,
                                                                std::string_view source, std::string name,
                                                                std::uint64_t timestamp) {
  // Storage turns the timestamp into a version, and the parent then records that version along
  // with the timestamp storage reports.
  return fork_at_point(storage, control_plane, source, std::move(name),
                       StorageBranchOperation::fork_at_timestamp(BranchId{}, timestamp));
}

std::expected<BranchInfo, EngineError> get_branch(const ControlPlane& control_plane, std::string_view name) {
  // One call covers both the latch and a missing branch, so there is no separate latch check. The
  // result wraps a lent record, hence the double dereference, and the returned info is built from
  // it at once.
  auto record = control_plane.lend_active_unless_latched(name);
  if (!record) return std::unexpected(std::move(record.error()));
  return branch_info_from_record(**record);
}

std::expected<std::vector<BranchInfo>, EngineError> list_branches(const ControlPlane& control_plane) {
  if (auto latched = latch_check(control_plane); !latched) return std::unexpected(std::move(latched.error()));
  std::vector<BranchInfo> branches;
  // The catalog also holds records of deleted branches, which are skipped. If none is active the
  // result is an empty list, not an error.
  for (const auto& [name, record] : control_plane.catalog()) {
    if (record.is_active()) branches.push_back(branch_info_from_record(record));
  }
  return branches;
}

std::expected<BranchDeleteOutcome, EngineError> delete_branch(EngineStorage& storage, ControlPlane& control_plane,
                                                              std::string_view name) {
  if (auto latched = latch_check(control_plane); !latched) return std::unexpected(std::move(latched.error()));
  // The refusals come before the lookup, so deleting an unknown name while only one branch is
  // active reports the last-branch refusal and not a missing branch.
  if (name == control_plane.default_branch()) {
    return std::unexpected(branch_delete_refused("default branch cannot be deleted"));
  }
  // With two active branches a delete may go ahead and leaves one; with one it is refused.
  if (control_plane.active_branch_count() < 2) {
    return std::unexpected(branch_delete_refused("delete would remove the last active branch"));
  }
  auto found = control_plane.require_active(name);
  if (!found) return std::unexpected(std::move(found.error()));
  // Owned by this function, since the summary changes it below before it is written back.
  BranchRecord record = std::move(*found);

  if (auto pending = record_pending_branch_operation(storage, record, PendingBranchOperationKind::Delete); !pending) {
    return std::unexpected(std::move(pending.error()));
  }
  // Passes the record's generation, so the request names this use of the branch name and not just
  // its storage id.
  auto deleted =
      run_storage_branch_operation(storage, record.storage_branch_id, StorageBranchOperation::del(), record.generation);
  if (!deleted) {
    return std::unexpected(
        clear_pending_branch_operation(storage, control_plane, record.name, std::move(deleted.error())));
  }
  // Taken before the summary is applied, because that may change the record's generation and the
  // outcome reports the value before and after.
  const std::uint64_t generation_before = record.generation;
  apply_storage_summary(record, deleted->summary);
  // The record is written back, not erased, which lets next_generation continue the count when the
  // name is used again.
  if (auto written = commit_branch_catalog_record(storage, control_plane, record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return BranchDeleteOutcome{branch_info_from_record(record), generation_before, record.generation,
                             deleted->release};
}

// The overloads from here on only unpack `ops` and forward, so checks and error handling stay in
// the functions above.
std::expected<BranchInfo, EngineError> create_branch(const BranchOps& ops, std::string name) {
  return create_branch(ops.database.storage(), ops.control_plane, std::move(name));
}

std::expected<BranchInfo, EngineError> fork_branch_current(const BranchOps& ops, std::string_view source,
                                                           std::string name) {
  return fork_branch_current(ops.database.storage(), ops.control_plane, source, std::move(name));
}

std::expected<BranchInfo, EngineError> fork_branch_at_version(const BranchOps& ops, std::string_view source,
                                                              std::string name, std::uint64_t version) {
  return fork_branch_at_version(ops.database.storage(), ops.control_plane, source, std::move(name), version);
}

std::expected<BranchInfo, EngineError> fork_branch_at_timestamp(const BranchOps& ops, std::string_view source,
                                                                std::string name, std::uint64_t timestamp) {
  return fork_branch_at_timestamp(ops.database.storage(), ops.control_plane, source, std::move(name), timestamp);
}

// Needs the control plane alone; storage is not touched for a lookup or a listing.
std::expected<BranchInfo, EngineError> get_branch(const BranchOps& ops, std::string_view name) {
  return get_branch(ops.control_plane, name);
}

std::expected<std::vector<BranchInfo>, EngineError> list_branches(const BranchOps& ops) {
  return list_branches(ops.control_plane);
}

std::expected<BranchDeleteOutcome, EngineError> delete_branch(const BranchOps& ops, std::string_view name) {
  return delete_branch(ops.database.storage(), ops.control_plane, name);
}

}  // namespace velmor::engine
