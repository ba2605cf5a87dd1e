#pragma once
// The unsealed slice of a durable fork: the source's rows at or below the
// fork version that no table object holds yet (still in its active and
// frozen tables). They cannot be shared by reference, so the fork writes
// them into one table object named under the source branch, reads it back,
// and the child's inherited layer reads it beside the source's level tables.
// The rows keep the source's id: two forks of one source at one version over
// the same rows write, and share, the same table.
//
// Runs under the runtime mutex, inside the fork's commit quiesce.

#include <memory>
#include <set>
#include <vector>

#include "core/branch_id.h"
#include "storage/base/bytes.h"
#include "storage/keys/byte_order.h"
#include "storage/branch/branch_lifecycle.h"
#include "storage/cache/cache_runtime.h"
#include "storage/durable/durable_runtime.h"

namespace velmor::storage {

class InflightGuard;

// The tables the builder installed, and the guard that keeps a sweep off
// their objects until the child's state lists them.
struct ForkSliceOutputs {
  std::vector<TableDescriptor> installed;
  std::shared_ptr<InflightGuard> inflight;
  // The table catalog refused the slice (the fault is recorded): only the
  // guard keeps its object from a sweep.
  bool uncataloged = false;
};

// The artifact builder the durable fork hands to the branch machinery.
// Refusals: "fork unsealed slice exceeds generated artifact budget" (the
// generated-artifact pool), InvalidConfig "data_block_bytes" for a
// configured target of 0, "table runtime failed" for an identity or build
// failure, "table object read failed" when the object does not read back.
// A slice whose shared object a sweep is moving at that moment is written
// under an identity of the child's own instead.
ForkFlushHook fork_unsealed_slice_artifact_builder(DurableRuntime& durable, CacheRuntime& core,
                                                   const BranchId& source, const BranchId& child,
                                                   std::shared_ptr<ForkSliceOutputs> outputs);

// Whether `name` is in `names` (byte-wise order).
bool table_name_member(const std::set<Bytes, BytesLess>& names, BytesView name);

// The identities of every table the durable catalog records as an object.
std::set<Bytes, BytesLess> durable_table_identities(const TableManifestCatalog& catalog);

// Whether every table of the state (its own levels and its inherited layers)
// is one of `durable`: only then may a fork's table manifest list them all.
bool branch_tables_all_durable(const BranchState& state, const std::set<Bytes, BytesLess>& durable);

}  // namespace velmor::storage
