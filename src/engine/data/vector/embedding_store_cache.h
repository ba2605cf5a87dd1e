#pragma once
// The embedding stores of recently used collections at the latest state of
// their branch, so that a search neither reads nor decodes the collection
// again, and a vector write learns from memory which keys are live.
//
// A store is tagged with the point it reflects (EmbeddingsPoint): the
// branch's generation and head version, and the database's count of writes
// of vector rows. It is used only while the branch has the same generation
// and either its head has not moved (no commit on the branch at all) or the
// count has not moved (no commit anywhere wrote a vector row, and no branch
// operation ran). So kv, JSON, event and graph commits leave a store current,
// and a stale store can never be answered. A store found current takes the
// point it was found at, so that each measure follows the other. A vector
// write that finds its store current applies its own rows once committed and
// moves the tag to its commit (writes are serialised by the executor, so
// nothing else can have committed in between). Otherwise the next search
// scans the rows again, reusing the store's slots whose row version is
// unchanged.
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

// Where a collection's rows stood when they were read, or when a write last
// brought a store up to date.
struct EmbeddingsPoint {
  std::uint64_t branch_generation = 0;
  std::optional<std::uint64_t> head_version;  // none: the branch had no commit
  // The database's count of commits that wrote a vector row and of branch
  // operations (RowFamilyEpochs::of(RowFamily::VectorRecord)), read before
  // the rows were.
  std::uint64_t vector_rows_epoch = 0;

  // Whether rows read at this point are still the rows at `now`: either
  // measure unmoved rules out every change of them.
  bool still_holds_at(const EmbeddingsPoint& now) const {
    return branch_generation == now.branch_generation &&
           (vector_rows_epoch == now.vector_rows_epoch || head_version == now.head_version);
  }
};

struct CachedEmbeddings {
  std::unique_ptr<EmbeddingStore> store;
  EmbeddingsPoint point;

  bool stands_at(const EmbeddingsPoint& now) const { return store != nullptr && point.still_holds_at(now); }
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
