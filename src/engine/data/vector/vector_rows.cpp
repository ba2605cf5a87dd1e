/*
 * Builds the storage keys of vector and collection rows, turns stored rows into entries, and
 * commits row changes. A key pairs the encoded row key with the branch's storage id and a row
 * space, one for vectors and another for collections. An entry takes its embedding, metadata and
 * revision from the decoded record, but its version and timestamp from the row around it. Writes
 * end in commit_vector_writes, either as one commit or cut into chunks that are committed one
 * after another.
 */
#include "engine/data/vector/vector_rows.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/codec/vector_records.h"
#include "engine/control/database.h"
#include "engine/data/data_commit.h"
#include "engine/data/vector/vector_service.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

StorageRowKey vector_storage_row(const BranchRecord& branch, std::string_view space, std::string_view collection,
                                 std::string_view key) {
  return StorageRowKey{vector_row_key(space, collection, key), branch.storage_branch_id, EngineStorageSpace::VectorRows};
}

StorageRowKey collection_storage_row(const BranchRecord& branch, std::string_view space, std::string_view collection) {
  return StorageRowKey{vector_collection_row_key(space, collection), branch.storage_branch_id,
                       EngineStorageSpace::VectorCollectionRows};
}

// Gives the bare record, without the row's commit version and timestamp, which read_vector_entry
// adds.
std::expected<StoredVectorRecord, EngineError> read_stored_vector_record(std::string_view collection,
                                                                         std::string_view key, const EngineRow& row) {
  if (!row.value) {
    return std::unexpected(
        EngineError::new_error("data_loss.engine.vector_record", "stored vector row is missing a value"));
  }
  return decode_stored_vector_record_row(collection, key, *row.value);
}

namespace {

// The entry a stored row holds, from an owned row or a view of one.
template <class Row>
std::expected<VectorEntry, EngineError> entry_of_row(std::string_view collection, std::string_view key,
                                                     const Row& row) {
  // Callers must sort out tombstones first: a row without a value is reported here as data loss,
  // not as an absent vector.
  if (!row.value) {
    return std::unexpected(
        EngineError::new_error("data_loss.engine.vector_record", "stored vector row is missing a value"));
  }
  auto record = decode_stored_vector_record_row(collection, key, *row.value);
  if (!record) return std::unexpected(std::move(record.error()));
  return VectorEntry{std::move(record->key),      std::move(record->embedding), std::move(record->metadata),
                     record->vector_revision,     row.commit_version,           row.timestamp};
}

}  // namespace

std::expected<VectorEntry, EngineError> read_vector_entry(std::string_view collection, std::string_view key,
                                                          const EngineRow& row) {
  return entry_of_row(collection, key, row);
}

// For scans, where the vector key is not known beforehand: it is decoded from the row key and then
// used to decode the record. A point read already has the key and uses read_vector_entry.
std::expected<VectorEntry, EngineError> decode_vector_row(std::string_view space, std::string_view collection,
                                                          const EngineRow& row) {
  auto parts = decode_vector_row_key(space, row.key);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return entry_of_row(collection, parts->vector_key, row);
}

// The entry owns its key, embedding and metadata, so it may outlive the view it was decoded from.
std::expected<VectorEntry, EngineError> decode_vector_row_view(std::string_view space, std::string_view collection,
                                                               const EngineRowView& row) {
  auto parts = decode_vector_row_key(space, row.key);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return entry_of_row(collection, parts->vector_key, row);
}

// Tombstones may be among the rows returned; a caller that wants live vectors has to skip them, as
// count_vectors does.
std::expected<std::vector<EngineRow>, EngineError> scan_collection_rows(const VectorDataScope& scope,
                                                                        const BranchRecord& branch,
                                                                        std::string_view collection, AsOfPoint at) {
  return scan_prefix_rows(scope.database.storage(), branch.storage_branch_id, EngineStorageSpace::VectorRows,
                          vector_rows_prefix(scope.space, collection), at, std::nullopt, std::nullopt);
}

EngineError vector_dimension_mismatch(std::uint64_t dimension, std::size_t length) {
  return EngineError::new_error("invalid_argument.engine.vector_dimension", "vector dimension mismatch: expected " +
                                                                                 std::to_string(dimension) + ", got " +
                                                                                 std::to_string(length));
}

std::expected<CommitReceipt, EngineError> commit_vector_writes(const VectorDataScope& scope,
                                                               const BranchRecord& branch,
                                                               std::vector<RowMutation> mutations) {
  // An empty batch is an error and not a silent success, so a caller with nothing to write must
  // not come here.
  if (mutations.empty()) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.vector_batch",
                                                  "vector batch must contain at least one mutation"));
  }
  return commit_data_mutations(scope.data_scope(), branch, std::move(mutations));
}

std::expected<CommitReceipt, EngineError> commit_vector_writes_in_chunks(const VectorDataScope& scope,
                                                                         const BranchRecord& branch,
                                                                         std::vector<RowMutation> mutations) {
  // Up to one chunk is a single commit, and an empty list gets its error from
  // commit_vector_writes. Past this line there are at least two chunks, so `last` is set by the
  // time the loop ends.
  if (mutations.size() <= kVectorDeleteChunkRows) return commit_vector_writes(scope, branch, std::move(mutations));
  const std::size_t total = mutations.size();
  std::optional<CommitReceipt> last;
  std::uint64_t puts = 0;
  std::uint64_t deletes = 0;
  std::size_t done = 0;
  while (done < total) {
    // The last chunk may be shorter: if a chunk held 4 rows, 10 mutations would be committed as 4,
    // 4 and 2.
    const std::size_t take = std::min(kVectorDeleteChunkRows, total - done);
    std::vector<RowMutation> chunk;
    chunk.reserve(take);
    for (std::size_t i = done; i < done + take; ++i) chunk.push_back(std::move(mutations[i]));
    auto receipt = commit_vector_writes(scope, branch, std::move(chunk));
    if (!receipt) {
      // When the first chunk fails nothing has been committed yet, so its error is passed on
      // unchanged.
      if (!last) return std::unexpected(std::move(receipt.error()));
      // Earlier chunks are committed: the delete is partly done.
      EngineError& cause = receipt.error();
      // Once a chunk is in, a plain error would hide that rows have changed. `done` grows only
      // after a successful commit, so the message counts the rows of committed chunks and leaves
      // out the failing one; the original error is attached as the cause.
      return std::unexpected(EngineError::with_details(
          "ambiguous_commit.engine.persistence",
          "vector delete stopped after committing " + std::to_string(done) + " of " + std::to_string(total) +
              " row changes: " + cause.message(),
          {}, {}, std::make_shared<TextCause>(cause.display())));
    }
    puts += receipt->put_count;
    deletes += receipt->delete_count;
    last = *receipt;
    done += take;
  }
  // The receipt returned is that of the last commit, with its two counts replaced by the sums over
  // all chunks. Its other fields describe the last chunk alone.
  last->put_count = puts;
  last->delete_count = deletes;
  return *last;
}

}  // namespace velmor::engine
