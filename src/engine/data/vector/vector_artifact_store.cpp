/*
 * Derives a store's directories from its root, looks up and replaces its in-memory file images,
 * and turns loaded artifacts into shared, immutable indexes. Lookups in the two index caches use
 * the artifact id and checksum, the same pair under which the cache functions insert. Those
 * functions hand the cache and the caller the same shared index, so the caller's reference stays
 * valid after an eviction.
 */
#include "engine/data/vector/vector_artifact_store.h"

#include <utility>

namespace velmor::engine {
namespace {

// The maps compare with std::less<>, so the view is searched without building a std::string. The
// returned pointer refers into the map: a later put for the same id overwrites the bytes it points
// at.
const storage::Bytes* find_image(const std::map<std::string, storage::Bytes, std::less<>>& images,
                                 std::string_view artifact_id) {
  auto found = images.find(artifact_id);
  return found == images.end() ? nullptr : &found->second;
}

}  // namespace

std::optional<std::filesystem::path> VectorArtifactStore::flat_directory() const {
  if (!root_) return std::nullopt;
  return *root_ / "flat";
}

std::optional<std::filesystem::path> VectorArtifactStore::hnsw_directory() const {
  if (!root_) return std::nullopt;
  return *root_ / "hnsw";
}

const storage::Bytes* VectorArtifactStore::flat_image(std::string_view artifact_id) const {
  return find_image(flat_images_, artifact_id);
}

const storage::Bytes* VectorArtifactStore::hnsw_image(std::string_view artifact_id) const {
  return find_image(hnsw_images_, artifact_id);
}

void VectorArtifactStore::put_flat_image(std::string artifact_id, storage::Bytes file) {
  flat_images_.insert_or_assign(std::move(artifact_id), std::move(file));
}

void VectorArtifactStore::put_hnsw_image(std::string artifact_id, storage::Bytes file) {
  hnsw_images_.insert_or_assign(std::move(artifact_id), std::move(file));
}

SharedFlatIndex cached_flat_index(VectorArtifactStore& store, std::string_view artifact_id, std::uint64_t checksum) {
  return store.flat_cache().lookup(artifact_id, checksum);
}

SharedHnswIndex cached_hnsw_index(VectorArtifactStore& store, std::string_view artifact_id, std::uint64_t checksum) {
  return store.hnsw_cache().lookup(artifact_id, checksum);
}

SharedFlatIndex cache_flat_index(VectorArtifactStore& store, std::string artifact_id, std::uint64_t checksum,
                                 FlatVectorArtifact artifact) {
  // The charge is computed from the artifact, so it must come before the move into the index.
  const std::uint64_t charge = flat_index_charge(artifact);
  auto index = std::make_shared<const FlatVectorIndex>(FlatVectorIndex{std::move(artifact)});
  store.flat_cache().insert(std::move(artifact_id), checksum, index, charge);
  return index;
}

SharedHnswIndex cache_hnsw_index(VectorArtifactStore& store, std::string artifact_id, std::uint64_t checksum,
                                 HnswVectorArtifact artifact) {
  const std::uint64_t charge = hnsw_index_charge(artifact);
  // The graph is built from the artifact too, so this also precedes the move.
  HnswGraph graph = build_hnsw_graph(artifact);
  auto index = std::make_shared<const HnswVectorIndex>(HnswVectorIndex{std::move(artifact), std::move(graph), charge});
  store.hnsw_cache().insert(std::move(artifact_id), checksum, index, charge);
  return index;
}

}  // namespace velmor::engine
