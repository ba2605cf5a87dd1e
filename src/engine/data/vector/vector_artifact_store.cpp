#include "engine/data/vector/vector_artifact_store.h"

namespace velmor::engine {

std::optional<std::filesystem::path> VectorArtifactStore::flat_directory() const {
  if (!root_) return std::nullopt;
  return *root_ / "flat";
}

std::optional<std::filesystem::path> VectorArtifactStore::hnsw_directory() const {
  if (!root_) return std::nullopt;
  return *root_ / "hnsw";
}

}  // namespace velmor::engine
