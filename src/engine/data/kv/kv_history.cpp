// The version history of one kv key: every version storage retains, newest
// first, deletions included, each with the wall-clock instant of its commit.

#include <utility>

#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/kv/kv_rows.h"
#include "engine/data/kv/kv_service.h"

namespace velmor::engine {

// A key without any retained row gives an empty optional, whereas a deleted key that still has
// rows gives a list containing its tombstones.
std::expected<std::optional<std::vector<KvHistoryEntry>>, EngineError> kv_history(const DataScope& scope,
                                                                                  storage::BytesView key) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  EngineStorage& storage = scope.database.storage();
  auto rows = read_history_rows(storage, kv_storage_row(branch->storage_branch_id, kv_row_key(scope.space, key)),
                                /*include_tombstones=*/true);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::vector<KvHistoryEntry>>{};

  std::vector<KvHistoryEntry> entries;
  entries.reserve(rows->size());
  std::vector<std::uint64_t> versions;
  versions.reserve(rows->size());
  for (const EngineRow& row : *rows) {
    KvHistoryEntry entry;
    entry.tombstone = row.is_tombstone;
    // A tombstone carries no value to decode, so its entry keeps the default `value`.
    if (!row.is_tombstone) {
      auto value = kv_row_value(row);
      if (!value) return std::unexpected(std::move(value.error()));
      entry.value = std::move(*value);
    }
    entry.version = row.commit_version;
    entry.timestamp = row.timestamp;
    entries.push_back(std::move(entry));
    // Pushed in step with `entries`, so index i means the same row in both lists.
    versions.push_back(row.commit_version);
  }

  // The commit instants are fetched in one call after the loop instead of one lookup per row.
  auto instants = read_commit_timestamps(storage, branch->storage_branch_id, versions);
  if (!instants) return std::unexpected(std::move(instants.error()));
  // Pairs by position and stops at the shorter list; an entry without a matching instant keeps its
  // default `committed_at`.
  for (std::size_t i = 0; i < entries.size() && i < instants->size(); ++i) entries[i].committed_at = (*instants)[i];
  return std::optional<std::vector<KvHistoryEntry>>{std::move(entries)};
}

}  // namespace velmor::engine
