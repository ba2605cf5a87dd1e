#include "storage/checkpoint/checkpoint_rows.h"

#include "storage/table/row_rewrite.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;

constexpr StaticText kCursorFailed{"table manifest verify cursor scan failed"};

// Visits every row of every level table in level and table order; a cursor
// that fails is the scan's failure.
template <class Visit>
std::expected<void, LifecycleError> scan_table(const TableDescriptor& table, Visit&& visit) {
  if (!table.source) return std::unexpected(L{L::TableManifestRecoveryMismatch{kCursorFailed, {}}});
  TableRowCursorPtr cursor = open_table_cursor(*table.source, std::nullopt);
  if (!cursor || !cursor->rewind()) return std::unexpected(L{L::TableManifestRecoveryMismatch{kCursorFailed, {}}});
  while (const KeyedRow* row = cursor->row()) {
    if (auto ok = visit(*row); !ok) return ok;
    if (!cursor->advance()) return std::unexpected(L{L::TableManifestRecoveryMismatch{kCursorFailed, {}}});
  }
  return {};
}

template <class Visit>
std::expected<void, LifecycleError> scan_levels(const TableLevels& levels, Visit&& visit) {
  for (const auto& level : levels) {
    for (const TableDescriptor& table : level) {
      if (auto ok = scan_table(table, visit); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

std::expected<void, BranchRuntimeError> collect_checkpoint_row(const BranchId& branch, std::uint64_t bound,
                                                               const StorageRow& row, std::vector<StorageRow>& rows) {
  if (auto ok = check_row_branch(row, branch); !ok) return ok;
  if (row.commit_version > bound) return {};
  rows.push_back(clone_table_row(row));
  return {};
}

namespace {
template <class Rows, class KeyOf>
std::expected<void, BranchRuntimeError> check_strictly_ascending(const Rows& rows, KeyOf&& key_of) {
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
  return check_strictly_ascending(rows, [](const KeyedRow& r) -> const InternalKey& { return r.internal_key; });
}

std::expected<bool, LifecycleError> verify_manifest_rows_against_checkpoint(const BranchState& checkpoint_installed,
                                                                           const BranchState& manifest_restored) {
  if (level_table_count(checkpoint_installed.levels) == 0) return false;
  CheckpointRowMap base;
  auto indexed = scan_levels(checkpoint_installed.levels, [&](const KeyedRow& row) -> std::expected<void, LifecycleError> {
    base.insert_or_assign(row.internal_key, row.row);
    return {};
  });
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  bool matched = false;
  auto compared = scan_levels(manifest_restored.levels, [&](const KeyedRow& row) -> std::expected<void, LifecycleError> {
    auto found = base.find(row.internal_key);
    if (found == base.end()) return {};
    if (!table_row_eq(found->second, row.row)) {
      return std::unexpected(L{L::TableManifestCheckpointConflict{"manifest row bytes diverge from checkpoint at internal key"}});
    }
    matched = true;
    return {};
  });
  if (!compared) return std::unexpected(std::move(compared.error()));
  return matched;
}

std::expected<void, LifecycleError> discard_checkpoint_rows_in_table(const TableDescriptor& table,
                                                                    CheckpointRowMap& rows) {
  if (rows.empty()) return {};
  return scan_table(table, [&](const KeyedRow& row) -> std::expected<void, LifecycleError> {
    auto found = rows.find(row.internal_key);
    if (found == rows.end()) return {};
    const bool equal = table_row_eq(found->second, row.row);
    rows.erase(found);
    if (!equal) {
      return std::unexpected(L{L::TableManifestCheckpointConflict{
          "non-seeded checkpoint row bytes diverge from the manifest-recovered base"}});
    }
    return {};
  });
}

}  // namespace velmor::storage
