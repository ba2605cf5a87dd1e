#pragma once
// The configurations of collections found live at the latest state of their
// branch, so that a vector write does not read its collection's row from
// storage every time. An entry holds while the database's count of commits
// that wrote a collection row and of branch operations
// (RowFamilyEpochs::of(RowFamily::VectorCollection)) has not moved since it
// was read before the row: kv, JSON, event and vector-row commits leave it
// valid, while a collection created, dropped, given a model, merged, imported
// or changed on any branch (and any fork, branch delete or create) drops
// every entry. An absent collection and a row that does not decode are not
// kept. Calls are serialised by the cache's own mutex.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/branch_id.h"
#include "engine/codec/vector_records.h"

namespace velmor::engine {

struct KnownCollection {
  VectorCollectionConfig config;
  std::uint64_t row_version = 0;  // commit version of the collection row
};

class CollectionConfigCache {
 public:
  struct Address {
    BranchId branch;
    std::uint64_t generation = 0;
    std::string space;
    std::string collection;
    friend auto operator<=>(const Address&, const Address&) = default;
  };

  // The collection as kept at `epoch`, the count read now.
  std::optional<KnownCollection> find(std::uint64_t epoch, const Address& address) const;
  // Keeps the collection as read after the count stood at `epoch`; a count
  // older than the entries' is not kept.
  void remember(std::uint64_t epoch, Address address, KnownCollection known);

 private:
  static constexpr std::size_t kMaxEntries = 256;
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::map<Address, KnownCollection> entries_;
};

}  // namespace velmor::engine
