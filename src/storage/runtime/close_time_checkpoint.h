#pragma once
// The close's checkpoint: before a durable runtime closes, the commits that
// only the log holds go into a fresh snapshot, so that the next open starts
// from it and the log behind it can go. Branches holding 64 KiB or more of
// unflushed rows are flushed first (their rows then need not be in the
// snapshot), one checkpoint runs with the truncation of the log behind it,
// and once it published, the snapshots it replaced are pruned.
//
// Nothing here fails the close: a failed branch flush or snapshot prune is a
// recovery fault, and an error of the checkpoint itself is returned for the
// close to record as a failed checkpoint. Either way the log keeps every
// commit a snapshot does not hold.
//
// Runs on the closing thread under the runtime mutex, with commits
// quiesced by the close, after the workers stopped.

#include <chrono>
#include <expected>
#include <optional>

#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_error.h"

namespace velmor::storage {

// Skipped without a close budget, and when the last checkpoint covers every
// commit; otherwise ran, with the kind of the checkpoint's result. A
// checkpoint deferred for the size of its delta gets one more try after
// every branch with any unflushed row is flushed. The error of a
// checkpoint that could not run is returned, and so is
// CheckpointPublicationFailed "checkpoint snapshot id overflow" before
// anything is written when the next snapshot id is the last one (no later
// snapshot could follow it).
std::expected<CloseCheckpointResult, LifecycleError> run_close_time_checkpoint(
    DurableRuntime& durable, CacheRuntime& core, std::optional<std::chrono::nanoseconds> budget);

}  // namespace velmor::storage
