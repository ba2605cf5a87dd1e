#pragma once
// What a search learns from a collection's index manifest, and the loading
// of the indexes it lists.
//
// The manifest is "missing" (no row, or a deletion), "corrupt" (no value, or
// a value that does not decode), "stale" (it names another branch, branch
// generation, space, collection or collection generation, or a ref of
// another dimension or metric) or "loaded". Selection walks a loaded
// manifest's refs in order: each flat ref (and each HNSW ref once the size
// estimate reaches the HNSW threshold) is looked up in the index cache with
// the ref's checksum, else read from its file and accepted only when the
// file's size, checksum and row count are the ref's; every ref reports its
// status ("loaded", "missing", "corrupt", "stale", "over_budget",
// "not_selected").

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/data/vector_index/vector_index_manifest.h"
#include "engine/codec/branch_record.h"
#include "engine/data/vector/vector_results.h"
#include "engine/data/vector/vector_search_policy.h"
#include "engine/data/vector_index/vector_index_cache.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

class VectorArtifactStore;

enum class ManifestStatus : std::uint8_t { Missing, Loaded, Corrupt, Stale };

std::string_view manifest_status_name(ManifestStatus status);

struct IndexManifestView {
  ManifestStatus status = ManifestStatus::Missing;
  std::uint64_t manifest_generation = 0;
  std::uint64_t ref_count = 0;
  std::uint64_t inherited_ref_count = 0;
  std::uint64_t owned_ref_count = 0;
  std::uint64_t active_delta_count = 0;
  std::vector<StoredArtifactRef> refs;
};

// What the collection looks like at the searched point.
struct SearchedCollection {
  std::string_view space;
  std::string_view collection;
  std::uint64_t generation = 0;
  std::uint64_t dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;
};

IndexManifestView classify_vector_index_manifest(const std::optional<EngineRow>& row, const BranchRecord& branch,
                                                 const SearchedCollection& collection);

struct LoadedFlatIndex {
  std::optional<std::uint64_t> version_cap;
  SharedFlatIndex index;
  std::uint64_t derived_bytes = 0;
};

struct LoadedHnswIndex {
  std::optional<std::uint64_t> version_cap;
  SharedHnswIndex index;
  std::uint64_t derived_bytes = 0;
  bool exceeds_version_cap = false;  // the artifact covers commits beyond its cap
};

struct VectorIndexSelection {
  std::vector<LoadedFlatIndex> flat;
  std::vector<LoadedHnswIndex> hnsw;
  std::vector<ArtifactSourceState> sources;
  std::optional<std::string_view> flat_reason;
  std::optional<std::string_view> hnsw_reason;
  std::uint64_t hnsw_graph_builds = 0;
};

std::expected<VectorIndexSelection, EngineError> select_vector_index(VectorArtifactStore& store,
                                                                     const SearchedCollection& collection,
                                                                     const IndexManifestView& view,
                                                                     std::uint64_t estimated_size,
                                                                     const VectorSearchPolicy& policy);

// The vector counts of the refs, each source id counted once (saturating).
std::uint64_t sum_indexed_vector_count(const std::vector<StoredArtifactRef>& refs);

}  // namespace velmor::engine
