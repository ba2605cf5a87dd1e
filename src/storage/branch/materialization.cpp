/*
 * Turns the rows a branch reads through an inherited layer into level 0 tables of its own, then
 * drops the layer. Planning merges the layer's rows in key order, leaves out those that closer
 * sources already hold, and cuts the rest into outputs. Installation checks the replacement tables
 * against that plan, runs the same row pass again over the current state to detect changes, and
 * edits a clone that replaces the state only when every step has succeeded. The provenance stamped
 * on each output lets later calls count and number earlier outputs of the same layer.
 */
#include "storage/branch/materialization.h"

#include "core/saturating.h"
#include "storage/branch/branch_owned_table.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "storage/table/row_rewrite.h"

namespace velmor::storage {
namespace {

using B = BranchRuntimeError;

// An inactive layer adds no rows: it is skipped as a closer source, and as a target it leaves
// nothing to install.
constexpr InheritedLayerStatus kInactive = InheritedLayerStatus::Inactive;
// An unavailable layer is an error wherever it is met, because its rows can neither be copied nor
// compared.
constexpr InheritedLayerStatus kUnavailable = InheritedLayerStatus::Unavailable;

// The row of `table` whose InternalKey is exactly `key`, or none.
std::expected<std::optional<StorageRow>, BranchRuntimeError> exact_row(const TableDescriptor& table, BytesView key) {
  // The key bounds are optional. When present they rule the table out before a cursor is opened; a
  // key equal to either bound still goes on to the seek.
  if (table.first_key && bytes_less(key, *table.first_key)) return std::nullopt;
  if (table.last_key && bytes_less(*table.last_key, key)) return std::nullopt;
  auto cursor = open_table_cursor(*table.source, std::nullopt);
  if (auto r = cursor->seek(key); !r) return std::unexpected(B{B::TableRuntime{r.error()}});
  const KeyedRow* row = cursor->row();
  // The seek may stop at a different key or at no row, so only byte equality counts as a hit.
  if (row == nullptr || !std::ranges::equal(row->internal_key, key)) return std::nullopt;
  return row->row;
}

// Builds the key under which another branch would store the same row: the physical part is
// rewritten for `branch` and the last 8 bytes are carried over unchanged. The internal key must
// therefore hold at least 8 bytes.
Bytes key_for_branch(BytesView internal_key, const BranchId& branch) {
  const BytesView physical = internal_key_physical_part(internal_key);
  Bytes out = rewrite_physical_key_bytes(physical, branch);
  out.insert(out.end(), internal_key.end() - 8, internal_key.end());
  return out;
}

// Rows of a higher-precedence source with the same InternalKey as `row`:
// the active table, the frozen tables, the own level tables, and the closer
// layers (read at their own fork versions, rewritten to the branch).
std::expected<std::vector<StorageRow>, BranchRuntimeError> higher_precedence_rows(const BranchState& state,
                                                                                 std::size_t layer_index,
                                                                                 const KeyedRow& row) {
  // Every match is collected, not just the closest one, because the caller accepts the row if any
  // of them equals it.
  std::vector<StorageRow> found;
  const BytesView key = row.internal_key;
  if (SharedRow hit = mutable_table_get(state.active, key)) found.push_back(hit->row);
  for (const FrozenTable& frozen : state.frozen) {
    if (SharedRow hit = frozen_table_get(frozen, key)) found.push_back(hit->row);
  }
  const std::uint64_t version = row.row.commit_version;
  for (const auto& level : state.levels) {
    for (const TableDescriptor& table : level) {
      // Equal internal keys imply equal commit versions, so a table whose commit range leaves out
      // this version cannot hold the key. With a range of 5 to 9, version 4 skips the table and
      // version 5 searches it.
      if (version < table.commit_min || version > table.commit_max) continue;
      auto hit = exact_row(table, key);
      if (!hit) return std::unexpected(hit.error());
      if (*hit) found.push_back(std::move(**hit));
    }
  }
  // Lower indexes are closer to the branch and take precedence, so only the layers before
  // `layer_index` are searched.
  for (std::size_t j = 0; j < layer_index; ++j) {
    const InheritedLayer& closer = state.inherited[j];
    if (closer.status == kInactive) continue;
    if (closer.status == kUnavailable) return invalid_inherited_layer("unavailable closer inherited layers cannot be used for materialization");
    // The closer layer's tables still hold keys of their own source branch, so the lookup key has
    // to be translated first. Searching with the child's key would miss the row.
    const Bytes closer_key = key_for_branch(key, closer.source_branch);
    for (const auto& level : closer.levels) {
      for (const TableDescriptor& table : level) {
        auto hit = exact_row(table, closer_key);
        if (!hit) return std::unexpected(hit.error());
        // A row above the closer layer's fork version is not visible through that layer and so
        // cannot shadow the one being materialized.
        if (!*hit || (*hit)->commit_version > closer.fork_version) continue;
        // The hit is rewritten back to this branch so that the caller can compare it with its own
        // row field by field.
        auto back = rewrite_row_for_branch(**hit, closer.source_branch, state.branch_id);
        if (!back) return invalid_inherited_layer("closer inherited row branch rewrite failed");
        found.push_back(std::move(*back));
      }
    }
  }
  return found;
}

// State of one run of materialize_inherited_rows. A null `expected` selects build mode, which
// needs `prefix` and fills `outputs`; otherwise the run only compares rows. Both pointers are
// borrowed and must outlive the pass.
struct RowPass {
  // Build mode.
  const std::string* prefix = nullptr;
  // Ordinal of the first output. It starts past the earlier outputs of the same layer so that new
  // names do not repeat theirs.
  std::uint64_t base_ordinal = 0;
  MaterializationOutputCut cut;
  std::vector<MaterializationOutputTable> outputs;
  // Rows accepted but not yet placed in an output, in internal key order.
  std::vector<KeyedRow> pending;
  // Verify mode.
  const std::vector<MaterializationOutputTable>* expected = nullptr;
  // Position in `expected`, moved forward only by next_expected.
  std::size_t table_at = 0;
  std::size_t row_at = 0;
  MaterializationStats stats;
};

// The first `rows` pending rows become the next output.
void close_pending(RowPass& pass, std::uint64_t layer, std::size_t rows) {
  // A request for more rows than are pending takes them all, and a request for zero leaves no
  // empty output behind.
  rows = std::min(rows, pass.pending.size());
  if (rows == 0) return;
  // With a base ordinal of 3 and two outputs already closed, the next table gets ordinal 5.
  const std::uint64_t ordinal = saturating_add(pass.base_ordinal, pass.outputs.size());
  std::vector<KeyedRow> taken;
  if (rows == pass.pending.size()) {
    taken = std::move(pass.pending);
    pass.pending.clear();
  } else {
    // Only the front is taken. The rows left over belong to the key that is still arriving and
    // become the start of the next output.
    const auto end = pass.pending.begin() + static_cast<std::ptrdiff_t>(rows);
    taken.assign(std::make_move_iterator(pass.pending.begin()), std::make_move_iterator(end));
    pass.pending.erase(pass.pending.begin(), end);
  }
  pass.outputs.push_back(
      MaterializationOutputTable{materialization_output_identity(*pass.prefix, layer, ordinal), std::move(taken)});
}

// Walks the prepared outputs as one continuous run of rows, stepping over table ends and empty
// tables, and returns null once they are used up. Each call consumes a row, so the order of calls
// is the order of comparison.
const KeyedRow* next_expected(RowPass& pass) {
  while (pass.table_at < pass.expected->size()) {
    const auto& rows = (*pass.expected)[pass.table_at].rows;
    if (pass.row_at < rows.size()) return &rows[pass.row_at++];
    ++pass.table_at;
    pass.row_at = 0;
  }
  return nullptr;
}

// Runs in two steps. It first reads the whole layer into a sorted map, which settles duplicates
// within the layer, and then passes each remaining row by the closer sources. The map holds all of
// the layer's visible rows in memory at once. State is only read; results and counters go to
// `pass`.
std::expected<void, BranchRuntimeError> materialize_inherited_rows(const BranchState& state, std::uint64_t i,
                                                                   RowPass& pass) {
  if (i >= state.inherited.size()) return invalid_inherited_layer("materialization layer index must exist");
  const InheritedLayer& layer = state.inherited[i];
  // Ordering by internal key across tables gives outputs with ascending, non-overlapping key
  // ranges, and makes a second run visit rows in the same order as the first.
  std::map<Bytes, KeyedRow, BytesLess> merged;
  for (const auto& level : layer.levels) {
    for (const TableDescriptor& table : level) {
      auto cursor = open_table_cursor(*table.source, std::nullopt);
      if (auto r = cursor->rewind(); !r) return std::unexpected(B{B::TableRuntime{r.error()}});
      while (cursor->valid()) {
        const StorageRow& row = cursor->row()->row;
        // A row exactly at the fork version is still visible to the child; only later ones are
        // left out. With fork version 7, a row at 7 is kept and one at 8 is just counted.
        if (row.commit_version > layer.fork_version) {
          pass.stats.rows_above_fork_version = saturating_add(pass.stats.rows_above_fork_version, 1);
        } else {
          auto rewritten = rewrite_row_for_branch(row, layer.source_branch, state.branch_id);
          if (!rewritten) return std::unexpected(rewritten.error());
          // Counted before duplicates are removed, so a successful run ends with emitted rows
          // equal to skipped plus produced. For example, 8 emitted rows, one repeated in two
          // tables and one already held by the branch, give 2 skipped and 6 produced.
          pass.stats.rows_emitted = saturating_add(pass.stats.rows_emitted, 1);
          KeyedRow keyed = keyed_row(std::move(*rewritten));
          // Two tables of the layer may hold the same row, and one copy is kept. Equal keys with
          // different contents are refused, since nothing here could decide which row is right.
          auto [it, inserted] = merged.try_emplace(keyed.internal_key, keyed);
          if (!inserted) {
            if (!table_row_eq(it->second.row, keyed.row)) {
              return invalid_inherited_layer("materialized inherited rows must not contain divergent duplicate internal keys");
            }
            pass.stats.skipped_duplicates = saturating_add(pass.stats.skipped_duplicates, 1);
          }
        }
        if (auto r = cursor->advance(); !r) return std::unexpected(B{B::TableRuntime{r.error()}});
      }
    }
  }
  for (auto& [key, row] : merged) {
    auto higher = higher_precedence_rows(state, i, row);
    if (!higher) return std::unexpected(higher.error());
    // One equal copy in a closer source is enough to leave the row out, because the branch already
    // reads it there. If closer rows exist but none is equal, the run stops, as a copied row would
    // conflict with them.
    if (!higher->empty()) {
      const bool same = std::any_of(higher->begin(), higher->end(),
                                    [&](const StorageRow& other) { return table_row_eq(other, row.row); });
      if (!same) return invalid_inherited_layer("materialized inherited rows must not collide with higher-precedence rows");
      pass.stats.skipped_duplicates = saturating_add(pass.stats.skipped_duplicates, 1);
      continue;
    }
    pass.stats.produced_rows = saturating_add(pass.stats.produced_rows, 1);
    // The digest must be taken here, before build mode moves the row into `pending`.
    fold_row_digest(pass.stats.row_digest, row);
    if (pass.expected != nullptr) {
      const KeyedRow* next = next_expected(pass);
      // Compares the current row with the next planned one. A missing, added or altered row shows
      // up at the first place where the two sequences part.
      if (next == nullptr || next->internal_key != row.internal_key || !table_row_eq(next->row, row.row)) {
        return invalid_inherited_layer("materialization candidate changed after output publication");
      }
    } else {
      // The cut is decided before the row is added: `admit` says how many held rows to close, and
      // the new row then joins whatever remains.
      close_pending(pass, i, pass.cut.admit(row, pass.pending.size()));
      pass.pending.push_back(std::move(row));
    }
  }
  if (pass.expected != nullptr) {
    // A planned row still left over means that the state now yields fewer rows than were prepared.
    if (next_expected(pass) != nullptr) return invalid_inherited_layer("materialization candidate changed after output publication");
  } else {
    // The cut closes tables only when another row arrives, so the last group has to be closed here
    // or its rows would be lost.
    close_pending(pass, i, pass.pending.size());
  }
  return {};
}

// What previous materializations of the same layer left in the branch's own levels: tables, their
// rows, and the first ordinal above those in use.
struct EarlierOutputs {
  std::uint64_t count = 0;
  std::uint64_t rows = 0;
  std::uint64_t next_ordinal = 0;
};

// Tables are matched by provenance, whatever their name. The name matters only for the next
// ordinal: matching tables numbered 0 and 2 give 3, so gaps are not filled.
EarlierOutputs existing_layer_outputs(const BranchState& state, const MaterializedProvenance& provenance,
                                      const std::string& prefix, std::uint64_t layer) {
  EarlierOutputs out;
  for (const auto& level : state.levels) {
    for (const TableDescriptor& table : level) {
      if (!table.materialized || *table.materialized != provenance) continue;
      out.count = saturating_add(out.count, 1);
      out.rows = saturating_add(out.rows, table.row_count);
      if (auto ordinal = match_layer_table_identity(table.identity, prefix, layer)) {
        out.next_ordinal = std::max(out.next_ordinal, saturating_add(*ordinal, 1));
      }
    }
  }
  return out;
}

// Count and row total depend on provenance alone, so they hold whatever prefix and layer index are
// passed here. Do not use `next_ordinal` from this result.
EarlierOutputs outputs_of_handle(const BranchState& state, const MaterializationHandle& handle) {
  return existing_layer_outputs(state, MaterializedProvenance{handle.layer_source, handle.layer_fork_version}, "", 0);
}

// Looks through the own levels and those of every inherited layer, whatever the layer's status,
// since a new table must not share an identity with any of them.
bool identity_reachable(BytesView identity, const BranchState& state) {
  auto in = [&](const TableLevels& levels) {
    for (const auto& level : levels) {
      for (const TableDescriptor& t : level) {
        if (std::ranges::equal(t.identity, identity)) return true;
      }
    }
    return false;
  };
  if (in(state.levels)) return true;
  return std::any_of(state.inherited.begin(), state.inherited.end(),
                     [&](const InheritedLayer& layer) { return in(layer.levels); });
}

// Whether the branch's own sources hold `key` exactly.
std::expected<bool, BranchRuntimeError> branch_state_contains_key(const BranchState& state, BytesView key) {
  if (mutable_table_get(state.active, key)) return true;
  for (const FrozenTable& frozen : state.frozen) {
    if (frozen_table_get(frozen, key)) return true;
  }
  for (const auto& level : state.levels) {
    for (const TableDescriptor& table : level) {
      auto hit = exact_row(table, key);
      if (!hit) return std::unexpected(hit.error());
      if (*hit) return true;
    }
  }
  return false;
}

// Checks the tables one by one and adds each to level 0 as it passes. A failure can leave earlier
// tables in place, so the caller must pass a copy it can discard.
std::expected<void, BranchRuntimeError> install_branch_owned_tables(BranchState& state,
                                                                    std::vector<TableDescriptor> tables) {
  std::vector<Bytes> identities;
  for (const TableDescriptor& t : tables) identities.push_back(t.identity);
  if (auto ok = check_materialization_output_identities(identities, state); !ok) return ok;
  // A branch that has never held a level table has no level 0 yet. If the configuration allows no
  // levels, none is made and the first table is refused below.
  if (state.levels.empty() && state.config.max_level_count > 0) state.levels.edit().resize(1);
  for (TableDescriptor& table : tables) {
    if (table.source_branch != state.branch_id) {
      return std::unexpected(B{B::InvalidBranchRow{"branch-owned table branch id must match branch state"}});
    }
    if (auto ok = check_branch_owned_table(state.branch_id, table); !ok) return ok;
    if (table.level != 0) return invalid_branch_state("branch-owned table level must match install level");
    if (state.levels.empty()) return invalid_branch_state("branch-owned table level is outside configured level count");
    if (identity_reachable(table.identity, state)) {
      return invalid_branch_state("branch-owned table identity must not collide with reachable table");
    }
    auto cursor = open_table_cursor(*table.source, std::nullopt);
    if (auto r = cursor->rewind(); !r) return invalid_branch_state("reader cursor seek failed");
    // Every key is looked up in the branch's own sources. Tables added earlier in this loop are
    // among them, so a key that occurs in two of the new tables is caught too.
    while (cursor->valid()) {
      auto present = branch_state_contains_key(state, cursor->row()->internal_key);
      if (!present) return std::unexpected(present.error());
      if (*present) {
        return std::unexpected(B{B::TableRuntime{TableRuntimeError{
            TableRuntimeError::DuplicateInternalKey{cursor->row()->internal_key}}}});
      }
      if (auto r = cursor->advance(); !r) return invalid_branch_state("reader cursor advance failed");
    }
    state.levels.edit()[0].push_back(std::move(table));
  }
  return {};
}

// Finds the layer by source branch and fork version, not by index. Erasing it moves the later
// layers down by one, so indexes held elsewhere may then name a different layer or none.
std::expected<void, BranchRuntimeError> remove_inherited_layer(BranchState& state, const BranchId& source,
                                                               std::uint64_t fork_version) {
  auto it = std::find_if(state.inherited.begin(), state.inherited.end(), [&](const InheritedLayer& layer) {
    return layer.source_branch == source && layer.fork_version == fork_version;
  });
  if (it == state.inherited.end()) return invalid_inherited_layer("materialization source layer must still exist");
  state.inherited.erase(it);
  return {};
}

// The rows the branch reads are the same after the swap, so its facts stand;
// only a branch left without any source loses them.
void settle_facts(BranchState& state) {
  // A branch can end up here when its only source was a layer that yielded no rows.
  const bool empty = table_source_counts(state.active).row_count == 0 && state.frozen.empty() &&
                     level_table_count(state.levels) == 0 && state.inherited.empty();
  if (empty) {
    state.max_commit_version.reset();
    state.timestamp_min.reset();
    state.timestamp_max.reset();
  }
}

// Fills in the identity and counters from the plan. `layers_left` is the count before any removal,
// so paths that drop the layer must set it again.
MaterializationOutcome base_outcome(const BranchState& state, const PreparedMaterialization& prepared) {
  MaterializationOutcome out;
  out.branch_id = prepared.branch_id;
  out.layer_source_branch = prepared.layer_source_branch;
  out.fork_version = prepared.layer_fork_version;
  out.layer_index = prepared.layer_index;
  out.rows_above_fork_version = prepared.stats.rows_above_fork_version;
  out.rows_emitted = prepared.stats.rows_emitted;
  out.skipped_duplicates = prepared.stats.skipped_duplicates;
  out.layers_left = state.inherited.size();
  return out;
}

// Handles a request whose layer index no longer exists. If the request carries a handle and the
// branch holds tables of that provenance, the work was already done and the earlier totals are
// reported. Without such evidence the index is an error.
std::expected<MaterializationOutcome, BranchRuntimeError> index_gone_outcome(const BranchState& state,
                                                                             const MaterializationRequest& request) {
  if (request.handle) {
    const EarlierOutputs earlier = outputs_of_handle(state, *request.handle);
    if (earlier.count > 0) {
      MaterializationOutcome out;
      out.kind = MaterializationOutcome::Kind::NothingToInstall;
      out.branch_id = state.branch_id;
      out.layer_source_branch = request.handle->layer_source;
      out.fork_version = request.handle->layer_fork_version;
      out.layer_index = request.layer_index;
      out.rows_materialized = earlier.rows;
      out.output_tables_total = earlier.count;
      out.layers_left = state.inherited.size();
      return out;
    }
  }
  return invalid_inherited_layer("materialization layer index must exist");
}

// The prefix names output tables: one opaque name component.
std::expected<void, BranchRuntimeError> validate_output_identity_prefix(const std::string& prefix) {
  if (prefix.empty()) return std::unexpected(B{B::InvalidConfig{"output_identity_prefix", "must not be empty"}});
  if (prefix.find('/') != std::string::npos || prefix.find('\0') != std::string::npos) {
    return std::unexpected(B{B::InvalidConfig{"output_identity_prefix", "must be an opaque single component"}});
  }
  return {};
}

// Guards against an index that has come to mean another layer: once layer 0 is removed, the old
// layer 1 answers to index 0. A request without a handle accepts whichever layer is at the index.
bool handle_matches_layer(const MaterializationRequest& request, const InheritedLayer& layer) {
  return !request.handle ||
         (request.handle->layer_source == layer.source_branch && request.handle->layer_fork_version == layer.fork_version);
}

}  // namespace

// Adds one row to a running 64-bit FNV-1a hash. The result depends on the order of rows, so two
// digests compare only if both runs visit rows in the same order.
void fold_row_digest(RowDigest& digest, const KeyedRow& row) {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  // The first row starts from the offset basis, whatever `hash` held; later rows continue from the
  // stored value.
  std::uint64_t h = digest.count == 0 ? kOffsetBasis : digest.hash;
  auto feed = [&h](BytesView bytes) {
    for (std::uint8_t b : bytes) {
      h ^= b;
      h *= kPrime;
    }
  };
  auto feed_u64 = [&feed](std::uint64_t v) {
    std::uint8_t b[8];
    // Bytes are fed lowest first, which keeps the hash independent of the machine's byte order.
    // The value 258 is fed as 2, 1 and then six zeros.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    feed(BytesView(b, 8));
  };
  // Each field is preceded by its length, so bytes cannot shift between neighbours unnoticed: key
  // "ab" with value "c" is fed differently from key "a" with value "bc".
  feed_u64(row.internal_key.size());
  feed(row.internal_key);
  feed_u64(8);
  feed_u64(row.row.timestamp);
  feed_u64(8);
  feed_u64(row.row.expiry);
  feed_u64(1);
  const std::uint8_t tombstone = row.row.is_tombstone ? 1 : 0;
  feed(BytesView(&tombstone, 1));
  feed_u64(row.row.value.size());
  feed(row.row.value);
  digest.hash = h;
  digest.count = saturating_add(digest.count, 1);
}

// Decides, before `row` joins the `held` pending rows, how many of them to close as a table: none,
// all, or those before the current key. It prefers to cut between keys so that the versions of one
// key stay together. The counters are updated as if the caller closes that many rows and then adds
// this one, so the caller must do both.
std::size_t MaterializationOutputCut::admit(const KeyedRow& row, std::size_t held) {
  const std::uint64_t size = row_charged_size(row.internal_key.size(), row.row.value.size());
  const BytesView physical = internal_key_physical_part(row.internal_key);
  // Versions of one key differ only after the physical part. The first row of a pass is always a
  // new key, as there is nothing to compare it with.
  const bool new_key = held == 0 || !std::ranges::equal(physical, last_physical_);
  std::size_t close = 0;
  // The row limit comes first and may split the versions of a key. A target of 0 turns off cutting
  // by size, leaving only this limit.
  if (held >= max_rows_) {
    close = held;
  } else if (target_ != 0 && held > 0) {
    if (new_key) {
      // A key whose first version alone reaches the target opens its own.
      if (held_bytes_ >= target_ || size >= target_) close = held;
    } else if (key_start_ > 0) {
      // The current key shares the table with earlier keys and has itself grown to the target, so
      // the earlier keys are closed without it. With target 100, key a of 40 bytes and two
      // versions of b at 40 each, a third such version brings b to 120: a is closed and b's two
      // rows stay.
      if (saturating_add(key_bytes_, size) >= target_) close = key_start_;
    } else if (saturating_add(held_bytes_, size) > saturating_mul(target_, 2)) {
      close = held;
    }
  }
  // Everything held is closed, or nothing was held, so counting starts afresh. If the row
  // continues the same key, the new table begins in the middle of that key.
  if (close == held) {
    held_bytes_ = 0;
    key_start_ = 0;
    key_bytes_ = 0;
  } else if (close > 0) {
    // The rows that stay are exactly those of the current key, so its bytes become the total and
    // it now starts at position 0.
    held_bytes_ = key_bytes_;
    key_start_ = 0;
  }
  if (new_key) {
    // Position of the new key among the rows that remain after the close: with 5 held and all 5
    // closed it is 0, with none closed it is 5.
    key_start_ = held - close;
    key_bytes_ = 0;
    last_physical_.assign(physical.begin(), physical.end());
  }
  held_bytes_ = saturating_add(held_bytes_, size);
  key_bytes_ = saturating_add(key_bytes_, size);
  return close;
}

// Prefix "m", layer 2 and ordinal 5 give "m-layer-2-table-5". match_layer_table_identity parses
// this form, so the two must change together.
Bytes materialization_output_identity(const std::string& prefix, std::uint64_t layer, std::uint64_t ordinal) {
  return bytes_of(prefix + "-layer-" + std::to_string(layer) + "-table-" + std::to_string(ordinal));
}

// Reads the ordinal back out of an output name, or returns none if the name has another prefix,
// another layer or anything but digits at the end.
std::optional<std::uint64_t> match_layer_table_identity(BytesView identity, const std::string& prefix,
                                                        std::uint64_t layer) {
  const std::string head = prefix + "-layer-" + std::to_string(layer) + "-table-";
  // The identity must be longer than the head, so a name that ends right after "-table-" without a
  // digit does not match.
  if (identity.size() <= head.size() || !std::equal(head.begin(), head.end(), identity.begin())) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = head.size(); i < identity.size(); ++i) {
    const std::uint8_t c = identity[i];
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = c - '0';
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
    // gives UINT64_MAX, while a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Resolves an index to the layer's source branch and fork version, which still identify the layer
// after indexes have shifted. Inactive layers are accepted here.
std::expected<MaterializationTarget, BranchRuntimeError> materialization_layer(const BranchState& state,
                                                                               std::uint64_t layer_index) {
  if (layer_index >= state.inherited.size()) return invalid_inherited_layer("materialization layer index must exist");
  const InheritedLayer& layer = state.inherited[layer_index];
  if (layer.status == kUnavailable) return invalid_inherited_layer("unavailable inherited layers cannot be materialized");
  return MaterializationTarget{state.branch_id, layer.source_branch, layer.fork_version, layer_index};
}

// Computes the outputs without changing the state. An empty optional means that the index no
// longer exists, which the caller must tell apart from a plan without outputs.
std::expected<std::optional<PreparedMaterialization>, BranchRuntimeError> plan_materialization(
    const BranchState& state, const MaterializationRequest& request) {
  if (request.branch_id != state.branch_id) {
    return invalid_branch_state("materialization request branch id must match branch state");
  }
  if (request.layer_index >= state.inherited.size()) return std::optional<PreparedMaterialization>{};
  const InheritedLayer& layer = state.inherited[request.layer_index];
  if (!handle_matches_layer(request, layer)) {
    return invalid_inherited_layer("materialization request source identity must match target layer");
  }
  if (layer.status == kUnavailable) return invalid_inherited_layer("unavailable inherited layers cannot be materialized");
  if (auto ok = validate_output_identity_prefix(request.output_identity_prefix); !ok) return std::unexpected(ok.error());
  PreparedMaterialization prepared;
  prepared.branch_id = state.branch_id;
  prepared.layer_source_branch = layer.source_branch;
  prepared.layer_fork_version = layer.fork_version;
  prepared.layer_index = request.layer_index;
  // An inactive layer gives a plan that names the layer but has no outputs; its rows are not read.
  if (layer.status == kInactive) return std::optional<PreparedMaterialization>(std::move(prepared));
  // Must come before the row pass, which numbers its outputs from `next_ordinal`.
  const EarlierOutputs earlier =
      existing_layer_outputs(state, MaterializedProvenance{layer.source_branch, layer.fork_version},
                             request.output_identity_prefix, request.layer_index);
  RowPass pass;
  pass.prefix = &request.output_identity_prefix;
  pass.base_ordinal = earlier.next_ordinal;
  pass.cut = MaterializationOutputCut(kMaterializationRowsPerTable, request.output_target_bytes);
  if (auto ok = materialize_inherited_rows(state, request.layer_index, pass); !ok) return std::unexpected(ok.error());
  prepared.outputs = std::move(pass.outputs);
  prepared.stats = pass.stats;
  prepared.earlier_row_total = earlier.rows;
  prepared.earlier_table_count = earlier.count;
  return std::optional<PreparedMaterialization>(std::move(prepared));
}

// Wraps each prepared output in a level 0 descriptor backed by memory, in plan order. Verification
// later pairs tables and outputs by position, so that order must be kept.
std::expected<std::vector<TableDescriptor>, BranchRuntimeError> materialization_output_tables(
    const BranchState& state, const PreparedMaterialization& prepared, const MaterializationRequest& request) {
  if (request.layer_index >= state.inherited.size()) return invalid_inherited_layer("materialization layer index must exist");
  std::vector<TableDescriptor> tables;
  tables.reserve(prepared.outputs.size());
  for (const MaterializationOutputTable& output : prepared.outputs) {
    if (output.rows.empty()) return invalid_branch_state("materialization output table must hold rows");
    TableDescriptor d = memory_table_descriptor(0, output.identity, prepared.branch_id, output.rows);
    // This mark is how existing_layer_outputs recognises the table on a later run.
    d.materialized = MaterializedProvenance{prepared.layer_source_branch, prepared.layer_fork_version};
    tables.push_back(std::move(d));
  }
  return tables;
}

// Identities must differ from each other as well as from every table the branch can reach; the set
// catches repeats within the list itself.
std::expected<void, BranchRuntimeError> check_materialization_output_identities(const std::vector<Bytes>& identities,
                                                                                const BranchState& state) {
  std::set<Bytes, BytesLess> seen;
  for (const Bytes& identity : identities) {
    if (!seen.insert(identity).second) return invalid_branch_state("materialization output identities must be unique");
    if (identity_reachable(identity, state)) {
      return invalid_branch_state("materialization output identity must not collide with existing reachable table");
    }
  }
  return {};
}

// Checks that the tables to install are the planned ones, pairing them by position. Descriptor
// fields are compared first, then every row is read through the table's own source, so a correct
// descriptor over different contents is still refused.
std::expected<void, BranchRuntimeError> verify_materialization_replacement(
    const PreparedMaterialization& prepared, const std::vector<TableDescriptor>& installed) {
  auto mismatch = [] { return invalid_branch_state("materialization replacement tables must match prepared output"); };
  if (installed.size() != prepared.outputs.size()) return mismatch();
  const MaterializedProvenance provenance{prepared.layer_source_branch, prepared.layer_fork_version};
  for (std::size_t i = 0; i < installed.size(); ++i) {
    const TableDescriptor& table = installed[i];
    const MaterializationOutputTable& output = prepared.outputs[i];
    // Also a precondition for the code below, which takes the first and last row and dereferences
    // the source.
    if (output.rows.empty() || !table.source) return mismatch();
    // The start values are reversed so that the first row sets both. Versions 7, 3 and 9 give a
    // range of 3 to 9.
    std::uint64_t commit_min = UINT64_MAX;
    std::uint64_t commit_max = 0;
    for (const KeyedRow& r : output.rows) {
      commit_min = std::min(commit_min, r.row.commit_version);
      commit_max = std::max(commit_max, r.row.commit_version);
    }
    if (table.source_branch != prepared.branch_id || table.level != 0 || table.materialized != provenance ||
        table.row_count != output.rows.size() || table.identity != output.identity ||
        table.first_key != output.rows.front().internal_key || table.last_key != output.rows.back().internal_key ||
        table.commit_min != commit_min || table.commit_max != commit_max ||
        table.source->row_count() != output.rows.size()) {
      return mismatch();
    }
    auto cursor = open_table_cursor(*table.source, std::nullopt);
    if (auto r = cursor->rewind(); !r) return std::unexpected(B{B::TableRuntime{r.error()}});
    for (const KeyedRow& expected : output.rows) {
      const KeyedRow* row = cursor->row();
      if (row == nullptr || row->internal_key != expected.internal_key || !table_row_eq(row->row, expected.row)) {
        return mismatch();
      }
      if (auto r = cursor->advance(); !r) return std::unexpected(B{B::TableRuntime{r.error()}});
    }
    // All planned rows matched, but the table must also end there; a further row is a mismatch.
    if (cursor->valid()) return mismatch();
  }
  return {};
}

// Swaps the layer for its replacement tables, or leaves `state` as it was on any error. The plan
// may have been made against an earlier state, so the request, the layer and the rows are all
// checked again before anything is built.
std::expected<MaterializationOutcome, BranchRuntimeError> install_materialization_output(
    BranchState& state, const MaterializationRequest& request, const PreparedMaterialization& prepared,
    std::vector<TableDescriptor> replacement) {
  if (request.branch_id != state.branch_id) {
    return invalid_branch_state("materialization request branch id must match branch state");
  }
  if (prepared.branch_id != request.branch_id || prepared.layer_index != request.layer_index ||
      (request.handle && (request.handle->layer_source != prepared.layer_source_branch ||
                          request.handle->layer_fork_version != prepared.layer_fork_version))) {
    return invalid_inherited_layer("prepared materialization output must match request");
  }
  // The layer may have been removed after planning. The handle, if there is one, then decides
  // between work already done and an error.
  if (request.layer_index >= state.inherited.size()) return index_gone_outcome(state, request);
  const InheritedLayer& layer = state.inherited[request.layer_index];
  if (layer.source_branch != prepared.layer_source_branch || layer.fork_version != prepared.layer_fork_version) {
    return invalid_inherited_layer("prepared materialization source must match target layer");
  }
  MaterializationOutcome out = base_outcome(state, prepared);
  // If the layer became inactive after planning, the prepared tables are not installed and only
  // the earlier totals are reported.
  if (layer.status == kInactive) {
    out.kind = MaterializationOutcome::Kind::NothingToInstall;
    out.rows_materialized = prepared.earlier_row_total;
    out.output_tables_total = prepared.earlier_table_count;
    return out;
  }
  if (layer.status == kUnavailable) return invalid_inherited_layer("unavailable inherited layers cannot be materialized");
  if (auto ok = verify_materialization_replacement(prepared, replacement); !ok) return std::unexpected(ok.error());
  // Repeats the merge against the current state in verify mode. A row written to the branch since
  // planning can now shadow a planned one, and installing the old plan would then add a duplicate.
  RowPass pass;
  pass.expected = &prepared.outputs;
  if (auto ok = materialize_inherited_rows(state, request.layer_index, pass); !ok) return std::unexpected(ok.error());
  // The produced rows can all match while the counters differ, for instance when more rows lie
  // above the fork version. That also counts as a change.
  if (pass.stats != prepared.stats) return invalid_inherited_layer("materialization candidate changed after output publication");

  // All edits go to a clone, so a failure between adding the tables and removing the layer cannot
  // expose a half-changed branch.
  BranchState copy = clone_branch_state(state);
  // Earlier outputs or closer sources already hold everything the layer offered, so only the layer
  // goes. With no rows and no earlier outputs either, the path below runs instead and reports
  // Installed with zero new tables.
  if (prepared.stats.produced_rows == 0 && prepared.earlier_table_count > 0) {
    if (auto ok = remove_inherited_layer(copy, prepared.layer_source_branch, prepared.layer_fork_version); !ok) {
      return std::unexpected(ok.error());
    }
    settle_facts(copy);
    // `layer` refers into the state being replaced and must not be used from here on.
    state = std::move(copy);
    out.kind = MaterializationOutcome::Kind::LayerDropped;
    out.rows_materialized = prepared.earlier_row_total;
    out.output_tables_total = prepared.earlier_table_count;
    out.layers_left = state.inherited.size();
    return out;
  }
  // Kept for the outcome, because the install step takes over `replacement`.
  std::vector<TableDescriptor> installed = replacement;
  if (auto ok = install_branch_owned_tables(copy, std::move(replacement)); !ok) return std::unexpected(ok.error());
  if (auto ok = remove_inherited_layer(copy, prepared.layer_source_branch, prepared.layer_fork_version); !ok) {
    return std::unexpected(ok.error());
  }
  settle_facts(copy);
  // The point of commit: every step that returns an error lies before it.
  state = std::move(copy);
  out.kind = MaterializationOutcome::Kind::Installed;
  out.installed = std::move(installed);
  out.new_tables = out.installed.size();
  // Totals cover all runs on this layer: 6 rows produced now and 10 from earlier tables are
  // reported as 16.
  out.rows_materialized = saturating_add(prepared.stats.produced_rows, prepared.earlier_row_total);
  out.output_tables_total = saturating_add(prepared.earlier_table_count, out.new_tables);
  out.layers_left = state.inherited.size();
  return out;
}

// Plans, builds memory-backed tables and installs them in one call. The request is checked here
// first so that a missing or inactive layer returns before any rows are read.
std::expected<MaterializationOutcome, BranchRuntimeError> prepare_materialization(BranchState& state,
                                                                                  const MaterializationRequest& request) {
  if (request.branch_id != state.branch_id) {
    return invalid_branch_state("materialization request branch id must match branch state");
  }
  if (request.layer_index >= state.inherited.size()) return index_gone_outcome(state, request);
  const InheritedLayer& layer = state.inherited[request.layer_index];
  if (!handle_matches_layer(request, layer)) {
    return invalid_inherited_layer("materialization request source identity must match target layer");
  }
  // Unlike the same case in install_materialization_output, this outcome carries no totals of
  // earlier outputs, as none have been counted yet.
  if (layer.status == kInactive) {
    MaterializationOutcome out;
    out.kind = MaterializationOutcome::Kind::NothingToInstall;
    out.branch_id = state.branch_id;
    out.layer_source_branch = layer.source_branch;
    out.fork_version = layer.fork_version;
    out.layer_index = request.layer_index;
    out.layers_left = state.inherited.size();
    return out;
  }
  if (layer.status == kUnavailable) return invalid_inherited_layer("unavailable inherited layers cannot be materialized");
  auto planned = plan_materialization(state, request);
  if (!planned) return std::unexpected(planned.error());
  // Must stay ahead of the dereferences below, since a plan can be absent without being an error.
  if (!*planned) return index_gone_outcome(state, request);
  auto tables = materialization_output_tables(state, **planned, request);
  if (!tables) return std::unexpected(tables.error());
  return install_materialization_output(state, request, **planned, std::move(*tables));
}

}  // namespace velmor::storage
