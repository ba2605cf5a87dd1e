// Vector search: the checks, the collection's index manifest, the choice
// between the indexes it lists with the rows written since (the delta path)
// and every row of the collection (the full path), and the assembly of the
// result. The plan itself is engine/data/vector_index/vector_search_planner.

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/vector/vector_artifact_store.h"
#include "engine/data/vector/vector_entry_cache.h"
#include "engine/data/vector/vector_rows.h"
#include "engine/data/vector/vector_search_policy.h"
#include "engine/data/vector/vector_service.h"
#include "engine/data/vector_index/saturating.h"
#include "engine/data/vector_index/vector_index_selection.h"
#include "engine/data/vector_index/vector_search_planner.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

// The live entries to score: `held` owns them (it goes back to the cache
// after a search at the latest state), `entries` points into it. Deletion
// markers are not kept here: only a search with a loaded index needs them,
// and it reads them apart (read_deletions).
struct ExactSearchRows {
  DecodedCollection held;
  std::vector<const DecodedVector*> entries;
};

std::expected<SharedDecodedVector, EngineError> entry_of_row(const DecodedCollection& previous,
                                                             std::string_view collection, const std::string& key,
                                                             const EngineRow& row) {
  if (auto hit = previous.entries.find(key); hit != previous.entries.end() &&
                                             hit->second->entry.version == row.commit_version &&
                                             hit->second->entry.timestamp == row.timestamp) {
    return hit->second;
  }
  auto decoded = read_vector_entry(collection, key, row);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return decoded_vector(std::move(*decoded));
}

void point_at_held(ExactSearchRows& rows) {
  if (rows.held.order.size() != rows.held.entries.size()) {
    rows.held.order.clear();
    rows.held.order.reserve(rows.held.entries.size());
    for (const auto& [key, entry] : rows.held.entries) rows.held.order.push_back(entry.get());
  }
  rows.entries = rows.held.order;
}

// Every live entry of the rows, decoded unless `previous` holds the same row
// version already.
std::expected<ExactSearchRows, EngineError> collect_exact_search_rows(const VectorDataScope& scope,
                                                                      std::string_view collection,
                                                                      const std::vector<EngineRow>& rows,
                                                                      const DecodedCollection& previous) {
  ExactSearchRows collected;
  for (const EngineRow& row : rows) {
    auto parts = decode_vector_row_key(scope.space, row.key);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (row.is_tombstone) continue;
    auto entry = entry_of_row(previous, collection, parts->vector_key, row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    collected.held.bytes += cached_entry_bytes((*entry)->entry);
    collected.held.entries.insert_or_assign(std::move(parts->vector_key), std::move(*entry));
  }
  point_at_held(collected);
  return collected;
}

// The live entries of the collection at `at`. At the latest state the
// entries of the collection's last search are reused: all of them when the
// branch has not moved since, else those whose row version is unchanged. The
// caller hands the entries back to the cache with return_to_cache().
std::expected<ExactSearchRows, EngineError> read_exact_search_rows(const VectorDataScope& scope,
                                                                   const BranchRecord& branch,
                                                                   std::string_view collection, AsOfPoint at) {
  if (at != AsOfPoint::latest()) {
    auto rows = scan_collection_rows(scope, branch, collection, at);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return collect_exact_search_rows(scope, collection, *rows, DecodedCollection{});
  }
  auto head = read_branch_head_version(scope.database.storage(), branch.storage_branch_id);
  if (!head) return std::unexpected(std::move(head.error()));
  VectorEntryCache& cache = scope.vector_artifacts.entry_cache();
  DecodedCollection previous =
      cache.take(VectorEntryCache::Address{branch.storage_branch_id, scope.space, std::string(collection)});
  if (previous.head_version && previous.head_version == *head && previous.branch_generation == branch.generation) {
    ExactSearchRows collected;
    collected.held = std::move(previous);
    point_at_held(collected);
    return collected;
  }
  auto rows = scan_collection_rows(scope, branch, collection, at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto collected = collect_exact_search_rows(scope, collection, *rows, previous);
  if (!collected) return std::unexpected(std::move(collected.error()));
  collected->held.branch_generation = branch.generation;
  collected->held.head_version = *head;
  return collected;
}

void return_to_cache(const VectorDataScope& scope, const BranchRecord& branch, std::string_view collection,
                     ExactSearchRows rows) {
  if (!rows.held.head_version) return;
  rows.entries.clear();
  scope.vector_artifacts.entry_cache().put(
      VectorEntryCache::Address{branch.storage_branch_id, scope.space, std::string(collection)},
      std::move(rows.held));
}

// The rows written after `since`: live entries decoded afresh, and deletions.
struct DeltaRows {
  std::vector<SharedDecodedVector> held;
  std::vector<const DecodedVector*> entries;
  std::vector<VectorDeletion> deletions;
};

std::expected<DeltaRows, EngineError> read_delta_rows(const VectorDataScope& scope, const BranchRecord& branch,
                                                      std::string_view collection, std::uint64_t since) {
  auto rows = scan_prefix_rows(scope.database.storage(), branch.storage_branch_id, EngineStorageSpace::VectorRows,
                               vector_rows_prefix(scope.space, collection), AsOfPoint::latest(), std::nullopt, since);
  if (!rows) return std::unexpected(std::move(rows.error()));
  DeltaRows delta;
  for (const EngineRow& row : *rows) {
    auto parts = decode_vector_row_key(scope.space, row.key);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (row.is_tombstone) {
      delta.deletions.push_back(VectorDeletion{std::move(parts->vector_key), row.commit_version, row.timestamp});
      continue;
    }
    auto entry = read_vector_entry(collection, parts->vector_key, row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    delta.held.push_back(decoded_vector(std::move(*entry)));
    delta.entries.push_back(delta.held.back().get());
  }
  return delta;
}

// The deletions standing at `at`: what an index copy of a deleted key loses to.
std::expected<std::vector<VectorDeletion>, EngineError> read_deletions(const VectorDataScope& scope,
                                                                       const BranchRecord& branch,
                                                                       std::string_view collection, AsOfPoint at) {
  auto rows = scan_collection_rows(scope, branch, collection, at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<VectorDeletion> deletions;
  for (const EngineRow& row : *rows) {
    if (!row.is_tombstone) continue;
    auto parts = decode_vector_row_key(scope.space, row.key);
    if (!parts) return std::unexpected(std::move(parts.error()));
    deletions.push_back(VectorDeletion{std::move(parts->vector_key), row.commit_version, row.timestamp});
  }
  return deletions;
}

void record_manifest(VectorSearchDiagnostics& d, const IndexManifestView& view, const VectorIndexSelection& selection) {
  d.manifest_status = std::string(manifest_status_name(view.status));
  if (view.status == ManifestStatus::Loaded) d.manifest_generation = view.manifest_generation;
  d.manifest_ref_count = view.ref_count;
  d.manifest_inherited_ref_count = view.inherited_ref_count;
  d.manifest_owned_ref_count = view.owned_ref_count;
  d.active_delta_count = view.active_delta_count;
  d.hnsw_graph_builds = selection.hnsw_graph_builds;
}

// The search over every row of the collection at `at`.
std::expected<VectorSearchResult, EngineError> search_full(const VectorDataScope& scope, const BranchRecord& branch,
                                                           const SearchedCollection& searched,
                                                           const VectorSearchRequest& request,
                                                           const IndexManifestView& view,
                                                           const VectorSearchPolicy& policy) {
  auto exact = read_exact_search_rows(scope, branch, searched.collection, request.at);
  if (!exact) return std::unexpected(std::move(exact.error()));
  const std::uint64_t estimated_size = exact->entries.size();
  auto answer = [&]() -> std::expected<VectorSearchResult, EngineError> {
    auto selection = select_vector_index(scope.vector_artifacts, searched, view, estimated_size, policy);
    if (!selection) return std::unexpected(std::move(selection.error()));
    std::vector<VectorDeletion> deletions;
    if (!selection->flat.empty() || !selection->hnsw.empty()) {
      auto read = read_deletions(scope, branch, searched.collection, request.at);
      if (!read) return std::unexpected(std::move(read.error()));
      deletions = std::move(*read);
    }
    auto result = plan_vector_search(request, exact->entries, deletions, *selection, policy, estimated_size, true);
    if (!result) return std::unexpected(std::move(result.error()));
    record_manifest(result->diagnostics, view, *selection);
    return result;
  }();
  return_to_cache(scope, branch, searched.collection, std::move(*exact));
  return answer;
}

}  // namespace

std::expected<VectorSearchResult, EngineError> search_vectors_with_policy(
    const VectorDataScope& scope, std::string_view collection, std::span<const float> query, std::uint64_t k,
    const std::optional<VectorMetadataFilter>& filter, AsOfPoint at, const VectorSearchPolicy& policy) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto required = require_vector_collection(scope, *branch, collection, at);
  if (!required) return std::unexpected(std::move(required.error()));
  if (query.size() != required->config.dimension) {
    return std::unexpected(vector_dimension_mismatch(required->config.dimension, query.size()));
  }
  const VectorSearchRequest request{collection, query, required->config.metric, k, &filter, at};
  if (k == 0) {
    return plan_vector_search(request, {}, {}, VectorIndexSelection{}, policy, 0, true);
  }

  auto manifest_row = read_point_row(
      scope.database.storage(),
      StorageRowKey{vector_index_manifest_key(scope.space, collection), branch->storage_branch_id,
                    EngineStorageSpace::BranchControlRows},
      at);
  if (!manifest_row) return std::unexpected(std::move(manifest_row.error()));
  const SearchedCollection searched{scope.space, collection, required->generation, required->config.dimension,
                                    required->config.metric};
  const IndexManifestView view = classify_vector_index_manifest(*manifest_row, *branch, searched);

  // The delta path: the indexes answer for what they cover, the rows written
  // since for the rest.
  if (at == AsOfPoint::latest() && !view.refs.empty()) {
    // A capped ref covers no row above its cap: on a forked branch the rows
    // the branch wrote between the cap and the parent's coverage are its own
    // and must come from the delta.
    std::uint64_t since = 0;
    for (const StoredArtifactRef& ref : view.refs) {
      const std::uint64_t covered =
          ref.fork_version_cap ? std::min(ref.covered_commit_version, *ref.fork_version_cap) : ref.covered_commit_version;
      since = std::max(since, covered);
    }
    auto delta = read_delta_rows(scope, *branch, collection, since);
    if (!delta) return std::unexpected(std::move(delta.error()));
    const std::uint64_t estimated_size = add_saturating(sum_indexed_vector_count(view.refs), delta->entries.size());
    auto selection = select_vector_index(scope.vector_artifacts, searched, view, estimated_size, policy);
    if (!selection) return std::unexpected(std::move(selection.error()));
    auto result = plan_vector_search(request, delta->entries, delta->deletions, *selection, policy, estimated_size,
                                     false);
    if (!result) return std::unexpected(std::move(result.error()));
    const bool underfilled = policy.filtered_underfill_fallback && result->matches.size() < k;
    if (result->diagnostics.last_query_used_index && !underfilled) {
      record_manifest(result->diagnostics, view, *selection);
      return result;
    }
  }
  return search_full(scope, *branch, searched, request, view, policy);
}

std::expected<VectorSearchResult, EngineError> search_vectors(const VectorDataScope& scope,
                                                              std::string_view collection,
                                                              std::span<const float> query, std::uint64_t k,
                                                              const std::optional<VectorMetadataFilter>& filter,
                                                              AsOfPoint at) {
  return search_vectors_with_policy(scope, collection, query, k, filter, at, VectorSearchPolicy{});
}

std::expected<std::vector<VectorMatch>, EngineError> query_vectors(const VectorDataScope& scope,
                                                                   std::string_view collection,
                                                                   std::span<const float> query, std::uint64_t k,
                                                                   const std::optional<VectorMetadataFilter>& filter,
                                                                   AsOfPoint at) {
  auto result = search_vectors(scope, collection, query, k, filter, at);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->matches);
}

}  // namespace velmor::engine
