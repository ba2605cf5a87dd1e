/*
 * Finds a branch in two atomic loads, first the current map version, then the branch's cell in it.
 * Replacing a view exchanges one cell that versions share; adding or removing a branch stores a
 * new version. Displaced views go to retire(), which lets them go at once or marks their token and
 * keeps a weak reference. After that the last holder to let go destroys the token, which lowers
 * the signal's count and may run the callback on that thread. Loading, copying and storing a
 * version is not one atomic step, so two writers at once could lose an entry.
 */
#include "storage/read/branch_state_map.h"

#include "core/panic.h"

namespace velmor::storage {
namespace {

// The alias points at the ReadView but shares ownership of the whole PublishedView, so the token
// lives as long as any reader's pointer.
ReadViewPtr alias_of(const std::shared_ptr<const PublishedView>& published) {
  if (!published) return nullptr;
  return ReadViewPtr(published, published->get());
}

}  // namespace

BranchEntryCell* BranchMapVersion::find(const BranchId& branch_id) const {
  const auto& bucket = buckets_[bucket_of(branch_id)];
  if (!bucket) return nullptr;
  auto it = bucket->find(branch_id);
  return it == bucket->end() ? nullptr : it->second.get();
}

const std::shared_ptr<BranchEntryCell>& BranchMapVersion::at(const BranchId& branch_id) const {
  const auto& bucket = buckets_[bucket_of(branch_id)];
  if (!bucket) velmor::panic("branch map version has no entry for the branch");
  auto it = bucket->find(branch_id);
  if (it == bucket->end()) velmor::panic("branch map version has no entry for the branch");
  return it->second;
}

std::shared_ptr<const BranchMapVersion> BranchMapVersion::with(const BranchId& branch_id,
                                                               std::shared_ptr<BranchEntryCell> cell) const {
  // Copies bucket pointers, not buckets. The changed bucket is cloned below because older versions
  // may still be read through the original; the clone shares its cells, so a later exchange in a
  // cell shows in both versions.
  auto next = std::make_shared<BranchMapVersion>(*this);
  auto& slot = next->buckets_[bucket_of(branch_id)];
  auto bucket = slot ? std::make_shared<Bucket>(*slot) : std::make_shared<Bucket>();
  // Only an insertion raises the size; setting the cell of a branch already present leaves it as
  // it was.
  if (bucket->insert_or_assign(branch_id, std::move(cell)).second) ++next->size_;
  slot = std::move(bucket);
  return next;
}

std::shared_ptr<const BranchMapVersion> BranchMapVersion::without(const BranchId& branch_id) const {
  auto next = std::make_shared<BranchMapVersion>(*this);
  auto& slot = next->buckets_[bucket_of(branch_id)];
  if (!slot || !slot->contains(branch_id)) return next;
  auto bucket = std::make_shared<Bucket>(*slot);
  bucket->erase(branch_id);
  --next->size_;
  // A bucket that loses its last branch goes back to null, the form the lookups take for empty.
  slot = bucket->empty() ? nullptr : std::shared_ptr<const Bucket>(std::move(bucket));
  return next;
}

void RetiredViewSignal::install_callback(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  callback_ = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
}

void RetiredViewSignal::retired_view_released() {
  const std::uint64_t before = retired_views_.fetch_sub(1, std::memory_order_acq_rel);
  // `before` is the count ahead of the subtraction. With two retired views held, the first release
  // sees 2 and stays quiet, the second sees 1 and runs the callback.
  if (before == 1 && notify()) {
    std::lock_guard lock(mutex_);
    // Runs with the mutex held, so the callback must not call install_callback on the same signal.
    if (callback_) (*callback_)();
  }
}

RetirementToken::~RetirementToken() {
  // A view that was never retired was never counted, so its end must not lower the count.
  if (retired_.load(std::memory_order_acquire)) signal_->retired_view_released();
}

bool RetirementToken::retire() const {
  if (retired_.exchange(true, std::memory_order_acq_rel)) return false;
  // The caller's reference keeps the token alive here, so the matching decrement cannot come
  // before this increment.
  signal_->view_retired();
  return true;
}

BranchStateMap::BranchStateMap()
    : current_(std::make_shared<CurrentCell>(std::make_shared<const MapVersion>())),
      signal_(std::make_shared<RetiredViewSignal>()) {}

void BranchStateMap::publish_branch_state(const BranchId& branch_id, ReadViewPtr state) {
  install(branch_id, std::make_shared<const PublishedView>(std::move(state), signal_));
}

void BranchStateMap::publish_branch_state(const BranchId& branch_id, ReadView&& state) {
  install(branch_id, std::make_shared<const PublishedView>(std::move(state), signal_));
}

void BranchStateMap::install(const BranchId& branch_id, std::shared_ptr<const PublishedView> fresh) {
  std::shared_ptr<const MapVersion> version = current_->load(std::memory_order_acquire);
  if (EntryCell* cell = version->find(branch_id)) {
    // Only the cell changes; readers holding the old view keep it alive.
    std::shared_ptr<const PublishedView> old = cell->exchange(std::move(fresh), std::memory_order_acq_rel);
    retire(old);
    return;
  }
  // The cell is filled before the release store, so a reader that acquires the new version finds
  // the view in place.
  current_->store(version->with(branch_id, std::make_shared<EntryCell>(std::move(fresh))),
                  std::memory_order_release);
}

BranchStateMap::EntryCell* BranchStateMap::find_cell(const BranchId& branch_id) const {
  // Under exclusive access the current version stays in place, and with it
  // the cell the caller keeps.
  return current_->load(std::memory_order_acquire)->find(branch_id);
}

void BranchStateMap::publish_into_cell(EntryCell& cell, ReadView&& state) {
  retire(cell.exchange(std::make_shared<const PublishedView>(std::move(state), signal_), std::memory_order_acq_rel));
}

std::shared_ptr<PublishedView> BranchStateMap::new_published_view() const {
  // The writer should give up its own pointer when publishing: one kept longer counts as a holder
  // when the view is later replaced.
  return std::make_shared<PublishedView>(std::in_place, signal_);
}

void BranchStateMap::publish_into_cell(EntryCell& cell, std::shared_ptr<const PublishedView> fresh) {
  retire(cell.exchange(std::move(fresh), std::memory_order_acq_rel));
}

void BranchStateMap::remove_branch_state(const BranchId& branch_id) {
  std::shared_ptr<const MapVersion> version = current_->load(std::memory_order_acquire);
  const EntryCell* cell = version->find(branch_id);
  if (cell == nullptr) return;
  std::shared_ptr<const PublishedView> old = cell->load(std::memory_order_acquire);
  current_->store(version->without(branch_id), std::memory_order_release);
  // `version` still holds the cell and the cell its view, so the use count is at least 2 and the
  // view is counted even without readers. In that case the count drops again when these locals go.
  retire(old);
}

void BranchStateMap::retire(const std::shared_ptr<const PublishedView>& old) {
  if (!old) return;
  // Out of its cell, a view whose only reference is this one cannot be
  // reached by any reader again (readers that loaded it counted themselves
  // in before the cell changed): it goes now, with nothing to count. This is
  // the common case of a commit replacing a view nobody was reading.
  if (old.use_count() == 1) {
    // Pruning here too keeps expired entries from lingering while commits keep taking this path.
    if (!retired_.empty()) prune_retired();
    return;
  }
  old->token.retire();
  prune_retired();
  retired_.push_back(old);
}

std::size_t BranchStateMap::prune_retired() {
  std::erase_if(retired_, [](const std::weak_ptr<const PublishedView>& w) { return w.expired(); });
  return retired_.size();
}

std::size_t BranchStateMap::held_retired_views_of(const BranchId& branch_id) const {
  std::size_t held = 0;
  for (const std::weak_ptr<const PublishedView>& weak : retired_) {
    // The lock holds the view for one pass; if its last reader leaves meanwhile, the release
    // happens on this thread.
    const std::shared_ptr<const PublishedView> view = weak.lock();
    if (view && view->get()->branch == branch_id) ++held;
  }
  return held;
}

std::vector<ReadViewPtr> BranchStateMap::held_retired_views() const {
  std::vector<ReadViewPtr> out;
  for (const std::weak_ptr<const PublishedView>& weak : retired_) {
    if (auto view = alias_of(weak.lock())) out.push_back(std::move(view));
  }
  return out;
}

std::vector<ReadViewPtr> BranchStateMap::list_branch_states() const {
  // One version fixes the set of branches, but cells are loaded one by one, so the views may come
  // from different moments.
  std::shared_ptr<const MapVersion> version = current_->load(std::memory_order_acquire);
  std::vector<ReadViewPtr> out;
  out.reserve(version->size());
  version->for_each([&](const BranchId&, const EntryCell& cell) {
    if (auto view = alias_of(cell.load(std::memory_order_acquire))) out.push_back(std::move(view));
  });
  return out;
}

ReadViewPtr lookup_branch_state(const BranchStateMap::CurrentCell& current, const BranchId& branch_id) {
  // Holding the version keeps the cell valid even if the branch is removed before the cell is
  // loaded; the lookup then still returns its last view.
  std::shared_ptr<const BranchStateMap::MapVersion> version = current.load(std::memory_order_acquire);
  const BranchStateMap::EntryCell* cell = version->find(branch_id);
  if (cell == nullptr) return nullptr;
  // The loaded reference is handed on to the alias instead of copied: a read
  // pays one reference-count operation on the view less.
  std::shared_ptr<const PublishedView> published = cell->load(std::memory_order_acquire);
  if (!published) return nullptr;
  const ReadView* view = published->get();
  return ReadViewPtr(std::move(published), view);
}

}  // namespace velmor::storage
