#pragma once
// The copy-on-write fork: a child state that reads the source's level
// tables, as they stood at the fork version, through one inherited layer.
// No row is copied and no table object is written: the layer shares the
// source's opened tables. Tables wholly newer than the fork version hold no
// row the child may see and are left out.

#include <cstdint>
#include <expected>

#include "core/branch_id.h"
#include "storage/branch/branch_state.h"
#include "storage/errors/branch_runtime_error.h"

namespace velmor::storage {

struct CopyOnWriteFork {
  BranchState child;
  BranchId source_branch_id;
  BranchId child_branch_id;
  std::uint64_t fork_version = 0;
  std::uint64_t attached_layer_count = 0;
  std::uint64_t inherited_table_count = 0;
};

// Refused (InvalidInheritedLayer) for a child equal to the source, a source
// that reads through layers of its own, and a source with no table holding
// a row at or before the fork version. The child takes the source's
// configuration and retained floor.
std::expected<CopyOnWriteFork, BranchRuntimeError> build_copy_on_write_fork(const BranchState& source,
                                                                            const BranchId& child,
                                                                            std::uint64_t fork_version);

}  // namespace velmor::storage
