/*
 * Lends embedding stores out by moving them, so that a store is either in the cache or with one
 * caller. The map holds the stores, the list their order of use, and both change together under
 * the mutex.
 */
#include "engine/data/vector/embedding_store_cache.h"

#include <utility>

namespace velmor::engine {

CachedEmbeddings EmbeddingStoreCache::take(const Address& address) {
  std::lock_guard lock(mutex_);
  auto found = collections_.find(address);
  if (found == collections_.end()) return {};
  CachedEmbeddings cached = std::move(found->second.cached);
  bytes_ -= found->second.bytes;
  recency_.erase(found->second.recency);
  collections_.erase(found);
  return cached;
}

void EmbeddingStoreCache::put(const Address& address, CachedEmbeddings cached) {
  if (cached.store == nullptr) return;
  // Measured once and remembered, so that removal subtracts exactly what was added.
  const std::size_t bytes = cached.store->bytes();
  std::lock_guard lock(mutex_);
  if (bytes > kEmbeddingStoreCacheBytes) return;
  if (auto existing = collections_.find(address); existing != collections_.end()) {
    bytes_ -= existing->second.bytes;
    recency_.erase(existing->second.recency);
    collections_.erase(existing);
  }
  while (bytes_ + bytes > kEmbeddingStoreCacheBytes && !recency_.empty()) {
    // The list node holds the address, so it is popped only after the lookup.
    auto oldest = collections_.find(recency_.back());
    bytes_ -= oldest->second.bytes;
    collections_.erase(oldest);
    recency_.pop_back();
  }
  recency_.push_front(address);
  bytes_ += bytes;
  collections_.emplace(address, Held{std::move(cached), bytes, recency_.begin()});
}

void EmbeddingStoreCache::clear() {
  std::lock_guard lock(mutex_);
  collections_.clear();
  recency_.clear();
  bytes_ = 0;
}

}  // namespace velmor::engine
