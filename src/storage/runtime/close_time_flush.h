#pragma once
// The close-time flush: before the close's checkpoint, every live branch
// that holds at least a threshold of unflushed rows (its active table and its
// frozen tables) has them written into table objects, so the checkpoint need
// not carry them and the next open has little to restore from the log. A
// branch that fails to flush does not stop the others and does not fail the
// close: its rows stay in the log and the checkpoint, and the runtime's
// recovery health records the fault.
//
// Runs on the closing thread under the runtime mutex, after the workers
// stopped (the lifecycle is Closing).

#include <cstdint>

#include "storage/cache/cache_runtime.h"

namespace velmor::storage {

struct DurableRuntime;

// The first pass skips branches with less than this much unflushed data.
inline constexpr std::uint64_t kCloseFlushThresholdBytes = 65536;
inline constexpr StaticText kCloseFlushFailed = "close-time flush failed; the checkpoint snapshots the delta";

// The branches flushed; failures become the recovery fault above.
std::uint64_t run_close_time_flush(DurableRuntime& durable, CacheRuntime& core, std::uint64_t threshold_bytes);

}  // namespace velmor::storage
