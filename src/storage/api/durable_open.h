#pragma once
// The durable open: a directory database brought up as a storage runtime.
//
// The engine refuses an old layout first (`reject_legacy_layout`), builds a
// directory object backend over the path and hands it to
// `open_durable_runtime`. The open takes the directory's writer lock, loads
// or creates the database manifest, opens the WAL, rebuilds the branches and
// their rows from the branch catalog and the WAL, and returns a handle of
// kind `RuntimeKind::Durable`. Every failure leaves nothing running and
// releases the writer lock.
//
// The durable runtime keeps its rows, branch states and published views in
// the same in-memory core as the cache runtime (`LockedRuntime::core()`), so
// every read, scan, history and branch lookup works on either kind
// unchanged; commits, branch operations, maintenance requests and close add
// their persistence step around that core (`LockedRuntime::durable()`).
//
// Once open, the handle answers:
// - commits through `commit_batch` (write groups, WAL append; "always" syncs
//   the WAL before answering, "standard" hands the bytes to the operating
//   system and syncs within the append flush interval);
// - branch create, fork, clear and delete through the branch operations,
//   each published to the branch catalog before it is answered;
// - `run_maintenance` with kind Checkpoint and no branch: the creation proof.
//   Until checkpoints exist it syncs the WAL and answers a completed pass;
// - `close_runtime`: quiesces commits, syncs the WAL, records the watermark
//   and releases the writer lock (close step bit 2 set when synced).

#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

#include "storage/api/storage_runtime.h"
#include "storage/backend/object_backend.h"
#include "storage/errors/storage_api_error.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/lifecycle/open_options.h"

namespace velmor::storage {

// Refuses a directory that holds a regular file "velmor.toml" or "MANIFEST"
// directly inside it (a database of a layout before the first stable
// format): "failed_precondition.storage_api.incompatible_layout". A
// directory of either name, or a probe that cannot read metadata, does not
// count.
std::expected<void, StorageApiError> reject_legacy_layout(const std::filesystem::path& path);

// Opens the durable runtime over `backend` (the directory backend of the
// database path). `options.mode` must be DurableLocalStandard or
// DurableLocalAlways. The descriptor's `created` says whether this open
// created the database (no manifest existed).
std::expected<std::pair<RuntimeDescriptor, std::unique_ptr<StorageRuntime>>, StorageApiError> open_durable_runtime(
    const OpenOptions& options, BackendHandle backend);

// The first steps of that open, on their own: the checked options turned
// into the durable open plan, and the in-memory core, still Recovering, that
// recovery rebuilds (`recover_durable_runtime`).
std::expected<DurableOpenPlan, StorageApiError> durable_open_plan(const OpenOptions& options);
std::expected<std::unique_ptr<CacheRuntime>, StorageApiError> new_durable_core(const DurableOpenPlan& plan);

}  // namespace velmor::storage
