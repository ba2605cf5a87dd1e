/*
 * Filters, searches and cuts lists of branch bookkeeping into fresh vectors, keeping input order
 * and leaving the inputs untouched. The functions share no state; the timeline ones all work on
 * TimelineVersionEntry, and lookup_timeline_versions gives one output pair per requested version,
 * so callers can match results by position.
 */
#include "storage/branch/branch_selection.h"

#include "core/panic.h"

namespace velmor::storage {

std::vector<std::pair<std::uint64_t, std::uint64_t>> lookup_timeline_versions(
    std::span<const std::uint64_t> requested, std::span<const TimelineVersionEntry> entries, std::size_t eligible) {
  const std::size_t n = std::min(eligible, entries.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(requested.size());
  for (const std::uint64_t v : requested) {
    if (n == 0) {
      out.emplace_back(0, 0);
      continue;
    }
    // The last entry whose version is at or below v.
    std::size_t base = 0;
    std::size_t size = n;
    while (size > 1) {
      const std::size_t half = size / 2;
      if (entries[base + half].commit_version <= v) base += half;
      size -= half;
    }
    const auto& found = entries[base];
    if (found.commit_version == v) {
      out.emplace_back(found.resolved, found.timestamp);
    } else {
      out.emplace_back(0, 0);
    }
  }
  return out;
}

std::vector<TimelineVersionEntry> pending_timeline_entries(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> facts) {
  std::vector<TimelineVersionEntry> out;
  out.reserve(facts.size());
  for (const auto& [version, detail] : facts) out.push_back(TimelineVersionEntry{0, 0, version, detail});
  return out;
}

std::vector<TimelineVersionEntry> timeline_entries_after_version(std::span<const TimelineVersionEntry> entries,
                                                                 std::uint64_t version) {
  std::vector<TimelineVersionEntry> out;
  for (const auto& e : entries) {
    if (e.commit_version > version) out.push_back(e);
  }
  return out;
}

std::vector<BranchId> split_flushed_branch_ids(BytesView run) {
  // Without this check the last subspan could reach past the end of the run. An empty run passes
  // and gives no ids.
  if (run.size() % BranchId::kSize != 0) velmor::panic("flushed-branch id run is a whole number of ids");
  std::vector<BranchId> out;
  out.reserve(run.size() / BranchId::kSize);
  for (std::size_t offset = 0; offset < run.size(); offset += BranchId::kSize) {
    out.push_back(*BranchId::from_bytes(run.subspan(offset, BranchId::kSize)));
  }
  return out;
}

}  // namespace velmor::storage
