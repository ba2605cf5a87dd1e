/*
 * Serves a collection's vectors from a cached store while that store matches the rows in storage.
 * Each store is tagged with a point (branch generation, vector row epoch, head version); callers
 * read a point, take the store out of the cache, compare the two and hand the store back when
 * done. Searches rebuild a stale store from a scan, while writes read their point before the
 * commit and add their own rows after it.
 */
#include "engine/data/vector/collection_embeddings.h"

#include <algorithm>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/vector/vector_artifact_store.h"
#include "engine/data/vector/vector_rows.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

EmbeddingStoreCache::Address address_of(const VectorDataScope& scope, const BranchRecord& branch,
                                        std::string_view collection) {
  return EmbeddingStoreCache::Address{branch.storage_branch_id, scope.space, std::string(collection)};
}

}  // namespace

// The generation comes from the record passed in and is not read again, so the point is only as
// fresh as that record.
std::expected<EmbeddingsPoint, EngineError> read_embeddings_point(const VectorDataScope& scope,
                                                                  const BranchRecord& branch) {
  EngineStorage& storage = scope.database.storage();
  EmbeddingsPoint point;
  point.branch_generation = branch.generation;
  point.vector_rows_epoch = storage.family_epochs().of(RowFamily::VectorRecord);
  auto head = read_branch_head_version(storage, branch.storage_branch_id);
  if (!head) return std::unexpected(std::move(head.error()));
  point.head_version = *head;
  return point;
}

// A tombstone leaves only its key, an unchanged row is copied from `previous`, any other is
// decoded. Given a at version 5, a tombstone for b and c at 9, with `previous` holding a at 5 and
// c at 8 (timestamp of a unchanged), a is copied, b noted and c decoded. One failing row ends the
// whole build.
std::expected<std::unique_ptr<EmbeddingStore>, EngineError> embedding_store_of_rows(
    std::string_view space, std::string_view collection, std::size_t dimension, const std::vector<EngineRow>& rows,
    const EmbeddingStore* previous) {
  auto store = std::make_unique<EmbeddingStore>(dimension);
  for (const EngineRow& row : rows) {
    auto parts = decode_vector_row_key(space, row.key);
    if (!parts) return std::unexpected(std::move(parts.error()));
    // Tested before the lookup in `previous`, which may still hold the key as live from before its
    // deletion.
    if (row.is_tombstone) {
      store->note_deleted(parts->vector_key);
      continue;
    }
    if (previous != nullptr) {
      if (auto index = previous->find(parts->vector_key)) {
        const EmbeddingSlot& slot = previous->slot(*index);
        // A misfit slot is decoded again from its row even at an unchanged version.
        if (!slot.misfit && slot.version == row.commit_version && slot.timestamp == row.timestamp) {
          store->put_copy(*previous, *index);
          continue;
        }
      }
    }
    auto entry = read_vector_entry(collection, parts->vector_key, row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    store->put(std::move(*entry));
  }
  return store;
}

std::expected<CachedEmbeddings, EngineError> take_collection_embeddings(const VectorDataScope& scope,
                                                                        const BranchRecord& branch,
                                                                        std::string_view collection,
                                                                        std::size_t dimension) {
  // Read before the scan: if the head is 10 here and commit 11 lands before the rows are read, the
  // store is tagged 10 and gets rebuilt later. The other order could tag rows lacking commit 11 as
  // standing at 11.
  auto now = read_embeddings_point(scope, branch);
  if (!now) return std::unexpected(std::move(now.error()));
  CachedEmbeddings cached = scope.vector_artifacts.embedding_stores().take(address_of(scope, branch, collection));
  if (cached.stands_at(*now) && cached.store->dimension() == dimension) {
    cached.point = *now;
    return cached;
  }
  auto rows = scan_collection_rows(scope, branch, collection, AsOfPoint::latest());
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A stale store still spares decoding, provided its dimension is the same. The pointer borrows
  // from `cached`, which has to outlive the build.
  const EmbeddingStore* previous =
      cached.store != nullptr && cached.store->dimension() == dimension ? cached.store.get() : nullptr;
  auto store = embedding_store_of_rows(scope.space, collection, dimension, *rows, previous);
  if (!store) return std::unexpected(std::move(store.error()));
  return CachedEmbeddings{std::move(*store), *now};
}

void return_collection_embeddings(const VectorDataScope& scope, const BranchRecord& branch,
                                  std::string_view collection, CachedEmbeddings cached) {
  scope.vector_artifacts.embedding_stores().put(address_of(scope, branch, collection), std::move(cached));
}

// Slots are first collected and checked, then visited, so false cannot follow a call to `visit`.
// The misfit test comes before the prefix test: a live misfit outside `prefix` gives false too.
std::expected<bool, EngineError> visit_current_collection_rows(const VectorDataScope& scope,
                                                               const BranchRecord& branch, std::string_view collection,
                                                               std::size_t dimension, std::string_view prefix,
                                                               FunctionRef<bool(const StoredVectorView&)> visit) {
  auto now = read_embeddings_point(scope, branch);
  if (!now) return std::unexpected(std::move(now.error()));
  EmbeddingStoreCache& cache = scope.vector_artifacts.embedding_stores();
  const auto address = address_of(scope, branch, collection);
  CachedEmbeddings cached = cache.take(address);
  const auto give_back = [&](bool visited) {
    cache.put(address, std::move(cached));
    return visited;
  };
  if (!cached.stands_at(*now) || cached.store->dimension() != dimension) return give_back(false);
  cached.point = *now;
  const EmbeddingStore& store = *cached.store;
  std::vector<std::uint32_t> order;
  order.reserve(store.live_count());
  for (std::uint32_t index = 0; index < store.slot_count(); ++index) {
    const EmbeddingSlot& slot = store.slot(index);
    if (!slot.live) continue;
    // A row of another length fails an export where it is met: the rows
    // are read for that answer.
    if (slot.misfit) return give_back(false);
    if (slot.key.starts_with(prefix)) order.push_back(index);
  }
  // std::string compares bytes as unsigned, the order of the row keys.
  // Slots are taken in the order keys first arrive, which a load in key
  // order leaves sorted already.
  const auto by_key = [&](std::uint32_t a, std::uint32_t b) { return store.slot(a).key < store.slot(b).key; };
  // Slots holding b, a, c give the order 1, 0, 2.
  if (!std::ranges::is_sorted(order, by_key)) std::ranges::sort(order, by_key);
  // One buffer is refilled for every row, so a visitor that keeps the values beyond its call has
  // to copy them.
  std::vector<float> embedding;
  for (const std::uint32_t index : order) {
    const EmbeddingSlot& slot = store.slot(index);
    store.copy_embedding(index, embedding);
    if (!visit(StoredVectorView{slot.key, embedding, slot.metadata, slot.vector_revision, slot.version,
                                slot.timestamp})) {
      break;
    }
  }
  // Also true when `visit` stopped early or no key matched: it tells that the store answered, not
  // that rows were found.
  return give_back(true);
}

// Must run before the commit. A point read after it would already include the write, and a store
// lacking the new rows would not match it.
std::expected<VectorWriteStart, EngineError> read_vector_write_start(const VectorDataScope& scope,
                                                                     const BranchRecord& branch) {
  auto point = read_embeddings_point(scope, branch);
  if (!point) return std::unexpected(std::move(point.error()));
  return VectorWriteStart{*point};
}

std::expected<WriteEmbeddings, EngineError> take_write_embeddings(const VectorDataScope& scope,
                                                                  const BranchRecord& branch,
                                                                  std::string_view collection, std::size_t dimension,
                                                                  const VectorWriteStart& start) {
  WriteEmbeddings held;
  held.cached = scope.vector_artifacts.embedding_stores().take(address_of(scope, branch, collection));
  // A stale store is handed out as well, not current, so that it returns to the cache and a later
  // rebuild can copy from it.
  if (held.cached.store != nullptr) {
    held.current = held.cached.stands_at(start.point) && held.cached.store->dimension() == dimension;
    if (held.current) held.cached.point = start.point;
    return held;
  }
  // No store: a collection without a live row (a first load) gets one at
  // once, knowing its deleted keys. A collection with live rows waits for a
  // search to build its store.
  const auto has_live_row = [](const std::vector<EngineRow>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const EngineRow& row) { return !row.is_tombstone; });
  };
  // One row is enough to decide two cases: no row means a new empty store, a live row means no
  // store is built here. A tombstone decides nothing and leads to the full scan.
  auto first = scan_prefix_rows(scope.database.storage(), branch.storage_branch_id, EngineStorageSpace::VectorRows,
                                vector_rows_prefix(scope.space, collection), AsOfPoint::latest(), 1, std::nullopt);
  if (!first) return std::unexpected(std::move(first.error()));
  if (has_live_row(*first)) return held;
  // Deletion markers only so far: every row is read (a limited scan is not
  // relied on to have passed every marker).
  if (!first->empty()) {
    first = scan_collection_rows(scope, branch, collection, AsOfPoint::latest());
    if (!first) return std::unexpected(std::move(first.error()));
    if (has_live_row(*first)) return held;
  }
  // Whatever was scanned holds tombstones only, so the new store has deleted keys and no live
  // slot.
  auto store = embedding_store_of_rows(scope.space, collection, dimension, *first, nullptr);
  if (!store) return std::unexpected(std::move(store.error()));
  held.cached = CachedEmbeddings{std::move(*store), start.point};
  held.current = true;
  return held;
}

void return_write_embeddings(const VectorDataScope& scope, const BranchRecord& branch, std::string_view collection,
                             WriteEmbeddings held, std::optional<std::uint64_t> commit_version,
                             CommittedVectorRows rows) {
  if (held.current && commit_version) {
    // Deletions go first, so a key in both lists ends up stored.
    for (const std::string& key : rows.deleted) held.cached.store->erase(key);
    held.cached.store->reserve(rows.stored.size());
    held.cached.store->put_all(rows.stored);
    tag_with_commit(scope, held.cached, *commit_version);
  }
  scope.vector_artifacts.embedding_stores().put(address_of(scope, branch, collection), std::move(held.cached));
}

// The branch generation stays as it was. A store tagged 10 that has taken commit 11 is tagged 11
// with the new epoch, so the next search can use it without a scan.
void tag_with_commit(const VectorDataScope& scope, CachedEmbeddings& cached, std::uint64_t commit_version) {
  // Read after the commit, which moved the count: nothing else can have
  // written vector rows since the write started (writes are serialised).
  cached.point.head_version = commit_version;
  cached.point.vector_rows_epoch = scope.database.storage().family_epochs().of(RowFamily::VectorRecord);
}

void apply_committed_vector_rows(const VectorDataScope& scope, const BranchRecord& branch,
                                 std::string_view collection, const VectorWriteStart& start,
                                 std::uint64_t commit_version, CommittedVectorRows rows) {
  EmbeddingStoreCache& cache = scope.vector_artifacts.embedding_stores();
  const auto address = address_of(scope, branch, collection);
  CachedEmbeddings cached = cache.take(address);
  // Compared with the write's start, since the commit has already moved the head. A store at 10,
  // for a write that began at 10 and committed as 11, takes the rows; one that a search has
  // meanwhile rebuilt at 11 goes back untouched.
  if (!cached.stands_at(start.point)) {
    // Stale already: the next search rebuilds it from the rows, reusing what
    // is unchanged.
    cache.put(address, std::move(cached));
    return;
  }
  for (const std::string& key : rows.deleted) cached.store->erase(key);
  cached.store->reserve(rows.stored.size());
  cached.store->put_all(rows.stored);
  tag_with_commit(scope, cached, commit_version);
  cache.put(address, std::move(cached));
}

}  // namespace velmor::engine
