/*
 * Builds branch states from sorted row groups in two phases. `install_snapshot_branch_states`
 * first checks the request and keys its rows, then cuts each group into chunks, names and builds a
 * level-0 table per chunk, and collects the finished states in a staging list. The last loop alone
 * writes to the caller's set, so a refusal returned earlier leaves the set untouched. Rows are
 * moved from the request into `keyed` and from there into tables, which means that names, counters
 * and sizes have to be taken before the rows they read are moved. One `produced` set spans the
 * groups, so identity clashes between them are found too.
 */
#include "storage/branch/snapshot_install.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "core/saturating.h"

#include "storage/branch/branch_lifecycle.h"
#include "storage/table/field_digest.h"
#include "storage/table/table_descriptor.h"
#include "storage/table/immutable_table.h"
#include "storage/table/row_rewrite.h"

namespace velmor::storage {
namespace {

using B = BranchRuntimeError;

std::unexpected<B> invalid_install(StaticText reason) { return std::unexpected(B{B::InvalidSnapshotInstall{reason}}); }
std::unexpected<B> install_table_failed(TableRuntimeError e) { return std::unexpected(B{B::TableRuntime{std::move(e)}}); }

// Shifts the bytes out low first instead of hashing the integer's memory, so the digest, and the
// table name made from it, does not depend on the host's byte order: 258 enters as 2, 1 and six
// zeros.
void digest_u64_le(FieldDigest& digest, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  digest.update(BytesView(b, 8));
}

// The SHA-256 of a chunk's rows, in lower-case hexadecimal: per row its
// internal key, timestamp, expiry, tombstone byte, value length and value.
std::string chunk_digest(std::span<const KeyedRow> rows) {
  FieldDigest digest;
  for (const KeyedRow& r : rows) {
    digest.update(r.internal_key);
    digest_u64_le(digest, r.row.timestamp);
    digest_u64_le(digest, r.row.expiry);
    digest.update_byte(r.row.is_tombstone ? 1 : 0);
    // The length goes in ahead of the value to fix where the value ends; without it, bytes could
    // shift between a value and the next row's key and leave the hash unchanged.
    digest_u64_le(digest, r.row.value.size());
    digest.update(r.row.value);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest.finish()) {
    // High half first: the byte 0xa7 becomes "a" and then "7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The last component of a chunk's table name. A table object is named by
// the hash of its rows; a table held only in memory needs a name unique
// among the set's tables, which the request's prefix already gives, so it
// is named by its size and bounds without hashing every row.
std::string chunk_name(SnapshotTableForm form, std::span<const KeyedRow> rows) {
  if (form == SnapshotTableForm::Object) return chunk_digest(rows);
  // Sixteen hexadecimal digits and the terminating null; the zero padding in the format keeps the
  // width fixed for small digests. `front` and `back` need a chunk of at least one row, which the
  // chunk loop guarantees.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(fork_slice_digest(rows.front().internal_key, rows.back().internal_key)));
  return std::to_string(rows.size()) + "-" + hex;
}

// Active rows, frozen tables, owned tables or an inherited layer each make a state non-empty.
// Counters and version or timestamp bounds are not consulted: the replacement starts from a new
// state that takes over just the old one's config.
bool state_is_empty(const BranchState& state) {
  return table_source_row_count(state.active) == 0 && state.frozen.empty() && owned_table_count(state) == 0 &&
         state.inherited.empty();
}

bool levels_hold(const TableLevels& levels, const Bytes& identity) {
  for (const auto& level : levels) {
    for (const TableDescriptor& t : level) {
      if (t.identity == identity) return true;
    }
  }
  return false;
}

// Whether any state of the set reaches a table of `identity`, through its
// levels or an inherited layer.
bool reachable_in_set(const BranchStateSet& set, const Bytes& identity) {
  for (const BranchState& s : set) {
    if (levels_hold(s.levels, identity)) return true;
    for (const InheritedLayer& layer : s.inherited) {
      if (levels_hold(layer.levels, identity)) return true;
    }
  }
  return false;
}

// A finished state waiting for the final swap. `created` records that the set had no state for the
// branch when it was looked up, and feeds the summary's counts.
struct InstalledGroup {
  BranchState state;
  bool created = false;
};

}  // namespace

// Identities name their branch and chunk, so two outputs of one install
// should never share one; a table the set already reaches might. Either
// would make one name stand for two tables, and releasing one would take
// the other's object away.
std::expected<void, BranchRuntimeError> check_snapshot_output_identities(const BranchStateSet& set,
                                                                         std::span<const TableDescriptor> tables,
                                                                         std::set<Bytes>& produced) {
  for (const TableDescriptor& t : tables) {
    // The insert is test and record in one. Nothing is taken out again on a refusal, so after an
    // error `produced` may hold identities of the refused group; the install stops there and drops
    // it.
    if (!produced.insert(t.identity).second) return invalid_install("snapshot output identities must be unique");
    if (reachable_in_set(set, t.identity)) {
      return invalid_install("snapshot output identity must not collide with existing reachable table");
    }
  }
  return {};
}

std::expected<SnapshotInstallSummary, BranchRuntimeError> install_snapshot_branch_states(
    BranchStateSet& set, SnapshotInstallRequest request) {
  // The builder is made just to have the options checked, and is then dropped. This happens for
  // in-memory tables and for a request without groups as well.
  if (auto ok = new_table_builder(request.table_options, "snapshot-install-options"); !ok) return install_table_failed(ok.error());
  // A limit of 0 would give chunks with `end == start`, and the chunk loop would never advance.
  if (request.max_rows_per_output_table == 0) return invalid_install("max rows per output table must be nonzero");

  // Every group keyed once, in request order.
  std::vector<std::vector<KeyedRow>> keyed(request.groups.size());
  for (std::size_t g = 0; g < request.groups.size(); ++g) {
    SnapshotBranchGroup& group = request.groups[g];
    // Comparing with the previous group is enough: once each id is strictly above the one before,
    // no id can repeat further away.
    if (g > 0 && group.branch_id < request.groups[g - 1].branch_id) {
      return invalid_install("snapshot install branch groups must be sorted by branch id");
    }
    if (g > 0 && group.branch_id == request.groups[g - 1].branch_id) {
      return invalid_install("snapshot install branch groups must be unique");
    }
    if (group.rows.empty()) return invalid_install("snapshot install branch groups must not be empty");
    auto& rows = keyed[g];
    rows.reserve(group.rows.size());
    for (StorageRow& row : group.rows) {
      // Has to come before `keyed_row`, which takes the row by move. From here on the rows are
      // read from `keyed`, as those in the request are moved from.
      if (auto ok = check_row_branch(row, group.branch_id); !ok) return std::unexpected(ok.error());
      KeyedRow k = keyed_row(std::move(row));
      if (!rows.empty()) {
        // Keys of one group share its branch, and groups differ in branch,
        // so ascending keys within each group are unique in the request.
        if (k.internal_key == rows.back().internal_key) {
          return install_table_failed(TableRuntimeError{TableRuntimeError::DuplicateInternalKey{k.internal_key}});
        }
        if (k.internal_key < rows.back().internal_key) {
          return invalid_install("snapshot install rows must be strictly sorted by internal key");
        }
      }
      rows.push_back(std::move(k));
    }
  }
  // Later lookups stop at the first state with a matching id, so a second state of the same branch
  // would be left unexamined and stay beside the replaced one.
  std::set<BranchId> in_set;
  for (const BranchState& s : set) {
    if (!in_set.insert(s.branch_id).second) {
      return std::unexpected(B{B::InvalidBranchState{"branch state set must not contain duplicate branches"}});
    }
  }
  SnapshotInstallSummary summary;
  // Reached after the checks above, so an empty request still reports bad options or a malformed
  // set; otherwise it succeeds with zero counts.
  if (request.groups.empty()) return summary;

  std::vector<InstalledGroup> installed;
  std::set<Bytes> produced;
  for (std::size_t g = 0; g < request.groups.size(); ++g) {
    const BranchId& branch = request.groups[g].branch_id;
    auto found = std::find_if(set.begin(), set.end(), [&](const BranchState& s) { return s.branch_id == branch; });
    BranchRuntimeConfig config = request.branch_config;
    if (found != set.end()) {
      if (!state_is_empty(*found)) return invalid_install("snapshot install target branch must be empty");
      // An existing branch keeps its own config; the request's applies to created branches.
      // Whichever is chosen is validated before a state is made from it.
      config = found->config;
    } else if (!request.create_missing_branches) {
      return std::unexpected(B{B::BranchNotFound{branch}});
    }
    if (auto ok = validate_branch_runtime_config(config); !ok) return std::unexpected(ok.error());
    InstalledGroup out{new_branch_state(branch, config), found == set.end()};

    std::vector<TableDescriptor> tables;
    // Index 0 counts rows with a value, index 1 tombstones.
    std::vector<KeyedRow>& rows = keyed[g];
    // Counted before the rows move into their tables' readers.
    for (const KeyedRow& r : rows) ++out.state.row_counters[r.row.is_tombstone ? 1 : 0];
    const std::size_t row_count = rows.size();
    for (std::size_t start = 0, end = 0, k = 0; start < rows.size(); start = end, ++k) {
      // Taking the minimum with the rows left keeps a huge limit from overflowing `start`. With 10
      // rows and a limit of 4 the chunks are [0,4), [4,8) and [8,10), numbered 0 to 2.
      end = start + std::min<std::uint64_t>(request.max_rows_per_output_table, rows.size() - start);
      if (request.max_bytes_per_output_table != 0) {
        std::uint64_t bytes = 0;
        for (std::size_t i = start; i < end; ++i) {
          bytes = saturating_add(bytes, saturating_add(rows[i].internal_key.size() + rows[i].row.value.size(),
                                                       kRowChargeOverhead));
          // The row that reaches the limit stays in the chunk, so each chunk makes progress even
          // if one row exceeds it. With a limit of 100 and charged sizes of 60, 60 and 60, the
          // first chunk ends after two rows at 120. The saturating sum cannot wrap to a small
          // number and miss the limit.
          if (bytes >= request.max_bytes_per_output_table) {
            end = i + 1;
            break;
          }
        }
      }
      const std::span<const KeyedRow> chunk(rows.data() + start, end - start);
      // Named while the rows are still in place: `chunk` views the same elements that are moved
      // into `owned` below, and must not be read after that.
      const std::string identity = request.table_identity_prefix + "-snapshot-" + branch.to_string() + "-" +
                                   std::to_string(k) + "-" + chunk_name(request.table_form, chunk);
      // Only the prefix can bring these in; a name of several components
      // would not name one table.
      if (identity.find('/') != std::string::npos || identity.find('\0') != std::string::npos) {
        return install_table_failed(TableRuntimeError{
            TableRuntimeError::InvalidConfig{"table_identity", "must be an opaque single component"}});
      }
      auto owned = std::vector<KeyedRow>(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(start)),
                                         std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
      if (request.table_form == SnapshotTableForm::InMemory) {
        tables.push_back(memory_table_descriptor(0, bytes_of(identity), branch, std::move(owned)));
        continue;
      }
      if (request.store_table) {
        auto artifact = build_table_artifact(request.table_options, identity, std::move(owned));
        if (!artifact) return install_table_failed(artifact.error());
        // The artifact is still needed after this call, since the descriptor is made from it; it
        // is released when the iteration ends. An error from the store is returned as it came.
        auto stored = request.store_table(identity, *artifact);
        if (!stored) return std::unexpected(std::move(stored.error()));
        tables.push_back(level_table_from_artifact(*artifact, 0, bytes_of(identity), branch, std::move(*stored)));
        continue;
      }
      // The builder gets a copy because the reader opened below still needs the rows.
      auto artifact = build_table_artifact(request.table_options, identity, std::vector<KeyedRow>(owned));
      if (!artifact) return install_table_failed(artifact.error());
      // The keyed rows are this install's own copy: the reader takes them.
      auto reader = open_table_reader_from_artifact(artifact->facts, artifact->bytes, std::move(owned), false, false);
      if (!reader) return install_table_failed(reader.error());
      auto source = std::make_shared<ImmutableTableSource>(std::make_shared<const ImmutableTableReader>(std::move(*reader)));
      tables.push_back(level_table_from_artifact(*artifact, 0, bytes_of(identity), branch, std::move(source)));
    }
    // `set` is still unchanged here, so clashes with tables of earlier groups are caught through
    // `produced`, not through the set.
    if (auto ok = check_snapshot_output_identities(set, tables, produced); !ok) return std::unexpected(ok.error());
    for (const TableDescriptor& t : tables) {
      summary.output_identities.emplace_back(t.identity.begin(), t.identity.end());
      out.state.max_commit_version =
          out.state.max_commit_version ? std::max(*out.state.max_commit_version, t.commit_max) : t.commit_max;
      if (t.timestamp_range) {
        const auto [lo, hi] = *t.timestamp_range;
        out.state.timestamp_min = out.state.timestamp_min ? std::min(*out.state.timestamp_min, lo) : lo;
        out.state.timestamp_max = out.state.timestamp_max ? std::max(*out.state.timestamp_max, hi) : hi;
      }
    }
    summary.installed_rows += row_count;
    summary.output_tables += tables.size();
    if (out.created) ++summary.created_branches;
    if (out.state.timestamp_max) {
      // 0 is a neutral start for an unsigned maximum; the field stays empty if no installed state
      // has a timestamp.
      summary.newest_timestamp = std::max(summary.newest_timestamp.value_or(0), *out.state.timestamp_max);
    }
    // Last use of `tables`: the identity check, the bounds and the table count above must run
    // before this move.
    out.state.levels = TableLevels{std::move(tables)};
    installed.push_back(std::move(out));
  }
  // Each staged state either was created or took the place of an empty one, so 5 groups with 2
  // created leave 3 replaced.
  summary.replaced_branches = installed.size() - summary.created_branches;
  for (InstalledGroup& g : installed) {
    // Looked up afresh for each state, since `push_back` may reallocate the set and invalidate
    // iterators found earlier. No step in this loop returns a refusal, which keeps the install
    // from stopping halfway on one.
    auto found = std::find_if(set.begin(), set.end(), [&](const BranchState& s) { return s.branch_id == g.state.branch_id; });
    if (found != set.end()) {
      *found = std::move(g.state);
    } else {
      set.push_back(std::move(g.state));
    }
  }
  return summary;
}

}  // namespace velmor::storage
