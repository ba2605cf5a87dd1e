#pragma once
// The reclaim section of a durable runtime's storage footprint: the reclaim
// statistics and, when asked for, the detailed audit of where every byte
// lies (live and unreferenced table objects, quarantine copies, snapshots,
// timeline segments, reclaimable and tail WAL). A figure that cannot be
// established is left absent; the call never fails.

#include "storage/lifecycle/reclaim_report.h"

namespace velmor::storage {

struct CacheRuntime;
struct DurableRuntime;

// Under the runtime mutex.
ReclaimReport collect_reclaim_audit(DurableRuntime& durable, const CacheRuntime& core, bool detailed);

}  // namespace velmor::storage
