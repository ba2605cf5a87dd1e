#pragma once
// The values the vector service takes and answers: collections, entries,
// filters, the outcomes of writes and deletes, pages, samples, history and
// search results with their diagnostics.

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/value.h"
#include "engine/codec/vector_records.h"
#include "engine/data/commit_receipt.h"

namespace velmor::engine {

// One collection as create, get, list and model update report it.
struct VectorCollectionInfo {
  std::string name;
  VectorCollectionConfig config;
  std::uint64_t count = 0;      // live vectors at the time of the call
  std::uint64_t version = 0;    // commit version of the collection row (its generation)
  std::uint64_t timestamp = 0;  // timestamp of that version

  friend bool operator==(const VectorCollectionInfo&, const VectorCollectionInfo&) = default;
};

// A row's metadata as a collection's store holds it: a tree, or the text of
// an object in stored form (what the record holds, compact with its members
// in key order) whose tree is built at its first use. A row imported from a
// file keeps its text: most are never filtered on, and the text is what an
// export writes back.
class StoredMetadata {
 public:
  StoredMetadata() = default;
  explicit StoredMetadata(std::optional<json::Value> tree) : tree_(std::move(tree)) {}
  // `text` must be a JSON object in stored form.
  static StoredMetadata of_stored_text(std::string text);

  // The tree (none when the row has no metadata), built from the text once.
  const std::optional<json::Value>& tree() const;
  // The stored-form text while the tree is not built, else empty.
  std::string_view stored_text() const { return text_; }

 private:
  // A store is handed to one caller at a time, so building the tree on a
  // const read races with nothing.
  mutable std::optional<json::Value> tree_;
  mutable std::string text_;
};

// A live row of a collection as its store holds it, viewed in place.
struct StoredVectorView {
  std::string_view key;
  std::span<const float> embedding;
  const StoredMetadata& metadata;
  std::uint64_t vector_revision = 0;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};

// One stored vector as read, with the commit of the row version read.
struct VectorEntry {
  std::string key;
  std::vector<float> embedding;
  std::optional<json::Value> metadata;
  std::uint64_t vector_revision = 0;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const VectorEntry&, const VectorEntry&) = default;
};

// A number of a filter condition. `exact_integer` holds an integer that no
// double represents exactly, as given; such a number equals only a stored
// integer of the same value.
struct VectorFilterNumber {
  double value = 0;
  std::optional<json::Value> exact_integer;

  // Two conditions are the same when their numbers have the same bits: 0 and
  // -0.0 match different values, so a cache of filter results keyed by
  // filters must not hand the matches of one to the other.
  friend bool operator==(const VectorFilterNumber& a, const VectorFilterNumber& b) {
    return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value) &&
           a.exact_integer == b.exact_integer;
  }
};

// Null, a boolean, a number or a text.
using VectorFilterScalar = std::variant<std::monostate, bool, VectorFilterNumber, std::string>;

// The named top-level metadata field equals the value.
struct VectorFilterCondition {
  std::string field;
  VectorFilterScalar value;

  friend bool operator==(const VectorFilterCondition&, const VectorFilterCondition&) = default;
};

struct VectorMetadataFilter {
  std::vector<VectorFilterCondition> conditions;

  friend bool operator==(const VectorMetadataFilter&, const VectorMetadataFilter&) = default;
};

// One element of a batch upsert. Metadata comes as a tree, or (with no
// tree) as `metadata_text`: an object in stored form, written into the
// record as it stands. The embedding is `embedding`, or (when that is
// empty) `embedding_view`: values the caller holds, unchanged, until the
// write returns (an import's record batches), so that they are not copied
// into a list of their own first.
struct VectorUpsertEntry {
  std::string key;
  std::vector<float> embedding;
  std::optional<json::Value> metadata;
  std::string metadata_text = {};
  std::span<const float> embedding_view = {};

  std::span<const float> embedding_values() const {
    return embedding.empty() ? embedding_view : std::span<const float>(embedding);
  }
};

struct VectorUpsertOutcome {
  CommitReceipt commit;
  std::uint64_t vector_revision = 0;
  bool created = false;
};

struct VectorBatchUpsertOutcome {
  std::optional<CommitReceipt> commit;   // none when nothing was written
  std::vector<std::uint64_t> revisions;  // one per entry, in entry order
  std::vector<bool> created;             // one per entry, in entry order
};

struct VectorUpdateOutcome {
  std::string key;
  bool updated = false;
  std::optional<std::uint64_t> vector_revision;  // present exactly when updated
  std::optional<CommitReceipt> commit;            // present exactly when updated
};

struct VectorDeleteOutcome {
  std::string key;
  bool deleted = false;
  std::optional<CommitReceipt> commit;
};

struct VectorBatchDeleteOutcome {
  std::vector<bool> deleted;  // one per key, in key order
  std::optional<CommitReceipt> commit;
};

// A bulk delete: the number of vectors deleted and the last commit it made
// (none when nothing matched). A delete larger than one commit is split into
// several; see delete_all_vectors.
struct VectorBulkDeleteOutcome {
  std::uint64_t deleted_count = 0;
  std::optional<CommitReceipt> commit;
};

struct VectorKeyPage {
  std::vector<std::string> keys;     // ascending byte order
  std::optional<std::string> cursor;  // the last key returned, when more follow
  bool has_more = false;
};

struct VectorSample {
  std::uint64_t total_count = 0;
  std::vector<VectorEntry> entries;
};

// One retained version of one key, newest first in a history.
struct VectorHistoryEntry {
  std::optional<VectorEntry> data;  // absent for a deletion; its version fields repeat the row's
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  bool tombstone = false;
  std::optional<std::uint64_t> committed_at;
};

// One search hit with its exact score.
struct VectorMatch {
  std::string key;
  float score = 0;
  std::optional<json::Value> metadata;
};

struct ArtifactSourceState {
  std::string artifact_id;
  std::string status;
  bool searched = false;
};

// How a search ran. Counters saturate at 2^64 - 1.
struct VectorSearchDiagnostics {
  std::string collection;
  std::string manifest_status = "not_checked";
  std::optional<std::uint64_t> manifest_generation;
  std::uint64_t manifest_ref_count = 0;
  std::uint64_t manifest_inherited_ref_count = 0;
  std::uint64_t manifest_owned_ref_count = 0;
  std::uint64_t active_delta_count = 0;
  std::string policy_mode = "auto";
  std::uint64_t collection_exact_threshold = 0;
  std::uint64_t source_flat_threshold = 0;
  std::uint64_t source_hnsw_threshold = 0;
  std::uint64_t overfetch_factor = 0;
  bool filtered_underfill_fallback = false;
  std::uint64_t active_delta_seal_threshold = 0;
  std::uint64_t hnsw_memory_budget_bytes = 0;
  std::uint64_t source_candidate_limit = 0;
  std::string resolved_index_kind_summary = "none";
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
  std::vector<ArtifactSourceState> artifact_sources;
};

struct VectorSearchResult {
  std::vector<VectorMatch> matches;
  VectorSearchDiagnostics diagnostics;
};

}  // namespace velmor::engine
