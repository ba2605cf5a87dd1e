#pragma once
// The index definitions of JSON spaces at their branch heads, kept between
// commands so that a document write maintains its space's indexes without
// scanning the definition rows each time.
//
// An entry holds for one count of the database's change counter of the
// definition row family (RowFamilyEpochs): the commit entry point moves that
// count whenever a commit writes a definition row, on any branch, and every
// storage branch operation moves it too. So nothing that can change a
// branch's definitions (index create and drop, imports, forks, branch
// delete and create, space delete, a failed or interrupted commit) needs to
// tell the cache: the count it was read under no longer matches, and the
// next write reads the rows again. An entry is stored only when the
// count did not move while its rows were read. Reads at a past version never
// come here; a new open starts with an empty cache.
//
// Entries are named by storage branch, branch generation and space. The
// executor serialises the commands of a database; the lock only keeps the
// cache sound if two threads ever meet in it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "engine/data/json/json_records.h"

namespace velmor::engine {

using SharedIndexDefinitions = std::shared_ptr<const std::vector<StoredIndexDefinition>>;

class JsonIndexDefinitionCache {
 public:
  // The definitions kept for the space under `epoch`, or null.
  SharedIndexDefinitions find(std::uint64_t epoch, const BranchId& branch, std::uint64_t generation,
                              std::string_view space) const;
  // Keeps the definitions read under `epoch` (the counter did not move while
  // they were read). Entries of an older count are dropped.
  void remember(std::uint64_t epoch, const BranchId& branch, std::uint64_t generation, std::string_view space,
                SharedIndexDefinitions definitions);
  void clear();

 private:
  struct Entry {
    BranchId branch;
    std::uint64_t generation = 0;
    std::string space;
    SharedIndexDefinitions definitions;
  };
  // Enough for every space a workload writes at once; more start over.
  static constexpr std::size_t kMaxEntries = 64;
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace velmor::engine
