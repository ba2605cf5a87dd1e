#pragma once
// The embedding stores of recently used collections at the latest state of
// their branch, so that a search neither reads nor decodes the collection
// again. A store is tagged with the branch's head version and generation it
// reflects: a search uses it only while the branch still stands there, and a
// vector write that finds it there applies its own rows and moves the tag to
// its commit (writes are serialised by the executor, so nothing else can
// have committed in between). Otherwise the search scans the rows again,
// reusing the store's slots whose row version is unchanged. A stale store
// can therefore never be answered.
//
// Stores are keyed by storage branch, space and collection; the cache keeps
// at most kEmbeddingStoreCacheBytes, dropping the least recently used
// collections first. A caller takes a store out, uses it alone, and hands it
// back; calls are serialised by the cache's own mutex.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/branch_id.h"
#include "engine/data/vector/embedding_store.h"

namespace velmor::engine {

inline constexpr std::size_t kEmbeddingStoreCacheBytes = std::size_t{512} << 20;

struct CachedEmbeddings {
  std::unique_ptr<EmbeddingStore> store;
  std::uint64_t branch_generation = 0;
  std::optional<std::uint64_t> head_version;  // none: the branch had no commit

  bool stands_at(std::uint64_t generation, const std::optional<std::uint64_t>& head) const {
    return store != nullptr && branch_generation == generation && head_version == head;
  }
};

class EmbeddingStoreCache {
 public:
  struct Address {
    BranchId branch;
    std::string space;
    std::string collection;
    friend auto operator<=>(const Address&, const Address&) = default;
  };

  // The collection's store as last handed back (no store when none), moved
  // out of the cache until put() returns it.
  CachedEmbeddings take(const Address& address);
  // Keeps `cached` for the address, evicting older collections over budget.
  void put(const Address& address, CachedEmbeddings cached);
  void clear();

 private:
  struct Held {
    CachedEmbeddings cached;
    std::size_t bytes = 0;
    std::list<Address>::iterator recency;
  };
  std::mutex mutex_;
  std::map<Address, Held> collections_;
  std::list<Address> recency_;  // most recently used first
  std::size_t bytes_ = 0;
};

}  // namespace velmor::engine
