#pragma once
// The embedding store of a collection at the latest state, as searches read
// it and as vector writes keep it current.
//
// A search takes the cached store when it still stands where the
// collection's rows are now (see EmbeddingsPoint); otherwise it rebuilds it
// from one scan of the collection, copying the rows whose version is
// unchanged and decoding the others. A write reads that point before it
// commits; once committed, it applies its own rows to a store that stood
// there and tags it with its commit, so a batch costs in proportion to the
// batch, not to the collection.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/function_ref.h"
#include "engine/codec/branch_record.h"
#include "engine/control/scopes.h"
#include "engine/data/vector/embedding_store_cache.h"
#include "engine/data/vector/vector_results.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// A store built from scanned rows of a collection (deletion markers
// skipped); rows of `previous` at an unchanged version are copied from it.
std::expected<std::unique_ptr<EmbeddingStore>, EngineError> embedding_store_of_rows(
    std::string_view space, std::string_view collection, std::size_t dimension, const std::vector<EngineRow>& rows,
    const EmbeddingStore* previous);

// Where the collection rows of `branch` stand now. Read before the rows
// are, so that a change made under the read moves it.
std::expected<EmbeddingsPoint, EngineError> read_embeddings_point(const VectorDataScope& scope,
                                                                  const BranchRecord& branch);

// The collection's store at the latest state, taken out of the cache (or
// rebuilt); hand it back with return_collection_embeddings.
std::expected<CachedEmbeddings, EngineError> take_collection_embeddings(const VectorDataScope& scope,
                                                                        const BranchRecord& branch,
                                                                        std::string_view collection,
                                                                        std::size_t dimension);
void return_collection_embeddings(const VectorDataScope& scope, const BranchRecord& branch,
                                  std::string_view collection, CachedEmbeddings cached);

// The live rows whose key starts with `prefix`, in key byte order, handed to
// `visit` until it answers false, read from the collection's cached store
// when that store stands at the latest state (the same entries a scan of the
// rows decodes, without decoding them). False, with nothing visited, when no
// store stands there or one of its rows has another length than
// `dimension`: the caller reads the rows instead. The store goes back to
// the cache either way.
std::expected<bool, EngineError> visit_current_collection_rows(const VectorDataScope& scope,
                                                               const BranchRecord& branch, std::string_view collection,
                                                               std::size_t dimension, std::string_view prefix,
                                                               FunctionRef<bool(const StoredVectorView&)> visit);

// The point a vector write starts from, read before it commits.
struct VectorWriteStart {
  EmbeddingsPoint point;
};
std::expected<VectorWriteStart, EngineError> read_vector_write_start(const VectorDataScope& scope,
                                                                     const BranchRecord& branch);

// What one committed vector write changed: rows stored (with the commit's
// version and timestamp) and keys deleted.
struct CommittedVectorRows {
  std::vector<VectorEntry> stored;
  std::vector<std::string> deleted;
};

// The store a write starts from, taken out of the cache: `current` when it
// stands at the write's start, so that it answers for the head (which keys
// are live, with which revision, which are deleted, which have no row at
// all) and takes the write's rows once committed. A collection with no live
// row and no store gets a new, current one.
struct WriteEmbeddings {
  CachedEmbeddings cached;
  bool current = false;
};
std::expected<WriteEmbeddings, EngineError> take_write_embeddings(const VectorDataScope& scope,
                                                                  const BranchRecord& branch,
                                                                  std::string_view collection, std::size_t dimension,
                                                                  const VectorWriteStart& start);
// Hands the store back: with a commit (its version given), a current store
// takes the committed rows and is tagged with the commit; without one, or a
// store that did not stand at the start, it goes back unchanged (a commit
// that failed but took effect all the same has moved both the branch head
// and the count of vector writes, so such a store is not used again).
void return_write_embeddings(const VectorDataScope& scope, const BranchRecord& branch, std::string_view collection,
                             WriteEmbeddings held, std::optional<std::uint64_t> commit_version,
                             CommittedVectorRows rows);

// Tags a store that has taken the rows of every commit up to
// `commit_version`, the branch head now, with that commit.
void tag_with_commit(const VectorDataScope& scope, CachedEmbeddings& cached, std::uint64_t commit_version);

// Applies a committed write to the collection's cached store when the store
// stood at the write's start, and tags it with the commit; any other store
// is left to be rebuilt by the next search.
void apply_committed_vector_rows(const VectorDataScope& scope, const BranchRecord& branch,
                                 std::string_view collection, const VectorWriteStart& start,
                                 std::uint64_t commit_version, CommittedVectorRows rows);

}  // namespace velmor::engine
