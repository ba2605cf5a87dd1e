#include "engine/data/vector_index/vector_search_planner.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "engine/data/vector/vector_exact_scoring.h"
#include "engine/data/vector/vector_service.h"
#include "engine/data/vector_index/saturating.h"

namespace velmor::engine {
namespace {

constexpr std::uint64_t kUnlimited = kU64Max;

enum class SourceKind : std::uint8_t { Exact, ActiveDelta, Flat, Hnsw };

std::string_view source_kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Exact: return "exact";
    case SourceKind::ActiveDelta: return "active_delta";
    case SourceKind::Flat: return "flat";
    case SourceKind::Hnsw: return "hnsw";
  }
  return "exact";
}

// One candidate of a source: a row (entry set) or a deletion (entry null).
struct Candidate {
  std::string_view key;
  const VectorEntry* entry = nullptr;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  float score = 0;
  bool deleted = false;
};

using Candidates = std::vector<Candidate>;

struct Source {
  SourceKind kind = SourceKind::Exact;
  std::uint64_t row_count = 0;
  std::uint64_t derived_bytes = 0;
  std::uint64_t limit = kUnlimited;
  std::function<std::expected<Candidates, EngineError>(std::uint64_t limit)> search;
};

const VectorMetadataFilter* filter_of(const VectorSearchRequest& request) {
  return request.filter != nullptr && *request.filter ? &**request.filter : nullptr;
}

// Whether an index row may answer a search at `at` under the entry's cap.
bool index_row_visible(const VectorEntry& row, const std::optional<std::uint64_t>& cap, AsOfPoint at) {
  if (cap && row.version > *cap) return false;
  if (at.kind == AsOfPoint::Kind::Version && at.value < row.version) return false;
  if (at.kind == AsOfPoint::Kind::Timestamp && at.value < row.timestamp) return false;
  return true;
}

std::expected<Candidate, EngineError> scored_row(const VectorSearchRequest& request, const VectorEntry& row) {
  auto score = vector_score(request.query, row.embedding, request.metric);
  if (!score) return std::unexpected(std::move(score.error()));
  return Candidate{row.key, &row, row.version, row.timestamp, *score, false};
}

void order_and_cut(Candidates& candidates, std::uint64_t limit) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return match_precedes(a.score, a.key, b.score, b.key);
  });
  if (limit < candidates.size()) candidates.resize(static_cast<std::size_t>(limit));
}

const VectorEntry& item_entry(const VectorEntry& entry) { return entry; }
const VectorEntry& item_entry(const DecodedVector* decoded) { return decoded->entry; }

// Rows that pass `keep` and the filter (when one applies), scored, ordered
// and cut to the limit.
template <class Rows, class Keep>
std::expected<Candidates, EngineError> scan_rows(const VectorSearchRequest& request, const Rows& rows,
                                                 const VectorMetadataFilter* filter, std::uint64_t limit, Keep keep) {
  Candidates out;
  for (const auto& item : rows) {
    const VectorEntry& row = item_entry(item);
    if (!keep(row)) continue;
    if (filter != nullptr && !metadata_filter_matches(*filter, row.metadata)) continue;
    auto candidate = scored_row(request, row);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    out.push_back(*candidate);
  }
  order_and_cut(out, limit);
  return out;
}

// The rows and deletions no loaded flat index covers at an equal or newer
// version (all of them without a flat index).
struct ActiveDelta {
  std::vector<const DecodedVector*> rows;
  std::vector<const VectorDeletion*> deletions;
};

ActiveDelta select_active_delta(const std::vector<const DecodedVector*>& entries,
                                const std::vector<VectorDeletion>& deletions,
                                const std::vector<LoadedFlatIndex>& flat, AsOfPoint at) {
  ActiveDelta delta;
  std::map<std::string_view, std::uint64_t> covered;
  for (const LoadedFlatIndex& loaded : flat) {
    for (const VectorEntry& row : loaded.index->artifact.rows) {
      if (!index_row_visible(row, loaded.version_cap, at)) continue;
      auto [slot, inserted] = covered.try_emplace(row.key, row.version);
      if (!inserted) slot->second = std::max(slot->second, row.version);
    }
  }
  const auto uncovered = [&](std::string_view key, std::uint64_t version) {
    auto found = covered.find(key);
    return found == covered.end() || found->second < version;
  };
  for (const DecodedVector* entry : entries) {
    if (uncovered(entry->entry.key, entry->entry.version)) delta.rows.push_back(entry);
  }
  for (const VectorDeletion& deletion : deletions) {
    if (uncovered(deletion.key, deletion.version)) delta.deletions.push_back(&deletion);
  }
  return delta;
}

// The HNSW source: the graph's nearest rows at the latest state without a
// filter, within the cap; otherwise an exact scan of the index rows.
std::expected<Candidates, EngineError> search_hnsw(const VectorSearchRequest& request, const LoadedHnswIndex& loaded,
                                                   std::uint64_t limit) {
  const HnswVectorIndex& index = *loaded.index;
  const VectorMetadataFilter* filter = filter_of(request);
  if (filter != nullptr || request.at != AsOfPoint::latest() || loaded.exceeds_version_cap) {
    return scan_rows(request, index.artifact.rows, filter, limit,
                     [&](const VectorEntry& row) { return index_row_visible(row, loaded.version_cap, request.at); });
  }
  const std::uint64_t rows = index.artifact.rows.size();
  const std::uint64_t wanted = std::min(limit, rows);
  Candidates out;
  if (wanted == 0) return out;
  const std::size_t ef = std::max<std::size_t>(index.artifact.config.ef_search, static_cast<std::size_t>(wanted));
  for (const HnswNeighbor& hit : index.graph.search(request.query, static_cast<std::size_t>(wanted), ef)) {
    if (hit.node >= rows) continue;
    const VectorEntry& row = index.artifact.rows[hit.node];
    if (loaded.version_cap && row.version > *loaded.version_cap) continue;
    auto candidate = scored_row(request, row);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    out.push_back(*candidate);
  }
  order_and_cut(out, limit);
  return out;
}

// Runs the sources, counting each into the diagnostics, then merges, filters,
// rescores and cuts to k.
std::expected<std::vector<VectorMatch>, EngineError> search_vector_sources(const VectorSearchRequest& request,
                                                                           const std::vector<Source>& sources,
                                                                           VectorSearchDiagnostics& d) {
  Candidates candidates;
  for (const Source& source : sources) {
    d.resolved_index_kind_summary = std::string(source_kind_name(source.kind));
    switch (source.kind) {
      case SourceKind::Exact:
        d.exact_source_count = add_saturating(d.exact_source_count, 1);
        d.last_query_used_index = false;
        break;
      case SourceKind::ActiveDelta: d.active_delta_source_count = add_saturating(d.active_delta_source_count, 1); break;
      case SourceKind::Flat:
      case SourceKind::Hnsw:
        if (source.kind == SourceKind::Flat) {
          d.flat_source_count = add_saturating(d.flat_source_count, 1);
        } else {
          d.hnsw_source_count = add_saturating(d.hnsw_source_count, 1);
        }
        d.indexed_source_count = add_saturating(d.indexed_source_count, 1);
        d.indexed_vector_count = add_saturating(d.indexed_vector_count, source.row_count);
        d.derived_bytes = add_saturating(d.derived_bytes, source.derived_bytes);
        d.last_query_used_index = true;
        break;
    }
    if (request.k == 0) continue;
    d.source_candidate_limit = add_saturating(d.source_candidate_limit, source.limit);
    auto found = source.search(source.limit);
    if (!found) return std::unexpected(std::move(found.error()));
    candidates.insert(candidates.end(), found->begin(), found->end());
  }
  if (request.k == 0) return std::vector<VectorMatch>{};

  std::map<std::string_view, Candidate> merged;
  for (const Candidate& candidate : candidates) {
    auto [slot, inserted] = merged.try_emplace(candidate.key, candidate);
    if (inserted) continue;
    const Candidate& kept = slot->second;
    const bool wins = candidate.version > kept.version ||
                      (candidate.version == kept.version &&
                       (candidate.timestamp > kept.timestamp ||
                        (candidate.timestamp == kept.timestamp && candidate.deleted && !kept.deleted)));
    if (wins) slot->second = candidate;
  }
  const VectorMetadataFilter* filter = filter_of(request);
  Candidates kept;
  for (auto& [key, candidate] : merged) {
    if (candidate.deleted) continue;
    if (filter != nullptr && !metadata_filter_matches(*filter, candidate.entry->metadata)) continue;
    auto rescored = scored_row(request, *candidate.entry);
    if (!rescored) return std::unexpected(std::move(rescored.error()));
    kept.push_back(*rescored);
  }
  order_and_cut(kept, request.k);
  std::vector<VectorMatch> matches;
  matches.reserve(kept.size());
  for (const Candidate& candidate : kept) {
    matches.push_back(VectorMatch{candidate.entry->key, candidate.score, candidate.entry->metadata});
  }
  return matches;
}

// The k best entries by exact score, in match order: one exact source over
// rows with one version per key, so merging changes nothing and the scores
// of the fast kernel are the final ones.
std::expected<std::vector<VectorMatch>, EngineError> score_exact(const std::vector<const DecodedVector*>& entries,
                                                                 const VectorSearchRequest& request) {
  const VectorMetadataFilter* filter = filter_of(request);
  std::vector<const DecodedVector*> candidates;
  candidates.reserve(entries.size());
  for (const DecodedVector* entry : entries) {
    if (filter != nullptr && !metadata_filter_matches(*filter, entry->entry.metadata)) continue;
    if (entry->entry.embedding.size() != request.query.size()) {
      return std::unexpected(
          EngineError::new_error("invalid_argument.engine.vector_dimension", "vector score dimension mismatch"));
    }
    candidates.push_back(entry);
  }
  std::vector<float> scores(candidates.size());
  score_decoded_vectors(request.query, request.metric, candidates, scores);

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
  const std::size_t keep = request.k < scored.size() ? static_cast<std::size_t>(request.k) : scored.size();
  // Keys are unique, so the order is total and partial sorting is exact.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), before);
  std::vector<VectorMatch> matches;
  matches.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    matches.push_back(VectorMatch{scored[i].entry->key, scored[i].score, scored[i].entry->metadata});
  }
  return matches;
}

// One exact source over every given row, counted as the executor counts it.
std::expected<std::vector<VectorMatch>, EngineError> run_exact(const VectorSearchRequest& request,
                                                               const std::vector<const DecodedVector*>& entries,
                                                               VectorSearchDiagnostics& d) {
  d.resolved_index_kind_summary = "exact";
  d.exact_source_count = add_saturating(d.exact_source_count, 1);
  d.last_query_used_index = false;
  if (request.k == 0) return std::vector<VectorMatch>{};
  d.source_candidate_limit = add_saturating(d.source_candidate_limit, kUnlimited);
  return score_exact(entries, request);
}

}  // namespace

std::expected<VectorSearchResult, EngineError> plan_vector_search(const VectorSearchRequest& request,
                                                                  const std::vector<const DecodedVector*>& entries,
                                                                  const std::vector<VectorDeletion>& deletions,
                                                                  const VectorIndexSelection& selection,
                                                                  const VectorSearchPolicy& policy,
                                                                  std::uint64_t estimated_size, bool allow_fallback) {
  VectorSearchResult result;
  VectorSearchDiagnostics& d = result.diagnostics;
  d.collection = std::string(request.collection);
  d.collection_exact_threshold = policy.collection_exact_threshold;
  d.source_flat_threshold = policy.source_flat_threshold;
  d.source_hnsw_threshold = policy.source_hnsw_threshold;
  d.overfetch_factor = policy.overfetch_factor;
  d.filtered_underfill_fallback = policy.filtered_underfill_fallback;
  d.active_delta_seal_threshold = policy.active_delta_seal_threshold;
  d.hnsw_memory_budget_bytes = policy.hnsw_memory_budget_bytes;

  // 1. Thresholds.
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
  // 2. The memory of the loaded HNSW indexes.
  std::optional<std::string_view> hnsw_reason = selection.hnsw_reason;
  bool use_hnsw = false;
  if (!selection.hnsw.empty()) {
    std::uint64_t memory = 0;
    for (const LoadedHnswIndex& loaded : selection.hnsw) memory = add_saturating(memory, loaded.index->memory_estimate);
    if (memory > policy.hnsw_memory_budget_bytes) {
      hnsw_reason = "hnsw_memory_budget_exceeded";
    } else {
      use_hnsw = hnsw_eligible && !hnsw_reason;
    }
  }
  // 3. The mode.
  const bool flat_skipped = exact_forced || use_hnsw || selection.flat.empty() || selection.flat_reason.has_value();
  const SourceKind mode = use_hnsw ? SourceKind::Hnsw : !flat_skipped ? SourceKind::Flat : SourceKind::Exact;

  // 4. Artifact sources, marked where their index is searched.
  for (const ArtifactSourceState& source : selection.sources) {
    ArtifactSourceState copy = source;
    if (mode == SourceKind::Hnsw) {
      for (const LoadedHnswIndex& loaded : selection.hnsw) {
        if (loaded.index->artifact.identity.artifact_id == source.artifact_id) copy.searched = true;
      }
    } else if (mode == SourceKind::Flat) {
      for (const LoadedFlatIndex& loaded : selection.flat) {
        if (loaded.index->artifact.identity.artifact_id == source.artifact_id) copy.searched = true;
      }
    }
    d.artifact_sources.push_back(std::move(copy));
  }

  // 5. The recorded reason.
  std::optional<std::string_view> reason;
  if (mode == SourceKind::Hnsw) {
    reason = threshold_reason;
  } else if (mode == SourceKind::Flat) {
    reason = hnsw_eligible ? hnsw_reason : threshold_reason;
  } else if (hnsw_eligible) {
    reason = hnsw_reason ? hnsw_reason : selection.flat_reason ? selection.flat_reason : threshold_reason;
  } else {
    reason = exact_forced ? threshold_reason : selection.flat_reason;
  }
  if (reason) d.last_query_fallback_reason = std::string(*reason);

  if (mode == SourceKind::Exact) {
    auto matches = run_exact(request, entries, d);
    if (!matches) return std::unexpected(std::move(matches.error()));
    result.matches = std::move(*matches);
    return result;
  }

  // 6, 7. The active delta, then one source per loaded index of the mode.
  const std::uint64_t index_limit =
      std::max(request.k, multiply_saturating(request.k, std::max<std::uint64_t>(policy.overfetch_factor, 1)));
  const ActiveDelta delta = select_active_delta(entries, deletions, selection.flat, request.at);
  std::vector<Source> sources;
  sources.push_back(Source{SourceKind::ActiveDelta, add_saturating(delta.rows.size(), delta.deletions.size()), 0,
                           kUnlimited, [&](std::uint64_t limit) -> std::expected<Candidates, EngineError> {
                             auto rows = scan_rows(request, delta.rows, nullptr, limit,
                                                   [](const VectorEntry&) { return true; });
                             if (!rows) return rows;
                             for (const VectorDeletion* deletion : delta.deletions) {
                               rows->push_back(Candidate{deletion->key, nullptr, deletion->version,
                                                         deletion->timestamp, 0.0f, true});
                             }
                             return rows;
                           }});
  if (mode == SourceKind::Flat) {
    for (const LoadedFlatIndex& loaded : selection.flat) {
      sources.push_back(Source{SourceKind::Flat, loaded.index->artifact.rows.size(), loaded.derived_bytes, index_limit,
                               [&](std::uint64_t limit) {
                                 return scan_rows(request, loaded.index->artifact.rows, filter_of(request), limit,
                                                  [&](const VectorEntry& row) {
                                                    return index_row_visible(row, loaded.version_cap, request.at);
                                                  });
                               }});
    }
  } else {
    for (const LoadedHnswIndex& loaded : selection.hnsw) {
      sources.push_back(Source{SourceKind::Hnsw, loaded.index->artifact.rows.size(), loaded.derived_bytes, index_limit,
                               [&](std::uint64_t limit) { return search_hnsw(request, loaded, limit); }});
    }
  }
  // 8. Search.
  auto matches = search_vector_sources(request, sources, d);
  if (!matches) return std::unexpected(std::move(matches.error()));
  result.matches = std::move(*matches);

  // 9. Underfill fallback over the whole collection's rows.
  if (allow_fallback && request.k != 0 && policy.filtered_underfill_fallback && result.matches.size() < request.k) {
    auto exact = run_exact(request, entries, d);
    if (!exact) return std::unexpected(std::move(exact.error()));
    result.matches = std::move(*exact);
    d.resolved_index_kind_summary = "exact";
    d.exact_fallback_count = add_saturating(d.exact_fallback_count, 1);
    d.last_query_used_index = false;
    d.last_query_fallback_reason = "indexed_underfill";
  }
  return result;
}

}  // namespace velmor::engine
