/*
 * Answers one vector search, either by scoring the caller's rows exactly or by merging hits from
 * loaded indexes with the rows and deletions those indexes lack. The planner first picks a mode
 * from the size thresholds, the HNSW memory budget and the reasons recorded in the selection, then
 * builds a list of sources whose search callbacks return candidates. An executor runs the sources
 * in order, merges by key, filters, rescores and cuts to k. Candidates hold views and pointers
 * into the store, the index rows and the deletions, so these must stay unchanged until the matches
 * are copied out. The diagnostics object is filled along the way and reflects both the plan and
 * what ran.
 */
#include "engine/data/vector_index/vector_search_planner.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "engine/data/vector/vector_service.h"
#include "core/saturating.h"

namespace velmor::engine {
namespace {

// Used as a limit, this means no cut: order_and_cut compares it with the candidate count and
// leaves the list whole.
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Serves both as the kind of a source and as the mode of the whole plan; ActiveDelta occurs only
// as a source, next to the Flat or Hnsw ones.
enum class SourceKind : std::uint8_t { Exact, ActiveDelta, Flat, Hnsw };

std::string_view source_kind_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Exact: return "exact";
    case SourceKind::ActiveDelta: return "active_delta";
    case SourceKind::Flat: return "flat";
    case SourceKind::Hnsw: return "hnsw";
  }
  // Reached only by a value outside the enumerators; without it such a call would run off the end
  // of a non-void function.
  return "exact";
}

// One candidate of a source: a row of an index (entry set), a slot of the
// given rows (store set) or a deletion (neither).
struct Candidate {
  // A view of the key held by the row, slot or deletion; matches copy it into a string before they
  // leave this code.
  std::string_view key;
  const VectorEntry* entry = nullptr;
  const EmbeddingStore* store = nullptr;
  std::uint32_t slot = 0;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  float score = 0;
  bool deleted = false;

  // Must not be called on a deletion: with neither entry nor store set, the second branch would
  // dereference a null store. The merge therefore drops deletions first.
  const std::optional<json::Value>& metadata() const {
    return entry != nullptr ? entry->metadata : store->slot(slot).metadata.tree();
  }
};

using Candidates = std::vector<Candidate>;

// One step of an indexed plan. The counts feed the diagnostics, and search is called with limit as
// its argument, at most once and not at all when k is 0.
struct Source {
  SourceKind kind = SourceKind::Exact;
  std::uint64_t row_count = 0;
  std::uint64_t derived_bytes = 0;
  std::uint64_t limit = kUnlimited;
  std::function<std::expected<Candidates, EngineError>(std::uint64_t limit)> search;
};

const VectorMetadataFilter* filter_of(const VectorSearchRequest& request) {
  // A null pointer and an empty optional both mean that no filter applies. The result points into
  // the request's own optional, so nothing is copied and the request must outlive it.
  return request.filter != nullptr && *request.filter ? &**request.filter : nullptr;
}

// Whether an index row may answer a search at `at` under the entry's cap.
bool index_row_visible(const VectorEntry& row, const std::optional<std::uint64_t>& cap, AsOfPoint at) {
  // Each bound is inclusive. With a cap of 12, a row of version 12 passes and one of version 13
  // does not; a search at version 10 likewise accepts version 10 and refuses 11. At the latest
  // state only the cap can refuse a row.
  if (cap && row.version > *cap) return false;
  if (at.kind == AsOfPoint::Kind::Version && at.value < row.version) return false;
  if (at.kind == AsOfPoint::Kind::Timestamp && at.value < row.timestamp) return false;
  return true;
}

std::expected<Candidate, EngineError> scored_row(const VectorSearchRequest& request, const VectorEntry& row) {
  auto score = vector_score(request.query, row.embedding, request.metric);
  if (!score) return std::unexpected(std::move(score.error()));
  // The candidate keeps the address of the row and a view of its key, so callers must pass a row
  // that stays in place, not a temporary.
  return Candidate{row.key, &row, nullptr, 0, row.version, row.timestamp, *score, false};
}

Candidate slot_candidate(const EmbeddingStore& rows, const ScoredSlot& scored) {
  const EmbeddingSlot& slot = rows.slot(scored.slot);
  return Candidate{slot.key, nullptr, &rows, scored.slot, slot.version, slot.timestamp, scored.score, false};
}

// The candidate scored again against the query, exactly.
std::expected<Candidate, EngineError> rescored(const VectorSearchRequest& request, const Candidate& candidate) {
  // Index rows are scored straight from their entry; slots need their embedding fetched from the
  // store first. A deletion has neither and must not get here.
  if (candidate.entry != nullptr) return scored_row(request, *candidate.entry);
  const std::vector<float> embedding = candidate.store->embedding(candidate.slot);
  // A slot marked as a misfit ends the whole search with an error instead of being left out of the
  // results.
  if (candidate.store->slot(candidate.slot).misfit) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.vector_dimension", "vector score dimension mismatch"));
  }
  auto score = vector_score(request.query, embedding, request.metric);
  if (!score) return std::unexpected(std::move(score.error()));
  // Only the score changes; key, version and the link to the store carry over, so metadata() still
  // works on the result.
  Candidate out = candidate;
  out.score = *score;
  return out;
}

void order_and_cut(Candidates& candidates, std::uint64_t limit) {
  // match_precedes compares score and key together, so candidates with equal scores still get a
  // defined order by key. The sort must come before the cut, or the cut would drop arbitrary
  // candidates.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return match_precedes(a.score, a.key, b.score, b.key);
  });
  if (limit < candidates.size()) candidates.resize(static_cast<std::size_t>(limit));
}

// Rows that pass `keep` and the filter (when one applies), scored, ordered
// and cut to the limit.
template <class Rows, class Keep>
std::expected<Candidates, EngineError> scan_rows(const VectorSearchRequest& request, const Rows& rows,
                                                 const VectorMetadataFilter* filter, std::uint64_t limit, Keep keep) {
  Candidates out;
  for (const auto& item : rows) {
    const VectorEntry& row = item;
    // The visibility test and the filter run before scoring, so a row that either refuses costs no
    // score and cannot end the scan with a scoring error.
    if (!keep(row)) continue;
    if (filter != nullptr && !metadata_filter_matches(*filter, row.metadata)) continue;
    auto candidate = scored_row(request, row);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    out.push_back(*candidate);
  }
  order_and_cut(out, limit);
  return out;
}

// The rows (as slots) and deletions no loaded flat index covers at an equal
// or newer version (all of them without a flat index).
struct ActiveDelta {
  SlotBits rows;
  std::size_t row_count = 0;
  std::vector<const VectorDeletion*> deletions;
};

ActiveDelta select_active_delta(const EmbeddingStore& rows, const std::vector<VectorDeletion>& deletions,
                                const std::vector<LoadedFlatIndex>& flat, AsOfPoint at) {
  ActiveDelta delta;
  std::map<std::string_view, std::uint64_t> covered;
  for (const LoadedFlatIndex& loaded : flat) {
    for (const VectorEntry& row : loaded.index->artifact.rows) {
      if (!index_row_visible(row, loaded.version_cap, at)) continue;
      // Several indexes may hold the same key, so the map keeps the highest visible version. Rows
      // hidden by the cap or the search point are skipped above and cover nothing.
      auto [slot, inserted] = covered.try_emplace(row.key, row.version);
      if (!inserted) slot->second = std::max(slot->second, row.version);
    }
  }
  const auto uncovered = [&](std::string_view key, std::uint64_t version) {
    auto found = covered.find(key);
    // Equality counts as covered. If the indexes hold a key at version 7, a given row at version 7
    // stays out of the delta, while one at version 9 goes in and later beats the indexed row in
    // the merge.
    return found == covered.end() || found->second < version;
  };
  // The bitmap gets as many words as the live one, so the same word and bit name the same slot in
  // both.
  delta.rows.assign(rows.live_slots().size(), 0);
  for (std::size_t w = 0; w < delta.rows.size(); ++w) {
    for (std::size_t b = 0; b < 64; ++b) {
      if (((rows.live_slots()[w] >> b) & 1u) == 0) continue;
      // Each word holds 64 slots: word 1, bit 6 is slot 1 * 64 + 6 = 70.
      const auto index = static_cast<std::uint32_t>(w * 64 + b);
      const EmbeddingSlot& slot = rows.slot(index);
      if (!uncovered(slot.key, slot.version)) continue;
      delta.rows[w] |= std::uint64_t{1} << b;
      ++delta.row_count;
    }
  }
  for (const VectorDeletion& deletion : deletions) {
    // A deletion newer than the indexed row has to take part in the merge, otherwise the deleted
    // key would still be answered from the index. One the indexes already cover by a newer row is
    // left out.
    if (uncovered(deletion.key, deletion.version)) delta.deletions.push_back(&deletion);
  }
  return delta;
}

// The best `limit` rows of the store among `eligible`, as candidates.
std::expected<Candidates, EngineError> scan_slots(const VectorSearchRequest& request, const EmbeddingStore& rows,
                                                  const SlotBits& eligible, std::uint64_t limit) {
  // The store does the scoring and the cut itself; the loop below only wraps its slots as
  // candidates, in the order they were returned.
  auto best = rows.best_slots(request.query, request.metric, eligible, limit);
  if (!best) return std::unexpected(std::move(best.error()));
  Candidates out;
  out.reserve(best->size());
  for (const ScoredSlot& scored : *best) out.push_back(slot_candidate(rows, scored));
  return out;
}

// The HNSW source: the graph's nearest rows at the latest state without a
// filter, within the cap; otherwise an exact scan of the index rows.
std::expected<Candidates, EngineError> search_hnsw(const VectorSearchRequest& request, const LoadedHnswIndex& loaded,
                                                   std::uint64_t limit) {
  const HnswVectorIndex& index = *loaded.index;
  const VectorMetadataFilter* filter = filter_of(request);
  // The graph search takes just the query, a count and a breadth, so a filter or a past search
  // point could be applied only to its hits afterwards and might leave too few. These cases scan
  // the index rows instead, testing each one before the cut.
  if (filter != nullptr || request.at != AsOfPoint::latest() || loaded.exceeds_version_cap) {
    return scan_rows(request, index.artifact.rows, filter, limit,
                     [&](const VectorEntry& row) { return index_row_visible(row, loaded.version_cap, request.at); });
  }
  const std::uint64_t rows = index.artifact.rows.size();
  // The limit can be far above the row count, even saturated, so it is bounded before it is
  // narrowed to size_t and handed to the graph.
  const std::uint64_t wanted = std::min(limit, rows);
  Candidates out;
  if (wanted == 0) return out;
  // The search breadth is raised to the number of hits wanted: with ef_search 64 and 120 wanted
  // hits it becomes 120, with 20 wanted it stays 64.
  const std::size_t ef = std::max<std::size_t>(index.artifact.config.ef_search, static_cast<std::size_t>(wanted));
  for (const HnswNeighbor& hit : index.graph.search(request.query, static_cast<std::size_t>(wanted), ef)) {
    // The node number indexes the artifact's rows directly below, so one beyond them is dropped
    // first.
    if (hit.node >= rows) continue;
    const VectorEntry& row = index.artifact.rows[hit.node];
    if (loaded.version_cap && row.version > *loaded.version_cap) continue;
    // The hit's own distance is not used; scoring the row again puts these candidates on the same
    // scale as those of the scans.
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
    // Each source overwrites this, so the last one names the result. The delta comes first in the
    // plan, which is why an indexed search ends up as "flat" or "hnsw".
    d.resolved_index_kind_summary = std::string(source_kind_name(source.kind));
    switch (source.kind) {
      case SourceKind::Exact:
        d.exact_source_count = saturating_add(d.exact_source_count, 1);
        d.last_query_used_index = false;
        break;
      // Leaves last_query_used_index alone; the index sources that follow set it.
      case SourceKind::ActiveDelta: d.active_delta_source_count = saturating_add(d.active_delta_source_count, 1); break;
      case SourceKind::Flat:
      case SourceKind::Hnsw:
        if (source.kind == SourceKind::Flat) {
          d.flat_source_count = saturating_add(d.flat_source_count, 1);
        } else {
          d.hnsw_source_count = saturating_add(d.hnsw_source_count, 1);
        }
        d.indexed_source_count = saturating_add(d.indexed_source_count, 1);
        d.indexed_vector_count = saturating_add(d.indexed_vector_count, source.row_count);
        d.derived_bytes = saturating_add(d.derived_bytes, source.derived_bytes);
        d.last_query_used_index = true;
        break;
    }
    // Placed after the counting, so a search with k of 0 still reports its sources but runs none
    // of them.
    if (request.k == 0) continue;
    d.source_candidate_limit = saturating_add(d.source_candidate_limit, source.limit);
    auto found = source.search(source.limit);
    if (!found) return std::unexpected(std::move(found.error()));
    candidates.insert(candidates.end(), found->begin(), found->end());
  }
  if (request.k == 0) return std::vector<VectorMatch>{};

  std::map<std::string_view, Candidate> merged;
  for (const Candidate& candidate : candidates) {
    // The first candidate of a key is kept until a later one beats it, and a complete tie keeps
    // the earlier one. For example, a deletion at version 9 replaces an indexed row at version 7,
    // and the key then vanishes from the answer.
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
    // Must precede the filter and the rescoring, since both need the entry or store a deletion
    // does not have.
    if (candidate.deleted) continue;
    // Delta rows reach this point unfiltered on purpose: if version 5 of a key in an index matches
    // the filter and version 8 in the delta does not, version 8 wins the merge and is refused
    // here, so the outdated row does not answer.
    if (filter != nullptr && !metadata_filter_matches(*filter, candidate.metadata())) continue;
    auto scored = rescored(request, candidate);
    if (!scored) return std::unexpected(std::move(scored.error()));
    kept.push_back(*scored);
  }
  order_and_cut(kept, request.k);
  std::vector<VectorMatch> matches;
  matches.reserve(kept.size());
  for (const Candidate& candidate : kept) {
    matches.push_back(VectorMatch{std::string(candidate.key), candidate.score, candidate.metadata()});
  }
  return matches;
}

// The k best rows by exact score, in match order: one exact source over
// rows with one version per key, so merging changes nothing and the scores
// of the kernels are the final ones.
std::expected<std::vector<VectorMatch>, EngineError> score_exact(EmbeddingStore& rows,
                                                                 const VectorSearchRequest& request) {
  const VectorMetadataFilter* filter = filter_of(request);
  // The filter becomes a set of eligible slots before the ranking, so the k best are picked among
  // matching rows and the filter cannot shorten a list that was already cut.
  const SlotBits& eligible = filter != nullptr ? rows.filter_matches(*filter) : rows.live_slots();
  auto best = rows.best_slots(request.query, request.metric, eligible, request.k);
  if (!best) return std::unexpected(std::move(best.error()));
  std::vector<VectorMatch> matches;
  matches.reserve(best->size());
  for (const ScoredSlot& scored : *best) {
    const EmbeddingSlot& slot = rows.slot(scored.slot);
    matches.push_back(VectorMatch{slot.key, scored.score, slot.metadata.tree()});
  }
  return matches;
}

// One exact source over every given row, counted as the executor counts it.
std::expected<std::vector<VectorMatch>, EngineError> run_exact(const VectorSearchRequest& request,
                                                               EmbeddingStore& rows,
                                                               VectorSearchDiagnostics& d) {
  d.resolved_index_kind_summary = "exact";
  d.exact_source_count = saturating_add(d.exact_source_count, 1);
  d.last_query_used_index = false;
  // As in the executor, the source is counted even when k is 0 and nothing is scored.
  if (request.k == 0) return std::vector<VectorMatch>{};
  d.source_candidate_limit = saturating_add(d.source_candidate_limit, kUnlimited);
  return score_exact(rows, request);
}

}  // namespace

// Decides the mode first and records it in the diagnostics, then runs the exact path or the
// sources. A failing source or score returns its error and the diagnostics gathered so far are
// lost with the result.
std::expected<VectorSearchResult, EngineError> plan_vector_search(const VectorSearchRequest& request,
                                                                  EmbeddingStore& rows,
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
  // With thresholds of, say, 100 for exact, 1000 for flat and 10000 for HNSW, sizes 50 and 500
  // force exact scoring, 5000 allows flat indexes, and 20000 makes HNSW eligible. A size equal to
  // a threshold counts as having reached it.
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
    for (const LoadedHnswIndex& loaded : selection.hnsw) memory = saturating_add(memory, loaded.index->memory_estimate);
    // The estimates of all loaded HNSW indexes are judged together, and a sum equal to the budget
    // still fits. Going over replaces any reason the selection gave.
    if (memory > policy.hnsw_memory_budget_bytes) {
      hnsw_reason = "hnsw_memory_budget_exceeded";
    } else {
      // A reason from the selection rules HNSW out even when indexes are loaded and the size is
      // large enough.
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
    // Empty in this mode, because an eligible size never sets a threshold reason; a search served
    // by HNSW thus records no fallback.
    reason = threshold_reason;
  } else if (mode == SourceKind::Flat) {
    reason = hnsw_eligible ? hnsw_reason : threshold_reason;
  } else if (hnsw_eligible) {
    // The HNSW obstacle is reported ahead of the flat one, as it is the first step down from the
    // preferred mode.
    reason = hnsw_reason ? hnsw_reason : selection.flat_reason ? selection.flat_reason : threshold_reason;
  } else {
    reason = exact_forced ? threshold_reason : selection.flat_reason;
  }
  if (reason) d.last_query_fallback_reason = std::string(*reason);

  if (mode == SourceKind::Exact) {
    auto matches = run_exact(request, rows, d);
    if (!matches) return std::unexpected(std::move(matches.error()));
    result.matches = std::move(*matches);
    return result;
  }

  // 6, 7. The active delta, then one source per loaded index of the mode.
  const std::uint64_t index_limit =
      std::max(request.k, saturating_mul(request.k, std::max<std::uint64_t>(policy.overfetch_factor, 1)));
  const ActiveDelta delta = select_active_delta(rows, deletions, selection.flat, request.at);
  std::vector<Source> sources;
  // The delta goes in without a limit. If it were cut, the newer version of a key could be lost
  // for its poor score, and the older indexed row would win the merge in its place.
  sources.push_back(Source{SourceKind::ActiveDelta, saturating_add(delta.row_count, delta.deletions.size()), 0,
                           kUnlimited, [&](std::uint64_t limit) -> std::expected<Candidates, EngineError> {
                             auto found = scan_slots(request, rows, delta.rows, limit);
                             if (!found) return found;
                             for (const VectorDeletion* deletion : delta.deletions) {
                               // Deletions are added after the ranking and carry a dummy score of
                               // 0, which is never compared because the merge drops them.
                               found->push_back(Candidate{deletion->key, nullptr, nullptr, 0, deletion->version,
                                                          deletion->timestamp, 0.0f, true});
                             }
                             return found;
                           }});
  if (mode == SourceKind::Flat) {
    for (const LoadedFlatIndex& loaded : selection.flat) {
      // Index sources return more than k so that hits lost to newer versions or deletions can be
      // replaced: k of 10 with an overfetch factor of 4 gives a limit of 40. A factor of 0 counts
      // as 1, which keeps the limit at k.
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
    auto exact = run_exact(request, rows, d);
    if (!exact) return std::unexpected(std::move(exact.error()));
    // The exact answer replaces the indexed one whole, while the counters of both runs stay in the
    // diagnostics.
    result.matches = std::move(*exact);
    d.resolved_index_kind_summary = "exact";
    d.exact_fallback_count = saturating_add(d.exact_fallback_count, 1);
    d.last_query_used_index = false;
    d.last_query_fallback_reason = "indexed_underfill";
  }
  return result;
}

}  // namespace velmor::engine
