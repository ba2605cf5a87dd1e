#pragma once
// The vector service's own row helpers, shared by its operations: row
// addresses, entry decoding, whole-collection scans and the one commit step
// of every vector write.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "engine/codec/branch_record.h"
#include "engine/control/scopes.h"
#include "engine/data/vector/vector_results.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

StorageRowKey vector_storage_row(const BranchRecord& branch, std::string_view space, std::string_view collection,
                                 std::string_view key);
StorageRowKey collection_storage_row(const BranchRecord& branch, std::string_view space, std::string_view collection);

// The record of a live vector row of (collection, key): "stored vector row is
// missing a value" without a value, else the codec's checks.
std::expected<StoredVectorRecord, EngineError> read_stored_vector_record(std::string_view collection,
                                                                         std::string_view key, const EngineRow& row);
// The entry of a live vector row, with the row's version and timestamp.
std::expected<VectorEntry, EngineError> read_vector_entry(std::string_view collection, std::string_view key,
                                                          const EngineRow& row);
// The entry of a scanned live row: its vector key decoded from the row key.
std::expected<VectorEntry, EngineError> decode_vector_row(std::string_view space, std::string_view collection,
                                                          const EngineRow& row);
// The same for a row handed over by a visit, without copying it first.
std::expected<VectorEntry, EngineError> decode_vector_row_view(std::string_view space, std::string_view collection,
                                                               const EngineRowView& row);

// Every row of the collection at `at`, deletion markers included, key order.
std::expected<std::vector<EngineRow>, EngineError> scan_collection_rows(const VectorDataScope& scope,
                                                                        const BranchRecord& branch,
                                                                        std::string_view collection, AsOfPoint at);

// "vector dimension mismatch: expected <dimension>, got <length>".
EngineError vector_dimension_mismatch(std::uint64_t dimension, std::size_t length);

// The one commit of a vector write; an empty list is "vector batch must
// contain at least one mutation" and touches nothing.
std::expected<CommitReceipt, EngineError> commit_vector_writes(const VectorDataScope& scope,
                                                               const BranchRecord& branch,
                                                               std::vector<RowMutation> mutations);

// Commits `mutations` in order, at most kVectorDeleteChunkRows per commit.
// Returns the last commit, with the counts of every chunk summed. A failure
// of a later chunk, after an earlier one committed, is reported as a
// maybe-committed outcome naming how far the delete got.
std::expected<CommitReceipt, EngineError> commit_vector_writes_in_chunks(const VectorDataScope& scope,
                                                                         const BranchRecord& branch,
                                                                         std::vector<RowMutation> mutations);

}  // namespace velmor::engine
