#include "storage/commit/commit_batch.h"

#include <algorithm>
#include <optional>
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
    // Nothing can repeat: the sort below would cost an allocation.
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
      // Out of order: the positions sorted by (storage space, key), equal
      // pairs kept in the caller's order, show every repeat. The failure
      // reported is the first in the caller's order: a zero ttl at or
      // before the first position that repeats an earlier pair, else that
      // repeat. One sort of positions allocates once, where a set of pairs
      // would allocate a node per mutation.
      std::optional<std::size_t> first_zero_ttl;
      for (std::size_t i = 0; i < mutations.size() && !first_zero_ttl; ++i) {
        if (zero_ttl(mutations[i])) first_zero_ttl = i;
      }
      std::vector<std::size_t> order(mutations.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        return pair_compare(mutations[a], mutations[b]) < 0;
      });
      std::optional<std::size_t> first_repeat;
      for (std::size_t i = 1; i < order.size(); ++i) {
        if (pair_compare(mutations[order[i - 1]], mutations[order[i]]) == 0) {
          first_repeat = first_repeat ? std::min(*first_repeat, order[i]) : order[i];
        }
      }
      if (first_zero_ttl && (!first_repeat || *first_zero_ttl <= *first_repeat)) return refused("ttl", kZeroTtl);
      if (first_repeat) return refused("mutations", "commit batch must not contain duplicate keys");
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
