#pragma once
// The engine side of the four space commands: list the product spaces of a
// branch, create one, ask whether one exists, delete one.
//
// Callers pass names that already passed their rules (the executor checks the
// branch name and the space rule, which keeps "_system_" and every other
// name with a leading underscore out). Each operation first returns the
// control plane's latched failure, then refuses a branch that is missing or
// deleted ("not_found.engine.branch").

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

// The commit a space operation made, with the counts its result reports.
struct SpaceCommit {
  CommitPoint point;
  std::uint64_t put_count = 0;
  std::uint64_t delete_count = 0;

  friend bool operator==(const SpaceCommit&, const SpaceCommit&) = default;
};

struct SpaceCreateResult {
  std::string space;
  std::optional<SpaceCommit> commit;  // absent when nothing was written
  bool created = false;
};

struct SpaceDeleteResult {
  std::string space;
  std::optional<SpaceCommit> commit;  // absent when nothing was written
  std::uint64_t deleted_rows = 0;     // data rows removed with the space
  bool deleted = false;
  bool force = false;                 // the caller's flag, echoed
};

// The latched failure, else a copy of the active record of the branch.
std::expected<BranchRecord, EngineError> active_branch_record(const ControlPlane& control_plane,
                                                              std::string_view branch);
std::expected<BranchRecord, EngineError> active_branch_record(const BranchScope& scope);

// The names of the branch's space index in index order (ascending bytes),
// every entry checked.
std::expected<std::vector<std::string>, EngineError> list_spaces(EngineStorage& storage,
                                                                 const ControlPlane& control_plane,
                                                                 std::string_view branch);
std::expected<std::vector<std::string>, EngineError> list_spaces(const BranchScope& scope);

// A listed space answers created false without writing. Otherwise the index
// and the space record are committed together; the result reports the commit
// with a put count of 1 (callers have always seen 1 for a space creation,
// although two rows are put).
std::expected<SpaceCreateResult, EngineError> create_space(EngineStorage& storage, const ControlPlane& control_plane,
                                                           std::string_view branch, std::string space);
std::expected<SpaceCreateResult, EngineError> create_space(const BranchScope& scope, std::string space);

std::expected<bool, EngineError> space_exists(EngineStorage& storage, const ControlPlane& control_plane,
                                              std::string_view branch, std::string_view space);
std::expected<bool, EngineError> space_exists(const BranchScope& scope, std::string_view space);

// "default" is refused first ("invalid_argument.engine.space_delete_default").
// A space holding visible rows is refused without force
// ("failed_precondition.engine.space_not_empty"). Fewer than kSpacePurgeChunk
// rows go in one commit with the catalog change; more are deleted in the
// two-phase form (the space first leaves the index with its record marked
// deleting, then the rows go in bounded commits, then the record). A space
// that is not listed answers deleted false, unless an earlier deletion of it
// stopped half-way, which is then finished.
std::expected<SpaceDeleteResult, EngineError> delete_space(EngineStorage& storage, const ControlPlane& control_plane,
                                                           std::string_view branch, std::string space, bool force);
std::expected<SpaceDeleteResult, EngineError> delete_space(const BranchScope& scope, std::string space, bool force);

}  // namespace velmor::engine
