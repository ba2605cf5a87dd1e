#pragma once
// The fork step of vector index manifests: a new branch receives its
// parent's manifests as they stood at the fork, re-targeted to the new branch
// (manifest generation 1) with every ref capped at the fork version, so rows
// the parent committed after the fork never answer on the child.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// Puts of the re-targeted manifests of `source` read at `at`. Rows that are
// deleted, whose key or value does not decode, or whose manifest names
// another branch, branch generation, space or collection are skipped.
std::expected<std::vector<RowMutation>, EngineError> collect_forked_vector_index_manifests(
    EngineStorage& storage, const BranchRecord& source, const BranchRecord& target, std::uint64_t fork_version,
    AsOfPoint at);

// Nothing for fork version 0. Collects at the fork's timestamp (or version),
// else at the source's latest state, and commits what it found on the new
// branch in one commit.
std::expected<void, EngineError> copy_vector_index_manifests_at_fork(EngineStorage& storage,
                                                                     const BranchRecord& source,
                                                                     const BranchRecord& target,
                                                                     std::uint64_t fork_version,
                                                                     std::optional<std::uint64_t> fork_timestamp);

}  // namespace velmor::engine
