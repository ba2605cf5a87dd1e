#include "storage/cache/cache_bulk_commit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <tuple>

#include "core/saturating.h"
#include "storage/branch/apply_rows.h"
#include "storage/commit/cache_commit_executor.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/base/short_copy.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/escaped_user_key.h"
#include "storage/keys/physical_key.h"
#include "storage/lifecycle/commit_byte_estimate.h"
#include "storage/read/branch_state_map.h"
#include "storage/read/timeline_index.h"
#include "storage/table/compact_memory_table.h"

namespace velmor::storage {
namespace {

using C = CommitRuntimeError;


// Bounds inside which a batch needs none of the checks a commit makes of
// its size (a key or row too large to encode, a record past the log's
// limit): past them the group is declined and each batch committed
// ordinarily, which refuses or splits it as it always does.
constexpr std::uint64_t kBulkMaxKeyBytes = 32 * 1024;
constexpr std::uint64_t kBulkMaxValueBytes = 8 * 1024 * 1024;
constexpr std::uint64_t kBulkRowOverhead = 64;
constexpr std::uint64_t kBulkMaxTableBytes = 1ull << 30;

// What the group's rows come to, and whether they fit where they go: the
// whole budget, and the frozen pool once the active table (when it holds
// rows) and the new table have joined it, within both frozen-table limits.
struct BulkFigures {
  std::uint64_t charged = 0;   // what the rows charge as a table
  std::uint64_t key_bytes = 0;  // their internal keys together
  std::uint64_t packed_row_bytes = 0;  // their compact_outline_row_bytes together
  std::size_t longest_key = 0;  // the longest internal key among them
  bool escaped_keys = false;    // whether any user key holds a 0x00 byte (escaped in its internal key)
  // Each row's value length, when a writer makes the values: asked of the
  // writer once, here, and handed to the table with the row (a writer may
  // work a length out each time it is asked).
  std::vector<std::uint32_t> value_sizes;
};

// Row i as the packed table takes it, its internal key `key`; `value_size`
// its value's length when known.
CompactRowInput bulk_row_input(const BulkPuts& puts, std::size_t i, BytesView key, std::uint64_t timestamp,
                               std::size_t value_size = CompactRowInput::kValueSizeUnknown) {
  if (puts.value_writer != nullptr) {
    return CompactRowInput{key, timestamp, 0, false, {}, puts.value_writer, i, false, puts.value_composer != nullptr,
                           value_size};
  }
  return CompactRowInput{key, timestamp, 0, false, puts.values[i], nullptr, 0, puts.values_keeper != nullptr};
}

std::optional<BulkFigures> bulk_figures(const CacheRuntime& runtime, const BranchState& state,
                                        const CacheBulkPuts& request, std::size_t key_head) {
  const BulkPuts& puts = request.puts;
  BulkFigures figures;
  const RowValueWriter* const writer = puts.value_writer;
  const bool kept = puts.values_keeper != nullptr;
  if (writer != nullptr) figures.value_sizes.reserve(puts.keys.size());
  // Past these nothing below can overflow: a row's key and value are
  // bounded, so are their number and the head every key starts with, and
  // the group's sums stay far inside 64 bits. (The packed table takes no
  // more than 4 GiB of rows in any case.)
  if (key_head > kBulkMaxKeyBytes || puts.keys.size() >= (std::uint64_t{1} << 32)) return std::nullopt;
  // What the rows cost the pools as one commit (estimate_commit_bytes of
  // their sizes) and what they charge as a table: a row's estimate and its
  // charge are each its key and value lengths and a fixed overhead, so both
  // come from the lengths summed over the group, not row by row.
  std::uint64_t key_total = 0, value_total = 0;
  std::size_t start = 0;
  for (const BulkPutBatch& batch : puts.batches) {
    if (batch.end <= start || batch.end > puts.keys.size()) return std::nullopt;
    const std::uint64_t rows = batch.end - start;
    if (rows > runtime.commit_limits.max_mutations_per_batch || rows > runtime.commit_limits.max_commit_rows_per_batch) {
      return std::nullopt;
    }
    std::uint64_t batch_keys = 0, batch_values = 0, packed = 0;
    std::size_t longest = 0;
    bool escaped_keys = false;
    for (std::size_t i = start; i < batch.end; ++i) {
      const BytesView user_key = puts.keys[i];
      std::size_t value = 0, taken = 0;
      bool pointed = false;
      if (writer != nullptr) {
        value = writer->value_size(i);
        taken = writer->size(i);
      } else {
        value = taken = puts.values[i].size();
        pointed = kept && compact_points_to_kept_value(value);
      }
      if (user_key.size() > kBulkMaxKeyBytes || value > kBulkMaxValueBytes) return std::nullopt;
      if (writer != nullptr) figures.value_sizes.push_back(static_cast<std::uint32_t>(value));
      // Keys mostly hold no 0x00: only one that does is counted.
      std::size_t escaped = user_key.size();
      if (user_key_holds_zero_byte(user_key)) {
        escaped = escaped_user_key_size(user_key);
        escaped_keys = true;
      }
      const std::size_t key = key_head + escaped + 2 + 8;
      longest = std::max(longest, key);
      batch_keys += key;
      batch_values += value;
      packed += compact_outline_row_bytes(key, taken, pointed);
    }
    if (batch_keys + batch_values + rows * kBulkRowOverhead > kMaxCommitRecordLen / 2) return std::nullopt;
    figures.longest_key = std::max(figures.longest_key, longest);
    figures.escaped_keys = figures.escaped_keys || escaped_keys;
    figures.packed_row_bytes += packed;
    key_total += batch_keys;
    value_total += batch_values;
    start = batch.end;
  }
  const std::uint64_t rows = start;
  if (rows == 0) return std::nullopt;
  figures.key_bytes = key_total;
  figures.charged = row_charged_size(key_total, value_total) + (rows - 1) * row_charged_size(0, 0);
  const std::uint64_t estimate =
      kCommitBaseEstimate + row_byte_estimate(key_total, value_total) + (rows - 1) * row_byte_estimate(0, 0);
  if (figures.key_bytes > kBulkMaxTableBytes || figures.charged > kBulkMaxTableBytes) return std::nullopt;
  const StorageBudget budget = runtime.ledger->budget();
  if (saturating_add(storage_budget_charged_bytes(*runtime.ledger), estimate) > budget.total_bytes) return std::nullopt;
  const std::uint64_t active = table_source_byte_total(state.active);
  const std::uint64_t tables = state.frozen.size() + (active != 0 ? 1 : 0) + 1;
  if (tables > state.config.max_frozen_tables || tables > budget.max_frozen_tables) return std::nullopt;
  const std::uint64_t frozen_after = saturating_add(saturating_add(state.frozen_byte_total, active), figures.charged);
  if (frozen_after > budget.frozen_mutable_bytes) return std::nullopt;
  return figures;
}

// Where the storage space sits in a row's key head: after the branch, the
// key space and its terminator. Every head has the same length whatever its
// space, so a group's rows in several spaces share one head, its space byte
// set row by row.
constexpr std::size_t kKeyHeadSpaceAt = BranchId::kSize + kApiKeySpace.size() + 1;

// Rows handed to the packed table in one call: enough that the call is
// nothing beside its rows, few enough that their keys stay in the cache.
constexpr std::size_t kPackRun = 64;

struct StampedBatch {
  CommitStamp stamp;
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<std::uint64_t> instant;
};

// The rows of the stamped batches, keyed and sorted, packed into one table.
std::expected<std::optional<std::shared_ptr<const CompactMemoryTable>>, TableRuntimeError> pack_rows(
    const CacheBulkPuts& request, BytesView key_head, const std::vector<StampedBatch>& stamped,
    const BulkFigures& figures) {
  const BulkPuts& puts = request.puts;
  const std::size_t count = stamped.empty() ? 0 : stamped.back().end;
  if (count == 0) return std::optional<std::shared_ptr<const CompactMemoryTable>>();
  // Row i's internal key, its commit version `version`, made in a slot of
  // one buffer, each slot as long as the longest key: the head is written in
  // every slot once (but for the space byte, set row by row), then each row's
  // user key, escaped only when some key of the group needs it, the physical
  // key's end and the version. The rows go to the table a run at a time, a
  // slot for each row of the run; a key's view lasts until its slot is
  // made again, for the next run.
  const std::size_t slot_bytes = std::max(figures.longest_key, key_head.size());
  Bytes key_buffer(slot_bytes * kPackRun);
  for (std::size_t slot = 0; slot < kPackRun; ++slot) {
    std::copy(key_head.begin(), key_head.end(), key_buffer.begin() + static_cast<std::ptrdiff_t>(slot * slot_bytes));
  }
  auto key_of = [&](std::size_t slot, std::size_t i, std::uint64_t version) __attribute__((always_inline)) {
    std::uint8_t* const base = key_buffer.data() + slot * slot_bytes;
    if (!puts.row_spaces.empty()) base[kKeyHeadSpaceAt] = puts.row_spaces[i];
    const BytesView user_key = puts.keys[i];
    std::uint8_t* out = base + key_head.size();
    if (figures.escaped_keys) {
      out = write_escaped_user_key_uncounted(user_key, out);
    } else {
      out = copy_short_bytes(user_key, out);
    }
    *out++ = 0x00;
    *out++ = 0x00;
    const std::uint64_t suffix = u64_be_word(~version);
    std::memcpy(out, &suffix, 8);
    return BytesView(base, static_cast<std::size_t>(out + 8 - base));
  };
  auto row_input = [&](std::size_t i, BytesView key, std::uint64_t timestamp) {
    return bulk_row_input(puts, i, key, timestamp,
                          figures.value_sizes.empty() ? CompactRowInput::kValueSizeUnknown : figures.value_sizes[i]);
  };
  // The rows `row(n)` names for n below `rows` (row i, its version and its
  // timestamp), handed to `visit` a run at a time.
  std::array<CompactRowInput, kPackRun> run;
  auto walk_runs = [&](std::size_t rows, FunctionRef<bool(std::span<const CompactRowInput>)> visit, const auto& row) {
    for (std::size_t from = 0; from < rows; from += kPackRun) {
      const std::size_t n = std::min(kPackRun, rows - from);
      for (std::size_t j = 0; j < n; ++j) {
        const auto [i, version, timestamp] = row(from + j);
        run[j] = row_input(i, key_of(j, i, version), timestamp);
      }
      if (!visit(std::span<const CompactRowInput>(run.data(), n))) return false;
    }
    return true;
  };
  const CompactValueKeeper keeper{puts.values_keeper, puts.values_kept_bytes, puts.value_composer};
  // What the table is told of the rows before they are walked, so that it
  // packs them in one walk whatever their order: the bounds and the sizes
  // are the group's; the first and last keys those of the order walked.
  CompactRowsOutline outline;
  outline.rows = count;
  outline.version_min = outline.timestamp_min = UINT64_MAX;
  for (const StampedBatch& s : stamped) {
    outline.version_min = std::min(outline.version_min, s.stamp.commit_version.value);
    outline.version_max = std::max(outline.version_max, s.stamp.commit_version.value);
    outline.timestamp_min = std::min(outline.timestamp_min, s.stamp.timestamp.value);
    outline.timestamp_max = std::max(outline.timestamp_max, s.stamp.timestamp.value);
  }
  outline.row_bytes = figures.packed_row_bytes;
  // The first and last rows' keys, copied: `key` may make each in one buffer.
  Bytes first_key, last_key;
  auto outline_ends = [&](std::uint32_t first, std::uint32_t last, const auto& key) {
    const BytesView first_view = key(first);
    first_key.assign(first_view.begin(), first_view.end());
    const BytesView last_view = key(last);
    last_key.assign(last_view.begin(), last_view.end());
    outline.first_key = first_key;
    outline.last_key = last_key;
  };
  // A file written in key order arrives sorted within each commit and often
  // across them: the rows are first packed as they come, each key made in
  // one small buffer while the table takes its row, so no fresh memory is
  // touched for keys the table only takes apart; the table's own order
  // check, which stops at the first row out of order, sends the rest to a
  // sort and another packing.
  if (puts.row_spaces.empty()) {
    outline_ends(0, static_cast<std::uint32_t>(count - 1), [&](std::uint32_t i) {
      return key_of(0, i, (i == 0 ? stamped.front() : stamped.back()).stamp.commit_version.value);
    });
    auto in_order = build_compact_memory_table_from_runs([&](FunctionRef<bool(std::span<const CompactRowInput>)> visit) {
      // Row n of the walk is row n of the group; its batch moves on as n
      // passes each batch's end.
      std::size_t batch = 0;
      return walk_runs(count, visit, [&](std::size_t n) {
        while (n >= stamped[batch].end) ++batch;
        const StampedBatch& s = stamped[batch];
        return std::tuple<std::size_t, std::uint64_t, std::uint64_t>{n, s.stamp.commit_version.value, s.stamp.timestamp.value};
      });
    }, keeper, &outline);
    if (in_order) return in_order;
  }

  std::vector<std::uint32_t> batch_of(count);
  for (std::uint32_t b = 0; b < stamped.size(); ++b) {
    std::fill(batch_of.begin() + static_cast<std::ptrdiff_t>(stamped[b].start),
              batch_of.begin() + static_cast<std::ptrdiff_t>(stamped[b].end), b);
  }
  // The rows in the order `order` gives, packed in one walk.
  auto pack = [&](const std::vector<std::uint32_t>& order) {
    outline_ends(order.front(), order.back(),
                 [&](std::uint32_t i) { return key_of(0, i, stamped[batch_of[i]].stamp.commit_version.value); });
    return build_compact_memory_table_from_runs([&](FunctionRef<bool(std::span<const CompactRowInput>)> visit) {
      return walk_runs(count, visit, [&](std::size_t n) {
        const std::uint32_t i = order[n];
        const StampedBatch& s = stamped[batch_of[i]];
        return std::tuple<std::size_t, std::uint64_t, std::uint64_t>{i, s.stamp.commit_version.value, s.stamp.timestamp.value};
      });
    }, keeper, &outline);
  };
  // Rows of one space are in key order as their user keys are, a key's
  // versions newest first: every key of the space has the same head, and the
  // escaped form of a user key and its end keep the keys' byte order. So the
  // rows are ordered without their keys being made.
  const auto row_less = [&](std::uint32_t a, std::uint32_t b) {
    if (const int c = compare_bytes(puts.keys[a], puts.keys[b]); c != 0) return c < 0;
    return stamped[batch_of[a]].stamp.commit_version.value > stamped[batch_of[b]].stamp.commit_version.value;
  };
  std::vector<std::uint32_t> order(count);
  if (puts.row_spaces.empty()) {
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), row_less);
    return pack(order);
  }
  // Rows of several spaces interleave (an event append's records, their
  // index rows and the log head, commit after commit), while each space's
  // rows often come in key order. Keys agree up to the space byte, so the
  // rows grouped by space, lowest first, are in order once each group is: a
  // group is sorted only when it is not in order already.
  std::array<std::size_t, 257> group_ends{};
  for (std::size_t n = 0; n < count; ++n) ++group_ends[puts.row_spaces[n] + 1u];
  for (std::size_t g = 1; g < group_ends.size(); ++g) group_ends[g] += group_ends[g - 1];
  std::array<std::size_t, 256> next{};
  std::copy(group_ends.begin(), group_ends.end() - 1, next.begin());
  for (std::size_t n = 0; n < count; ++n) order[next[puts.row_spaces[n]]++] = static_cast<std::uint32_t>(n);
  for (std::size_t g = 0; g + 1 < group_ends.size(); ++g) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(group_ends[g]);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(group_ends[g + 1]);
    if (!std::is_sorted(first, last, row_less)) std::sort(first, last, row_less);
  }
  return pack(order);
}

void note_batch(BranchState& state, const StampedBatch& s) {
  const std::uint64_t version = s.stamp.commit_version.value;
  const std::uint64_t timestamp = s.stamp.timestamp.value;
  state.max_commit_version = state.max_commit_version ? std::max(*state.max_commit_version, version) : version;
  state.timestamp_min = state.timestamp_min ? std::min(*state.timestamp_min, timestamp) : timestamp;
  state.timestamp_max = state.timestamp_max ? std::max(*state.timestamp_max, timestamp) : timestamp;
  state.row_counters[0] = saturating_add(state.row_counters[0], s.end - s.start);
}

bool apply_bulk(CacheRuntime& runtime, BranchState& state, const CacheBulkPuts& request, BytesView key_head,
                const BulkFigures& figures, CacheBulkCommitOutcome& out);

}  // namespace

CacheBulkCommitOutcome commit_cache_runtime_bulk(CacheRuntime& runtime, const CacheBulkPuts& request) {
  CacheBulkCommitOutcome out;
  const BulkPuts& puts = request.puts;
  if (puts.batches.empty()) return out;
  // Every refusal up to the stamps leaves the group to the ordinary commits,
  // which answer it as they always do.
  if (!admit_open_operation(runtime.lifecycle)) return out;
  const BranchId branch = puts.branch;
  const std::uint64_t expected_generation = puts.branch_generation.value_or(0);
  const BranchRegistryEntry* found = find_registry_entry(runtime.registry, branch);
  if (found == nullptr || found->descriptor.deleted) return out;
  if (expected_generation != 0 && found->descriptor.generation != expected_generation) return out;
  auto entry = commit_branch_entry(runtime.registry, branch, found->descriptor.generation);
  if (!entry) return out;
  if (!require_no_unresolved_durable_commit(runtime.gate)) return out;
  if (!check_branch_commit_guard_free(*runtime.guards, branch)) return out;
  auto pressure = cache_branch_pressure_for_admission(runtime, branch);
  if (!pressure || !mutating_admission_error(pressure->assessment, runtime.blocked_branches)) return out;
  refresh_branch_held_bytes(runtime, branch);
  BranchState& state = *entry->state;

  // What every row's internal key starts with: the branch, the key space,
  // the storage space and the escaped key prefix.
  Bytes key_head;
  key_head.reserve(BranchId::kSize + kApiKeySpace.size() + 2 + escaped_user_key_size(puts.key_prefix));
  key_head.insert(key_head.end(), branch.bytes().begin(), branch.bytes().end());
  key_head.insert(key_head.end(), kApiKeySpace.begin(), kApiKeySpace.end());
  key_head.push_back(0x00);
  key_head.push_back(request.storage_space);
  append_escaped_user_key(puts.key_prefix, key_head);
  const auto figures = bulk_figures(runtime, state, request, key_head.size());
  if (!figures) return out;

  ReadViewPtr published = lookup_branch_state(*runtime.branch_views.current(), branch);
  if (!apply_bulk(runtime, state, request, key_head, *figures, out)) return out;
  publish_cache_branch_view(runtime, state, published.get());
  // The view just replaced is let go before any flush below, which counts
  // the retired views readers still hold.
  published.reset();
  runtime.visible_cell->store(runtime.visible_version.value, std::memory_order_release);
  if (!state.frozen.empty()) flush_frozen_tables_inline(runtime, branch);
  refresh_branch_held_bytes(runtime, branch);
  runtime.commit_counter = runtime.stamps.last_allocated.value;
  return out;
}

namespace {

// The stamps, the table and the outcomes, with the branch guarded and the
// gate entered as for one commit; false when the group was declined there.
bool apply_bulk(CacheRuntime& runtime, BranchState& state, const CacheBulkPuts& request, BytesView key_head,
                const BulkFigures& figures, CacheBulkCommitOutcome& out) {
  const BranchId branch = state.branch_id;
  // Released in reverse order of declaration: the branch guard, then the gate entry.
  auto gate_entry = enter_unresolved_durable_gate(runtime.gate);
  if (!gate_entry) return false;
  auto guard = admit_mutating_branch(runtime.registry.commit_descriptors, runtime.guards, branch, false,
                                     request.puts.branch_generation.value_or(0));
  if (!guard) return false;
  const CommitVersion g = runtime.visible_version;
  if (state.max_commit_version && *state.max_commit_version > g.value) return false;
  out.taken = true;

  // Each batch is its own commit: its own version and timestamp, the next
  // one's timestamp at least one above it, as one commit after another gets.
  std::vector<StampedBatch> stamped;
  stamped.reserve(request.puts.batches.size());
  TimestampPolicy policy = request.policy;
  std::size_t start = 0;
  for (const BulkPutBatch& batch : request.puts.batches) {
    if (!stamped.empty() && policy.kind == TimestampPolicy::Kind::ExplicitAtLeastFloor) {
      policy.value = std::max(policy.value, saturating_add(stamped.back().stamp.timestamp.value, 1));
    }
    auto stamp = allocate_commit_stamp(runtime.stamps, StampRequest{branch, false, batch.instant, policy});
    if (!stamp) {
      out.error = wrap_commit_runtime_error(std::move(stamp.error()));
      break;
    }
    if (!stamp->allocated || stamp->commit_version <= g) {
      out.error = wrap_commit_runtime_error(C{C::InvalidCommitState{"allocated commit version must be greater than current visible version"}});
      break;
    }
    stamped.push_back(StampedBatch{*stamp, start, batch.end, batch.instant});
    start = batch.end;
  }
  if (stamped.empty()) return true;

  auto packed = pack_rows(request, key_head, stamped, figures);
  if (!packed || !*packed) {
    // Versions taken and nothing applied: gaps, as after any failed apply.
    if (!packed) {
      out.error = wrap_commit_runtime_error(C{C::LowerLayer{CommitLowerLayer::BranchRuntime, "branch state rejected commit rows",
                                                share_error(BranchRuntimeError{BranchRuntimeError::TableRuntime{
                                                    std::move(packed.error())}})}});
    } else {
      out.error = wrap_commit_runtime_error(C{C::InvalidCommitState{"bulk rows do not suit an in-memory table"}});
    }
    return true;
  }
  // Reads take the active table first, then the frozen ones newest first:
  // the active table goes among the frozen ones before the new table, so no
  // older version it holds can hide a row of this group.
  if (!table_source_is_empty(state.active)) rotate_active_table(state);
  const std::shared_ptr<const CompactMemoryTable>& table = **packed;
  state.frozen.insert(state.frozen.begin(), FrozenTable{compact_table_facts(*table, figures.charged), nullptr, 0, table});
  state.frozen_byte_total = saturating_add(state.frozen_byte_total, figures.charged);

  for (const StampedBatch& s : stamped) {
    note_batch(state, s);
    const CommitVersion version = s.stamp.commit_version;
    timeline_index_append(*state.timeline, version.value, s.stamp.timestamp.value);
    if (s.instant) timeline_index_record(*state.timeline, version.value, *s.instant);
    const CommitFacts facts{s.instant, branch, version, s.stamp.timestamp};
    const CommitProgress progress = visible_commit_progress(version, false);
    if (auto visible = check_version_progress(runtime.visible_version, progress); !visible) {
      auto record = unresolved_applied_not_visible(
          facts, Durability::NotDurable,
          commit_publication_reason(visible.error(), "visible publication failed after branch apply"));
      if (!record) {
        out.error = wrap_commit_runtime_error(std::move(record.error()));
      } else if (auto r = record_unresolved_durable_commit(runtime.gate, *record); !r) {
        out.error = wrap_commit_runtime_error(std::move(r.error()));
      } else {
        out.error = wrap_commit_runtime_error(C{C::AppliedButNotVisible{branch, version, record->reason}});
      }
      break;
    }
    const CommitRowCounts counts{s.end - s.start, 0, 0};
    auto outcome = build_commit_outcome(branch, CommitOutcomeKind::Visible, kVisiblePhase, Durability::NotDurable,
                                        facts, counts, progress, false);
    if (!outcome) {
      out.error = wrap_commit_runtime_error(std::move(outcome.error()));
      break;
    }
    out.outcomes.push_back(std::move(*outcome));
  }
  return true;
}

}  // namespace
}  // namespace velmor::storage
