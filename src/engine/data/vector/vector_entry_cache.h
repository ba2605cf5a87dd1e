#pragma once
// Decoded vector entries of recently searched collections, so that a search
// does not decode every stored record again. While the branch's head version
// is the one the entries were read at, they are the collection as it stands.
// Otherwise the search scans the rows again and reuses an entry only for the
// row version it was decoded from, decoding the rows that changed. A stale
// entry can therefore never be answered.
//
// The cache holds collections of the latest state only (searches at an
// earlier point decode what they read), keyed by storage branch, space and
// collection, and keeps at most kVectorEntryCacheBytes of embeddings,
// dropping the least recently searched collections first. Calls are
// serialised by the cache's own mutex.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/branch_id.h"
#include "engine/data/vector/vector_results.h"

namespace velmor::engine {

inline constexpr std::size_t kVectorEntryCacheBytes = std::size_t{512} << 20;

// One decoded entry with the sum of its squared components (in f64, from
// index 0, as cosine scoring sums it), which never changes with the query.
struct DecodedVector {
  VectorEntry entry;
  double squared_norm = 0;
};

using SharedDecodedVector = std::shared_ptr<const DecodedVector>;

// The decoded entries of one collection, by vector key, and the branch state
// they were read at: while the branch's generation and head version are the
// same, no row of the collection can have changed.
struct DecodedCollection {
  std::unordered_map<std::string, SharedDecodedVector> entries;
  std::vector<const DecodedVector*> order;  // every entry once, for scoring in one pass
  std::size_t bytes = 0;
  std::uint64_t branch_generation = 0;
  std::optional<std::uint64_t> head_version;
};

class VectorEntryCache {
 public:
  struct Address {
    BranchId branch;
    std::string space;
    std::string collection;
    friend auto operator<=>(const Address&, const Address&) = default;
  };

  // The collection's decoded entries as last stored (empty when none), moved
  // out of the cache: the caller hands back what it still holds with put().
  DecodedCollection take(const Address& address);
  // Keeps `decoded` for the address, evicting older collections over budget.
  void put(const Address& address, DecodedCollection decoded);
  // Drops every cached collection.
  void clear();

 private:
  std::mutex mutex_;
  std::map<Address, std::pair<DecodedCollection, std::list<Address>::iterator>> collections_;
  std::list<Address> recency_;  // most recently used first
  std::size_t bytes_ = 0;
};

// The embedding bytes an entry holds, as the budget counts them.
std::size_t cached_entry_bytes(const VectorEntry& entry);

// The decoded form of an entry, its squared norm computed.
SharedDecodedVector decoded_vector(VectorEntry entry);

}  // namespace velmor::engine
