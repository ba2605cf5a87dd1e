// Vector search: the checks, the collection's index manifest, the choice
// between the indexes it lists with the rows written since (the delta path)
// and every row of the collection (the full path), and the assembly of the
// result. The plan itself is engine/data/vector_index/vector_search_planner.

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/vector/vector_artifact_store.h"
#include "engine/data/vector/collection_embeddings.h"
#include "engine/data/vector/vector_rows.h"
#include "engine/data/vector/vector_search_policy.h"
#include "engine/data/vector/vector_service.h"
#include "core/saturating.h"
#include "engine/data/vector_index/vector_index_selection.h"
#include "engine/data/vector_index/vector_search_planner.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

// The rows written after `since`: live rows in a store of their own, and
// deletions.
struct DeltaRows {
  std::unique_ptr<EmbeddingStore> rows;
  std::vector<VectorDeletion> deletions;
};

// One scan at the latest state feeds both halves of the result, so the live rows and the deletions
// describe the same moment. An error in decoding a key or building the store fails the whole read
// rather than leaving a row out.
std::expected<DeltaRows, EngineError> read_delta_rows(const VectorDataScope& scope, const BranchRecord& branch,
                                                      std::string_view collection, std::size_t dimension,
                                                      std::uint64_t since) {
  auto rows = scan_prefix_rows(scope.database.storage(), branch.storage_branch_id, EngineStorageSpace::VectorRows,
                               vector_rows_prefix(scope.space, collection), AsOfPoint::latest(), std::nullopt, since);
  if (!rows) return std::unexpected(std::move(rows.error()));
  DeltaRows delta;
  for (const EngineRow& row : *rows) {
    // Only deletion markers are collected here; live rows reach the store through
    // embedding_store_of_rows below, which is given the full list.
    if (!row.is_tombstone) continue;
    auto parts = decode_vector_row_key(scope.space, row.key);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // The key is moved out of the decoded parts, not out of the row, so the rows are still whole
    // when the store is built from them. Version and timestamp go along so that a deletion can be
    // ordered against other copies of the key.
    delta.deletions.push_back(VectorDeletion{std::move(parts->vector_key), row.commit_version, row.timestamp});
  }
  auto store = embedding_store_of_rows(scope.space, collection, dimension, *rows, nullptr);
  if (!store) return std::unexpected(std::move(store.error()));
  delta.rows = std::move(*store);
  return delta;
}

// The collection's rows at `at`: the cached store at the latest state
// (handed back afterwards), a store of the rows read at an earlier point.
std::expected<CachedEmbeddings, EngineError> read_search_rows(const VectorDataScope& scope,
                                                              const BranchRecord& branch,
                                                              std::string_view collection, std::size_t dimension,
                                                              AsOfPoint at) {
  // At the latest state the store is taken out of the cache, so the caller has to give it back
  // with return_collection_embeddings on success and on failure alike; search_full does so. At any
  // other point the store belongs to the caller alone and is dropped after use.
  if (at == AsOfPoint::latest()) return take_collection_embeddings(scope, branch, collection, dimension);
  auto rows = scan_collection_rows(scope, branch, collection, at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto store = embedding_store_of_rows(scope.space, collection, dimension, *rows, nullptr);
  if (!store) return std::unexpected(std::move(store.error()));
  // Never cached, so tagged with no point.
  return CachedEmbeddings{std::move(*store), {}};
}

// The deletions standing at `at`: what an index copy of a deleted key loses to.
std::expected<std::vector<VectorDeletion>, EngineError> read_deletions(const VectorDataScope& scope,
                                                                       const BranchRecord& branch,
                                                                       std::string_view collection, AsOfPoint at) {
  // This scans the whole collection again, because the embedding store used for the search does
  // not hand out its deletions as a list. Its cost grows with the collection and not with the
  // number of deletions, so search_full calls it only when an index was selected.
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
  // The generation is filled in only for a loaded manifest; for any other status the field keeps
  // the value the diagnostics already had, while the counts below are copied whatever the status.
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
  auto rows = read_search_rows(scope, branch, searched.collection, request.query.size(), request.at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Here the size is the exact number of live rows, unlike the delta path, which has to add up
  // index counts. The same figure goes to both the selection and the plan, so they decide on equal
  // terms.
  const std::uint64_t estimated_size = rows->store->live_count();
  // The work runs in a lambda called on the spot so that its error returns end only the lambda. A
  // return straight out of search_full would skip the hand-back below and lose the store taken
  // from the cache.
  auto answer = [&]() -> std::expected<VectorSearchResult, EngineError> {
    auto selection = select_vector_index(scope.vector_artifacts, searched, view, estimated_size, policy);
    if (!selection) return std::unexpected(std::move(selection.error()));
    std::vector<VectorDeletion> deletions;
    // Without a selected index the plan works from the live rows alone, where a deleted key cannot
    // turn up, so the extra scan is skipped.
    if (!selection->flat.empty() || !selection->hnsw.empty()) {
      auto read = read_deletions(scope, branch, searched.collection, request.at);
      if (!read) return std::unexpected(std::move(read.error()));
      deletions = std::move(*read);
    }
    auto result = plan_vector_search(request, *rows->store, deletions, *selection, policy, estimated_size, true);
    if (!result) return std::unexpected(std::move(result.error()));
    record_manifest(result->diagnostics, view, *selection);
    return result;
  }();
  // This must stay after the lambda has run, since it moves away the store the plan reads by
  // reference. The condition mirrors the one in read_search_rows: a store built for an earlier
  // point must not enter the cache as the latest state.
  if (request.at == AsOfPoint::latest()) return_collection_embeddings(scope, branch, searched.collection, std::move(*rows));
  return answer;
}

}  // namespace

// The checks run in a fixed order: branch, collection, then query length. A search with k of 0
// therefore still reports a missing collection or a wrong length. Past the checks, the delta path
// is tried first and the full path answers whatever it cannot.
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
  // The request refers to the caller's query and filter instead of owning them, so it must not
  // outlive this call.
  const VectorSearchRequest request{collection, query, required->config.metric, k, &filter, at};
  // With k of 0 neither the manifest nor a vector row is read; the planner still runs, over an
  // empty store, so that the result has its usual form and diagnostics.
  if (k == 0) {
    EmbeddingStore none(query.size());
    return plan_vector_search(request, none, {}, VectorIndexSelection{}, policy, 0, true);
  }

  // The manifest is read at the same point as the collection, so a search in the past sees the
  // indexes listed then and not today's.
  auto manifest_row = read_point_row(
      scope.database.storage(),
      StorageRowKey{vector_index_manifest_key(scope.space, collection), branch->storage_branch_id,
                    EngineStorageSpace::BranchControlRows},
      at);
  if (!manifest_row) return std::unexpected(std::move(manifest_row.error()));
  // The generation is the commit version of the collection row read above. A collection deleted
  // and created again under the same name thus carries another one, which lets indexes of the two
  // be told apart.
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
    // The highest coverage of all refs becomes the start of the delta. A ref covering up to 120
    // with a cap of 100 counts as 100; beside one covering up to 90 without a cap, since is 100
    // and the delta holds the rows written after it.
    for (const StoredArtifactRef& ref : view.refs) {
      const std::uint64_t covered =
          ref.fork_version_cap ? std::min(ref.covered_commit_version, *ref.fork_version_cap) : ref.covered_commit_version;
      since = std::max(since, covered);
    }
    auto delta = read_delta_rows(scope, *branch, collection, query.size(), since);
    if (!delta) return std::unexpected(std::move(delta.error()));
    // This is an estimate: a vector rewritten since its index was built can count on both sides,
    // and deletions are not subtracted. The addition stops at the largest u64 instead of wrapping
    // to a small size.
    const std::uint64_t estimated_size =
        saturating_add(sum_indexed_vector_count(view.refs), delta->rows->live_count());
    auto selection = select_vector_index(scope.vector_artifacts, searched, view, estimated_size, policy);
    if (!selection) return std::unexpected(std::move(selection.error()));
    auto result = plan_vector_search(request, *delta->rows, delta->deletions, *selection, policy, estimated_size,
                                     false);
    if (!result) return std::unexpected(std::move(result.error()));
    // Only the number of matches is tested, not whether a filter was given: with k of 10 and 7
    // matches the full path runs too, and so it does for any collection with fewer than k vectors
    // while the policy flag is on.
    const bool underfilled = policy.filtered_underfill_fallback && result->matches.size() < k;
    // Without an index the result rests on the delta rows alone and lacks every older row, so it
    // cannot be returned. A result rejected here is dropped whole, diagnostics included, and the
    // search starts afresh below.
    if (result->diagnostics.last_query_used_index && !underfilled) {
      record_manifest(result->diagnostics, view, *selection);
      return result;
    }
  }
  // The view is passed on, so the full path may still select indexes, this time beside every live
  // row of the collection instead of only the recent ones.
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
  // Runs the complete search under the default policy and drops the diagnostics, so matches, order
  // and errors are those of search_vectors.
  auto result = search_vectors(scope, collection, query, k, filter, at);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->matches);
}

}  // namespace velmor::engine
