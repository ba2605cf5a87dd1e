#pragma once
// Where a database keeps its vector index artifacts. A durable database's
// store lives under <database>/engine-artifacts/vector with the
// subdirectories "flat" and "hnsw"; a cache database's store has no directory
// and keeps artifacts only in memory. The vector service owns what is stored
// and cached here; the database only creates the store and hands it to the
// vector scopes.

#include <filesystem>
#include <optional>

#include "engine/data/vector/vector_entry_cache.h"

namespace velmor::engine {

class VectorArtifactStore {
 public:
  // A store without a directory (cache database).
  VectorArtifactStore() = default;
  // A store rooted at `root`; nothing is created on disk until written.
  explicit VectorArtifactStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::optional<std::filesystem::path>& root() const { return root_; }
  std::optional<std::filesystem::path> flat_directory() const;
  std::optional<std::filesystem::path> hnsw_directory() const;

  // Decoded entries of recently searched collections.
  VectorEntryCache& entry_cache() { return entry_cache_; }

 private:
  std::optional<std::filesystem::path> root_;
  VectorEntryCache entry_cache_;
};

}  // namespace velmor::engine
