/*
 * Holds entries of a single epoch at a time under a mutex; find answers only for that epoch, and
 * remember can only move it forward.
 */
#include "engine/data/json/json_index_definition_cache.h"

#include <utility>

namespace velmor::engine {

SharedIndexDefinitions JsonIndexDefinitionCache::find(std::uint64_t epoch, const BranchId& branch,
                                                      std::uint64_t generation, std::string_view space) const {
  std::lock_guard lock(mutex_);
  if (epoch != epoch_) return nullptr;
  for (const Entry& entry : entries_) {
    if (entry.generation == generation && entry.branch == branch && entry.space == space) return entry.definitions;
  }
  return nullptr;
}

void JsonIndexDefinitionCache::remember(std::uint64_t epoch, const BranchId& branch, std::uint64_t generation,
                                        std::string_view space, SharedIndexDefinitions definitions) {
  std::lock_guard lock(mutex_);
  // Storing a result of an older epoch would set epoch_ back and throw away the newer entries.
  if (epoch < epoch_) return;
  // A full list is emptied as a whole: the 65th entry of an epoch starts a new list.
  if (epoch != epoch_ || entries_.size() >= kMaxEntries) entries_.clear();
  epoch_ = epoch;
  entries_.push_back(Entry{branch, generation, std::string(space), std::move(definitions)});
}

void JsonIndexDefinitionCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace velmor::engine
