/*
 * Grades how badly a branch needs a rewrite and turns the answer into a maintenance request. A
 * visitor yields the pressures of the branch's own levels, a separate function grades its
 * inherited layers, and the stronger of the two stands for the branch. The registry functions at
 * the end apply a grading function supplied by the caller to one branch, or to each live branch to
 * find the strongest. Admission takes a path that keeps the level part in a memo inside the branch
 * state.
 */
#include "storage/maintenance/branch_candidates.h"

#include <tuple>

#include "core/panic.h"
#include "core/saturating.h"
#include "storage/branch/compaction_plan.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

namespace {

// Tuples compare from left to right, so a later figure counts only when all earlier ones are
// equal: a higher severity wins over any score. This relies on the severity enumerators being
// declared in rising order.
auto pressure_key(const RewritePressure& p) { return std::tuple(p.severity, p.score, p.tables, p.bytes); }

RewritePressure level_pressure(const LevelCandidate& c, std::size_t level) {
  RewritePressure p;
  p.score = c.score;
  p.tables = c.table_count;
  p.bytes = c.byte_total;
  p.severity = c.severity;
  p.on_level = true;
  p.level = static_cast<std::uint8_t>(level);
  return p;
}

// Hands each level's rewrite candidate to `take`, shallowest first. The
// byte figures go through buffers kept per thread: the grading runs on every
// commit's admission and would otherwise allocate twice each time.
template <class Take>
void visit_level_rewrite_candidates(const BranchState& state, Take&& take) {
  bool any = false;
  const std::uint64_t level_zero = state.levels.empty() ? 0 : state.levels[0].size();
  // Four tables are the first to press, with a score of 4 * 250 = 1000; three or fewer yield no
  // level 0 candidate.
  if (level_zero > 3) {
    RewritePressure p;
    p.tables = level_zero;
    for (const TableDescriptor& t : state.levels[0]) p.bytes = saturating_add(p.bytes, table_size_bytes(t));
    p.score = saturating_mul(250, level_zero);
    p.severity = level_zero_severity(level_zero);
    p.on_level = true;
    p.level = 0;
    take(p);
    any = true;
  }
  // `take` must not start another visit on the same thread: that would refill these buffers while
  // the loop below still reads `targets`.
  thread_local std::vector<std::uint64_t> level_bytes;
  thread_local std::vector<std::uint64_t> targets;
  branch_level_bytes_into(state, level_bytes);
  level_target_bytes_into(level_bytes, targets);
  // Level 0 was graded by its table count above, so this starts at 1. The cap of 255 keeps the
  // index within the `uint8_t` that carries the level.
  for (std::size_t level = 1; level < state.levels.size() && level < targets.size() && level <= 255; ++level) {
    auto c = deeper_level_candidate(state, static_cast<BranchLevel>(level), state.levels[level].size(), targets[level]);
    if (c) {
      take(level_pressure(*c, level));
      any = true;
    }
  }
  // Versions a retained-history window lets go are worked off once nothing
  // presses, so a follow-up is queued while they remain.
  if (!any) {
    if (auto c = prunable_version_candidate(state)) take(level_pressure(*c, c->level));
  }
}

}  // namespace

// Keeps the order of the visit, not an order of strength. When the version pruning candidate
// appears, it is the only element.
std::vector<RewritePressure> level_rewrite_candidates(const BranchState& state) {
  std::vector<RewritePressure> out;
  visit_level_rewrite_candidates(state, [&](const RewritePressure& p) { out.push_back(p); });
  return out;
}

namespace {

std::optional<RewritePressure> level_rewrite_pressure(const BranchState& state) {
  std::optional<RewritePressure> best;
  visit_level_rewrite_candidates(state, [&](const RewritePressure& p) {
    // Strictly greater: a tie keeps the shallower level.
    if (!best || pressure_key(p) > pressure_key(*best)) best = p;
  });
  return best;
}

}  // namespace

// The layers press through their number, while the table and byte figures of each layer only
// decide which one to materialize.
std::optional<RewritePressure> inherited_rewrite_pressure(const BranchState& state) {
  const std::uint64_t layers = state.inherited.size();
  if (layers < 2) return std::nullopt;
  std::size_t chosen = 0;
  std::uint64_t chosen_tables = 0;
  std::uint64_t chosen_bytes = 0;
  for (std::size_t i = 0; i < state.inherited.size(); ++i) {
    const TableLevels& levels = state.inherited[i].levels;
    const std::uint64_t tables = level_table_count(levels);
    std::uint64_t bytes = 0;
    for (const auto& level : levels) {
      for (const TableDescriptor& t : level) bytes = saturating_add(bytes, table_size_bytes(t));
    }
    // The first layer is taken unconditionally, so a choice exists even if no layer has tables.
    // Later ones must be strictly greater, which keeps the nearer layer on a tie. For (tables,
    // bytes) of (2, 90), (5, 50), (5, 80) the choice moves from index 0 to 1 to 2.
    if (i == 0 || tables > chosen_tables || (tables == chosen_tables && bytes > chosen_bytes)) {
      chosen = i;
      chosen_tables = tables;
      chosen_bytes = bytes;
    }
  }
  RewritePressure p;
  p.score = saturating_mul(layers, 1000);
  // This is the number of layers, not the tables of the chosen one, whereas `bytes` below belongs
  // to the chosen layer alone.
  p.tables = layers;
  p.bytes = chosen_bytes;
  // Three layers give score 3000 and Background, four give 4000 and Urgent, sixteen give 16000 and
  // Blocking.
  p.severity = layers < 4 ? PressureSeverity::Background
               : (layers < 16 ? PressureSeverity::Urgent : PressureSeverity::Blocking);
  p.on_level = false;
  p.level = 0;
  // An index into `state.inherited` as it is now, so it names the right layer only while that list
  // is unchanged.
  p.layer = chosen;
  return p;
}

namespace {

std::optional<RewritePressure> stronger_of(std::optional<RewritePressure> level,
                                           std::optional<RewritePressure> inherited) {
  // Strictly greater again, so equal keys favour the branch's own levels.
  if (inherited && (!level || pressure_key(*inherited) > pressure_key(*level))) return inherited;
  return level;
}

}  // namespace

std::optional<RewritePressure> branch_rewrite_pressure(const BranchState& state) {
  return stronger_of(level_rewrite_pressure(state), inherited_rewrite_pressure(state));
}

std::optional<RewritePressure> graded_rewrite_pressure(const BranchState& state) {
  LevelPressureMemo& memo = state.level_pressure_memo;
  const std::optional<std::uint64_t> window = state.config.retained_history_window;
  // The newest version joins the memo's inputs only when a window is set. Without one it stays
  // empty, so new commits alone do not force another grading.
  const std::optional<std::uint64_t> newest = window ? state.max_commit_version : std::nullopt;
  if (!memo.graded || memo.levels_revision != state.levels.revision() ||
      memo.max_level_count != state.config.max_level_count || memo.window != window || memo.newest != newest) {
    // `graded` tells a stored answer of no pressure from a memo that was never filled; without it
    // a quiet branch could not be remembered as such.
    memo = LevelPressureMemo{.graded = true,
                             .levels_revision = state.levels.revision(),
                             .max_level_count = state.config.max_level_count,
                             .window = window,
                             .newest = newest,
                             .pressure = level_rewrite_pressure(state)};
  }
#ifndef NDEBUG
  // A change made through a kept edit() reference would slip past the
  // revision: a check build grades again and compares.
  if (memo.pressure != level_rewrite_pressure(state)) velmor::panic("branch levels changed without a new revision");
#endif
  // The inherited part is not in the memo and is computed on each call, so a change in the layers
  // needs no invalidation.
  return stronger_of(memo.pressure, inherited_rewrite_pressure(state));
}

PressureReason rewrite_pressure_reason(const RewritePressure& pressure) {
  if (!pressure.on_level) return PressureReason::InheritedLayerBacklog;
  return pressure.level == 0 ? PressureReason::LevelZeroTableBacklog : PressureReason::NonZeroLevelTableBacklog;
}

MaintenanceTaskRequest rewrite_pressure_request(const BranchId& branch, const RewritePressure& pressure) {
  return pressure.on_level ? new_compaction_task(branch, pressure.level)
                           : new_materialization_task(branch, pressure.layer);
}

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
  // The 255 also places a materialization last in the level part of the comparison below, where it
  // becomes 255 - 255 = 0.
  c.level = pressure->on_level ? pressure->level : 255;
  c.request = rewrite_pressure_request(branch, *pressure);
  return c;
}

// A strict order: for two different branches exactly one wins, so the strongest candidate does not
// depend on the order in which the registry is walked.
bool stronger_rewrite_candidate(const RewriteCandidate& a, const RewriteCandidate& b) {
  auto key = [](const RewriteCandidate& c) {
    // The level is inverted because the greater key wins: level 0 becomes 255 and level 2 becomes
    // 253, so the shallower one is preferred.
    return std::tuple(c.pressure.severity, c.pressure.score, c.pressure.tables, c.pressure.bytes,
                      c.pressure.on_level, static_cast<std::uint8_t>(255 - c.level));
  };
  if (key(a) != key(b)) return key(a) > key(b);
  return a.branch.bytes() < b.branch.bytes();
}

std::optional<RewriteCandidate> strongest_rewrite_candidate(const BranchRegistry& registry,
                                                            const RewritePressureOf& pressure_of) {
  std::optional<RewriteCandidate> best;
  for (const auto& [id, entry] : registry.entries) {
    if (entry.descriptor.deleted) continue;
    auto candidate = rewrite_candidate_for_branch(registry, id, pressure_of);
    if (candidate && (!best || stronger_rewrite_candidate(*candidate, *best))) best = std::move(candidate);
  }
  return best;
}

}  // namespace velmor::storage
