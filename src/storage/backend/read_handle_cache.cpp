/*
 * Keeps a map from name to handle beside a list of names in order of use, each map entry holding
 * the iterator of its list node. Both change together under one mutex, so they always hold the
 * same names.
 */
#include "storage/backend/read_handle_cache.h"

namespace velmor::storage::directory {

std::shared_ptr<const ReadHandle> ReadHandleCache::find(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the stored iterator stays valid.
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.handle;
}

void ReadHandleCache::insert(const std::string& name, std::shared_ptr<const ReadHandle> handle) {
  if (capacity_ == 0) return;
  std::shared_ptr<const ReadHandle> dropped;  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(name); it != entries_.end()) {
    dropped = std::move(it->second.handle);
    it->second.handle = std::move(handle);
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return;
  }
  if (entries_.size() >= capacity_) {
    // Capacity is nonzero here, so a full cache has a last node. Its name is needed for this
    // lookup before pop_back destroys it.
    auto oldest = entries_.find(recency_.back());
    dropped = std::move(oldest->second.handle);
    entries_.erase(oldest);
    recency_.pop_back();
  }
  recency_.push_front(name);
  entries_.emplace(name, Entry{std::move(handle), recency_.begin()});
}

void ReadHandleCache::forget(const std::string& name) {
  // Declared before the lock, so it is destroyed after the mutex is released.
  std::shared_ptr<const ReadHandle> dropped;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  dropped = std::move(it->second.handle);
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

std::size_t ReadHandleCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace velmor::storage::directory
