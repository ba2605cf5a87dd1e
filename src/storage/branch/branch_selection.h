#pragma once
// Gatherings over branch bookkeeping: active branch ids, branch descriptors to
// list, timeline entries to look up or merge, branch ids of a flushed-branches
// section. Conventions as in collection_helpers.h.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/branch_id.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

// The ids of the registered branches whose status is 0 (active), in list order.
template <class Registered>
std::vector<BranchId> collect_unflagged_branch_ids(const std::vector<Registered>& branches) {
  std::vector<BranchId> out;
  for (const auto& b : branches) {
    if (b.status == 0) out.push_back(b.branch_id);
  }
  return out;
}

// Copies of the descriptors of the registry entries, in registry order;
// without `include_deleted`, those whose deleted flag byte is 1 are skipped.
template <class Entry, class Project>
auto select_branch_descriptors(const std::vector<Entry>& entries, bool include_deleted, Project descriptor_of) {
  using Descriptor = std::remove_cvref_t<decltype(descriptor_of(entries.front()))>;
  std::vector<Descriptor> out;
  for (const auto& entry : entries) {
    const auto& descriptor = descriptor_of(entry);
    if (!include_deleted && descriptor.deleted == 1) continue;
    out.push_back(descriptor);
  }
  return out;
}

// One timeline entry as the lookups read it: resolved flag (0 pending,
// 1 resolved), timestamp (meaningful only when resolved), commit version.
struct TimelineVersionEntry {
  std::uint64_t resolved = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t commit_version = 0;
  std::uint64_t detail = 0;
  bool operator==(const TimelineVersionEntry&) const = default;
};

// For each requested version, (resolved flag, timestamp) of the entry among
// the first `eligible` entries (sorted by version, each version at most once)
// whose commit version is exactly it; (0, 0) when none is.
std::vector<std::pair<std::uint64_t, std::uint64_t>> lookup_timeline_versions(
    std::span<const std::uint64_t> requested, std::span<const TimelineVersionEntry> entries, std::size_t eligible);

// One pending entry per stored (commit version, detail) fact, in order.
std::vector<TimelineVersionEntry> pending_timeline_entries(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> facts);

// The entries whose commit version is strictly above `version`, in order.
std::vector<TimelineVersionEntry> timeline_entries_after_version(std::span<const TimelineVersionEntry> entries,
                                                                 std::uint64_t version);

// Cuts a run of 16 x n bytes (already checked by the section reader) into
// n branch ids, in order.
std::vector<BranchId> split_flushed_branch_ids(BytesView run);

}  // namespace velmor::storage
