#pragma once
// Loading a graph into an AnalyticsSnapshot: the ids of its live node rows,
// then its live outgoing-edge rows, each handed to the builder as it is read,
// so the budget refuses a graph as soon as one row too many arrives. Node
// values are never decoded into the snapshot; reverse-edge, binding and
// type-index rows are not read.
//
// A missing branch or graph fails before any row is read. A load at the
// latest state reads the two families one after the other without pinning a
// state between them; the executor runs a database's commands one at a time,
// so no commit falls between the two scans.
//
// The executor's analytics go through load_kept_analytics_snapshot, which
// reuses a snapshot kept from an earlier command that read the same state.

#include <expected>
#include <optional>
#include <string_view>

#include "engine/codec/branch_record.h"
#include "engine/control/scopes.h"
#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "engine/data/graph/analytics/snapshot_cache.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

std::expected<AnalyticsSnapshot, EngineError> load_analytics_snapshot(const DataScope& scope, std::string_view graph,
                                                                      GraphAnalyticsBudget budget, AsOfPoint at);
std::expected<AnalyticsSnapshot, EngineError> load_analytics_snapshot_now(const DataScope& scope,
                                                                          std::string_view graph,
                                                                          GraphAnalyticsBudget budget);
// As of a commit timestamp: the newest commit at or before it.
std::expected<AnalyticsSnapshot, EngineError> load_analytics_snapshot_at(const DataScope& scope,
                                                                         std::string_view graph,
                                                                         GraphAnalyticsBudget budget,
                                                                         std::uint64_t timestamp);

// The snapshot of the graph at `at` through the database's kept snapshots:
// the kept one when it was read from the same state (the same branch
// generation and head version, or the same settled timestamp), else a fresh
// load that is then kept. A kept snapshot still
// answers to this command's own budget: more nodes or edges than it allows
// fail with the same budget error a fresh load gives.
std::expected<SharedAnalyticsSnapshot, EngineError> load_kept_analytics_snapshot(const DataScope& scope,
                                                                                std::string_view graph,
                                                                                GraphAnalyticsBudget budget,
                                                                                AsOfPoint at);

// The graph's node and edge rows at the branch head as the snapshot kept
// there says they stand, when one is kept there (a graph created in this
// session, or read by analytics since, and carried through its commits); none
// otherwise or when the head cannot be read. Valid until the next commit or
// analytics read.
std::optional<KeptGraphRows> kept_graph_rows_now(const DataScope& scope, const BranchRecord& branch,
                                                 std::string_view graph);

// After a graph is created: keeps its empty snapshot at the branch head, so
// the graph's later commits carry it forward and the first analytics after a
// load need not read the graph back. Only when the graph's node and edge
// families hold no row at all (not even a deletion); a failure to find out
// keeps nothing and is not reported.
void keep_new_graph_snapshot(const DataScope& scope, const BranchRecord& branch, std::string_view graph);

}  // namespace velmor::engine
