/*
 * Looks up branches in the registry and picks the one whose tables most need rewriting. The caller
 * supplies the pressure measure; each branch's pressure becomes a compaction or materialization
 * request, and a strict ordering picks the strongest. A missing entry or one without state yields
 * no result.
 */
#include "storage/lifecycle/maintenance/branch_candidates.h"

#include <tuple>

namespace velmor::storage {

std::optional<PreheatSource> preheat_branch_tables(const BranchRegistry& registry, const BranchId& branch) {
  auto entry = registry_branch_entry(registry, branch);
  if (!entry || entry->state == nullptr) return std::nullopt;
  return PreheatSource{entry->state->levels, branch, entry->state->inherited};
}

std::optional<RewriteCandidate> rewrite_candidate_for_branch(const BranchRegistry& registry, const BranchId& branch,
                                                             const RewritePressureOf& pressure_of) {
  auto entry = registry_branch_entry(registry, branch);
  if (!entry || entry->state == nullptr) return std::nullopt;
  auto pressure = pressure_of(*entry->state);
  if (!pressure) return std::nullopt;
  RewriteCandidate c;
  c.pressure = *pressure;
  c.branch = branch;
  if (pressure->on_level) {
    c.level = pressure->level;
    c.request = new_compaction_task(branch, pressure->level);
  } else {
    // Materialization has no level, so 255 stands in. In the comparison it becomes 255 - 255 = 0.
    c.level = 255;
    c.request = new_materialization_task(branch, pressure->layer);
  }
  return c;
}

bool stronger_rewrite_candidate(const RewriteCandidate& a, const RewriteCandidate& b) {
  auto key = [](const RewriteCandidate& c) {
    // Fields are compared left to right and larger wins. The level is inverted so that lower
    // levels win: level 0 gives 255, level 3 gives 252.
    return std::tuple(c.pressure.severity, c.pressure.score, c.pressure.tables, c.pressure.bytes,
                      c.pressure.on_level, static_cast<std::uint8_t>(255 - c.level));
  };
  if (key(a) != key(b)) return key(a) > key(b);
  // Full ties go to the smaller branch id, so the winner does not depend on the order in which the
  // registry is walked.
  return a.branch.bytes() < b.branch.bytes();
}

std::optional<RewriteCandidate> strongest_rewrite_candidate(const BranchRegistry& registry,
                                                            const RewritePressureOf& pressure_of) {
  std::optional<RewriteCandidate> best;
  for (const auto& [id, entry] : registry.entries) {
    // Deleted branches are skipped here because the per-branch lookup does not test the flag.
    if (entry.descriptor.deleted) continue;
    auto candidate = rewrite_candidate_for_branch(registry, id, pressure_of);
    if (candidate && (!best || stronger_rewrite_candidate(*candidate, *best))) best = std::move(candidate);
  }
  return best;
}

}  // namespace velmor::storage
