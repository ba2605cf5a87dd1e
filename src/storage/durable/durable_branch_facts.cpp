/*
 * Turns the branch registry's per-level byte and table counts into one write rate and, per branch,
 * a published view. The refresh functions publish views first, then run the throttle step, which
 * scans the registry for the branch with the largest debt and derives the rate from that branch's
 * level-0 table count. The results land in the throttle runtime, whose previous rate decides
 * whether a change is logged. The rate and debt formulas are pure functions of their arguments.
 */
#include "storage/durable/durable_branch_facts.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/saturating.h"
#include "storage/branch/compaction_plan.h"
#include "storage/durable/durable_runtime.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {

namespace {

constexpr std::uint64_t kThrottleSlowdownTables = 20;
constexpr std::uint64_t kThrottleStopTables = 34;

}  // namespace

std::uint64_t write_throttle_rate_for(std::uint64_t level_zero_tables, std::uint64_t max_rate,
                                      std::uint64_t min_rate) {
  // A minimum configured above the maximum collapses to the maximum, so `max_rate - r` below
  // cannot wrap.
  const std::uint64_t r = std::min(max_rate, min_rate);
  if (level_zero_tables < kThrottleSlowdownTables) return max_rate;
  if (level_zero_tables >= kThrottleStopTables) return r;
  const std::uint64_t distance = kThrottleStopTables - level_zero_tables;  // 1..14
  // With a maximum of 100 and a minimum of 20, 27 tables give distance 7 and 80 * 49 / 196 = 20,
  // so the rate is 40. At 20 tables the factor is 196 / 196, which joins the full rate without a
  // jump. The product can exceed 64 bits; the quotient never exceeds `max_rate - r`, so the cast
  // back loses nothing.
  const unsigned __int128 span = static_cast<unsigned __int128>(max_rate - r) * distance * distance / 196;
  return saturating_add(r, static_cast<std::uint64_t>(span));
}

std::uint64_t branch_compaction_debt(std::span<const std::uint64_t> level_bytes,
                                     std::span<const std::uint64_t> targets, std::uint64_t budget_total) {
  if (level_bytes.empty()) return 0;
  std::uint64_t excess = 0;
  const std::size_t deepest = std::min(level_bytes.size(), targets.size());
  // Starts at 1 because level 0 counts in full, whatever its target.
  for (std::size_t level = 1; level < deepest; ++level) {
    if (level_bytes[level] > targets[level]) excess = saturating_add(excess, level_bytes[level] - targets[level]);
  }
  // With a budget of 800, level bytes {50, 300, 90} and targets {0, 150, 100}, the excess is 150,
  // the allowance 100 and the debt 50 + 50 = 100.
  const std::uint64_t allowance = budget_total / 8;
  return saturating_add(level_bytes[0], excess > allowance ? excess - allowance : 0);
}

ThrottleFacts worst_branch_throttle_facts(const BranchRegistry& registry, std::uint64_t budget_total) {
  ThrottleFacts worst;
  for (const auto& [id, entry] : registry.entries) {
    if (entry.descriptor.deleted || !entry.state) continue;
    const BranchState& state = *entry.state;
    std::uint64_t debt = 0;
    std::uint64_t level_zero = 0;
    if (!state.levels.empty()) {
      const std::vector<std::uint64_t> bytes = branch_level_bytes(state);
      const std::vector<std::uint64_t> targets = level_target_bytes(bytes);
      debt = branch_compaction_debt(bytes, targets, budget_total);
      level_zero = state.levels[0].size();
    }
    // The first readable branch wins even with zero debt, so `branch` is set whenever `visited`
    // is. Strict comparisons afterwards keep the earlier branch on a full tie.
    const bool wins = !worst.visited || debt > worst.debt ||
                      (debt == worst.debt && level_zero > worst.level_zero_tables);
    if (wins) worst = ThrottleFacts{debt, level_zero, true, id};
  }
  return worst;
}

void publish_branch_facts(CacheRuntime& core, const BranchId& branch) {
  const BranchRegistryEntry* entry = find_registry_entry(core.registry, branch);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) return;
  publish_cache_branch_view(core, *entry->state);
}

namespace {

void refresh_write_throttle(WriteThrottleRuntime& throttle, CacheRuntime& core) {
  if (!throttle.config.enabled) return;
  const ThrottleFacts worst = worst_branch_throttle_facts(core.registry, core.ledger->budget().total_bytes);
  const std::uint64_t previous = throttle.current_rate;
  throttle.compaction_debt_bytes = worst.debt;
  // Debt selects the branch, but only its level-0 count sets the rate. With no readable branch the
  // count is 0 and the rate returns to the maximum.
  throttle.current_rate =
      write_throttle_rate_for(worst.level_zero_tables, throttle.config.max_rate, throttle.config.min_rate);
  // With the bucket out of the admission the rate slows nobody.
  if (throttle.current_rate == previous || throttle.mode == ThrottleMode::SoftRatio) return;
  // Writers slowed down or back at full speed: worth an operator's notice.
  const bool engaged = throttle.current_rate < throttle.config.max_rate;
  // With a maximum of 100, moving from 100 to 40 logs at Info, 40 to 30 at Debug, and 30 to 100 at
  // Info again.
  const bool was_engaged = previous < throttle.config.max_rate;
  log_event(engaged != was_engaged ? LogLevel::Info : LogLevel::Debug, "velmor_storage::lifecycle::throttle",
            engaged ? "write throttle slows writers for the compaction backlog" : "write throttle released",
            {{"rate_bytes_per_second", std::to_string(throttle.current_rate)},
             {"level_zero_tables", std::to_string(worst.level_zero_tables)},
             {"compaction_debt_bytes", std::to_string(worst.debt)},
             {"branch", worst.branch ? worst.branch->to_string() : std::string()}});
}

}  // namespace

void refresh_all_branch_facts(DurableRuntime& durable, CacheRuntime& core) {
  // Ids are copied first, so the walk over the registry has ended before any view is published.
  std::vector<BranchId> live;
  for (const auto& [id, entry] : core.registry.entries) {
    if (!entry.descriptor.deleted) live.push_back(id);
  }
  for (const BranchId& id : live) publish_branch_facts(core, id);
  refresh_write_throttle(durable.throttle, core);
}

void refresh_branch_facts_after_change(DurableRuntime& durable, CacheRuntime& core, const BranchId& branch) {
  publish_branch_facts(core, branch);
  refresh_write_throttle(durable.throttle, core);
}

BranchTableSummary branch_table_summary(const BranchRegistry& registry, const BranchId& branch) {
  BranchTableSummary out;
  auto entry = registry_branch_entry(registry, branch);
  if (!entry) return out;
  const BranchState& state = *entry->state;
  for (std::size_t level = 0; level < state.levels.size(); ++level) out.level_tables.push_back(state.levels[level].size());
  for (const InheritedLayer& layer : state.inherited) out.inherited_tables.push_back(level_table_count(layer.levels));
  out.rows_with_value = state.row_counters[0];
  out.tombstones = state.row_counters[1];
  // Cleared last: the early return above leaves `missing` set and the lists empty.
  out.missing = false;
  return out;
}

}  // namespace velmor::storage
