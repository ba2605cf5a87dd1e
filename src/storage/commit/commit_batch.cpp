#include "storage/commit/commit_batch.h"

#include <set>
#include <utility>

#include "storage/keys/byte_order.h"

namespace velmor::storage {

std::expected<CommitBatch, StorageApiError> validate_commit_batch(const BranchId& branch_id,
                                                                  std::vector<CommitMutation> mutations,
                                                                  const CommitBatchHeader& header) {
  using A = StorageApiError;
  if (mutations.empty()) {
    return std::unexpected(A{A::InvalidArgument{"mutations", "commit batch must contain at least one mutation"}});
  }
  auto refused = [&](StaticText field, StaticText reason) {
    drop_commit_mutations(mutations);
    return std::unexpected(A{A::InvalidArgument{field, reason}});
  };
  auto zero_ttl = [](const CommitMutation& m) {
    return m.kind == CommitMutation::Kind::Put && m.ttl && m.ttl->is_zero();
  };
  constexpr StaticText kZeroTtl = "ttl duration must be greater than zero";
  if (mutations.size() == 1) {
    // Nothing can repeat: the set below would cost an allocation.
    if (zero_ttl(mutations.front())) return refused("ttl", kZeroTtl);
  } else {
    // Batches usually arrive in key order (imports, sorted batch puts): one
    // pass that finds each (storage space, key) strictly above the one before
    // proves there is no duplicate. A ttl refused before the order breaks is
    // the first failure either way.
    auto pair_compare = [](const CommitMutation& a, const CommitMutation& b) {
      const int c = compare_bytes(a.storage_space, b.storage_space);
      return c != 0 ? c : compare_bytes(a.key, b.key);
    };
    bool ascending = true;
    for (std::size_t i = 0; i < mutations.size() && ascending; ++i) {
      if (zero_ttl(mutations[i])) return refused("ttl", kZeroTtl);
      ascending = i + 1 == mutations.size() || pair_compare(mutations[i], mutations[i + 1]) < 0;
    }
    if (!ascending) {
      // Out of order: look again from the start with a set, so the failure
      // reported is the first in the caller's order.
      // Borrowed (storage space, key) pairs: no key is copied.
      auto less = [](const std::pair<BytesView, BytesView>& a, const std::pair<BytesView, BytesView>& b) {
        const int c = compare_bytes(a.first, b.first);
        if (c != 0) return c < 0;
        return bytes_less(a.second, b.second);
      };
      std::set<std::pair<BytesView, BytesView>, decltype(less)> seen(less);
      for (const auto& m : mutations) {
        if (zero_ttl(m)) return refused("ttl", kZeroTtl);
        if (!seen.emplace(BytesView(m.storage_space), BytesView(m.key)).second) {
          seen.clear();
          return refused("mutations", "commit batch must not contain duplicate keys");
        }
      }
    }
  }
  CommitBatch batch;
  batch.branch_generation = header.branch_generation;
  batch.instant = header.instant;
  batch.force_fact_validation = header.force_fact_validation;
  batch.commit_durability = header.commit_durability;
  batch.mutations = std::move(mutations);
  batch.branch_id = branch_id;
  return batch;
}

void drop_commit_mutations(std::vector<CommitMutation>& mutations) {
  mutations.clear();
  mutations.shrink_to_fit();
}

}  // namespace velmor::storage
