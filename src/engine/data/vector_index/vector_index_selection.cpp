/*
 * Decides which vector indexes a search can use and loads them. Classification turns the stored
 * manifest row into a view with a status, and fills in refs and counts only when the manifest is
 * current. Selection takes that view with a size estimate and the policy, and fetches indexes from
 * the cache or from files. An index that cannot be loaded is recorded as a source status and a
 * reason, while a ref with an invalid identity ends the selection with an error.
 */
#include "engine/data/vector_index/vector_index_selection.h"

#include <limits>
#include <set>
#include <string>
#include <utility>

#include "engine/data/vector/vector_artifact_store.h"
#include "core/saturating.h"

namespace velmor::engine {
namespace {

bool manifest_is_current(const StoredManifestBody& body, const BranchRecord& branch,
                         const SearchedCollection& collection) {
  // Generations are compared along with names, so a manifest left from an earlier branch or
  // collection generation under the same name is not used.
  if (body.branch_id != branch.storage_branch_id || body.branch_generation != branch.generation ||
      body.space != collection.space || body.collection != collection.collection ||
      body.collection_generation != collection.generation) {
    return false;
  }
  for (const StoredArtifactRef& ref : body.artifact_refs) {
    // One ref of another dimension or metric makes the whole manifest stale; refs are not filtered
    // one by one.
    if (ref.vector_dimension != collection.dimension || ref.metric != collection.metric) return false;
  }
  return true;
}

// Whether a loaded file is the one its ref describes.
template <class Artifact>
bool load_matches_ref(const ArtifactLoad<Artifact>& load, const StoredArtifactRef& ref) {
  // The artifact is tested first because the last comparison dereferences it.
  return load.artifact && load.size == ref.derived_bytes && load.checksum == ref.checksum &&
         load.artifact->rows.size() == ref.vector_count;
}

}  // namespace

std::string_view manifest_status_name(ManifestStatus status) {
  switch (status) {
    case ManifestStatus::Missing: return "missing";
    case ManifestStatus::Loaded: return "loaded";
    case ManifestStatus::Corrupt: return "corrupt";
    case ManifestStatus::Stale: return "stale";
  }
  // Reached only for a value outside the enumerators.
  return "missing";
}

IndexManifestView classify_vector_index_manifest(const std::optional<EngineRow>& row, const BranchRecord& branch,
                                                 const SearchedCollection& collection) {
  IndexManifestView view;
  // A tombstone is handled before the value is looked at, so a deleted manifest counts as missing,
  // not corrupt. The view's default status is already Missing.
  if (!row || row->is_tombstone) return view;
  if (!row->value) {
    view.status = ManifestStatus::Corrupt;
    return view;
  }
  auto body = decode_vector_index_manifest(*row->value);
  // Any decoding failure ends up here, including an unsupported policy version.
  if (!body) {
    view.status = ManifestStatus::Corrupt;
    return view;
  }
  if (!manifest_is_current(*body, branch, collection)) {
    view.status = ManifestStatus::Stale;
    return view;
  }
  view.status = ManifestStatus::Loaded;
  view.manifest_generation = body->manifest_generation;
  view.ref_count = body->artifact_refs.size();
  for (const StoredArtifactRef& ref : body->artifact_refs) {
    if (ref.source_branch_id != branch.storage_branch_id) ++view.inherited_ref_count;
  }
  view.owned_ref_count = view.ref_count - view.inherited_ref_count;
  view.active_delta_count = body->active_delta_count;
  // Moved last, because the counts above are taken from this same vector.
  view.refs = std::move(body->artifact_refs);
  return view;
}

// Several indexes can cover one source. A flat and an HNSW ref for the same source with 500
// vectors each, plus another source with 200, add up to 700, not 1200. The first ref seen for a
// source supplies its count.
std::uint64_t sum_indexed_vector_count(const std::vector<StoredArtifactRef>& refs) {
  std::set<std::string_view> sources;
  std::uint64_t total = 0;
  for (const StoredArtifactRef& ref : refs) {
    if (sources.insert(ref.source_id).second) total = saturating_add(total, ref.vector_count);
  }
  return total;
}

std::expected<VectorIndexSelection, EngineError> select_vector_index(VectorArtifactStore& store,
                                                                     const SearchedCollection& collection,
                                                                     const IndexManifestView& view,
                                                                     std::uint64_t estimated_size,
                                                                     const VectorSearchPolicy& policy) {
  VectorIndexSelection selection;
  // With an exact threshold of 100, flat 1000 and HNSW 5000, an estimate of 500 loads nothing,
  // 1000 loads flat refs only and 5000 loads both kinds. Reasons are stored as string views, so
  // they have to point at text with static lifetime such as these literals.
  if (estimated_size < policy.collection_exact_threshold ||
      (estimated_size < policy.source_hnsw_threshold && estimated_size < policy.source_flat_threshold)) {
    selection.flat_reason = selection.hnsw_reason = "collection_below_exact_threshold";
    return selection;
  }
  if (view.status != ManifestStatus::Loaded) {
    selection.flat_reason = selection.hnsw_reason = manifest_status_name(view.status);
    return selection;
  }
  if (view.refs.empty()) {
    selection.flat_reason = selection.hnsw_reason = "manifest_empty";
    return selection;
  }
  const bool hnsw_considered = estimated_size >= policy.source_hnsw_threshold;
  std::uint64_t flat_refs = 0;
  std::uint64_t hnsw_refs = 0;
  for (const StoredArtifactRef& ref : view.refs) {
    // Starts as Loaded so that a cache hit, which skips the file branch, reports "loaded".
    ArtifactLoadStatus status = ArtifactLoadStatus::Loaded;
    if (ref.index_kind == VectorIndexKind::Flat) {
      ++flat_refs;
      auto identity = expected_artifact_identity(collection.space, collection.collection, collection.generation, ref,
                                                 VectorIndexKind::Flat);
      if (!identity) return std::unexpected(std::move(identity.error()));
      // The lookup uses the checksum along with the id, tying the cached index to the content the
      // manifest describes. A hit skips the comparison with the ref, which was made before the
      // index was cached below.
      SharedFlatIndex index = cached_flat_index(store, ref.artifact_id, ref.checksum);
      if (!index) {
        FlatArtifactLoad load = read_flat_index_file(store, *identity, policy.flat_artifact_byte_limit);
        if (load.status != ArtifactLoadStatus::Loaded) {
          status = load.status;
        } else if (!load_matches_ref(load, ref)) {
          status = ArtifactLoadStatus::Stale;
        } else {
          index = cache_flat_index(store, ref.artifact_id, ref.checksum, std::move(*load.artifact));
        }
      }
      if (index) selection.flat.push_back(LoadedFlatIndex{ref.fork_version_cap, std::move(index), ref.derived_bytes});
      selection.sources.push_back(ArtifactSourceState{ref.artifact_id, std::string(artifact_load_status_name(status)), false});
      continue;
    }
    ++hnsw_refs;
    // The ref is still counted and reported, but its identity is not checked and no file is read.
    if (!hnsw_considered) {
      selection.sources.push_back(ArtifactSourceState{ref.artifact_id, "not_selected", false});
      continue;
    }
    auto identity = expected_artifact_identity(collection.space, collection.collection, collection.generation, ref,
                                               VectorIndexKind::Hnsw);
    if (!identity) return std::unexpected(std::move(identity.error()));
    SharedHnswIndex index = cached_hnsw_index(store, ref.artifact_id, ref.checksum);
    if (!index) {
      HnswArtifactLoad load = read_hnsw_index_file(store, *identity, policy.hnsw_artifact_byte_limit);
      if (load.status != ArtifactLoadStatus::Loaded) {
        status = load.status;
      } else if (!load_matches_ref(load, ref)) {
        status = ArtifactLoadStatus::Stale;
      } else {
        index = cache_hnsw_index(store, ref.artifact_id, ref.checksum, std::move(*load.artifact));
        // Counts only indexes built from a file during this call; cache hits add nothing.
        selection.hnsw_graph_builds = saturating_add(selection.hnsw_graph_builds, 1);
      }
    }
    if (index) {
      // True when the file covers commits the fork must not see: covered 120 with cap 100 sets it,
      // covered 100 with cap 100 does not, and without a cap it stays false.
      const bool beyond_cap = ref.fork_version_cap && ref.covered_commit_version > *ref.fork_version_cap;
      selection.hnsw.push_back(LoadedHnswIndex{ref.fork_version_cap, std::move(index), ref.derived_bytes, beyond_cap});
    }
    selection.sources.push_back(ArtifactSourceState{ref.artifact_id, std::string(artifact_load_status_name(status)), false});
  }
  if (flat_refs == 0) {
    selection.flat_reason = "manifest_no_flat_artifacts";
  } else if (selection.flat.size() != flat_refs) {
    selection.flat_reason = "artifact_unavailable";
  }
  // Comes first because skipped HNSW refs are counted but never loaded, and would otherwise be
  // reported as unavailable.
  if (!hnsw_considered) {
    selection.hnsw_reason = "policy_not_hnsw";
  } else if (hnsw_refs == 0) {
    selection.hnsw_reason = "manifest_no_hnsw_artifacts";
  } else if (selection.hnsw.size() != hnsw_refs) {
    selection.hnsw_reason = "artifact_unavailable";
  }
  return selection;
}

}  // namespace velmor::engine
