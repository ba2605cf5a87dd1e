#include "storage/branch/apply_rows.h"

#include <algorithm>

#include "core/saturating.h"

namespace velmor::storage {

namespace {

using B = BranchRuntimeError;

void widen_timestamps(std::optional<std::uint64_t>& lo, std::optional<std::uint64_t>& hi, std::uint64_t v) {
  lo = lo ? std::min(*lo, v) : v;
  hi = hi ? std::max(*hi, v) : v;
}

}  // namespace

namespace {

// The internal keys of a batch's rows, written one after another into one
// buffer: a batch of any size makes two allocations for its keys.
struct BatchKeys {
  Bytes bytes;
  std::vector<std::size_t> ends;
  // The rows' positions in ascending key order; empty when the batch is
  // already in that order.
  std::vector<std::size_t> order;

  BytesView key(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return BytesView(bytes.data() + start, ends[i] - start);
  }
};

// The batch's keys, once its rows are known to be on the branch and to repeat
// no key. The first row in batch order that is refused decides the error: one
// on another branch, or one repeating an earlier row's key.
std::expected<BatchKeys, BranchRuntimeError> batch_keys(const BranchState& state,
                                                        const std::vector<StorageRow>& rows) {
  if (rows.empty()) return std::unexpected(B{B::InvalidBranchState{"committed row batch must not be empty"}});
  std::optional<std::size_t> first_foreign;
  std::optional<BranchRuntimeError> foreign_error;
  BatchKeys keys;
  std::size_t total = 0;
  for (const StorageRow& row : rows) total += encoded_physical_key_size(row.key) + 8;
  keys.bytes.reserve(total);
  keys.ends.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!first_foreign) {
      if (auto r = check_row_branch(rows[i], state.branch_id); !r) {
        first_foreign = i;
        foreign_error = r.error();
      }
    }
    write_physical_key(rows[i].key, keys.bytes);
    append_version_suffix(keys.bytes, rows[i].commit_version);
    keys.ends.push_back(keys.bytes.size());
  }
  // Rows in ascending key order (imports, sorted batches) cannot repeat a
  // key: one pass proves it and the sort is skipped. Others are checked
  // through a sorted list of their keys.
  std::optional<std::size_t> first_repeat;
  bool ascending = true;
  for (std::size_t i = 1; i < rows.size() && ascending; ++i) ascending = bytes_less(keys.key(i - 1), keys.key(i));
  if (!ascending) {
    std::vector<std::pair<BytesView, std::size_t>> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) sorted.emplace_back(keys.key(i), i);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return bytes_less(a.first, b.first); });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (bytes_equal(sorted[i - 1].first, sorted[i].first)) {
        first_repeat = first_repeat ? std::min(*first_repeat, sorted[i].second) : sorted[i].second;
      }
    }
    keys.order.reserve(sorted.size());
    for (const auto& [key, position] : sorted) keys.order.push_back(position);
  }
  if (first_foreign && (!first_repeat || *first_foreign <= *first_repeat)) return std::unexpected(*foreign_error);
  if (first_repeat) {
    return std::unexpected(B{B::TableRuntime{TableRuntimeError{
        TableRuntimeError::DuplicateInternalKey{Bytes(keys.key(*first_repeat).begin(), keys.key(*first_repeat).end())}}}});
  }
  return keys;
}

}  // namespace

namespace {

void note_applied_row(BranchState& state, const StorageRow& row) {
  const std::uint64_t version = row.commit_version;
  state.max_commit_version = state.max_commit_version ? std::max(*state.max_commit_version, version) : version;
  widen_timestamps(state.timestamp_min, state.timestamp_max, row.timestamp);
  auto& counter = state.row_counters[row.is_tombstone ? 1 : 0];
  counter = saturating_add(counter, 1);
}

RowApplyOutcome finish_applied_rows(BranchState& state, std::uint64_t applied) {
  if (table_source_counts(state.active).byte_total >= state.config.active_rotation_bytes) rotate_active_table(state);
  const MemoryTableCounts counts = table_source_counts(state.active);
  return RowApplyOutcome{state.max_commit_version, state.branch_id, applied, counts.row_count, counts.byte_total};
}

// One row, the form of nearly every commit: no repeat check is needed, and
// its internal key is built in a buffer the thread keeps, since the table
// copies the key into its own arena.
std::expected<RowApplyOutcome, BranchRuntimeError> apply_single_row(BranchState& state, StorageRow& row,
                                                                    bool report_prior,
                                                                    const std::optional<OlderVersion>* elsewhere,
                                                                    std::optional<std::uint64_t> instant,
                                                                    BytesView written_key = {}) {
  if (auto r = check_row_branch(row, state.branch_id); !r) return std::unexpected(r.error());
  thread_local Bytes encoded_key;
  BytesView internal_key = written_key;
  if (internal_key.empty()) {
    encoded_key.clear();
    write_physical_key(row.key, encoded_key);
    append_version_suffix(encoded_key, row.commit_version);
    internal_key = encoded_key;
  }
  // Decided before the insert, which may not change it, and before a
  // rotation moves the active table among the frozen ones.
  const bool settle_prior = report_prior && (elsewhere != nullptr || branch_rows_only_in_active_table(state));
  std::optional<OlderVersion> older;
  // A refused row changes nothing: the table is left as it was.
  if (auto r = mutable_table_insert_row(state.active, internal_key, row, settle_prior ? &older : nullptr); !r) {
    return std::unexpected(B{B::TableRuntime{r.error()}});
  }
  note_applied_row(state, row);
  if (instant) {
    timeline_index_append_with_instant(*state.timeline, row.commit_version, row.timestamp, *instant);
  } else {
    timeline_index_append(*state.timeline, row.commit_version, row.timestamp);
  }
  RowApplyOutcome out = finish_applied_rows(state, 1);
  // Every row of the table is older than the new one, so the next older
  // version is the newest the active table held before this row.
  if (settle_prior) {
    const OlderVersion* newest = older ? &*older : nullptr;
    if (elsewhere != nullptr && *elsewhere && (newest == nullptr || (*elsewhere)->commit_version > newest->commit_version)) {
      newest = &**elsewhere;
    }
    out.prior = newest != nullptr && !newest->tombstone ? PriorVersion::Live : PriorVersion::NotLive;
  }
  return out;
}

}  // namespace

std::expected<RowApplyOutcome, BranchRuntimeError> apply_committed_rows(BranchState& state,
                                                                        std::vector<StorageRow> rows) {
  if (rows.size() == 1) return apply_single_row(state, rows.front(), false, nullptr, std::nullopt);
  auto keys = batch_keys(state, rows);
  if (!keys) return std::unexpected(keys.error());

  const MutableTableStats saved_stats = mutable_table_stats(state.active);

  // (version, timestamp) runs in batch order. A commit's rows share one, so
  // the first run is kept aside and only later ones need the list.
  using Run = std::pair<std::uint64_t, std::uint64_t>;
  std::optional<Run> first_run;
  std::vector<Run> later_runs;
  for (const StorageRow& row : rows) {
    const Run run{row.commit_version, row.timestamp};
    if (!first_run) {
      first_run = run;
    } else if ((later_runs.empty() ? *first_run : later_runs.back()) != run) {
      later_runs.push_back(run);
    }
  }

  // The rows go in in key order: each insert then starts its search where
  // the previous one ended, instead of from the top of the table. A batch
  // that interleaves key ranges (each event beside its type index row)
  // would otherwise search the whole table for every row.
  std::vector<BytesView> key_views;
  key_views.reserve(rows.size());
  if (keys->order.empty()) {
    for (std::size_t i = 0; i < rows.size(); ++i) key_views.push_back(keys->key(i));
  } else {
    std::vector<StorageRow> in_order;
    in_order.reserve(rows.size());
    for (const std::size_t position : keys->order) {
      key_views.push_back(keys->key(position));
      in_order.push_back(std::move(rows[position]));
    }
    rows = std::move(in_order);
  }
  // A refused row leaves the table and the branch's figures as they were:
  // the rows before it are taken out again, and the figures are only
  // counted once every row is in.
  std::size_t inserted = 0;
  if (auto r = mutable_table_insert_rows(state.active, key_views, rows, inserted); !r) {
    std::vector<Bytes> undo;
    undo.reserve(inserted);
    for (std::size_t k = 0; k < inserted; ++k) undo.emplace_back(key_views[k].begin(), key_views[k].end());
    mutable_table_remove_keys(state.active, saved_stats, undo);
    return std::unexpected(B{B::TableRuntime{r.error()}});
  }

  for (const StorageRow& row : rows) note_applied_row(state, row);
  const std::uint64_t applied = rows.size();
  if (first_run) timeline_index_append(*state.timeline, first_run->first, first_run->second);
  for (const auto& [version, ts] : later_runs) timeline_index_append(*state.timeline, version, ts);
  return finish_applied_rows(state, applied);
}

RotationOutcome rotate_active_table(BranchState& state) {
  auto [sequence, facts] = active_table_facts(state.active);
  if (facts.row_count == 0) return RotationOutcome{false, 0, 0, false};
  if (state.frozen.size() >= state.config.max_frozen_tables) return RotationOutcome{false, 0, 0, true};
  FrozenTable frozen{facts, state.active.memory, sequence, nullptr};
  state.frozen_byte_total = saturating_add(state.frozen_byte_total, facts.byte_total);
  state.frozen.insert(state.frozen.begin(), std::move(frozen));
  state.active = new_mutable_table();
  return RotationOutcome{true, facts.row_count, state.frozen.size(), false};
}

namespace {

std::expected<RowApplyOutcome, CommitRuntimeError> as_commit_outcome(
    std::expected<RowApplyOutcome, BranchRuntimeError> outcome) {
  if (!outcome) {
    return std::unexpected(CommitRuntimeError{CommitRuntimeError::LowerLayer{
        CommitLowerLayer::BranchRuntime, "branch state rejected commit rows", share_error(std::move(outcome.error()))}});
  }
  return std::move(*outcome);
}

}  // namespace

std::expected<RowApplyOutcome, CommitRuntimeError> apply_commit_rows_to_branch(BranchState& state,
                                                                               std::vector<StorageRow> rows) {
  return as_commit_outcome(apply_committed_rows(state, std::move(rows)));
}

std::expected<RowApplyOutcome, CommitRuntimeError> apply_commit_row_to_branch(
    BranchState& state, StorageRow& row, bool report_prior, const std::optional<OlderVersion>* elsewhere,
    std::optional<std::uint64_t> instant, BytesView internal_key) {
  return as_commit_outcome(apply_single_row(state, row, report_prior, elsewhere, instant, internal_key));
}

bool branch_rows_only_in_active_table(const BranchState& state) {
  if (!state.frozen.empty()) return false;
  for (const auto& level : state.levels) {
    if (!level.empty()) return false;
  }
  return std::none_of(state.inherited.begin(), state.inherited.end(),
                      [](const InheritedLayer& layer) { return inherited_layer_readable(layer.status); });
}

}  // namespace velmor::storage
