// Vector search: the checks, the collection's index manifest, the plan of
// the search and the exact scoring of every candidate.
//
// Index artifacts are read only through a collection's index manifest. This
// build has no reader for manifests: a collection without one (the only kind
// a user can reach) reports "missing", and a manifest row that is present is
// treated as one that cannot be read ("corrupt"); both search exactly over
// every row at the searched point.

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/vector/vector_artifact_store.h"
#include "engine/data/vector/vector_entry_cache.h"
#include "engine/data/vector/vector_exact_scoring.h"
#include "engine/data/vector/vector_rows.h"
#include "engine/data/vector/vector_service.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The fixed thresholds and limits of every search.
struct VectorSearchPolicy {
  std::uint64_t collection_exact_threshold = 64;
  std::uint64_t source_flat_threshold = 64;
  std::uint64_t source_hnsw_threshold = kUnlimited;
  std::uint64_t active_delta_seal_threshold = 16;
  std::uint64_t overfetch_factor = 4;
  std::uint64_t hnsw_memory_budget_bytes = 67108864;
  std::uint64_t flat_artifact_read_limit_bytes = 67108864;
  std::uint64_t hnsw_artifact_read_limit_bytes = 134217728;
  bool filtered_underfill_fallback = true;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kUnlimited - b ? kUnlimited : a + b; }

enum class ManifestStatus : std::uint8_t { Missing, Loaded, Corrupt, Stale };

std::string_view manifest_status_text(ManifestStatus status) {
  switch (status) {
    case ManifestStatus::Missing: return "missing";
    case ManifestStatus::Loaded: return "loaded";
    case ManifestStatus::Corrupt: return "corrupt";
    case ManifestStatus::Stale: return "stale";
  }
  return "missing";
}

// What index selection hands the planner. With no readable manifest there
// are no indexes and no artifact sources, only the two reasons.
struct VectorIndexSelection {
  std::optional<std::string_view> flat_reason;
  std::optional<std::string_view> hnsw_reason;
  std::uint64_t hnsw_graph_builds = 0;
};

VectorIndexSelection select_vector_index(ManifestStatus status, std::uint64_t estimated_size,
                                         const VectorSearchPolicy& policy) {
  VectorIndexSelection selection;
  if (estimated_size < policy.collection_exact_threshold ||
      (estimated_size < policy.source_hnsw_threshold && estimated_size < policy.source_flat_threshold)) {
    selection.flat_reason = selection.hnsw_reason = "collection_below_exact_threshold";
    return selection;
  }
  selection.flat_reason = selection.hnsw_reason = manifest_status_text(status);
  return selection;
}

// The live entries to score: `held` owns them (it goes back to the cache
// after a search at the latest state), `entries` points into it. Deletion
// markers never reach exact scoring: one exact source holds one version per
// key.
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

// The k best entries by exact score, in match order. Memory follows the
// rows scored, never k.
std::expected<std::vector<VectorMatch>, EngineError> score_exact(const std::vector<const DecodedVector*>& entries,
                                                                 std::span<const float> query, VectorMetric metric,
                                                                 std::uint64_t k,
                                                                 const std::optional<VectorMetadataFilter>& filter) {
  std::vector<const DecodedVector*> candidates;
  candidates.reserve(entries.size());
  for (const DecodedVector* entry : entries) {
    if (filter && !metadata_filter_matches(*filter, entry->entry.metadata)) continue;
    if (entry->entry.embedding.size() != query.size()) {
      return std::unexpected(
          EngineError::new_error("invalid_argument.engine.vector_dimension", "vector score dimension mismatch"));
    }
    candidates.push_back(entry);
  }
  std::vector<float> scores(candidates.size());
  score_decoded_vectors(query, metric, candidates, scores);

  struct Scored {
    float score;
    const VectorEntry* entry;
  };
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) scored.push_back(Scored{scores[i], &candidates[i]->entry});
  const auto before = [](const Scored& a, const Scored& b) {
    return match_precedes(a.score, a.entry->key, b.score, b.entry->key);
  };
  const std::size_t keep = k < scored.size() ? static_cast<std::size_t>(k) : scored.size();
  // Keys are unique, so the order is total and partial sorting is exact.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), before);
  std::vector<VectorMatch> matches;
  matches.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    matches.push_back(VectorMatch{scored[i].entry->key, scored[i].score, scored[i].entry->metadata});
  }
  return matches;
}

// The plan of a search over the given rows. Without loaded indexes the mode
// is always exact; the diagnostics say why.
std::expected<VectorSearchResult, EngineError> plan_vector_search(
    std::string_view collection, std::span<const float> query, VectorMetric metric, std::uint64_t k,
    const std::optional<VectorMetadataFilter>& filter, const ExactSearchRows& rows,
    const VectorIndexSelection& selection, const VectorSearchPolicy& policy, std::uint64_t estimated_size) {
  VectorSearchResult result;
  VectorSearchDiagnostics& d = result.diagnostics;
  d.collection = std::string(collection);
  d.collection_exact_threshold = policy.collection_exact_threshold;
  d.source_flat_threshold = policy.source_flat_threshold;
  d.source_hnsw_threshold = policy.source_hnsw_threshold;
  d.overfetch_factor = policy.overfetch_factor;
  d.filtered_underfill_fallback = policy.filtered_underfill_fallback;
  d.active_delta_seal_threshold = policy.active_delta_seal_threshold;
  d.hnsw_memory_budget_bytes = policy.hnsw_memory_budget_bytes;

  std::optional<std::string_view> threshold_reason;
  bool exact_forced = false;
  bool hnsw_eligible = false;
  if (estimated_size < policy.collection_exact_threshold) {
    exact_forced = true;
    threshold_reason = "collection_below_exact_threshold";
  } else if (estimated_size < policy.source_hnsw_threshold) {
    if (estimated_size < policy.source_flat_threshold) {
      exact_forced = true;
      threshold_reason = "source_below_flat_threshold";
    }
  } else {
    hnsw_eligible = true;
  }
  // No index is loaded, so the mode is exact.
  std::optional<std::string_view> reason;
  if (hnsw_eligible) {
    reason = selection.hnsw_reason ? selection.hnsw_reason : selection.flat_reason ? selection.flat_reason
                                                                                   : threshold_reason;
  } else {
    reason = exact_forced ? threshold_reason : selection.flat_reason;
  }
  if (reason) d.last_query_fallback_reason = std::string(*reason);

  // One exact source over every given row.
  d.resolved_index_kind_summary = "exact";
  d.exact_source_count = saturating_add(d.exact_source_count, 1);
  d.last_query_used_index = false;
  if (k == 0) return result;
  d.source_candidate_limit = saturating_add(d.source_candidate_limit, kUnlimited);
  auto matches = score_exact(rows.entries, query, metric, k, filter);
  if (!matches) return std::unexpected(std::move(matches.error()));
  result.matches = std::move(*matches);
  return result;
}

}  // namespace

std::expected<VectorSearchResult, EngineError> search_vectors(const VectorDataScope& scope,
                                                              std::string_view collection,
                                                              std::span<const float> query, std::uint64_t k,
                                                              const std::optional<VectorMetadataFilter>& filter,
                                                              AsOfPoint at) {
  const VectorSearchPolicy policy;
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto required = require_vector_collection(scope, *branch, collection, at);
  if (!required) return std::unexpected(std::move(required.error()));
  if (query.size() != required->config.dimension) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.vector_dimension",
                                                  "vector dimension mismatch: expected " +
                                                      std::to_string(required->config.dimension) + ", got " +
                                                      std::to_string(query.size())));
  }
  if (k == 0) {
    return plan_vector_search(collection, query, required->config.metric, 0, filter, ExactSearchRows{},
                              VectorIndexSelection{}, policy, 0);
  }

  auto manifest_row = read_point_row(
      scope.database.storage(),
      StorageRowKey{vector_index_manifest_key(scope.space, collection), branch->storage_branch_id,
                    EngineStorageSpace::BranchControlRows},
      at);
  if (!manifest_row) return std::unexpected(std::move(manifest_row.error()));
  const ManifestStatus status =
      (!*manifest_row || (*manifest_row)->is_tombstone) ? ManifestStatus::Missing : ManifestStatus::Corrupt;

  auto exact = read_exact_search_rows(scope, *branch, collection, at);
  if (!exact) return std::unexpected(std::move(exact.error()));
  const std::uint64_t estimated_size = exact->entries.size();
  const VectorIndexSelection selection = select_vector_index(status, estimated_size, policy);
  auto result = plan_vector_search(collection, query, required->config.metric, k, filter, *exact, selection, policy,
                                   estimated_size);
  return_to_cache(scope, *branch, collection, std::move(*exact));
  if (!result) return std::unexpected(std::move(result.error()));
  result->diagnostics.manifest_status = std::string(manifest_status_text(status));
  result->diagnostics.hnsw_graph_builds = selection.hnsw_graph_builds;
  return result;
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
