#pragma once
// Building the ControlPlane of a database at open: writing the control plane
// of a new database, or reading an existing one back, checking every row,
// settling branch operations that were interrupted between their storage step
// and their catalog step, and loading the branch catalog.
//
// Control rows live on the control storage branch (sixteen 0xF0 bytes) and
// are always read at its head.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/codec/branch_record.h"
#include "engine/control/control_plane.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// Sets up a new database: the control and default storage branches, the
// default branch's space catalog ("default" and "_system_"), then the nine
// control rows in one commit. The default branch is the requested name, else
// "default".
std::expected<ControlPlane, EngineError> create_control_plane(EngineStorage& storage,
                                                              std::optional<std::string> requested_default);

// Loads and checks an existing database's control plane. A database whose
// creation stopped before its control rows were committed (none of them
// exists) is finished here instead of refused, so an interrupted creation
// never leaves a database that cannot open.
std::expected<ControlPlane, EngineError> load_control_plane(EngineStorage& storage,
                                                            const std::optional<std::string>& requested_default);

// The value of a required control row: a missing row is
// "data_loss.engine.control_plane_missing" "required control-plane row is
// missing"; a read that finds no control storage branch (a NotFound error) is
// "required control-plane storage branch is missing".
std::expected<storage::Bytes, EngineError> read_required_control_row(EngineStorage& storage, storage::Bytes key,
                                                                     EngineStorageSpace space);

// Settles each pending name in order; the first failure stops.
std::expected<void, EngineError> reconcile_pending_branch_operations(EngineStorage& storage,
                                                                     const std::vector<std::string>& pending);
// One commit: an empty pending index, the pending entry deleted and, when a
// record is given, the branch record rewritten.
std::expected<void, EngineError> settle_pending_branch_operation(EngineStorage& storage, const std::string& name,
                                                                 const std::optional<BranchRecord>& record);

// The nine control rows of a new database, in their fixed order.
// The branch index: the names of the "branch:index" row in stored order,
// then the name of each addition row in key order. Nothing removes a name, so
// a name listed twice is damage the loader reports.
std::expected<std::vector<std::string>, EngineError> read_branch_index(EngineStorage& storage);
// The addition row that puts `name` into the branch index.
std::expected<RowMutation, EngineError> branch_index_addition(std::string_view name);

std::expected<std::vector<RowMutation>, EngineError> new_database_control_rows(const BranchRecord& default_record);

}  // namespace velmor::engine
