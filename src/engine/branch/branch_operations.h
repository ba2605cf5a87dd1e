#pragma once
// Creating, forking, deleting, reading and listing branches.
//
// Every operation first returns a copy of the control plane's latched failure
// when there is one. The changing ones bracket one storage branch operation
// between a pending entry and a catalog update (branch_catalog_writes.h), so
// that a crash or a failed catalog write leaves a trace the next open settles.
// A name keeps its record for ever: deleting marks it deleted, and creating or
// forking the name again gives the next generation (and the same identity).
//
// Names reach these operations already checked by the branch name rule.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/branch_record.h"
#include "engine/control/control_plane.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

struct BranchDeleteOutcome {
  BranchInfo branch;  // the record after the delete (status deleted)
  std::optional<std::uint64_t> generation_before;
  std::optional<std::uint64_t> generation_after;
  std::optional<BranchReleaseCounts> cleanup;  // what storage released
};

// An empty branch. "already_exists.engine.branch" when the name is active or
// its identity is already used by another name.
std::expected<BranchInfo, EngineError> create_branch(EngineStorage& storage, ControlPlane& control_plane,
                                                     std::string name);
std::expected<BranchInfo, EngineError> create_branch(const BranchOps& ops, std::string name);

// A new branch holding the source's current head. "source branch `<name>`
// does not exist" when the source is missing or deleted.
std::expected<BranchInfo, EngineError> fork_branch_current(EngineStorage& storage, ControlPlane& control_plane,
                                                           std::string_view source, std::string name);
std::expected<BranchInfo, EngineError> fork_branch_current(const BranchOps& ops, std::string_view source,
                                                           std::string name);
// A new branch holding the source as of a commit version; storage refuses a
// version it no longer keeps.
std::expected<BranchInfo, EngineError> fork_branch_at_version(EngineStorage& storage, ControlPlane& control_plane,
                                                              std::string_view source, std::string name,
                                                              std::uint64_t version);
std::expected<BranchInfo, EngineError> fork_branch_at_version(const BranchOps& ops, std::string_view source,
                                                              std::string name, std::uint64_t version);
// A new branch holding the source as of a timestamp (microseconds since the
// Unix epoch).
std::expected<BranchInfo, EngineError> fork_branch_at_timestamp(EngineStorage& storage, ControlPlane& control_plane,
                                                                std::string_view source, std::string name,
                                                                std::uint64_t timestamp);
std::expected<BranchInfo, EngineError> fork_branch_at_timestamp(const BranchOps& ops, std::string_view source,
                                                                std::string name, std::uint64_t timestamp);

// The active branch of the name ("not_found.engine.branch" otherwise).
std::expected<BranchInfo, EngineError> get_branch(const ControlPlane& control_plane, std::string_view name);
std::expected<BranchInfo, EngineError> get_branch(const BranchOps& ops, std::string_view name);
// Every active branch, ascending by the bytes of the name.
std::expected<std::vector<BranchInfo>, EngineError> list_branches(const ControlPlane& control_plane);
std::expected<std::vector<BranchInfo>, EngineError> list_branches(const BranchOps& ops);

// Refuses the default branch and the last active branch
// ("invalid_argument.engine.branch_delete"; the second check comes before the
// existence check), then a missing or deleted name.
std::expected<BranchDeleteOutcome, EngineError> delete_branch(EngineStorage& storage, ControlPlane& control_plane,
                                                              std::string_view name);
std::expected<BranchDeleteOutcome, EngineError> delete_branch(const BranchOps& ops, std::string_view name);

}  // namespace velmor::engine
