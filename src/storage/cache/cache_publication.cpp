// Publication of the cache runtime's branch views into its BranchStateMap.

#include <optional>

#include "storage/branch/branch_facts.h"
#include "storage/cache/cache_runtime.h"
#include "storage/errors/lifecycle_conversions.h"

namespace velmor::storage {

void cache_branch_state(CacheRuntime& runtime, const BranchId& branch_id) {
  auto entry = registry_branch_entry(runtime.registry, branch_id);
  if (!entry) return;
  publish_cache_branch_view(runtime, *entry->state);
}

namespace {

// A branch whose view cannot be captured is remembered as failed until a
// later publication succeeds. Answers `captured`.
bool note_view_capture(CacheRuntime& runtime, const BranchId& branch, bool captured) {
  if (!captured) {
    runtime.failed_view_publications.insert(branch);
  } else if (!runtime.failed_view_publications.empty()) {
    runtime.failed_view_publications.erase(branch);
  }
  return captured;
}

// The view to publish for `state`, or none when it cannot be captured.
std::optional<ReadView> capture_for_publication(CacheRuntime& runtime, const BranchState& state,
                                                const ReadView* previous) {
  auto view = capture_branch_view(state, previous);
  if (!note_view_capture(runtime, state.branch_id, view.has_value())) return std::nullopt;
  return std::move(*view);
}

}  // namespace

// A branch already in the map is found once: its cell lends the view being
// replaced and then takes the new one, built inside its holder.
void publish_cache_branch_view(CacheRuntime& runtime, const BranchState& state) {
  BranchStateMap::EntryCell* cell = runtime.branch_views.find_cell(state.branch_id);
  if (cell == nullptr) {
    publish_cache_branch_view(runtime, state, nullptr);
    return;
  }
  std::shared_ptr<const PublishedView> previous = cell->load(std::memory_order_acquire);
  std::shared_ptr<PublishedView> fresh = runtime.branch_views.new_published_view();
  const bool captured = capture_branch_view_into(state, previous ? previous->get() : nullptr, *fresh->owned).has_value();
  if (!note_view_capture(runtime, state.branch_id, captured)) return;
  // Let go first, so that a view no reader holds goes as it is replaced.
  previous.reset();
  runtime.branch_views.publish_into_cell(*cell, std::move(fresh));
}

void publish_cache_branch_view(CacheRuntime& runtime, const BranchState& state, const ReadView* previous) {
  auto view = capture_for_publication(runtime, state, previous);
  if (view) runtime.branch_views.publish_branch_state(state.branch_id, std::move(*view));
}

void publish_all_live_branches(CacheRuntime& runtime) {
  for (const auto& d : list_branch_descriptors(runtime.registry, false)) cache_branch_state(runtime, d.branch_id);
}

std::expected<BranchView, LifecycleError> capture_cache_branch_view(CacheRuntime& runtime, const BranchId& branch_id) {
  if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  auto entry = registry_branch_entry(runtime.registry, branch_id);
  if (!entry) return std::unexpected(entry.error());
  // The published view lends its table lists while the branch's levels are
  // unchanged, so a view costs no copy of every table's descriptor.
  const ReadViewPtr published = lookup_branch_state(*runtime.branch_views.current(), branch_id);
  auto view = capture_branch_view(*entry->state, published.get());
  if (!view) return std::unexpected(lifecycle_error_from_branch_runtime_error(view.error()));
  return branch_view_of(std::make_shared<const ReadView>(std::move(*view)));
}

}  // namespace velmor::storage
