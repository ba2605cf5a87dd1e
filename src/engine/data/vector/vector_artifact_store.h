#pragma once
// Where a database keeps its vector index artifacts. A durable database's
// store lives under <database>/engine-artifacts/vector with the
// subdirectories "flat" and "hnsw"; a cache database's store has no directory.
// Each kind also has a map of in-memory file images, consulted before the
// directory; the engine itself never adds to them (whatever produces index
// files for a cache database fills them). Loaded indexes are kept in the two
// index caches, the rows of recently used collections in the embedding
// store cache, and their configurations in the collection config cache.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/data/vector/collection_config_cache.h"
#include "engine/data/vector/embedding_store_cache.h"
#include "engine/data/vector_index/vector_index_cache.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

class VectorArtifactStore {
 public:
  // A store without a directory (cache database).
  VectorArtifactStore() = default;
  // A store rooted at `root`; nothing is created on disk.
  explicit VectorArtifactStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::optional<std::filesystem::path>& root() const { return root_; }
  std::optional<std::filesystem::path> flat_directory() const;
  std::optional<std::filesystem::path> hnsw_directory() const;

  // The image of an artifact's file, or null.
  const storage::Bytes* flat_image(std::string_view artifact_id) const;
  const storage::Bytes* hnsw_image(std::string_view artifact_id) const;
  void put_flat_image(std::string artifact_id, storage::Bytes file);
  void put_hnsw_image(std::string artifact_id, storage::Bytes file);

  FlatIndexCache& flat_cache() { return flat_cache_; }
  HnswIndexCache& hnsw_cache() { return hnsw_cache_; }

  // The embedding stores of recently used collections.
  EmbeddingStoreCache& embedding_stores() { return embedding_stores_; }
  // The configurations of collections found live at their branch head.
  CollectionConfigCache& collection_configs() { return collection_configs_; }

 private:
  std::optional<std::filesystem::path> root_;
  std::map<std::string, storage::Bytes, std::less<>> flat_images_;
  std::map<std::string, storage::Bytes, std::less<>> hnsw_images_;
  FlatIndexCache flat_cache_;
  HnswIndexCache hnsw_cache_;
  EmbeddingStoreCache embedding_stores_;
  CollectionConfigCache collection_configs_;
};

// The cached index of an artifact loaded with `checksum`, or null.
SharedFlatIndex cached_flat_index(VectorArtifactStore& store, std::string_view artifact_id, std::uint64_t checksum);
SharedHnswIndex cached_hnsw_index(VectorArtifactStore& store, std::string_view artifact_id, std::uint64_t checksum);
// Builds the index (for HNSW its graph), caches it and returns it, even when
// the cache evicts it again at once.
SharedFlatIndex cache_flat_index(VectorArtifactStore& store, std::string artifact_id, std::uint64_t checksum,
                                 FlatVectorArtifact artifact);
SharedHnswIndex cache_hnsw_index(VectorArtifactStore& store, std::string artifact_id, std::uint64_t checksum,
                                 HnswVectorArtifact artifact);

}  // namespace velmor::engine
