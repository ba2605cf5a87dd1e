/*
 * Keeps decoded collections in a map and their addresses in a recency list, with a running byte
 * total. Each map entry holds an iterator to its list node, so map, list and total must change
 * together under the mutex.
 */
#include "engine/data/vector/vector_entry_cache.h"

#include <utility>

namespace velmor::engine {

// Adds a flat 64 bytes per entry: 384 floats and a 10-byte key count as 1536 + 10 + 64 = 1610.
std::size_t cached_entry_bytes(const VectorEntry& entry) {
  return entry.embedding.size() * sizeof(float) + entry.key.size() + 64;
}

SharedDecodedVector decoded_vector(VectorEntry entry) {
  double squared_norm = 0;
  for (float value : entry.embedding) squared_norm += static_cast<double>(value) * static_cast<double>(value);
  return std::make_shared<const DecodedVector>(DecodedVector{std::move(entry), squared_norm});
}

DecodedCollection VectorEntryCache::take(const Address& address) {
  std::lock_guard lock(mutex_);
  auto found = collections_.find(address);
  if (found == collections_.end()) return {};
  DecodedCollection decoded = std::move(found->second.first);
  bytes_ -= decoded.bytes;
  // The list node goes first, because its iterator is stored in the map entry.
  recency_.erase(found->second.second);
  collections_.erase(found);
  return decoded;
}

void VectorEntryCache::put(const Address& address, DecodedCollection decoded) {
  std::lock_guard lock(mutex_);
  if (decoded.bytes > kVectorEntryCacheBytes) return;
  auto existing = collections_.find(address);
  if (existing != collections_.end()) {
    bytes_ -= existing->second.first.bytes;
    recency_.erase(existing->second.second);
    collections_.erase(existing);
  }
  // With 500 MiB held and 20 MiB arriving, the oldest collections go until at most 492 MiB remain.
  while (bytes_ + decoded.bytes > kVectorEntryCacheBytes && !recency_.empty()) {
    auto oldest = collections_.find(recency_.back());
    bytes_ -= oldest->second.first.bytes;
    collections_.erase(oldest);
    recency_.pop_back();
  }
  recency_.push_front(address);
  bytes_ += decoded.bytes;
  collections_.emplace(address, std::make_pair(std::move(decoded), recency_.begin()));
}

void VectorEntryCache::clear() {
  std::lock_guard lock(mutex_);
  collections_.clear();
  recency_.clear();
  bytes_ = 0;
}

}  // namespace velmor::engine
