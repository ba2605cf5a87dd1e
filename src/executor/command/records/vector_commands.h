/*
 * Carries the arguments of the vector commands as plain data, in two layers: shared value records
 * with member-wise equality in the outer namespace, and the command records built on CommandBody
 * in cmd. A VectorMetadataFilter holds conditions, each with a VectorScalar, and travels inside
 * both query records and the delete by filter; BatchVectorEntry travels inside the batch upsert.
 * Every command but VectorListCollections names its collection. Nothing is validated here, so zero
 * defaults and empty lists reach whoever reads the record.
 */
#pragma once
// Records of the 24 vector commands and of the argument records they carry.
// Embeddings arrive as 64-bit numbers and are narrowed when the command runs;
// an absent branch or space means the session's default; as_of is a commit
// timestamp, as_of_time a wall-clock instant in microseconds (the executor
// refuses both together).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "executor/command/command.h"
#include "executor/command/records/enums.h"
#include "executor/command/records/vector_scalar.h"

namespace velmor::executor {

// The named top-level metadata field equals the value.
struct VectorFilterCondition {
  std::string field;
  // A condition whose operator is never set tests for equality.
  VectorFilterOp op = VectorFilterOp::Eq;
  // Large integers need care here: 9007199254740993 (2^53 + 1) rounds to 9007199254740992 as a
  // double, so the scalar's exact_integer is what keeps the two apart in a comparison.
  VectorScalar value;
  friend bool operator==(const VectorFilterCondition&, const VectorFilterCondition&) = default;
};

struct VectorMetadataFilter {
  // Equality depends on order: the same two conditions listed the other way round make an unequal
  // filter.
  std::vector<VectorFilterCondition> conditions;
  friend bool operator==(const VectorMetadataFilter&, const VectorMetadataFilter&) = default;
};

// One entry of vector_batch_upsert.
struct BatchVectorEntry {
  std::string key;
  // Compared at 64 bits, before any narrowing, so two entries that would narrow to the same
  // numbers can still be unequal.
  std::vector<double> vector;
  // Absent metadata and metadata holding JSON null are distinct states, and the defaulted equality
  // below tells them apart.
  std::optional<json::Value> metadata;
  friend bool operator==(const BatchVectorEntry&, const BatchVectorEntry&) = default;
};

}  // namespace velmor::executor

namespace velmor::executor::cmd {

struct VectorCreateCollection : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  // Zero means the field was never filled in or was given as zero; the record cannot tell which.
  std::uint64_t dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;
  // Optional here, while VectorSetEmbeddingModel requires a model: a collection can be requested
  // without naming one.
  std::optional<std::string> embedding_model;
};

struct VectorDeleteCollection : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  // Starts out false, so a forced delete has to be requested explicitly.
  bool force = false;
};

struct VectorListCollections : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
};

struct VectorCollectionStats : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
};

struct VectorSetEmbeddingModel : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::string model;
};

// Unlike VectorDeleteByFilter it takes no condition, and unlike VectorDeleteCollection it has no
// force flag.
struct VectorDeleteAll : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
};

struct VectorUpsert : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::string key;
  // The vector is a plain list and the text an optional, so a record can hold both, either or
  // neither; an empty list is the only sign that no numbers were given.
  std::vector<double> vector;
  std::optional<std::string> text;
  std::optional<json::Value> metadata;
};

struct VectorUpdateMetadata : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::string key;
  // Not optional, unlike the metadata of VectorUpsert: the record has no state for "no patch
  // given".
  json::Value patch;
};

// Has no metadata field; metadata changes travel in VectorUpdateMetadata, which in turn carries no
// vector.
struct VectorUpdateEmbedding : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::string key;
  std::vector<double> vector;
  std::optional<std::string> text;
};

struct VectorDelete : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::string key;
};

struct VectorBatchUpsert : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  // One list of self-contained entries, not parallel lists, so a key cannot slip out of step with
  // its vector. Entries have no text field, unlike VectorUpsert.
  std::vector<BatchVectorEntry> entries;
};

struct VectorBatchDelete : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::vector<std::string> keys;
};

struct VectorGet : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::string key;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct VectorHistory : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::string key;
};

struct VectorExists : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::string key;
};

struct VectorBatchExists : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::vector<std::string> keys;
};

// Lacks the time fields of VectorGet, so it cannot ask for an earlier state.
struct VectorBatchGet : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::vector<std::string> keys;
};

struct VectorCount : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct VectorSample : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::optional<std::uint64_t> count;
};

struct VectorListKeys : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::optional<std::string> prefix;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// Resumes from a start key and offers no prefix, cursor or point in time; VectorListKeys has
// those.
struct VectorScan : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::optional<std::string> start;
  std::optional<std::uint64_t> limit;
};

struct VectorQuery : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::vector<double> query;
  std::optional<std::string> text;
  // Starts at zero, not at a usable result count, so whoever builds the record has to set it.
  std::uint64_t k = 0;
  // Absent means no filter was given, which the record keeps apart from a filter with an empty
  // condition list.
  std::optional<VectorMetadataFilter> filter;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// Has the fields of VectorQuery except text, so the query must arrive as numbers.
struct VectorIndexQuery : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  std::vector<double> query;
  std::uint64_t k = 0;
  std::optional<VectorMetadataFilter> filter;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct VectorDeleteByFilter : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string collection;
  // Required here but optional in the queries: a filter that was left out looks the same as one
  // with no conditions.
  VectorMetadataFilter filter;
};

}  // namespace velmor::executor::cmd
