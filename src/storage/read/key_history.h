#pragma once
// Key history through a ReadView: every retained version of one key the view
// can see, newest first; equal versions by source precedence, versions found
// in two sources both listed. Expiry is not looked at.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "storage/errors/branch_runtime_error.h"
#include "storage/read/read_view.h"

namespace velmor::storage {

struct HistoryEntry {
  StorageRow row;
  RowSource source;
};

struct KeyHistoryOptions {
  std::optional<std::uint64_t> before;  // exclusive: only versions strictly below
  std::optional<std::uint64_t> limit;   // listed entries
  bool include_tombstones = false;
};

std::expected<std::vector<HistoryEntry>, BranchRuntimeError> read_view_key_history(
    const ReadView& view, const LogicalKey& key, const KeyHistoryOptions& options,
    std::optional<std::uint64_t> upper);

// Sorts by commit version descending, ties by source precedence (stable).
void sort_history_entries(std::vector<HistoryEntry>& entries);

}  // namespace velmor::storage
