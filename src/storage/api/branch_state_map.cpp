/*
 * Publishes one current read view per branch so that readers can fetch it with atomic loads alone.
 * There are two levels: an immutable map from branch to cell, and in each cell the current view.
 * Replacing a view swaps the cell, while adding or removing a branch copies the map and stores the
 * copy. Replaced views are marked retired, and their tokens signal when the last holder lets go.
 * Writers load, copy and store in separate steps, so they must be serialized by the caller.
 */
#include "storage/api/branch_state_map.h"

namespace velmor::storage {
namespace {

// The returned pointer addresses the view but shares ownership of the whole PublishedView, so a
// reader also keeps the retirement token alive. A published null view gives a pointer that tests
// false.
ReadViewPtr alias_of(const std::shared_ptr<const PublishedView>& published) {
  if (!published) return nullptr;
  return ReadViewPtr(published, published->view.get());
}

}  // namespace

void RetiredViewSignal::install_callback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  callback_ = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
}

void RetiredViewSignal::retired_view_released() {
  const std::uint64_t before = retired_views_.fetch_sub(1, std::memory_order_acq_rel);
  // fetch_sub returns the count before the decrement, so 1 means this was the last retired view:
  // going from 3 to 2 stays silent, going from 1 to 0 may notify. The callback runs with the mutex
  // held and so must not install another one.
  if (before == 1 && notify()) {
    std::lock_guard lock(mutex_);
    if (callback_) (*callback_)();
  }
}

RetirementToken::~RetirementToken() {
  if (retired_.load(std::memory_order_acquire)) signal_->retired_view_released();
}

bool RetirementToken::retire() const {
  // The exchange lets only the first call count the view, which keeps it to one increment for the
  // one decrement in the destructor.
  if (retired_.exchange(true, std::memory_order_acq_rel)) return false;
  signal_->view_retired();
  return true;
}

BranchStateMap::BranchStateMap()
    : current_(std::make_shared<CurrentCell>(std::make_shared<const MapVersion>())),
      signal_(std::make_shared<RetiredViewSignal>()) {}

void BranchStateMap::publish_branch_state(const BranchId& branch_id, ReadViewPtr state) {
  auto published = std::make_shared<PublishedView>();
  published->view = std::move(state);
  published->token = std::make_unique<RetirementToken>(signal_);
  std::shared_ptr<const PublishedView> fresh = std::move(published);

  std::shared_ptr<const MapVersion> version = current_->load(std::memory_order_acquire);
  auto it = version->find(branch_id);
  if (it != version->end()) {
    // Only the cell changes; readers holding the old view keep it alive.
    std::shared_ptr<const PublishedView> old = it->second->exchange(std::move(fresh), std::memory_order_acq_rel);
    retire(old);
    return;
  }
  auto copy = std::make_shared<MapVersion>(*version);
  copy->emplace(branch_id, std::make_shared<EntryCell>(std::move(fresh)));
  current_->store(std::shared_ptr<const MapVersion>(std::move(copy)), std::memory_order_release);
}

void BranchStateMap::remove_branch_state(const BranchId& branch_id) {
  std::shared_ptr<const MapVersion> version = current_->load(std::memory_order_acquire);
  auto it = version->find(branch_id);
  if (it == version->end()) return;
  // The view is picked up before the map changes but retired after the store, so new lookups
  // already miss the branch by then.
  std::shared_ptr<const PublishedView> old = it->second->load(std::memory_order_acquire);
  auto copy = std::make_shared<MapVersion>(*version);
  copy->erase(branch_id);
  current_->store(std::shared_ptr<const MapVersion>(std::move(copy)), std::memory_order_release);
  retire(old);
}

void BranchStateMap::retire(const std::shared_ptr<const PublishedView>& old) {
  if (!old) return;
  // Mark the view while old still holds it; the token's destructor signals only for views marked
  // by then. The list keeps weak pointers, so it does not prolong a view's life.
  old->token->retire();
  prune_retired();
  retired_.push_back(old);
}

std::size_t BranchStateMap::prune_retired() {
  std::erase_if(retired_, [](const std::weak_ptr<const PublishedView>& w) { return w.expired(); });
  return retired_.size();
}

std::vector<ReadViewPtr> BranchStateMap::list_branch_states() const {
  std::shared_ptr<const MapVersion> version = current_->load(std::memory_order_acquire);
  std::vector<ReadViewPtr> out;
  out.reserve(version->size());
  for (const auto& [id, cell] : *version) {
    if (auto view = alias_of(cell->load(std::memory_order_acquire))) out.push_back(std::move(view));
  }
  return out;
}

// Needs only the cell, not the BranchStateMap. The local version pointer keeps the map and its
// cells alive if a writer replaces them during the lookup.
ReadViewPtr lookup_branch_state(const BranchStateMap::CurrentCell& current, const BranchId& branch_id) {
  std::shared_ptr<const BranchStateMap::MapVersion> version = current.load(std::memory_order_acquire);
  auto it = version->find(branch_id);
  if (it == version->end()) return nullptr;
  return alias_of(it->second->load(std::memory_order_acquire));
}

}  // namespace velmor::storage
