#include "storage/branch/apply_rows.h"

#include <set>

namespace velmor::storage {

namespace {

using E = BranchRuntimeError;

void widen(std::optional<std::uint64_t>& lo, std::optional<std::uint64_t>& hi, std::uint64_t v) {
  lo = lo ? std::min(*lo, v) : v;
  hi = hi ? std::max(*hi, v) : v;
}

}  // namespace

std::uint64_t active_table_row_count(const MutableTable& active) { return table_source_counts(active).row_count; }

std::expected<std::vector<PreparedRow>, BranchRuntimeError> prepare_committed_rows(const BranchState& state,
                                                                                   std::vector<StorageRow> rows) {
  if (rows.empty()) return std::unexpected(E{E::InvalidBranchState{"committed row batch must not be empty"}});
  std::vector<PreparedRow> prepared;
  prepared.reserve(rows.size());
  std::set<BytesView, BytesLess> seen;
  for (auto& row : rows) {
    if (auto r = check_row_branch(row, state.branch_id); !r) return std::unexpected(r.error());
    PreparedRow p{keyed_row(std::move(row))};
    if (!seen.insert(BytesView(p.entry.internal_key)).second) {
      return std::unexpected(
          E{E::TableRuntime{TableRuntimeError{TableRuntimeError::DuplicateInternalKey{p.entry.internal_key}}}});
    }
    prepared.push_back(std::move(p));
    // The set holds views into the prepared rows' keys; a reserved vector never moves them.
  }
  return prepared;
}

std::expected<RowApplyOutcome, BranchRuntimeError> apply_committed_rows(BranchState& state,
                                                                        std::vector<StorageRow> rows) {
  auto prepared = prepare_committed_rows(state, std::move(rows));
  if (!prepared) return std::unexpected(prepared.error());

  const MutableTableStats saved_stats = mutable_table_stats(state.active);
  const auto saved_max = state.max_commit_version;
  const auto saved_min_ts = state.timestamp_min;
  const auto saved_max_ts = state.timestamp_max;
  const auto saved_counters = state.row_counters;

  std::vector<Bytes> inserted;
  inserted.reserve(prepared->size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending;
  std::uint64_t applied = 0;
  for (auto& p : *prepared) {
    Bytes key = p.entry.internal_key;
    const std::uint64_t version = p.entry.row.commit_version;
    const std::uint64_t ts = p.entry.row.timestamp;
    const bool tombstone = p.entry.row.is_tombstone;
    if (pending.empty() || pending.back() != std::make_pair(version, ts)) pending.emplace_back(version, ts);
    if (auto r = mutable_table_insert(state.active, std::move(p.entry)); !r) {
      mutable_table_remove_keys(state.active, saved_stats, inserted);
      state.max_commit_version = saved_max;
      state.timestamp_min = saved_min_ts;
      state.timestamp_max = saved_max_ts;
      state.row_counters = saved_counters;
      return std::unexpected(E{E::TableRuntime{r.error()}});
    }
    inserted.push_back(std::move(key));
    ++applied;
    state.max_commit_version = state.max_commit_version ? std::max(*state.max_commit_version, version) : version;
    widen(state.timestamp_min, state.timestamp_max, ts);
    auto& counter = state.row_counters[tombstone ? 1 : 0];
    counter = add_saturating(counter, 1);
  }
  for (const auto& [version, ts] : pending) timeline_index_append(*state.timeline, version, ts);

  if (table_source_counts(state.active).byte_total >= state.config.active_rotation_bytes) rotate_active_table(state);

  const MemoryTableCounts counts = table_source_counts(state.active);
  return RowApplyOutcome{state.max_commit_version, state.branch_id, applied, counts.row_count, counts.byte_total};
}

std::expected<RowApplyOutcome, BranchRuntimeError> apply_checkpoint_rows(BranchState& state,
                                                                         std::map<Bytes, StorageRow, BytesLess> rows) {
  std::vector<StorageRow> list;
  list.reserve(rows.size());
  for (auto& [key, row] : rows) list.push_back(std::move(row));
  return apply_committed_rows(state, std::move(list));
}

RotationOutcome rotate_active_table(BranchState& state) {
  auto [sequence, facts] = active_table_facts(state.active);
  if (facts.row_count == 0) return RotationOutcome{false, 0, 0, false};
  if (state.frozen.size() >= state.config.max_frozen_tables) return RotationOutcome{false, 0, 0, true};
  FrozenTable frozen{facts, state.active.memory, sequence};
  state.frozen_byte_total = add_saturating(state.frozen_byte_total, facts.byte_total);
  state.frozen.insert(state.frozen.begin(), std::move(frozen));
  state.active = new_mutable_table();
  return RotationOutcome{true, facts.row_count, state.frozen.size(), false};
}

std::expected<RowApplyOutcome, CommitRuntimeError> apply_commit_rows_to_branch(BranchState& state,
                                                                               std::vector<StorageRow> rows) {
  auto outcome = apply_committed_rows(state, std::move(rows));
  if (!outcome) {
    return std::unexpected(CommitRuntimeError{CommitRuntimeError::LowerLayer{
        CommitLowerLayer::BranchRuntime, "branch state rejected commit rows", share_error(std::move(outcome.error()))}});
  }
  return std::move(*outcome);
}

}  // namespace velmor::storage
