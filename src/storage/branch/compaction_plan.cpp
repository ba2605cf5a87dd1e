/*
 * Chooses which tables of a branch to compact, plans the work and installs its result.
 * compaction_task_plan scores levels by size and yields a TableRewriteRequest; the option
 * functions turn that into a CompactionRequest, and plan_compaction resolves it into a candidate
 * naming input and overlap tables. The row merging itself is not done here:
 * install_compaction_output receives finished output tables. Tables can shift between plan and
 * install, so references are resolved again by identity. Planning takes the state as const; the
 * install alone changes it, after checking the complete next set of levels.
 */
#include "storage/keys/byte_order.h"
#include "core/saturating.h"
#include "storage/branch/compaction_plan.h"

#include "storage/branch/branch_owned_table.h"

#include <algorithm>
#include <limits>

#include "storage/branch/table_selection.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/format/field_checks.h"
#include "storage/keys/internal_key.h"
#include "storage/table/immutable_table.h"
#include "storage/table/compact_memory_table.h"

namespace velmor::storage {
namespace {

using B = BranchRuntimeError;
using L = LifecycleError;
using Kind = CompactionTarget::Kind;



B generic(StaticText text) { return B{B::InvalidCompaction{RowPruningError::generic(text)}}; }
B stale() { return B{B::InvalidCompaction{RowPruningError(RowPruningError::Kind::StaleCandidate)}}; }
B nonzero(StaticText field) { return B{B::TableRuntime{TableRuntimeError::InvalidConfig{field, "must be nonzero"}}}; }

// state.levels may hold fewer levels than the configuration allows, so a missing level is a normal
// case. Callers treat null like an empty level.
const std::vector<TableDescriptor>* level_tables(const BranchState& state, std::size_t level) {
  return level < state.levels.size() ? &state.levels[level] : nullptr;
}

bool level_empty(const BranchState& state, std::size_t level) {
  const auto* t = level_tables(state, level);
  return t == nullptr || t->empty();
}

// Decides whether an output is bottommost. A `from` past the last existing level gives true, since
// there is nothing below to look at.
bool deeper_levels_empty(const BranchState& state, std::size_t from) {
  for (std::size_t i = from; i < state.levels.size(); ++i) {
    if (!state.levels[i].empty()) return false;
  }
  return true;
}

CompactionTableRef reference_of(const TableDescriptor& t, BranchLevel level, std::uint64_t index) {
  return CompactionTableRef{level, index, t.identity};
}

struct PlannedKeyRange {
  Bytes first;
  Bytes last;
};

// Copies the physical part of both end keys. A table without keys yields empty bounds and is
// refused, because an empty key would sort before every other one and falsify the overlap tests.
std::expected<PlannedKeyRange, B> bounds_of(const TableDescriptor& t) {
  PlannedKeyRange r{table_first_physical(t), table_last_physical(t)};
  if (r.first.empty() || r.last.empty()) {
    return std::unexpected(generic("compaction output table must contain non-empty physical key bounds"));
  }
  return r;
}

// Both ends are inclusive, so ranges that share just one key overlap: [a, c] and [c, f] do, [a, c]
// and [d, f] do not. Versions of that shared key must be merged together.
bool overlaps(const PlannedKeyRange& a, const PlannedKeyRange& b) { return !(a.last < b.first) && !(b.last < a.first); }

std::expected<PlannedKeyRange, B> table_refs_key_range(const BranchState& state, std::span<const CompactionTableRef> refs) {
  if (refs.empty()) return std::unexpected(generic("compaction input range must contain at least one table"));
  PlannedKeyRange out;
  bool first = true;
  for (const CompactionTableRef& r : refs) {
    const TableDescriptor* t = resolve_table_reference(state, r);
    if (t == nullptr) return std::unexpected(generic("compaction table ref must exist"));
    auto b = bounds_of(*t);
    if (!b) return std::unexpected(b.error());
    // `out` starts with empty keys, which sort lowest. Without the `first` test the lower bound
    // would stay empty and the range would reach down to the start of the key space.
    if (first || b->first < out.first) out.first = b->first;
    if (first || out.last < b->last) out.last = b->last;
    first = false;
  }
  return out;
}

// Tables of `level` overlapping the key range of `refs`.
std::expected<std::vector<CompactionTableRef>, B> collect_overlaps(const BranchState& state,
                                                               std::span<const CompactionTableRef> refs,
                                                               std::size_t level) {
  std::vector<CompactionTableRef> out;
  const auto* tables = level_tables(state, level);
  // Returns before the range is built, since table_refs_key_range treats an empty list of
  // references as an error while here it just means no overlaps.
  if (tables == nullptr || tables->empty() || refs.empty()) return out;
  auto range = table_refs_key_range(state, refs);
  if (!range) return std::unexpected(range.error());
  for (std::size_t i = 0; i < tables->size(); ++i) {
    auto b = bounds_of((*tables)[i]);
    if (!b) return std::unexpected(b.error());
    if (overlaps(*b, *range)) out.push_back(reference_of((*tables)[i], static_cast<BranchLevel>(level), i));
  }
  return out;
}

std::uint64_t sum_ref_rows(const BranchState& state, std::span<const CompactionTableRef> refs) {
  std::uint64_t n = 0;
  for (const auto& r : refs) {
    // A reference that no longer resolves adds nothing instead of failing. The planners build
    // these lists from the same state, so theirs do resolve.
    if (const TableDescriptor* t = resolve_table_reference(state, r)) n = saturating_add(n, t->row_count);
  }
  return n;
}

std::uint64_t sum_ref_bytes(const BranchState& state, std::span<const CompactionTableRef> refs) {
  std::uint64_t n = 0;
  for (const auto& r : refs) {
    if (const TableDescriptor* t = resolve_table_reference(state, r)) n = saturating_add(n, table_size_bytes(*t));
  }
  return n;
}

CompactionPlan no_candidate(const BranchState& state, const CompactionRequest& request, NoCandidateReason reason) {
  return CompactionPlan{std::nullopt, request.target, state.branch_id, reason};
}

// Picks the cheapest operation the request permits, testing the reasons to rewrite in order of
// precedence. Pruning comes first because rows have to be read to be dropped. One input with no
// overlaps, no pruning and no need to split can go down by changing its level alone, so it becomes
// a metadata promotion.
void decide_operation(const CompactionRequest& request, CompactionCandidate& c, bool oversized) {
  if (request.row_retention != RowRetention::KeepAll) {
    c.rewrite_reason = RewriteReason::PruneRows;
  } else if (!c.overlaps.empty()) {
    c.rewrite_reason = RewriteReason::MergeOverlaps;
  } else if (c.inputs.size() > 1) {
    c.rewrite_reason = RewriteReason::Compact;
  } else if (oversized) {
    c.rewrite_reason = RewriteReason::SplitOversized;
  } else {
    c.operation = CompactionOperation::MetadataPromotion;
    c.table_count = 1;
    return;
  }
  c.operation = CompactionOperation::Rewrite;
}

// Plans level 0 into level 1. Level 0 tables may overlap one another, so a partial compaction has
// to take the oldest ones: moving a newer table below an older one would put newer versions under
// older ones.
std::expected<CompactionPlan, B> plan_compact_l0(const BranchState& state, const CompactionRequest& request) {
  if (state.config.max_level_count < 2) return no_candidate(state, request, NoCandidateReason::NoTargetLevel);
  if (level_empty(state, 0)) return no_candidate(state, request, NoCandidateReason::EmptyLevel);
  const auto& l0 = state.levels[0];
  const std::size_t n = l0.size();
  auto refs_of_oldest = [&](std::size_t k) {
    std::vector<CompactionTableRef> refs;
    // Level 0 is newest first, so the oldest k tables are the last k: with n = 5 and k = 2 these
    // are indexes 3 and 4.
    for (std::size_t i = n - k; i < n; ++i) refs.push_back(reference_of(l0[i], 0, i));
    return refs;
  };
  std::size_t k = n;
  if (request.options.level_zero_input_byte_limit) {
    // Starts at one table, so the plan makes progress even when the oldest table alone is over the
    // limit.
    k = 1;
    while (k < n) {
      auto refs = refs_of_oldest(k + 1);
      auto ov = collect_level_one_overlaps(state, refs);
      if (!ov) return std::unexpected(ov.error());
      // The level 1 overlaps count too, since they are rewritten as well, and they are collected
      // again as the range widens. With a limit of 100, two tables of 60 bytes with 30 bytes of
      // overlaps fit; if a third brings the sum to 120, k stays 2.
      const std::uint64_t bytes = saturating_add(sum_ref_bytes(state, refs), sum_ref_bytes(state, *ov));
      if (bytes > *request.options.level_zero_input_byte_limit) break;
      ++k;
    }
  }
  CompactionCandidate c;
  c.branch_id = state.branch_id;
  c.inputs = refs_of_oldest(k);
  auto ov = collect_level_one_overlaps(state, c.inputs);
  if (!ov) return std::unexpected(ov.error());
  c.overlaps = std::move(*ov);
  c.table_count = c.inputs.size() + c.overlaps.size();
  c.input_row_count = saturating_add(sum_ref_rows(state, c.inputs), sum_ref_rows(state, c.overlaps));
  // Level 0 inputs are not tested for being oversized, so a lone table without overlaps is
  // promoted unless rows are to be pruned.
  decide_operation(request, c, false);
  c.output_level = 1;
  c.output_is_bottommost = deeper_levels_empty(state, 2);
  return CompactionPlan{std::move(c), request.target, state.branch_id, std::nullopt};
}

// Merges the level 0 tables among themselves and writes back to level 0, which works even when the
// branch has a single configured level. The output is bottommost when levels 1 and deeper are
// empty.
std::expected<CompactionPlan, B> plan_merge_l0(const BranchState& state, const CompactionRequest& request) {
  if (level_empty(state, 0)) return no_candidate(state, request, NoCandidateReason::EmptyLevel);
  const auto& l0 = state.levels[0];
  if (l0.size() == 1) return no_candidate(state, request, NoCandidateReason::SingleTable);
  CompactionCandidate c;
  c.branch_id = state.branch_id;
  for (std::size_t i = 0; i < l0.size(); ++i) c.inputs.push_back(reference_of(l0[i], 0, i));
  c.table_count = c.inputs.size();
  c.input_row_count = sum_ref_rows(state, c.inputs);
  c.output_level = 0;
  c.output_is_bottommost = deeper_levels_empty(state, 1);
  return CompactionPlan{std::move(c), request.target, state.branch_id, std::nullopt};
}

std::expected<CompactionPlan, B> plan_compact_level(const BranchState& state, const CompactionRequest& request) {
  const std::size_t level = request.target.level;
  if (level == 0) return std::unexpected(generic("level-zero compaction requests must use CompactL0"));
  if (level >= state.config.max_level_count) {
    return std::unexpected(generic("compaction level is outside configured level count"));
  }
  // The final level has no level below to write to; it is compacted in place by plan_bottommost.
  if (level + 1 == state.config.max_level_count) return no_candidate(state, request, NoCandidateReason::NoTargetLevel);
  if (level_empty(state, level)) return no_candidate(state, request, NoCandidateReason::EmptyLevel);
  const auto& tables = state.levels[level];
  if (request.target.first >= tables.size()) {
    return std::unexpected(generic("compaction table index is outside requested level"));
  }
  // The chosen table, joined by its neighbours of the level that lie wholly
  // within the key range of its overlaps below: they add no table of the next
  // level to the rewrite. A neighbour reaching past that range stays: taking
  // it would pull in the next table below, whose range reaches the next
  // neighbour, and so on, since the two levels' boundaries interleave; every
  // step would then merge the whole level into the next at once.
  std::size_t start = request.target.first;
  std::size_t end = start + 1;
  std::vector<CompactionTableRef> inputs{reference_of(tables[start], level, start)};
  auto first_overlaps = collect_overlaps(state, inputs, level + 1);
  if (!first_overlaps) return std::unexpected(first_overlaps.error());
  std::vector<CompactionTableRef> ovs = std::move(*first_overlaps);
  if (!ovs.empty()) {
    auto range = table_refs_key_range(state, ovs);
    if (!range) return std::unexpected(range.error());
    // Containment with both ends inclusive. Take level tables [a, c], [d, f], [g, h], [i, m], the
    // second chosen, and one overlap [c, h] below: [g, h] lies within and joins, while [a, c]
    // starts too early and [i, m] ends too late. start stays 1 and end becomes 3.
    auto within = [&](std::size_t i) -> std::expected<bool, B> {
      auto b = bounds_of(tables[i]);
      if (!b) return std::unexpected(b.error());
      return !(b->first < range->first) && !(range->last < b->last);
    };
    // Each walk stops at the first neighbour that does not fit, so the inputs remain one
    // contiguous run of the level.
    for (; start > 0; --start) {
      auto in = within(start - 1);
      if (!in) return std::unexpected(in.error());
      if (!*in) break;
    }
    for (; end < tables.size(); ++end) {
      auto in = within(end);
      if (!in) return std::unexpected(in.error());
      if (!*in) break;
    }
    // Rebuilt from start to end so that inputs stand in key order. The install relies on this when
    // it takes the last input's end key as the next compaction cursor.
    inputs.clear();
    for (std::size_t i = start; i < end; ++i) inputs.push_back(reference_of(tables[i], level, i));
    // The tables below that the widened inputs touch are the same run: any
    // other would lie within the run's range, between two of its tables.
    auto ov = collect_overlaps(state, inputs, level + 1);
    if (!ov) return std::unexpected(ov.error());
    ovs = std::move(*ov);
  }
  CompactionCandidate c;
  c.branch_id = state.branch_id;
  c.inputs = std::move(inputs);
  c.overlaps = std::move(ovs);
  c.table_count = c.inputs.size() + c.overlaps.size();
  c.input_row_count = saturating_add(sum_ref_rows(state, c.inputs), sum_ref_rows(state, c.overlaps));
  bool oversized = false;
  if (c.inputs.size() == 1 && c.overlaps.empty()) {
    const std::uint64_t bytes = sum_ref_bytes(state, c.inputs);
    const std::uint64_t t = request.options.target_output_bytes;
    // The bound on t keeps 10 * t from overflowing. A table no larger than the output target is
    // not considered, since a rewrite to that target would not cut it up.
    if (bytes > t && t <= UINT64_MAX / 10) {
      auto gp = collect_overlaps(state, c.inputs, level + 2);
      if (!gp) return std::unexpected(gp.error());
      // Weighs the table against the level two below, which the next step down would have to merge
      // with. With t = 64, a table of 100 bytes over 700 bytes there is split, as 700 > 640; over
      // 600 bytes it is promoted whole.
      oversized = sum_ref_bytes(state, *gp) > 10 * t;
    }
  }
  decide_operation(request, c, oversized);
  c.output_level = static_cast<BranchLevel>(level + 1);
  c.output_is_bottommost = deeper_levels_empty(state, level + 2);
  return CompactionPlan{std::move(c), request.target, state.branch_id, std::nullopt};
}

// Rewrites `count` neighbouring tables of the final level into that same level. Unlike the other
// planners it gets its range from the request, usually as picked by mergeable_table_run, and so
// checks it against the level as it is now.
std::expected<CompactionPlan, B> plan_bottommost(const BranchState& state, const CompactionRequest& request) {
  const std::size_t level = request.target.level;
  if (level == 0) return std::unexpected(generic("bottommost compaction requests must target a nonzero level"));
  if (level >= state.config.max_level_count) {
    return std::unexpected(generic("bottommost compaction level is outside configured level count"));
  }
  if (level + 1 != state.config.max_level_count) {
    return std::unexpected(generic("bottommost compaction must target the final configured level"));
  }
  if (level_empty(state, level)) return no_candidate(state, request, NoCandidateReason::EmptyLevel);
  const std::uint64_t s = request.target.first;
  const std::uint64_t count = request.target.count;
  if (count < 2) return no_candidate(state, request, NoCandidateReason::SingleTable);
  // Unsigned addition wraps, so a sum below its own operand reveals overflow; without this test a
  // huge count could slip past the size check that follows.
  if (s + count < s) return std::unexpected(generic("bottommost compaction input range overflowed"));
  const auto& tables = state.levels[level];
  if (s + count > tables.size()) {
    return std::unexpected(generic("bottommost compaction input range is outside requested level"));
  }
  CompactionCandidate c;
  c.branch_id = state.branch_id;
  for (std::uint64_t i = s; i < s + count; ++i) c.inputs.push_back(reference_of(tables[i], level, i));
  c.table_count = c.inputs.size();
  c.input_row_count = sum_ref_rows(state, c.inputs);
  c.rewrite_reason = RewriteReason::Compact;
  c.output_level = static_cast<BranchLevel>(level);
  c.output_is_bottommost = true;
  return CompactionPlan{std::move(c), request.target, state.branch_id, std::nullopt};
}

L compaction_task_failed(StaticText reason) { return L{L::MaintenanceTaskFailed{reason}}; }

}  // namespace

std::expected<std::vector<CompactionTableRef>, BranchRuntimeError> collect_level_one_overlaps(
    const BranchState& state, std::span<const CompactionTableRef> inputs) {
  // Level 1 is where a level-0 compaction writes: without it the result
  // would have no level to go to.
  if (state.config.max_level_count < 2) return std::unexpected(generic("compaction target level must exist"));
  return collect_overlaps(state, inputs, 1);
}

// ---- request model ---------------------------------------------------------

std::expected<CompactionRequest, LifecycleError> rewrite_output_options(const TableRewriteRequest& request) {
  const auto prefix_refused = [](StaticText reason) {
    return std::unexpected(lifecycle_error_from_branch_runtime_error(B{B::InvalidConfig{"table_identity", reason}}));
  };
  if (request.output_prefix.empty()) return prefix_refused("must not be empty");
  // The explicit length of 2 puts the NUL byte into the set of refused characters; a plain C
  // string would end before it.
  if (request.output_prefix.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return prefix_refused("must be an opaque single component");
  }
  // The output level of a level compaction is one past its level, a byte.
  if (request.selection.kind == Kind::CompactLevel && request.selection.level == 255) {
    return std::unexpected(compaction_task_failed("compaction output level overflow"));
  }
  if (request.data_block_bytes && *request.data_block_bytes == 0) {
    return std::unexpected(
        L{L::InvalidConfig{"data_block_bytes", "table builder rejected the configured block byte target"}});
  }
  CompactionRequest out;
  out.branch_id = request.branch_id;
  out.target = request.selection;
  out.table_identity = request.output_prefix;
  // Without an explicit block size, 16384 is used. A given size of 0 was refused above, so the
  // zero check in validate_compaction_request is met by this field.
  out.options.target_data_block_size = request.data_block_bytes.value_or(16384);
  out.options.data_block_compression = request.compress ? 1 : 0;
  // The input limit is passed on for level 0 compactions alone, the one kind whose planner reads
  // it.
  if (request.selection.kind == Kind::CompactL0) out.options.level_zero_input_byte_limit = request.input_byte_limit;
  out.options.max_overlap_bytes = request.overlap_byte_limit;
  return out;
}

std::expected<CompactionRequest, LifecycleError> compaction_output_options(const TableRewriteRequest& request,
                                                                          std::optional<std::uint64_t> artifact_limit) {
  auto out = rewrite_output_options(request);
  if (!out) return out;
  if (artifact_limit && *artifact_limit != 0) {
    // Output tables aim at no more than half the artifact limit. A limit of 100 gives a cap of 50,
    // and a limit of 1 gives 1 instead of 0, which validate_compaction_request would refuse. An
    // absent or zero limit leaves the target as it was.
    const std::uint64_t cap = std::max<std::uint64_t>(*artifact_limit / 2, 1);
    if (out->options.target_output_bytes > cap) {
      out->options.target_output_bytes = cap;
      if (out->options.max_output_tables == 0) {
        return std::unexpected(lifecycle_lower_layer(LowerLayerKind::TableRuntime, "table runtime failed",
                                                     TableRuntimeError(TableRuntimeError::InvalidConfig{"max_output_tables", "must be nonzero"})));
      }
    }
  }
  return out;
}

std::expected<TableRewriteRequest, LifecycleError> new_rewrite_request(const BranchId& branch,
                                                                      CompactionTarget selection,
                                                                      std::string prefix) {
  TableRewriteRequest r;
  r.branch_id = branch;
  r.selection = selection;
  r.output_prefix = std::move(prefix);
  // The converted options are thrown away; the call serves as validation, so a bad prefix or level
  // is refused when the request is made and not when it is run.
  if (auto ok = rewrite_output_options(r); !ok) return std::unexpected(ok.error());
  return r;
}

// Row retention and proof must agree both ways: keep-all carries no proof, and pruning cannot go
// ahead without one. plan_compaction runs this before a planner, so the planners need not repeat
// it.
std::expected<void, BranchRuntimeError> validate_compaction_request(const BranchState& state,
                                                                    const CompactionRequest& request) {
  if (request.branch_id != state.branch_id) {
    return std::unexpected(generic("compaction request branch id must match branch state"));
  }
  if (request.row_retention == RowRetention::KeepAll && request.proof) {
    return std::unexpected(generic("branch compaction keep-all request must not carry a pruning proof"));
  }
  if (request.row_retention != RowRetention::KeepAll && !request.proof) {
    return std::unexpected(B{B::InvalidCompaction{RowPruningError(RowPruningError::Kind::ProofMissing)}});
  }
  const CompactionOutputOptions& o = request.options;
  if (o.target_output_bytes == 0) return std::unexpected(nonzero("target_output_bytes"));
  if (o.max_output_tables == 0) return std::unexpected(nonzero("max_output_tables"));
  if (o.target_data_block_size == 0) return std::unexpected(nonzero("target_data_block_size"));
  if (o.rows_per_block == 0) return std::unexpected(nonzero("rows_per_block"));
  if (o.filter_bits_per_key && *o.filter_bits_per_key == 0) return std::unexpected(nonzero("filter_bits_per_key"));
  return {};
}

// ---- level targets and candidates -----------------------------------------

std::uint64_t table_size_bytes(const TableDescriptor& table) {
  // The size depends on which kind of source holds the rows, found by dynamic_cast. A null or
  // unrecognised source fails all three casts and counts as 0.
  if (const auto* stored = dynamic_cast<const ImmutableTableSource*>(table.source.get())) {
    return stored->reader().facts.byte_count;
  }
  // A packed in-memory table counts what its rows take as a table object, so
  // levels are sized alike whichever form their tables have.
  if (const auto* compact = dynamic_cast<const CompactTableSource*>(table.source.get())) {
    return compact->stored_bytes();
  }
  if (const auto* memory = dynamic_cast<const MemoryTableSource*>(table.source.get())) {
    std::uint64_t n = 0;
    for (const KeyedRow& r : memory->rows()) n = saturating_add(n, r.charged_size);
    return n;
  }
  return 0;
}

// Returns an owned copy without the version part of the internal key, so two versions of one key
// compare equal. A missing key gives empty bytes, which bounds_of turns into an error.
Bytes table_first_physical(const TableDescriptor& table) {
  if (!table.first_key) return {};
  BytesView v = internal_key_physical_part(*table.first_key);
  return Bytes(v.begin(), v.end());
}

Bytes table_last_physical(const TableDescriptor& table) {
  if (!table.last_key) return {};
  BytesView v = internal_key_physical_part(*table.last_key);
  return Bytes(v.begin(), v.end());
}

std::vector<std::uint64_t> level_target_bytes(std::span<const std::uint64_t> level_bytes) {
  std::vector<std::uint64_t> out;
  level_target_bytes_into(level_bytes, out);
  return out;
}

// Sets size targets that follow the data: the largest level below 0 gets roughly its own size as
// target, and the levels above it a tenth per step. The output has at least one entry and level 0
// keeps target 0. The caller's vector is reused, so its old contents are overwritten.
void level_target_bytes_into(std::span<const std::uint64_t> level_bytes, std::vector<std::uint64_t>& out) {
  const std::size_t count = std::max<std::size_t>(level_bytes.size(), 1);
  out.assign(count, 0);
  if (level_bytes.size() < 2) return;
  std::size_t n = 0;
  std::uint64_t c = 0;
  for (std::size_t i = 1; i < level_bytes.size(); ++i) {
    // The strict comparison keeps the shallowest of equally large levels. n stays 0 when the
    // levels below 0 hold no bytes.
    if (level_bytes[i] > c) {
      c = level_bytes[i];
      n = i;
    }
  }
  auto fill_from = [&](std::size_t level, std::uint64_t value) {
    out[level] = value;
    // Saturates, so targets of very deep levels stop at the maximum instead of wrapping to small
    // values.
    for (std::size_t i = level + 1; i < count; ++i) out[i] = saturating_mul(out[i - 1], 10);
  };
  if (n == 0) {
    fill_from(1, kMiB);
    return;
  }
  std::uint64_t f = c;
  // Scales the largest level back to level 1. If level 3 holds 500 kMiB, two divisions give f = 5
  // kMiB, and the targets become 5, 50 and 500 kMiB for levels 1 to 3.
  for (std::size_t i = 1; i < n; ++i) f /= 10;
  if (n == 1 || f >= kMiB) {
    fill_from(1, std::clamp<std::uint64_t>(f, kMiB, 256 * kMiB));
    return;
  }
  // The data is too small to start at level 1 with this ratio, so the search looks for a deeper
  // level k to start from, at most n. With 20971520 bytes at level 3, f is 209715; if that is
  // below kMiB, k stops at 2, and base becomes 2097150.
  std::size_t k = 2;
  for (; k < n; ++k) {
    std::uint64_t scaled = f;
    for (std::size_t j = 2; j < k; ++j) scaled = saturating_mul(scaled, 10);
    if (scaled > 104857) break;
  }
  std::uint64_t base = f;
  for (std::size_t j = 1; j < k; ++j) base = saturating_mul(base, 10);
  // Levels above the starting one get a fixed, generous target, so they do not follow the tenfold
  // ratio of the levels from k on.
  for (std::size_t i = 1; i < k; ++i) out[i] = 256 * kMiB;
  fill_from(k, std::max(base, kMiB));
}

std::vector<std::uint64_t> branch_level_bytes(const BranchState& state) {
  std::vector<std::uint64_t> out;
  branch_level_bytes_into(state, out);
  return out;
}

void branch_level_bytes_into(const BranchState& state, std::vector<std::uint64_t>& out) {
  // Covers configured levels without tables as well as existing ones, so the result can be indexed
  // by either count. Entries without tables are 0.
  const std::size_t count = std::max<std::size_t>(state.config.max_level_count, state.levels.size());
  out.assign(std::max<std::size_t>(count, 1), 0);
  for (std::size_t i = 0; i < state.levels.size(); ++i) {
    for (const TableDescriptor& t : state.levels[i]) out[i] = saturating_add(out[i], table_size_bytes(t));
  }
}

// Picks the table where a level's next compaction starts, so that repeated compactions move
// through the key space and do not keep hitting the same tables. Nullopt means that the level has
// no tables.
std::optional<std::uint64_t> first_table_after_key(const BranchState& state, BranchLevel level) {
  if (level >= state.levels.size()) return std::nullopt;
  const auto& tables = state.levels[level];
  if (level >= state.compaction_cursors.size()) {
    return tables.empty() ? std::nullopt : std::optional<std::uint64_t>(0);
  }
  if (tables.empty()) return std::nullopt;
  const auto& cursor = state.compaction_cursors[level];
  if (!cursor) return 0;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i].last_key || tables[i].last_key->empty()) continue;
    // Compares end keys, so a table that spans the cursor still qualifies. With end keys c, f and
    // k, a cursor at f picks index 2.
    if (*cursor < table_last_physical(tables[i])) return i;
  }
  // The cursor is at or past the last table's end, so the round starts again at the first table.
  return 0;
}

// Fixed targets that ignore the data: 0 for level 0, kMiB for level 1, then ten times more per
// level. Candidate scoring uses these and not level_target_bytes.
std::vector<std::uint64_t> compaction_level_targets(std::size_t level_count) {
  std::vector<std::uint64_t> out(std::max<std::size_t>(level_count, 1), 0);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = i == 1 ? kMiB : saturating_mul(out[i - 1], 10);
  return out;
}

std::optional<LevelCandidate> deeper_level_candidate(const BranchState& state, BranchLevel level,
                                                     std::uint64_t table_count, std::uint64_t target) {
  // The final level has nowhere to push its tables, so it is no candidate however large it grows.
  if (static_cast<std::uint64_t>(level) + 1 >= state.config.max_level_count) return std::nullopt;
  std::uint64_t bytes = 0;
  if (level < state.levels.size()) {
    for (const TableDescriptor& t : state.levels[level]) bytes = saturating_add(bytes, table_size_bytes(t));
  }
  if (bytes < target) return std::nullopt;
  LevelCandidate c;
  c.level = level;
  c.table_count = table_count;
  c.byte_total = bytes;
  c.target_bytes = target;
  // The score is fullness in thousandths: a level at exactly its target scores 1000, one at two
  // and a half times its target 2500. A zero target takes the maximum, which also avoids dividing
  // by zero.
  c.score = target == 0 ? UINT64_MAX : saturating_mul(bytes, 1000) / target;
  // Twice the target is the border: 1999 bytes against a target of 1000 are Background, 2000 are
  // Urgent.
  c.severity = bytes < saturating_mul(2, target) ? PressureSeverity::Background : PressureSeverity::Urgent;
  if (auto pick = first_table_after_key(state, level)) {
    c.table_found = true;
    c.table_index = *pick;
  }
  return c;
}

PressureSeverity level_zero_severity(std::uint64_t tables) {
  // 19 tables are Background, 20 to 35 Urgent, and 36 or more Blocking.
  if (tables < 20) return PressureSeverity::Background;
  return tables < 36 ? PressureSeverity::Urgent : PressureSeverity::Blocking;
}

// Gives the levels a compaction reads or writes as a bit mask, the form the candidate functions
// take as busy_levels. A level 0 compaction gives 3, for levels 0 and 1; CompactLevel on level 3
// gives 8 | 16 = 24. Merging level 0 or the bottommost level stays within one level.
std::uint64_t compaction_target_levels(const CompactionTarget& target) {
  const std::uint64_t level = std::uint64_t{1} << (target.level % 64);
  switch (target.kind) {
    case Kind::MergeL0: return 1;
    case Kind::CompactL0: return 3;
    case Kind::CompactLevel: return target.level >= 63 ? level : level | (level << 1);
    case Kind::CompactBottommost: return level;
  }
  return level;
}

namespace {

// Whether a step from `level` into the next one would touch a busy level.
bool level_step_busy(std::size_t level, std::uint64_t busy_levels) {
  if (busy_levels == 0) return false;
  // From level 63 on, the pair of bits no longer fits in the mask, so the step counts as busy as
  // soon as something else is.
  if (level >= 63) return true;
  // Two adjacent bits cover the source level and the one below: a step from level 1 tests bits 1
  // and 2, so a compaction running on level 2 blocks it.
  return (busy_levels & (std::uint64_t{3} << level)) != 0;
}

}  // namespace

// Finds work when old versions, and not size, are the reason: tables above the deepest data that
// hold versions older than the retained window. Pushing them down lets them meet the rows they
// belong with. strongest_level_candidate asks for this when no level is over its size limit.
std::optional<LevelCandidate> prunable_version_candidate(const BranchState& state, std::uint64_t busy_levels) {
  const auto window = state.config.retained_history_window;
  const std::uint64_t newest = state.max_commit_version.value_or(0);
  // When the newest version is no larger than the window, no version has left it, and the
  // subtraction below would wrap.
  if (!window || newest <= *window || state.levels.empty()) return std::nullopt;
  // With newest version 1000 and a window of 300 the floor is 700, so a table with commit_min 650
  // counts and one with 700 does not.
  const std::uint64_t floor = newest - *window;
  const std::size_t levels = std::min<std::size_t>(state.levels.size(), state.config.max_level_count);
  std::size_t deepest = levels;
  for (std::size_t l = levels; l-- > 0;) {
    if (!state.levels[l].empty()) {
      deepest = l;
      break;
    }
  }
  if (deepest == levels) return std::nullopt;
  // The rows the older versions of the keys above would meet: the deepest
  // level, or with level 0 alone its oldest table (flushes put new ones at
  // the front).
  std::uint64_t below = 0;
  std::uint64_t above = 0;
  std::optional<std::size_t> shallowest;
  for (std::size_t l = 0; l <= deepest; ++l) {
    const auto& tables = state.levels[l];
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const TableDescriptor& t = tables[i];
      // With tables in level 0 alone, say indexes 0 to 3, index 3 counts as below and the other
      // three are weighed as above. A single level 0 table therefore leaves nothing above and
      // gives no candidate.
      if (l == deepest && (deepest > 0 || i + 1 == tables.size())) {
        below = saturating_add(below, t.row_count);
      } else if (t.commit_min < floor) {
        above = saturating_add(above, t.row_count);
        if (!shallowest) shallowest = l;
      }
    }
  }
  // The rows above must reach a quarter of those below, or the rewrite would touch much for
  // little: 300 over 1000 passes with 1200, 200 stops at 800. Ruling out below == 0 also protects
  // the division in the score.
  if (!shallowest || below == 0 || saturating_mul(above, 4) < below) return std::nullopt;
  const std::size_t level = *shallowest;
  // If the shallowest level with old versions cannot move now, there is no candidate; deeper
  // levels are not tried in its place.
  if (level + 1 >= state.config.max_level_count || level_step_busy(level, busy_levels)) return std::nullopt;
  LevelCandidate c;
  c.level = static_cast<BranchLevel>(level);
  c.table_count = state.levels[level].size();
  for (const TableDescriptor& t : state.levels[level]) c.byte_total = saturating_add(c.byte_total, table_size_bytes(t));
  // Rows above per thousand below, so 300 over 1000 scores 300, held under a fixed cap.
  c.score = std::min<std::uint64_t>(saturating_mul(above, 1000) / below, kPrunableVersionScoreCap);
  c.severity = PressureSeverity::Background;
  // Level 0 compactions choose their own tables, so a table index is needed from level 1 on.
  if (level > 0) {
    auto pick = first_table_after_key(state, c.level);
    if (!pick) return std::nullopt;
    c.table_found = true;
    c.table_index = *pick;
  }
  return c;
}

namespace {

// A table's physical key range, seen in place, and its bytes.
struct KeySpan {
  // These views point into the descriptors' keys, so a KeySpan is valid just as long as the state
  // it was read from stays unchanged.
  BytesView first;
  BytesView last;
  std::uint64_t bytes = 0;
};

std::optional<KeySpan> key_span(const TableDescriptor& t) {
  if (!t.first_key || !t.last_key) return std::nullopt;
  return KeySpan{internal_key_physical_part(*t.first_key), internal_key_physical_part(*t.last_key), 0};
}

// The deeper tables an overlap-debt search weighs a level against: every
// level's tables with keys at both ends, deepest level first, and for each
// level where its tables start and whether they lie in key order (each
// starting where the one before ends or later), as every level below 0 does.
struct DeeperSpans {
  std::vector<KeySpan> tables;
  struct Level {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool sorted = true;
  };
  std::vector<Level> levels;  // by level number
};

DeeperSpans deeper_spans(const BranchState& state, std::size_t levels) {
  DeeperSpans out;
  out.levels.resize(levels);
  // Deepest first, so the tables below a given level form one prefix of the flat list. Level 0 is
  // left out, being below no other level.
  for (std::size_t l = levels; l-- > 1;) {
    DeeperSpans::Level& at = out.levels[l];
    at.begin = out.tables.size();
    for (const TableDescriptor& t : state.levels[l]) {
      auto span = key_span(t);
      if (!span) continue;
      span->bytes = table_size_bytes(t);
      // Equal keys count as ordered, so neighbours that share a boundary key do not force the slow
      // scan. Once a pair is out of order the level remains unsorted, and the binary search is not
      // used on it.
      const bool ordered = compare_bytes(span->first, span->last) <= 0 &&
                           (out.tables.size() == at.begin || compare_bytes(out.tables.back().last, span->first) <= 0);
      at.sorted = at.sorted && ordered;
      out.tables.push_back(*span);
    }
    at.end = out.tables.size();
  }
  return out;
}

}  // namespace

// Finds the shallowest idle level whose tables cross key ranges of deeper tables, whatever its
// size. Under the Paced setting the level must also hold enough bytes compared with what it
// crosses. Returns one candidate or none, and leaves the state unchanged.
std::optional<LevelCandidate> overlap_debt_candidate(const BranchState& state, std::uint64_t busy_levels,
                                                     OverlapDebtPace pace) {
  const std::size_t levels = std::min<std::size_t>(state.levels.size(), state.config.max_level_count);
  if (levels < 2) return std::nullopt;
  const DeeperSpans below = deeper_spans(state, levels);
  std::vector<bool> crossed;
  // Shallowest first: the tables below level l are those of levels l + 1 on,
  // which `below` holds before level l's own.
  for (std::size_t level = 0; level + 1 < levels; ++level) {
    const auto& tables = state.levels[level];
    if (tables.empty() || level_step_busy(level, busy_levels)) continue;
    // The end of the next level's slice is the length of the prefix that holds the tables deeper
    // than this level.
    const std::size_t deeper = below.levels[level + 1].end;
    crossed.assign(deeper, false);
    // Marks the deeper tables `t` crosses; whether it crosses any. A level in
    // key order is searched from the first table ending past `t`'s start.
    auto crosses = [&](const TableDescriptor& t) {
      const auto r = key_span(t);
      // A table without keys, or whose first and last physical keys are equal, is taken as
      // crossing nothing.
      if (!r || compare_bytes(r->first, r->last) >= 0) return false;
      bool any = false;
      for (std::size_t l = level + 1; l < levels; ++l) {
        const DeeperSpans::Level& at = below.levels[l];
        std::size_t i = at.begin;
        if (at.sorted) {
          i = static_cast<std::size_t>(
              std::partition_point(below.tables.begin() + static_cast<std::ptrdiff_t>(at.begin),
                                   below.tables.begin() + static_cast<std::ptrdiff_t>(at.end),
                                   [&](const KeySpan& k) { return compare_bytes(k.last, r->first) <= 0; }) -
              below.tables.begin());
        }
        for (; i < at.end; ++i) {
          const KeySpan& k = below.tables[i];
          // In key order, once one table starts at or after the end of `t`, the later ones do too,
          // so the scan can stop; in an unsorted level a later table may still cross.
          if (compare_bytes(k.first, r->last) >= 0) {
            if (at.sorted) break;
            continue;
          }
          // Marks by position, so a deeper table crossed by several tables above is later counted
          // once. Contact at just a boundary key is not a crossing here, unlike in `overlaps`.
          if (compare_bytes(r->first, k.last) < 0) crossed[i] = any = true;
        }
      }
      return any;
    };
    std::uint64_t above = 0;
    std::optional<std::size_t> first_crossing;
    const std::size_t from =
        level == 0 ? 0 : first_table_after_key(state, static_cast<BranchLevel>(level)).value_or(0);
    for (std::size_t n = 0; n < tables.size(); ++n) {
      // Goes once around the level from the cursor: five tables starting at 3 are visited as 3, 4,
      // 0, 1, 2. first_crossing is thus the next crossing table in round-robin order and not the
      // lowest index.
      const std::size_t i = (from + n) % tables.size();
      if (!crosses(tables[i])) continue;
      above = saturating_add(above, table_size_bytes(tables[i]));
      if (!first_crossing) first_crossing = i;
    }
    if (!first_crossing) continue;
    std::uint64_t crossed_bytes = 0;
    for (std::size_t i = 0; i < deeper; ++i) crossed_bytes = saturating_add(crossed_bytes, crossed[i] ? below.tables[i].bytes : 0);
    // Compares the crossing bytes above, times kOverlapDebtRatio, with the bytes they cross. A
    // level that falls short is passed over and the next deeper one is tried.
    if (pace == OverlapDebtPace::Paced && saturating_mul(above, kOverlapDebtRatio) < crossed_bytes) continue;
    LevelCandidate c;
    c.level = static_cast<BranchLevel>(level);
    c.table_count = tables.size();
    for (const TableDescriptor& t : tables) c.byte_total = saturating_add(c.byte_total, table_size_bytes(t));
    c.score = 1;
    c.severity = PressureSeverity::Background;
    c.table_found = level > 0;
    c.table_index = level > 0 ? *first_crossing : 0;
    return c;
  }
  return std::nullopt;
}

std::expected<TableRewriteRequest, LifecycleError> overlap_debt_rewrite(const BranchState& state,
                                                                       const LevelCandidate& candidate) {
  // Level 0's tables overlap one another: they go down together.
  const CompactionTarget target = candidate.level == 0
                                      ? CompactionTarget{Kind::CompactL0, 0, 0, 0}
                                      : CompactionTarget{Kind::CompactLevel, candidate.level, candidate.table_index, 0};
  return new_rewrite_request(state.branch_id, target,
                             "maintenance-compaction-" + branch_id_plain_hex(state.branch_id) + "-level-" +
                                 std::to_string(candidate.level) + "-overlap");
}

// Picks the level most in need by score, skipping steps that touch a busy level. Level 0 is scored
// by table count and the others by bytes, on a common scale where 1000 means just due. Nullopt
// means that neither size nor old versions call for work.
std::optional<LevelCandidate> strongest_level_candidate(const BranchState& state, std::uint64_t busy_levels) {
  std::optional<LevelCandidate> best;
  const std::uint64_t l0 = state.levels.empty() ? 0 : state.levels[0].size();
  if (l0 > 3 && !level_step_busy(0, busy_levels)) {
    LevelCandidate c;
    c.level = 0;
    c.table_count = l0;
    for (const TableDescriptor& t : state.levels[0]) c.byte_total = saturating_add(c.byte_total, table_size_bytes(t));
    // Four tables, the least that qualify, score 1000, the same as a deeper level at exactly its
    // target; ten tables score 2500.
    c.score = saturating_mul(250, l0);
    c.severity = level_zero_severity(l0);
    best = c;
    // From 20 tables on, level 0 slows every writer (the write throttle);
    // draining it goes before any deeper level, however far that one is
    // past its target, or writers would wait on work never picked.
    if (l0 >= 20) return best;
  }
  const auto targets = compaction_level_targets(state.config.max_level_count);
  for (std::size_t level = 1; level < state.levels.size() && level < targets.size(); ++level) {
    if (level_step_busy(level, busy_levels)) continue;
    auto c = deeper_level_candidate(state, static_cast<BranchLevel>(level), state.levels[level].size(), targets[level]);
    // The strict comparison lets the shallower level win a tie, level 0 included.
    if (c && (!best || c->score > best->score)) best = c;
  }
  if (!best) best = prunable_version_candidate(state, busy_levels);
  return best;
}

// Finds a run of neighbouring tables worth merging within one level, as (start index, length).
// Sizes and row counts go to select_compaction_window, which makes the choice; fewer than two
// tables or a zero target give nullopt without asking it.
std::optional<std::pair<std::uint64_t, std::uint64_t>> mergeable_table_run(std::span<const TableDescriptor> tables,
                                                                          std::uint64_t target_output_bytes) {
  if (tables.size() < 2 || target_output_bytes == 0) return std::nullopt;
  std::vector<WindowTable> window;
  for (const TableDescriptor& t : tables) window.push_back(WindowTable{table_size_bytes(t), t.row_count});
  auto picked = select_compaction_window(window, target_output_bytes);
  if (!picked) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(picked->start, picked->length);
}

// Two lowercase digits per byte, high half first, so 0x3f becomes "3f" and leading zeros stay. The
// fixed width per byte lets task names built from it tell branches apart.
std::string branch_id_plain_hex(const BranchId& branch) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : branch.bytes()) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// Turns a maintenance task into a rewrite request. A mismatched task is an error, whereas an empty
// optional means there is nothing to do now. A scored candidate is preferred; without one, and
// with no level busy, the task's own level is compacted directly.
std::expected<std::optional<TableRewriteRequest>, LifecycleError> compaction_task_plan(
    const MaintenanceTaskRequest& task, const BranchState& state, std::optional<std::uint64_t> artifact_limit,
    std::uint64_t busy_levels) {
  if (task.scope.tag != MaintenanceScope::Tag::TableLevel) {
    return std::unexpected(compaction_task_failed("compaction task must target a table level"));
  }
  if (task.kind != MaintenanceTaskKind::Compaction) {
    return std::unexpected(compaction_task_failed("maintenance task is not a compaction task"));
  }
  if (task.scope.branch != state.branch_id) {
    return std::unexpected(compaction_task_failed("compaction task branch must match branch state"));
  }
  // The output size used to choose a bottommost run: half of an artifact limit between 1 and 128
  // kMiB, at least 1, otherwise the default. A limit of 100 gives 50.
  const std::uint64_t w = (artifact_limit && *artifact_limit >= 1 && *artifact_limit < 128 * kMiB)
                              ? std::max<std::uint64_t>(*artifact_limit / 2, 1)
                              : kDefaultTargetOutputBytes;
  // Needs a nonzero level count, which validate_branch_runtime_config ensures; 0 would wrap here.
  const std::uint64_t last = state.config.max_level_count - 1;
  const std::string hex = branch_id_plain_hex(state.branch_id);
  std::optional<LevelCandidate> candidate;
  const BranchLevel task_level = task.scope.level;
  // A task for level 0 stands for the whole branch and may end up compacting a deeper level. A
  // task for another level looks at that level alone, and the final level is left to the direct
  // path below.
  if (task_level == 0) {
    candidate = strongest_level_candidate(state, busy_levels);
  } else if (task_level < state.levels.size() && task_level != last) {
    const auto targets = compaction_level_targets(state.config.max_level_count);
    if (task_level < targets.size()) {
      candidate = deeper_level_candidate(state, task_level, state.levels[task_level].size(), targets[task_level]);
    }
  }
  // Without a scored candidate clear of the busy levels, the fallback below
  // would pick a level regardless of them.
  if (!candidate && busy_levels != 0) return std::optional<TableRewriteRequest>{};
  CompactionTarget selection;
  std::string prefix;
  if (candidate) {
    const BranchLevel level = candidate->level;
    if (level == 0) {
      selection = CompactionTarget{Kind::CompactL0, 0, 0, 0};
    } else if (level < last) {
      if (!candidate->table_found) return std::unexpected(compaction_task_failed("scored nonzero compaction requires a table index"));
      selection = CompactionTarget{Kind::CompactLevel, level, candidate->table_index, 0};
    } else {
      if (level >= state.levels.size()) {
        return std::unexpected(compaction_task_failed("scored bottommost compaction requires an existing level"));
      }
      auto run = mergeable_table_run(state.levels[level], w);
      if (!run) return std::unexpected(compaction_task_failed("scored bottommost compaction requires a mergeable table run"));
      selection = CompactionTarget{Kind::CompactBottommost, level, run->first, run->second};
    }
    prefix = "maintenance-compaction-" + hex + "-level-" + std::to_string(level) + "-score-" +
             std::to_string(candidate->score);
  } else {
    const BranchLevel level = task_level;
    if (level == 0) {
      // On the direct path level 0 is compacted however few tables it has, as long as there is
      // one.
      if (level_empty(state, 0)) return std::optional<TableRewriteRequest>{};
      selection = CompactionTarget{Kind::CompactL0, 0, 0, 0};
    } else if (level >= state.levels.size()) {
      return std::optional<TableRewriteRequest>{};
    } else if (level < last) {
      auto pick = first_table_after_key(state, level);
      if (!pick) return std::optional<TableRewriteRequest>{};
      selection = CompactionTarget{Kind::CompactLevel, level, *pick, 0};
    } else {
      const auto& tables = state.levels[level];
      // With an artifact limit, a final level holding less than one output's worth of bytes is
      // left alone, as merging it would gain little.
      if (artifact_limit) {
        std::uint64_t sum = 0;
        for (const auto& t : tables) sum = saturating_add(sum, table_size_bytes(t));
        if (tables.empty() || sum < w) return std::optional<TableRewriteRequest>{};
      }
      auto run = mergeable_table_run(tables, w);
      if (!run) return std::optional<TableRewriteRequest>{};
      selection = CompactionTarget{Kind::CompactBottommost, level, run->first, run->second};
    }
    prefix = "maintenance-compaction-" + hex + "-level-" + std::to_string(level) + "-direct";
  }
  auto request = new_rewrite_request(state.branch_id, selection, std::move(prefix));
  if (!request) return std::unexpected(request.error());
  return std::optional<TableRewriteRequest>(std::move(*request));
}

// ---- plan ------------------------------------------------------------------

std::expected<CompactionPlan, BranchRuntimeError> plan_compaction(const BranchState& state,
                                                                  const CompactionRequest& request) {
  // Checked before dispatch, so a planner can rely on matching branch ids and nonzero output
  // options. The planners report an unsuitable level either as a plan without a candidate, when
  // there is just nothing to do, or as an error, when the request itself is malformed.
  if (auto ok = validate_compaction_request(state, request); !ok) return std::unexpected(ok.error());
  switch (request.target.kind) {
    case Kind::MergeL0: return plan_merge_l0(state, request);
    case Kind::CompactL0: return plan_compact_l0(state, request);
    case Kind::CompactLevel: return plan_compact_level(state, request);
    case Kind::CompactBottommost: return plan_bottommost(state, request);
  }
  return std::unexpected(generic("compaction request target is unknown"));
}

// The identity together with the source branch decides; the index is a hint that makes the common
// case quick. The returned pointer leads into state.levels and is invalid once those levels are
// changed or replaced.
const TableDescriptor* resolve_table_reference(const BranchState& state, const CompactionTableRef& reference) {
  if (reference.level >= state.levels.size()) return nullptr;
  const auto& tables = state.levels[reference.level];
  auto matches = [&](const TableDescriptor& t) {
    return t.identity == reference.identity && t.source_branch == state.branch_id;
  };
  if (reference.index < tables.size() && matches(tables[reference.index])) return &tables[reference.index];
  // Flushes put new tables at the front of level 0: the table may have moved.
  for (const TableDescriptor& t : tables) {
    if (matches(t)) return &t;
  }
  return nullptr;
}

// Confirms that the planned tables are still in the branch and at their planned levels. A vanished
// table gives the StaleCandidate error, so a caller can tell a plan that has aged from one that
// was malformed.
std::expected<void, BranchRuntimeError> check_candidate_current(const BranchState& state,
                                                                const CompactionCandidate& candidate) {
  if (candidate.branch_id != state.branch_id) {
    return std::unexpected(generic("compaction candidate branch must match branch state"));
  }
  for (const auto* list : {&candidate.inputs, &candidate.overlaps}) {
    for (const CompactionTableRef& r : *list) {
      const TableDescriptor* t = resolve_table_reference(state, r);
      if (t == nullptr) return std::unexpected(stale());
      if (t->level != r.level) return std::unexpected(generic("compaction candidate table level is stale"));
    }
  }
  return {};
}

std::uint64_t compaction_input_bytes(const BranchState& state, const CompactionPlan& plan) {
  if (!plan.candidate) return 0;
  return saturating_add(sum_ref_bytes(state, plan.candidate->inputs), sum_ref_bytes(state, plan.candidate->overlaps));
}

// Cuts one compaction into at most n key ranges of similar input size, using table end keys as cut
// points. The ranges cover the whole key space without gaps or overlap. A single unbounded range
// is returned when splitting is not asked for or not worthwhile.
std::expected<std::vector<PhysicalKeyRange>, BranchRuntimeError> plan_subcompaction_ranges(
    const BranchState& state, const CompactionCandidate& candidate, std::uint64_t n, std::uint64_t min_bytes) {
  const std::vector<PhysicalKeyRange> whole{PhysicalKeyRange{}};
  if (n <= 1) return whole;
  std::vector<std::pair<Bytes, std::uint64_t>> records;
  std::uint64_t total = 0;
  for (const auto* list : {&candidate.inputs, &candidate.overlaps}) {
    for (const CompactionTableRef& r : *list) {
      const TableDescriptor* t = resolve_table_reference(state, r);
      if (t == nullptr) return std::unexpected(generic("compaction candidate source table must exist"));
      auto b = bounds_of(*t);
      if (!b) return std::unexpected(b.error());
      const std::uint64_t bytes = table_size_bytes(*t);
      records.emplace_back(std::move(b->last), bytes);
      total = saturating_add(total, bytes);
    }
  }
  if (total == 0) return whole;
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // min_bytes keeps the pieces from getting too small and can lower their number: with 400 bytes
  // in total, n = 4 and min_bytes = 200, the step is 200 and not 100.
  const std::uint64_t step = std::max(total / n, min_bytes);
  if (step == 0 || step >= total) return whole;
  std::vector<Bytes> boundaries;
  std::uint64_t running = 0;
  std::uint64_t threshold = step;
  for (const auto& [key, bytes] : records) {
    // n ranges need n - 1 cuts. For four tables of 100 bytes ending at a, b, c, d and n = 3, the
    // step is 133: the sum passes it at b (200) and passes 266 at c (300), giving the ranges below
    // b, from b to c, and from c on.
    if (boundaries.size() + 1 >= n) break;
    running = saturating_add(running, bytes);
    if (running > threshold) {
      // Two tables may end at the same key; a second cut there would make an empty range.
      if (!boundaries.empty() && boundaries.back() == key) continue;
      boundaries.push_back(key);
      threshold = saturating_add(threshold, step);
    }
  }
  if (boundaries.empty()) return whole;
  std::vector<PhysicalKeyRange> out;
  for (std::size_t i = 0; i <= boundaries.size(); ++i) {
    PhysicalKeyRange r;
    // The lower end includes the cut key and the range before it excludes it, so the versions of
    // one physical key are handled by one range.
    if (i > 0) r.lower = ScanBound::included(boundaries[i - 1]);
    if (i < boundaries.size()) r.upper = ScanBound::excluded(boundaries[i]);
    out.push_back(std::move(r));
  }
  return out;
}

// ---- install ---------------------------------------------------------------

namespace {

// Whether a table of `identity` sits in `levels` or in any inherited layer
// of `state`.
bool identity_reachable(const TableLevels& levels, const BranchState& state, const Bytes& identity) {
  auto in = [&](const TableLevels& ls) {
    for (const auto& level : ls) {
      for (const TableDescriptor& t : level) {
        if (t.identity == identity) return true;
      }
    }
    return false;
  };
  if (in(levels)) return true;
  // Inherited layers count too: the branch still reads through them, so a name used there is taken
  // even though the branch's own levels do not hold it.
  for (const InheritedLayer& layer : state.inherited) {
    if (in(layer.levels)) return true;
  }
  return false;
}

// Two outputs of one name, or an output named like a table the branch can
// still reach, would make one name stand for two tables: reads and the
// reclamation of either would reach the wrong one.
std::expected<void, BranchRuntimeError> check_compaction_output_identities(const BranchState& state,
                                                                         const std::vector<TableDescriptor>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (outputs[j].identity == outputs[i].identity) {
        return std::unexpected(generic("compaction output identities must be unique"));
      }
    }
    if (identity_reachable(state.levels, state, outputs[i].identity)) {
      return std::unexpected(generic("compaction output identity must not collide with existing reachable table"));
    }
  }
  return {};
}

// Takes the candidate's inputs, then its overlaps, out of `levels`; a table
// named twice is stale on its second removal.
std::expected<std::vector<Bytes>, BranchRuntimeError> remove_compaction_inputs(TableLevels& levels,
                                                                              const CompactionCandidate& c) {
  std::vector<Bytes> removed;
  for (const auto* list : {&c.inputs, &c.overlaps}) {
    for (const CompactionTableRef& r : *list) {
      if (r.level >= levels.size()) return std::unexpected(generic("compaction removal level must exist"));
      auto& tables = levels[r.level];
      // Searched by identity because each erase shifts the indexes behind it, and flushes may have
      // moved level 0 tables since the plan was made.
      auto it = std::find_if(tables.begin(), tables.end(), [&](const TableDescriptor& t) {
        return t.identity == r.identity && t.source_branch == c.branch_id;
      });
      if (it == tables.end()) return std::unexpected(generic("compaction removal table identity is stale"));
      tables.erase(it);
      removed.push_back(r.identity);
    }
  }
  return removed;
}

// Every table at the level its byte names; above level 0, tables with key
// bounds in ascending, disjoint physical-key order.
std::expected<void, BranchRuntimeError> check_compaction_level_layout(const TableLevels& levels) {
  if (levels.size() > 256) return std::unexpected(generic("compaction level index must fit in BranchLevel"));
  for (std::size_t level = 0; level < levels.size(); ++level) {
    const auto& tables = levels[level];
    for (const TableDescriptor& t : tables) {
      if (t.level != level) return std::unexpected(generic("compaction table level must match installed level"));
    }
    if (level == 0) continue;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (!tables[i].first_key || !tables[i].last_key) {
        return std::unexpected(generic("compaction output table must contain non-empty physical key bounds"));
      }
      if (i == 0) continue;
      const Bytes first = table_first_physical(tables[i]);
      if (table_first_physical(tables[i - 1]) > first) {
        return std::unexpected(generic("compaction output leaves nonzero-level tables out of physical-key order"));
      }
      // Equality is refused as well: two neighbours may not share even one physical key, so the
      // versions of a key lie in a single table of the level. Outputs must therefore not be cut in
      // the middle of a key.
      if (table_last_physical(tables[i - 1]) >= first) {
        return std::unexpected(generic("compaction output leaves overlapping nonzero-level physical key ranges"));
      }
    }
  }
  return {};
}

}  // namespace

// Builds the descriptor a promoted table will have, without touching the state. The candidate's
// shape is checked again because the move is valid only for one table that meets no overlaps and
// goes exactly one level down; otherwise the target level could end up with overlapping ranges.
std::expected<TableDescriptor, BranchRuntimeError> promote_table_metadata(const BranchState& state,
                                                                          const CompactionCandidate& candidate) {
  if (candidate.operation != CompactionOperation::MetadataPromotion) {
    return std::unexpected(generic("metadata promotion candidate must use metadata promotion operation"));
  }
  if (candidate.inputs.size() != 1 || !candidate.overlaps.empty()) {
    return std::unexpected(generic("metadata promotion requires one input table and no overlap tables"));
  }
  const CompactionTableRef& input = candidate.inputs[0];
  if (static_cast<std::size_t>(input.level) + 1 != candidate.output_level) {
    return std::unexpected(generic("metadata promotion must move one level forward"));
  }
  const TableDescriptor* table = resolve_table_reference(state, input);
  if (table == nullptr) return std::unexpected(generic("metadata promotion input table must exist"));
  // The same table, source shared: its object is neither read nor written.
  TableDescriptor moved = *table;
  moved.level = candidate.output_level;
  return moved;
}

// A last check by name that the finished levels hold the outputs where the plan put them, run
// before those levels replace the current ones.
std::expected<void, BranchRuntimeError> check_outputs_installed(const TableLevels& levels, BranchLevel output_level,
                                                                std::span<const Bytes> identities) {
  if (output_level >= levels.size()) return std::unexpected(generic("compaction output level must exist"));
  const std::vector<TableDescriptor>& tables = levels[output_level];
  for (const Bytes& identity : identities) {
    const bool found = std::any_of(tables.begin(), tables.end(), [&](const TableDescriptor& t) { return t.identity == identity; });
    if (!found) return std::unexpected(generic("compaction output table must be installed"));
  }
  return {};
}


// Replaces the candidate's tables with the outputs. An error return leaves the state as it was,
// because the levels are changed in a copy and state.levels is assigned after the last check. On
// success the cursor and, if rows were pruned, the retention floors are updated, and the result
// lists the removed identities.
std::expected<CompactionApplied, BranchRuntimeError> install_compaction_output(BranchState& state,
                                                                             const CompactionRequest& request,
                                                                             const CompactionPlan& plan,
                                                                             std::vector<TableDescriptor> outputs,
                                                                             std::uint64_t rows_pruned) {
  if (plan.branch_id != request.branch_id || !(plan.target == request.target) || plan.branch_id != state.branch_id) {
    return std::unexpected(generic("compaction plan must match request branch and kind"));
  }
  if (!plan.candidate) return std::unexpected(generic("compaction output requires a candidate"));
  const CompactionCandidate& c = *plan.candidate;
  // Must come before the checks that look up input tables: the plan may be older than the state,
  // and a table removed since then makes it stale.
  if (auto ok = check_candidate_current(state, c); !ok) return std::unexpected(ok.error());
  const std::size_t out_level = c.output_level;
  if (out_level >= state.config.max_level_count) return std::unexpected(generic("compaction output level must exist"));
  const bool promotion = c.operation == CompactionOperation::MetadataPromotion;
  for (const TableDescriptor& t : outputs) {
    if (t.level != out_level) return std::unexpected(generic("prepared compaction output level must match candidate"));
  }
  // Runs before a promoted table joins `outputs`. That table keeps its identity and is still in
  // its old level at this point, so it would collide with itself; the promotion case is checked
  // separately after the input has been removed.
  if (auto ok = check_compaction_output_identities(state, outputs); !ok) return std::unexpected(ok.error());
  if (promotion) {
    // A promotion moves a table as it is: it cannot drop rows.
    if (request.row_retention != RowRetention::KeepAll) {
      return std::unexpected(generic("metadata promotion cannot apply row-retention pruning"));
    }
    auto moved = promote_table_metadata(state, c);
    if (!moved) return std::unexpected(moved.error());
    if (!outputs.empty()) return std::unexpected(generic("metadata promotion installs no output tables"));
    outputs.push_back(std::move(*moved));
  }
  std::vector<Bytes> output_identities;
  output_identities.reserve(outputs.size());
  // Copied now because the descriptors are moved into the level further down, while the names are
  // needed again for check_outputs_installed.
  for (const TableDescriptor& t : outputs) output_identities.push_back(t.identity);
  for (const TableDescriptor& t : outputs) {
    if (t.source_branch != state.branch_id || t.level != out_level || !t.source) {
      return std::unexpected(generic("compaction output table must belong to the branch output level"));
    }
    if (!t.first_key || !t.last_key) {
      return std::unexpected(generic("compaction output table must contain non-empty physical key bounds"));
    }
    if (auto ok = check_branch_owned_table(state.branch_id, t); !ok) return std::unexpected(ok.error());
  }
  std::optional<std::pair<BranchLevel, Bytes>> cursor;
  if (plan.target.kind == Kind::CompactLevel) {
    // Takes the end key of the last input from the compacted level. This has to happen while
    // state.levels still holds the inputs; after the swap the reference would no longer resolve
    // there.
    for (auto it = c.inputs.rbegin(); it != c.inputs.rend(); ++it) {
      if (it->level != plan.target.level) continue;
      const TableDescriptor* t = resolve_table_reference(state, *it);
      if (t != nullptr && t->last_key && !t->last_key->empty()) cursor.emplace(it->level, table_last_physical(*t));
      break;
    }
  }
  // The next state is built apart and only swapped in when it is valid.
  TableLevels levels = state.levels;
  // The first compaction into a new level finds no vector for it yet.
  if (levels.size() <= out_level) levels.resize(out_level + 1);
  auto taken = remove_compaction_inputs(levels, c);
  if (!taken) return std::unexpected(taken.error());
  std::vector<Bytes> removed = std::move(*taken);
  // The input has just been taken out, so a remaining match means the name is also held by another
  // table, perhaps in an inherited layer.
  if (promotion && identity_reachable(levels, state, outputs.front().identity)) {
    return std::unexpected(generic("metadata promotion identity must not remain reachable after input removal"));
  }
  std::vector<TableDescriptor>& dest = levels[out_level];
  if (out_level == 0) {
    // Level 0 keeps newest first: merged outputs hold the oldest of the
    // inputs' rows only when every input was taken, so they go last.
    dest.insert(dest.end(), std::make_move_iterator(outputs.begin()), std::make_move_iterator(outputs.end()));
  } else {
    dest.insert(dest.end(), std::make_move_iterator(outputs.begin()), std::make_move_iterator(outputs.end()));
    // Every table of a nonzero level has its first key, so the optionals
    // compare as the keys do.
    std::stable_sort(dest.begin(), dest.end(),
                     [](const TableDescriptor& a, const TableDescriptor& b) { return a.first_key < b.first_key; });
  }
  if (levels.size() > state.config.max_level_count) return std::unexpected(generic("compaction output level must exist"));
  if (auto ok = check_compaction_level_layout(levels); !ok) return std::unexpected(ok.error());
  if (auto ok = check_outputs_installed(levels, c.output_level, output_identities); !ok) return std::unexpected(ok.error());
  // No step after this one returns an error, so the levels, the cursor and the floors change
  // together.
  state.levels = std::move(levels);
  // A level compaction remembers where it stopped, so the next one of the
  // level starts after it.
  if (cursor) {
    // The cursor list grows on demand; first_table_after_key treats a missing entry like an empty
    // one and starts at the level's first table.
    if (state.compaction_cursors.size() <= cursor->first) state.compaction_cursors.resize(cursor->first + 1);
    state.compaction_cursors[cursor->first] = std::move(cursor->second);
  }
  // The floors move only if rows were really dropped; a pruning request that removed nothing
  // leaves the full history readable.
  if (rows_pruned != 0 && request.proof) {
    const VersionPruningProof& proof = *request.proof;
    // The floor can rise but not fall: a floor of 500 stays when a proof made for 400 is installed
    // later.
    state.retained_floor = std::max(state.retained_floor.value_or(0), proof.retained_version_floor);
    if (proof.retained_timestamp_floor) {
      // A timestamp counts as an earlier floor only under flag 2; for the other flags it is taken
      // as 0. Afterwards the coverage is marked pruned, at the later of the two timestamps.
      const std::uint64_t earlier = state.timeline_coverage.flag == 2 ? state.timeline_coverage.timestamp : 0;
      state.timeline_coverage = TimestampFloor{2, std::max(earlier, *proof.retained_timestamp_floor)};
    }
  }
  CompactionApplied applied;
  applied.level = promotion ? c.inputs[0].level : (c.inputs.empty() ? out_level : c.inputs[0].level);
  applied.input_tables = c.inputs.size();
  applied.overlap_tables = c.overlaps.size();
  applied.metadata_promotion = promotion;
  // A promoted table lives on under the same identity one level down, so it must not be reported
  // as removed.
  if (!promotion) applied.removed = std::move(removed);
  return applied;
}

}  // namespace velmor::storage
