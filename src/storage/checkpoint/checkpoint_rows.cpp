/*
 * Gathers checkpoint rows and compares them with the rows held by a branch's tables. Rows are
 * matched by internal key, and two rows under one key must be equal or the recovery fails with a
 * conflict. Both verify functions end in the same comparison and change neither branch state,
 * while the discard functions remove from the caller's rows those that a table already holds.
 * Table reads go through one scan helper, which takes the error to report for a broken cursor.
 */
#include "storage/checkpoint/checkpoint_rows.h"

#include <algorithm>

#include "storage/table/row_rewrite.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

// The manifest verification reports a cursor it could not walk as a
// mismatch of the restored tables; the delta scan, which only reads rows
// the verification already walked, as a failed recovery.
LifecycleError verify_cursor_failed() {
  return L{L::TableManifestRecoveryMismatch{"table manifest verify cursor scan failed", {}}};
}
LifecycleError delta_cursor_failed() { return L{L::RecoveryFailed{"checkpoint delta cursor scan failed"}}; }

// Visits every row of one table in key order; a cursor that cannot be
// opened or advanced is `failed()`.
template <class Visit>
std::expected<void, LifecycleError> scan_table(const TableDescriptor& table, LifecycleError (*failed)(),
                                               Visit&& visit) {
  // A missing source, a cursor that does not open and a failed rewind all give the same error, so
  // a table that cannot be read is never taken for an empty one.
  if (!table.source) return std::unexpected(failed());
  TableRowCursorPtr cursor = open_table_cursor(*table.source, std::nullopt);
  if (!cursor || !cursor->rewind()) return std::unexpected(failed());
  // A null row marks the end of the table, whereas a false from advance is a failure. An error
  // from the visitor stops the scan at that row and is returned unchanged.
  while (const KeyedRow* row = cursor->row()) {
    if (auto ok = visit(*row); !ok) return ok;
    if (!cursor->advance()) return std::unexpected(failed());
  }
  return {};
}

template <class Visit>
std::expected<void, LifecycleError> scan_levels(const TableLevels& levels, Visit&& visit) {
  for (const auto& level : levels) {
    for (const TableDescriptor& table : level) {
      if (auto ok = scan_table(table, verify_cursor_failed, visit); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

std::expected<void, BranchRuntimeError> collect_checkpoint_row(const BranchId& branch, std::uint64_t bound,
                                                               const StorageRow& row, std::vector<StorageRow>& rows) {
  // The branch is checked before the bound, so a row of another branch is an error even when its
  // commit lies above the bound.
  if (auto ok = check_row_branch(row, branch); !ok) return ok;
  // The bound is inclusive: with a bound of 100, a row of commit 100 is kept and one of commit 101
  // is left out without an error.
  if (row.commit_version > bound) return {};
  rows.push_back(clone_table_row(row));
  return {};
}

namespace {
template <class Rows, class KeyOf>
std::expected<void, BranchRuntimeError> check_strictly_ascending(const Rows& rows, KeyOf&& key_of) {
  // Starts at 1 to compare neighbours, so an empty list or a single row passes. Equal keys fail
  // too, since the left one must be strictly smaller.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (!(key_of(rows[i - 1]) < key_of(rows[i]))) {
      return std::unexpected(BranchRuntimeError{
          BranchRuntimeError::InvalidBranchState{"checkpoint rows must be strictly sorted by internal key"}});
    }
  }
  return {};
}
}  // namespace

std::expected<void, BranchRuntimeError> check_rows_sorted_by_internal_key(const std::vector<StorageRow>& rows) {
  return check_strictly_ascending(rows, [](const StorageRow& r) { return row_internal_key(r); });
}

std::expected<void, BranchRuntimeError> check_rows_sorted_by_internal_key(const std::vector<KeyedRow>& rows) {
  // The explicit reference return type avoids copying the stored key at each comparison; a plain
  // lambda would return it by value.
  return check_strictly_ascending(rows, [](const KeyedRow& r) -> const InternalKey& { return r.internal_key; });
}

// Returns true only if at least one internal key was found on both sides with equal rows. False
// means that nothing overlapped, not that something differed: a difference is returned as an
// error.
std::expected<bool, LifecycleError> verify_manifest_rows_against_checkpoint(const BranchState& checkpoint_installed,
                                                                           const BranchState& manifest_restored) {
  if (level_table_count(checkpoint_installed.levels) == 0) return false;
  CheckpointRowMap base;
  auto indexed = scan_levels(checkpoint_installed.levels, [&](const KeyedRow& row) -> std::expected<void, LifecycleError> {
    // If two installed tables hold the same key, the one scanned later replaces the earlier.
    base.insert_or_assign(row.internal_key, row.row);
    return {};
  });
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (base.empty()) return false;
  // A table whose commits all lie below every base row holds none of their
  // internal keys (the key carries the commit version): it is not read.
  std::uint64_t lowest = UINT64_MAX;
  for (const auto& [key, row] : base) lowest = std::min(lowest, row.commit_version);
  bool matched = false;
  auto compare = [&](const KeyedRow& row) -> std::expected<void, LifecycleError> {
    auto found = base.find(row.internal_key);
    if (found == base.end()) return {};
    if (!table_row_eq(found->second, row.row)) {
      return std::unexpected(L{L::TableManifestCheckpointConflict{"manifest row bytes diverge from checkpoint at internal key"}});
    }
    matched = true;
    return {};
  };
  for (const auto& level : manifest_restored.levels) {
    for (const TableDescriptor& table : level) {
      // With a lowest base commit of 40, a table whose greatest commit is 39 is skipped and one
      // that reaches 40 is read.
      if (table.commit_max < lowest) continue;
      if (auto ok = scan_table(table, verify_cursor_failed, compare); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return matched;
}

std::expected<bool, LifecycleError> verify_checkpoint_rows_against_manifest_tables(
    const BranchState& manifest_restored, const std::vector<StorageRow>& rows) {
  // The greatest commit in any restored table. Rows above it cannot be in those tables, so they
  // are dropped before the cloning and sorting below.
  std::uint64_t reach = 0;
  bool any_table = false;
  for (const auto& level : manifest_restored.levels) {
    for (const TableDescriptor& table : level) {
      any_table = true;
      reach = std::max(reach, table.commit_max);
    }
  }
  if (!any_table) return false;
  std::vector<KeyedRow> held;
  for (const StorageRow& row : rows) {
    if (row.commit_version > reach) continue;
    held.push_back(KeyedRow{clone_table_row(row), row_internal_key(row), 0});
  }
  if (held.empty()) return false;
  std::sort(held.begin(), held.end(), [](const KeyedRow& a, const KeyedRow& b) { return a.internal_key < b.internal_key; });
  // After the sort, equal keys are neighbours. A duplicate returns false, the same answer as no
  // overlap, and no table is compared.
  for (std::size_t i = 1; i < held.size(); ++i) {
    if (!(held[i - 1].internal_key < held[i].internal_key)) return false;
  }
  // Wraps the held rows as a one-table branch state in memory, so that the comparison above can
  // scan them like installed tables.
  BranchState installed = new_branch_state(manifest_restored.branch_id, manifest_restored.config);
  const std::string identity = "checkpoint-rows";
  installed.levels = TableLevels{{memory_table_descriptor(0, Bytes(identity.begin(), identity.end()),
                                                          manifest_restored.branch_id, std::move(held))}};
  return verify_manifest_rows_against_checkpoint(installed, manifest_restored);
}

std::expected<void, LifecycleError> discard_checkpoint_rows_in_table(const TableDescriptor& table,
                                                                    CheckpointRowMap& rows) {
  if (rows.empty()) return {};
  return scan_table(table, delta_cursor_failed, [&](const KeyedRow& row) -> std::expected<void, LifecycleError> {
    auto found = rows.find(row.internal_key);
    if (found == rows.end()) return {};
    // The comparison has to come before the erase, which invalidates the iterator. The row leaves
    // the map even on a conflict, so after an error the map is only partly processed.
    const bool equal = table_row_eq(found->second, row.row);
    rows.erase(found);
    if (!equal) {
      return std::unexpected(L{L::TableManifestCheckpointConflict{
          "non-seeded checkpoint row bytes diverge from the manifest-recovered base"}});
    }
    return {};
  });
}

std::expected<void, LifecycleError> discard_checkpoint_rows_held_by_tables(const BranchState& state,
                                                                          std::vector<StorageRow>& rows) {
  using L = LifecycleError;
  if (rows.empty()) return {};
  // Checked even without tables: a branch's snapshot rows are applied in
  // batches, and a duplicate split across two would land in two tables.
  std::uint64_t lowest = UINT64_MAX;
  CheckpointRowMap by_key;
  // The commit version and the key are read before the row is moved into the map. From here on the
  // caller's vector holds moved-from rows, and an error return leaves it that way.
  for (StorageRow& row : rows) {
    lowest = std::min(lowest, row.commit_version);
    InternalKey key = row_internal_key(row);
    // One commit writes a key once: two rows under one internal key are
    // damage, and keeping either would pick one silently.
    if (!by_key.try_emplace(std::move(key), std::move(row)).second) {
      return std::unexpected(L{L::RecoveryFailed{"non-seeded checkpoint rows carry a duplicate internal key"}});
    }
  }
  for (const auto& level : state.levels) {
    for (const TableDescriptor& table : level) {
      // Leaves only the inner loop; the remaining levels stop at their first table in the same
      // way. The lowest commit is not raised as rows are removed, so the skip below may read a
      // table it no longer needs but does not miss one.
      if (by_key.empty()) break;
      if (table.commit_max < lowest) continue;
      if (auto ok = discard_checkpoint_rows_in_table(table, by_key); !ok) return ok;
    }
  }
  // What remains are the rows that no scanned table holds. They come back in the order of the map,
  // not in the order they were passed in.
  rows.clear();
  rows.reserve(by_key.size());
  for (auto& [key, row] : by_key) rows.push_back(std::move(row));
  return {};
}

}  // namespace velmor::storage
