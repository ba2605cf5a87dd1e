#pragma once
// The payloads of the vector commands. Embedding components and scores are
// 32-bit floats, written at their own width (non-finite ones as null);
// metadata is written as the JSON value stored, object keys sorted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "executor/output/batch_result.h"
#include "executor/output/commit_info.h"
#include "executor/output/exists_result.h"
#include "executor/output/lookup.h"
#include "executor/output/page.h"
#include "executor/output/payload_writer.h"
#include "executor/output/vector_metric.h"
#include "executor/output/write_effect.h"

namespace velmor::executor {

// One collection; "embedding_model" is left out when the collection has none.
struct VectorCollectionItem {
  std::string name;
  std::uint64_t dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;
  std::uint64_t count = 0;
  std::optional<std::string> embedding_model;

  WriterResult write(std::string& out) const;
};

using VectorCollectionList = Page<VectorCollectionItem, std::string>;

// The stored value of one vector; "metadata" left out when absent.
struct VectorValue {
  std::vector<float> embedding;
  std::optional<json::Value> metadata;

  WriterResult write(std::string& out) const;
};

struct VersionedVector {
  std::string key;
  VectorValue data;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t vector_revision = 0;

  WriterResult write(std::string& out) const;
};

using VectorLookup = Lookup<VersionedVector>;
using VectorScanPage = Page<VersionedVector, std::string>;
using VectorSamplePage = SamplePage<VersionedVector, std::string>;

// One version of a key; "data", "vector_revision" and "committed_at" are
// left out when absent.
struct VectorVersionItem {
  std::string key;
  std::optional<VectorValue> data;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::optional<std::uint64_t> vector_revision;
  bool tombstone = false;
  std::optional<std::uint64_t> committed_at;

  WriterResult write(std::string& out) const;
};

struct VectorVersionHistory {
  std::vector<VectorVersionItem> items;

  WriterResult write(std::string& out) const;
};

// One search hit; "metadata" left out when the record has none.
struct VectorQueryMatch {
  std::string key;
  float score = 0;
  std::optional<json::Value> metadata;

  WriterResult write(std::string& out) const;
};

struct VectorArtifactSource {
  std::string artifact_id;
  std::string status;
  bool searched = false;

  WriterResult write(std::string& out) const;
};

// "manifest_generation" and "last_query_fallback_reason" are left out when
// absent.
struct VectorIndexDiagnostics {
  std::string collection;
  std::string manifest_status;
  std::optional<std::uint64_t> manifest_generation;
  std::uint64_t manifest_ref_count = 0;
  std::uint64_t manifest_inherited_ref_count = 0;
  std::uint64_t manifest_owned_ref_count = 0;
  std::uint64_t active_delta_count = 0;
  std::string policy_mode;
  std::uint64_t collection_exact_threshold = 0;
  std::uint64_t source_flat_threshold = 0;
  std::uint64_t source_hnsw_threshold = 0;
  std::uint64_t overfetch_factor = 0;
  bool filtered_underfill_fallback = false;
  std::uint64_t active_delta_seal_threshold = 0;
  std::uint64_t hnsw_memory_budget_bytes = 0;
  std::uint64_t source_candidate_limit = 0;
  std::string resolved_index_kind_summary;
  std::uint64_t exact_fallback_count = 0;
  std::uint64_t hnsw_graph_builds = 0;
  std::uint64_t indexed_source_count = 0;
  std::uint64_t exact_source_count = 0;
  std::uint64_t flat_source_count = 0;
  std::uint64_t hnsw_source_count = 0;
  std::uint64_t active_delta_source_count = 0;
  std::uint64_t indexed_vector_count = 0;
  std::uint64_t derived_bytes = 0;
  bool last_query_used_index = false;
  std::optional<std::string> last_query_fallback_reason;
  std::vector<VectorArtifactSource> artifact_sources;

  WriterResult write(std::string& out) const;
};

struct VectorIndexQueryResult {
  std::vector<VectorQueryMatch> matches;
  VectorIndexDiagnostics diagnostics;

  WriterResult write(std::string& out) const;
};

struct VectorWriteResult {
  std::string collection;
  std::string key;
  WriteEffect effect;
  CommitInfo commit;
  std::uint64_t vector_revision = 0;

  WriterResult write(std::string& out) const;
};

// Metadata and embedding updates: "commit" and "vector_revision" left out
// when absent.
struct VectorUpdateResult {
  std::string collection;
  std::string key;
  WriteEffect effect;
  std::optional<CommitInfo> commit;
  std::optional<std::uint64_t> vector_revision;

  WriterResult write(std::string& out) const;
};

// "commit" left out when nothing was committed.
struct VectorDeleteResult {
  std::string collection;
  std::string key;
  WriteEffect effect;
  std::optional<CommitInfo> commit;

  WriterResult write(std::string& out) const;
};

struct VectorBulkDeleteResult {
  std::string collection;
  WriteEffect effect;
  std::optional<CommitInfo> commit;

  WriterResult write(std::string& out) const;
};

// The item result of the batch upsert and delete: the revision or null.
struct VectorRevisionResult {
  std::optional<std::uint64_t> vector_revision;

  WriterResult write(std::string& out) const;
};

using VectorRevisionBatchResult = BatchResult<VectorRevisionResult>;
using VectorLookupBatchResult = BatchResult<VectorLookup>;

}  // namespace velmor::executor
