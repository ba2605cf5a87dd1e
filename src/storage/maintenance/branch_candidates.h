#pragma once
// Per-branch steps of the passes that walk the runtime's branch list: what
// the cache preheat warms for a branch, and which rewrite (compaction or
// materialization) a branch's strongest rewrite pressure asks for. Both only
// read the registry; a branch that cannot be read (missing, deleted, checked
// out) is skipped without an error.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "storage/branch/branch_registry.h"
#include "storage/branch/rewrite_pressure.h"
#include "storage/errors/lifecycle_enums.h"
#include "storage/lifecycle/maintenance_task.h"

namespace velmor::storage {

struct PreheatSource {
  TableLevels level_tables;
  BranchId branch;
  std::vector<InheritedLayer> inherited;  // nearest source first
};

std::optional<PreheatSource> preheat_branch_tables(const BranchRegistry& registry, const BranchId& branch);

using RewritePressureOf = std::function<std::optional<RewritePressure>(const BranchState&)>;

// The branch's strongest rewrite pressure, or none. On the levels: level 0
// with more than 3 tables (score 250 per table; Background below 20 tables,
// Urgent below 36, then Blocking), and each deeper level but the last with
// more than 3 tables or at its byte target; the greatest by (severity,
// score, tables, bytes) wins, ties to the shallower level. On the inherited
// layers: with two or more, the layer with the most tables (then bytes, then
// the nearest), score 1000 per layer, Background below 4 layers, Urgent below
// 16, then Blocking. The inherited pressure wins only when it is greater by
// (severity, score, tables, bytes). Reads only.
std::optional<RewritePressure> branch_rewrite_pressure(const BranchState& state);
// The same answer for a commit's admission, which grades it on every commit:
// the level part is graded again only once its inputs changed (a flush or
// compaction installing tables, a new level count or window, and with a
// window every new version) and kept in the state's memo meanwhile.
// Exclusive access to the state required.
std::optional<RewritePressure> graded_rewrite_pressure(const BranchState& state);

// The two halves of it: every level candidate (level 0, then the deeper
// levels by index, not only the strongest) and the inherited-layer one.
std::vector<RewritePressure> level_rewrite_candidates(const BranchState& state);
std::optional<RewritePressure> inherited_rewrite_pressure(const BranchState& state);

// Why a candidate presses: LevelZeroTableBacklog, NonZeroLevelTableBacklog
// or InheritedLayerBacklog.
PressureReason rewrite_pressure_reason(const RewritePressure& pressure);
// The compaction of its level or the materialization of its layer.
MaintenanceTaskRequest rewrite_pressure_request(const BranchId& branch, const RewritePressure& pressure);

struct RewriteCandidate {
  RewritePressure pressure;
  std::uint8_t level = 0;  // 255 for an inherited layer
  BranchId branch;
  MaintenanceTaskRequest request;  // compaction of the level or materialization of the layer
};

std::optional<RewriteCandidate> rewrite_candidate_for_branch(const BranchRegistry& registry, const BranchId& branch,
                                                             const RewritePressureOf& pressure_of);

// The strongest of two candidates: higher severity, higher score, more
// tables, more bytes, a compaction before a materialization, the lower
// level, then the smaller branch id.
bool stronger_rewrite_candidate(const RewriteCandidate& a, const RewriteCandidate& b);

// The strongest candidate over the live branches in registry order; none
// when no branch has rewrite pressure.
std::optional<RewriteCandidate> strongest_rewrite_candidate(const BranchRegistry& registry,
                                                            const RewritePressureOf& pressure_of);

}  // namespace velmor::storage
