#pragma once
// The generated-artifact charge of a built table (a flush or rewrite output).
//
// A table holding the versions of one physical key only cannot be cut smaller
// (a key's versions never span two tables), so it is admitted whatever its
// size: refusing it would leave that key's tables uncompacted, or its rows
// unflushed, for good, while the memory it takes was already spent when its
// rows were gathered. Every other table must fit the pool.

#include <expected>

#include "storage/errors/lifecycle_error.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/table/table_builder.h"

namespace velmor::storage {

bool artifact_holds_one_key(const TableArtifact& artifact);

// `StorageBudgetExceeded` on the generated-artifact pool, with `reason`, for a
// table of several keys larger than the pool allows.
std::expected<void, LifecycleError> reserve_artifact_budget(const StorageBudgetLedger& ledger,
                                                            const TableArtifact& artifact, StaticText reason);

}  // namespace velmor::storage
