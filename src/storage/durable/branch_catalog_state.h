#pragma once
// BranchCatalogState: what the publication of the branch catalog and of
// the pending releases keeps between publications: the sequence each last
// published (or recovery loaded), and the releases of cleared and deleted
// branches still awaiting a table-object retention pass.
//
// Each publication takes the next sequence, even one that then fails: a
// sequence is never published twice with different contents.
//
// Lives in the DurableRuntime and is changed only under the runtime mutex.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/branch_id.h"

namespace velmor::storage {

struct PendingRelease {
  BranchId branch_id;
  std::vector<std::string> table_identities;
};

class BranchCatalogState {
 public:
  // --- sequences ----------------------------------------------------------
  std::uint64_t catalog_sequence() const { return catalog_sequence_; }
  // Recovery found the catalog published at `sequence`.
  void catalog_loaded(std::uint64_t sequence) { catalog_sequence_ = sequence; }
  // The sequence of the next catalog publication (saturating).
  std::uint64_t take_catalog_sequence() { return catalog_sequence_ = next_of(catalog_sequence_); }

  void releases_loaded(std::uint64_t sequence) { releases_sequence_ = sequence; }
  std::uint64_t take_releases_sequence() { return releases_sequence_ = next_of(releases_sequence_); }

  // --- pending releases ---------------------------------------------------
  const std::vector<PendingRelease>& pending_releases() const { return pending_; }
  void add_release(PendingRelease release) { pending_.push_back(std::move(release)); }
  // Takes the releases `covered` selects out of the list, in their order.
  template <class Covered>
  std::vector<PendingRelease> take_releases(Covered&& covered) {
    std::vector<PendingRelease> taken;
    std::vector<PendingRelease> remaining;
    for (PendingRelease& release : pending_) (covered(release) ? taken : remaining).push_back(std::move(release));
    pending_ = std::move(remaining);
    return taken;
  }
  // Puts releases taken earlier back ahead of the others, as they were.
  void give_back(std::vector<PendingRelease> taken) {
    for (PendingRelease& release : pending_) taken.push_back(std::move(release));
    pending_ = std::move(taken);
  }

  // --- branches the stored catalog does not name yet ---------------------
  // A fork whose catalog publication failed stays in the registry; until a
  // later publication lists it, the stored catalog still says it does not
  // exist, so deleting it needs no publication to be durable.
  void keep_uncataloged(const BranchId& branch) { uncataloged_.insert(branch); }
  bool uncataloged(const BranchId& branch) const { return uncataloged_.contains(branch); }
  // A publication succeeded: it listed every branch of the registry.
  void catalog_published() { uncataloged_.clear(); }

 private:
  static std::uint64_t next_of(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

  std::uint64_t catalog_sequence_ = 0;
  std::uint64_t releases_sequence_ = 0;
  std::vector<PendingRelease> pending_;
  std::set<BranchId> uncataloged_;
};

}  // namespace velmor::storage
