// Database-level operations that need only the guards: resolving a
// wall-clock instant to a commit version, and the remote-origin provenance
// row of a cloned database.

#include <utility>

#include "engine/control/database.h"
#include "engine/persistence/control_keys.h"

namespace velmor::engine {

namespace {

// The single key under which the origin is both written and read. Reader and writer share this
// helper so that key, control branch and space cannot drift apart.
StorageRowKey remote_origin_row() {
  return StorageRowKey{remote_origin_key(), kControlBranchId, EngineStorageSpace::IdentityRows};
}

}  // namespace

// The branch name is used only to find the record; the lookup itself runs on the record's storage
// branch id. A closed handle, a latched failure or an inactive branch ends the call before storage
// is read.
std::expected<std::uint64_t, EngineError> Database::version_at_time(std::string_view branch, std::uint64_t instant) {
  auto record = guarded_active_branch(branch);
  if (!record) return std::unexpected(std::move(record.error()));
  return resolve_wall_clock_version(*storage_, (*record)->storage_branch_id, instant);
}

std::expected<std::uint64_t, EngineError> Database::commit_timestamp_at_time(std::string_view branch,
                                                                           std::uint64_t instant) {
  auto record = guarded_active_branch(branch);
  if (!record) return std::unexpected(std::move(record.error()));
  return resolve_wall_clock_timestamp(*storage_, (*record)->storage_branch_id, instant);
}

// There are three outcomes: an error when a guard, the read or the decoding fails, an empty
// optional when no origin row exists, and the decoded origin otherwise. Having no origin is
// therefore not an error.
std::expected<std::optional<RemoteOrigin>, EngineError> Database::remote_origin() {
  if (!open_) return std::unexpected(runtime_closed_error());
  if (auto failure = control_plane_->failure()) return std::unexpected(std::move(*failure));
  auto value = read_point_value(*storage_, remote_origin_row(), AsOfPoint::latest());
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<RemoteOrigin>{};
  auto origin = decode_remote_origin(**value);
  if (!origin) return std::unexpected(std::move(origin.error()));
  return std::optional<RemoteOrigin>{std::move(*origin)};
}

// The row key is fixed, so recording a second origin supersedes the first for readers, which read
// at the latest point. The commit names the same control branch as the row key.
std::expected<void, EngineError> Database::record_remote_origin(const RemoteOrigin& origin) {
  if (!open_) return std::unexpected(runtime_closed_error());
  if (auto failure = control_plane_->failure()) return std::unexpected(std::move(*failure));
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(remote_origin_row(), encode_remote_origin(origin)));
  auto committed = commit_rows(*storage_, RowCommitRequest{std::nullopt, std::move(mutations), kControlBranchId});
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace velmor::engine
