#pragma once
// BranchStateMap: the published read state of every branch of an open
// runtime, read without any lock.
//
// The current map version is an immutable map from BranchId to an entry cell;
// a cell holds the branch's current ReadView and is shared between map
// versions, so replacing a branch's view (after every commit) swaps one cell
// and copies nothing, while adding or removing a branch swaps in a new map
// version. A version is a fixed array of immutable buckets shared between
// versions, so a new version copies the bucket pointers and the one bucket
// that changed, not every branch.
// Readers keep what they loaded alive for as long as they use it.
//
// A view that is replaced or removed is retired: the map keeps a weak
// reference to it, and the retired-view signal counts the retired views that
// some reader still holds and can run a callback when the last one goes. A
// view no reader holds when it is replaced simply goes: nothing is counted.
//
// Writers (publish, remove) need exclusive access: every caller runs under
// its runtime's mutex. Readers (lookup, list) never lock and never block a
// writer.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/branch_id.h"
#include "storage/read/read_view.h"

namespace velmor::storage {

class RetiredViewSignal {
 public:
  std::uint64_t retired_views() const { return retired_views_.load(std::memory_order_acquire); }
  // Installs (replacing) or clears the callback, under the signal's mutex.
  void install_callback(std::function<void()> callback);
  void set_notify(bool notify) { notify_.store(notify, std::memory_order_release); }
  bool notify() const { return notify_.load(std::memory_order_acquire); }

 private:
  friend class RetirementToken;
  void view_retired() { retired_views_.fetch_add(1, std::memory_order_acq_rel); }
  void retired_view_released();

  std::atomic<std::uint64_t> retired_views_{0};
  std::mutex mutex_;
  std::shared_ptr<std::function<void()>> callback_;
  std::atomic<bool> notify_{false};
};

// Rides with a published view; counts it in the signal once retired and
// uncounts it when the last reference to that view goes.
class RetirementToken {
 public:
  explicit RetirementToken(std::shared_ptr<RetiredViewSignal> signal) : signal_(std::move(signal)) {}
  ~RetirementToken();
  RetirementToken(const RetirementToken&) = delete;
  RetirementToken& operator=(const RetirementToken&) = delete;

  // Sets the flag at most once; true when this call set it.
  bool retire() const;
  bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<RetiredViewSignal> signal_;
  mutable std::atomic<bool> retired_{false};
};

// A published view with its token. Readers receive aliases of the holder, so
// the token goes exactly when the last reader lets go of the view. A view
// published by value lives inline, so a commit's publication is one
// allocation for the view, the token and the holder.
struct PublishedView {
  PublishedView(ReadViewPtr shared, std::shared_ptr<RetiredViewSignal> signal)
      : view(std::move(shared)), token(std::move(signal)) {}
  PublishedView(ReadView&& inline_view, std::shared_ptr<RetiredViewSignal> signal)
      : owned(std::move(inline_view)), token(std::move(signal)) {}
  // An empty view to be filled where it lives before it is published.
  PublishedView(std::in_place_t, std::shared_ptr<RetiredViewSignal> signal)
      : owned(std::in_place), token(std::move(signal)) {}

  const ReadView* get() const { return owned ? &*owned : view.get(); }

  std::optional<ReadView> owned;
  ReadViewPtr view;  // null when `owned` holds the view
  RetirementToken token;
};

using BranchEntryCell = std::atomic<std::shared_ptr<const PublishedView>>;

// One immutable version of the branch map.
class BranchMapVersion {
 public:
  using Bucket = std::unordered_map<BranchId, std::shared_ptr<BranchEntryCell>>;
  static constexpr std::size_t kBuckets = 256;

  // The branch's cell, or null. Cells are swapped in place, so a const
  // version hands out a cell that can be written.
  BranchEntryCell* find(const BranchId& branch_id) const;
  bool contains(const BranchId& branch_id) const { return find(branch_id) != nullptr; }
  // The branch's cell; the branch must be present.
  const std::shared_ptr<BranchEntryCell>& at(const BranchId& branch_id) const;
  std::size_t size() const { return size_; }

  // A new version with the branch's cell set, or with the branch removed;
  // every other bucket is shared with this one.
  std::shared_ptr<const BranchMapVersion> with(const BranchId& branch_id,
                                               std::shared_ptr<BranchEntryCell> cell) const;
  std::shared_ptr<const BranchMapVersion> without(const BranchId& branch_id) const;

  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& bucket : buckets_) {
      if (!bucket) continue;
      for (const auto& [id, cell] : *bucket) visit(id, *cell);
    }
  }

 private:
  static std::size_t bucket_of(const BranchId& branch_id) { return std::hash<BranchId>{}(branch_id) % kBuckets; }

  std::array<std::shared_ptr<const Bucket>, kBuckets> buckets_{};  // null: empty bucket
  std::size_t size_ = 0;
};

class BranchStateMap {
 public:
  using EntryCell = BranchEntryCell;
  using MapVersion = BranchMapVersion;
  using CurrentCell = std::atomic<std::shared_ptr<const MapVersion>>;

  BranchStateMap();
  BranchStateMap(const BranchStateMap&) = delete;
  BranchStateMap& operator=(const BranchStateMap&) = delete;

  // Takes over `state` as the branch's published view (inserting the branch
  // when it has no entry). Exclusive access required.
  void publish_branch_state(const BranchId& branch_id, ReadViewPtr state);
  // The same for a view handed over by value (kept inline in its holder).
  void publish_branch_state(const BranchId& branch_id, ReadView&& state);
  // The branch's cell in the current map version, or null; with it a writer
  // reads the view it replaces and then replaces it, finding the branch once.
  // The cell lives while the branch has its entry. Exclusive access required.
  EntryCell* find_cell(const BranchId& branch_id) const;
  // Takes over `state` as the view of the branch whose cell find_cell gave.
  // Exclusive access required.
  void publish_into_cell(EntryCell& cell, ReadView&& state);
  // A holder with an empty view, for a writer to fill and then publish
  // with the overload below: the view is built where readers will find it,
  // not moved there.
  std::shared_ptr<PublishedView> new_published_view() const;
  void publish_into_cell(EntryCell& cell, std::shared_ptr<const PublishedView> fresh);
  // Removes the branch's entry; an absent branch changes nothing.
  void remove_branch_state(const BranchId& branch_id);

  // One reference to the current view of every entry (unspecified order).
  std::vector<ReadViewPtr> list_branch_states() const;

  // The cell a handle keeps to look branches up without the runtime.
  const std::shared_ptr<CurrentCell>& current() const { return current_; }
  const std::shared_ptr<RetiredViewSignal>& signal() const { return signal_; }

  // Drops weak references to retired views nobody holds any more and
  // returns how many retired views are still held. Exclusive access required.
  std::size_t prune_retired();
  std::size_t retired_entries() const { return retired_.size(); }
  // How many retired views of the branch some reader still holds.
  // Exclusive access required.
  std::size_t held_retired_views_of(const BranchId& branch_id) const;
  // One reference to each retired view some reader still holds. Exclusive
  // access required.
  std::vector<ReadViewPtr> held_retired_views() const;

 private:
  void retire(const std::shared_ptr<const PublishedView>& old);
  void install(const BranchId& branch_id, std::shared_ptr<const PublishedView> fresh);

  std::vector<std::weak_ptr<const PublishedView>> retired_;
  std::shared_ptr<CurrentCell> current_;
  std::shared_ptr<RetiredViewSignal> signal_;
};

// The branch's current published view, or none. Lock-free.
ReadViewPtr lookup_branch_state(const BranchStateMap::CurrentCell& current, const BranchId& branch_id);

}  // namespace velmor::storage
