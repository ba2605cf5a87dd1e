/*
 * Keeps loaded indexes by artifact id within a byte budget. The map owns the entries, the queue
 * orders the same ids by use, and a running total adds up the charges, so a change to one must be
 * matched in the others. Insert takes the charge as given; the two charge functions derive it from
 * an artifact.
 */
#include "engine/data/vector_index/vector_index_cache.h"

#include "core/saturating.h"

#include <algorithm>
#include <utility>

namespace velmor::engine {
std::uint64_t flat_index_charge(const FlatVectorArtifact& artifact) {
  // With dimension 3 and 10 rows this gives 4 x 3 + 64 = 76 per row, 760 in all.
  const std::uint64_t per_row = saturating_add(saturating_mul(4, artifact.identity.vector_dimension), 64);
  return saturating_mul(per_row, artifact.rows.size());
}

std::uint64_t hnsw_index_charge(const HnswVectorArtifact& artifact) {
  const std::uint64_t per_row =
      saturating_add(saturating_add(saturating_mul(4, artifact.identity.vector_dimension),
                                    saturating_mul(16, artifact.config.m)),
                     128);
  return saturating_mul(per_row, artifact.rows.size());
}

template <class Index>
void VectorIndexCache<Index>::forget_queued(std::string_view artifact_id) {
  queue_.erase(std::remove(queue_.begin(), queue_.end(), artifact_id), queue_.end());
}

template <class Index>
void VectorIndexCache<Index>::remove_entry(std::string_view artifact_id) {
  auto found = entries_.find(artifact_id);
  if (found == entries_.end()) return;
  // Clamped at zero, because a saturated total can be smaller than the charges it stands for.
  used_ = used_ > found->second.charge ? used_ - found->second.charge : 0;
  entries_.erase(found);
}

template <class Index>
std::shared_ptr<const Index> VectorIndexCache<Index>::lookup(std::string_view artifact_id, std::uint64_t checksum) {
  auto found = entries_.find(artifact_id);
  if (found == entries_.end() || found->second.checksum != checksum) return nullptr;
  std::shared_ptr<const Index> index = found->second.index;
  forget_queued(artifact_id);
  queue_.emplace_back(artifact_id);
  return index;
}

template <class Index>
void VectorIndexCache<Index>::insert(std::string artifact_id, std::uint64_t checksum,
                                     std::shared_ptr<const Index> index, std::uint64_t charge) {
  // The old entry goes first, so a replaced id is queued once and its old charge is not counted
  // beside the new one.
  forget_queued(artifact_id);
  remove_entry(artifact_id);
  queue_.push_back(artifact_id);
  entries_.insert_or_assign(std::move(artifact_id), Entry{std::move(index), checksum, charge});
  used_ = saturating_add(used_, charge);
  while (used_ > capacity_) {
    if (queue_.empty()) {
      used_ = 0;
      break;
    }
    // Moved out before the pop, which destroys the queue's own string.
    std::string oldest = std::move(queue_.front());
    queue_.pop_front();
    remove_entry(oldest);
  }
}

template class VectorIndexCache<FlatVectorIndex>;
template class VectorIndexCache<HnswVectorIndex>;

}  // namespace velmor::engine
