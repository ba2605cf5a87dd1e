#pragma once
// The caches of loaded vector indexes, one for flat and one for HNSW indexes,
// each inside the database's VectorArtifactStore.
//
// A cache maps an artifact id to a shared, immutable index, the file checksum
// it was loaded with and its charge, an estimate of its memory:
//   flat: (4 x dimension + 64) x rows
//   HNSW: (4 x dimension + 16 x m + 128) x rows
// (every step saturating). A lookup answers only for the same checksum and
// then moves the id to the most recently used end; a lookup with another
// checksum leaves the entry and its place alone. An insert replaces an entry
// of the same id, and then evicts least recently used entries while the
// charges add up to more than the capacity (equal is allowed), possibly the
// new entry itself, which the caller still receives.
//
// The caches take no lock: the executor serialises the commands of a
// database. Indexes are reference counted, so one evicted while a search
// holds it stays valid until the search lets go.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "engine/data/vector_index/hnsw_graph.h"
#include "engine/data/vector_index/vector_index_files.h"

namespace velmor::engine {

inline constexpr std::uint64_t kVectorIndexCacheCapacityBytes = 268435456;

struct FlatVectorIndex {
  FlatVectorArtifact artifact;
};

struct HnswVectorIndex {
  HnswVectorArtifact artifact;
  HnswGraph graph;
  std::uint64_t memory_estimate = 0;
};

using SharedFlatIndex = std::shared_ptr<const FlatVectorIndex>;
using SharedHnswIndex = std::shared_ptr<const HnswVectorIndex>;

std::uint64_t flat_index_charge(const FlatVectorArtifact& artifact);
std::uint64_t hnsw_index_charge(const HnswVectorArtifact& artifact);

template <class Index>
class VectorIndexCache {
 public:
  explicit VectorIndexCache(std::uint64_t capacity = kVectorIndexCacheCapacityBytes) : capacity_(capacity) {}

  std::shared_ptr<const Index> lookup(std::string_view artifact_id, std::uint64_t checksum);
  void insert(std::string artifact_id, std::uint64_t checksum, std::shared_ptr<const Index> index,
              std::uint64_t charge);

  std::uint64_t used() const { return used_; }
  std::uint64_t capacity() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view artifact_id) const { return entries_.find(artifact_id) != entries_.end(); }
  // Ids least recently used first.
  const std::deque<std::string>& queue() const { return queue_; }

 private:
  struct Entry {
    std::shared_ptr<const Index> index;
    std::uint64_t checksum = 0;
    std::uint64_t charge = 0;
  };
  void forget_queued(std::string_view artifact_id);
  void remove_entry(std::string_view artifact_id);

  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<std::string> queue_;
  std::uint64_t used_ = 0;
  std::uint64_t capacity_;
};

using FlatIndexCache = VectorIndexCache<FlatVectorIndex>;
using HnswIndexCache = VectorIndexCache<HnswVectorIndex>;

}  // namespace velmor::engine
