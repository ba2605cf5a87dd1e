// Vector writes: upserts one by one or in a batch, and embedding and metadata
// updates of an existing record. Each call is one commit or none.

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "core/json/reader.h"
#include "engine/codec/vector_records.h"
#include "engine/data/bulk_commit.h"
#include "engine/control/database.h"
#include "engine/data/vector/collection_embeddings.h"
#include "engine/data/vector/huge_page_advice.h"
#include "engine/data/vector/vector_rows.h"
#include "engine/data/vector/vector_service.h"
#include "engine/validation/payload_limits.h"

namespace velmor::engine {

namespace {

std::uint64_t next_revision(std::uint64_t previous) {
  return previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
}

std::expected<void, EngineError> check_dimension(const VectorCollectionConfig& config, std::size_t length) {
  if (length == config.dimension) return {};
  return std::unexpected(vector_dimension_mismatch(config.dimension, length));
}

// The branch and the collection every write starts from.
struct WriteTarget {
  BranchRecord branch;
  RequiredCollection collection;
};

std::expected<WriteTarget, EngineError> write_target(const VectorDataScope& scope, std::string_view collection) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto required = require_vector_collection(scope, *branch, collection, AsOfPoint::latest());
  if (!required) return std::unexpected(std::move(required.error()));
  return WriteTarget{std::move(*branch), std::move(*required)};
}

std::expected<std::optional<EngineRow>, EngineError> read_head_row(const VectorDataScope& scope,
                                                                   const BranchRecord& branch,
                                                                   std::string_view collection, std::string_view key) {
  return read_point_row(scope.database.storage(), vector_storage_row(branch, scope.space, collection, key),
                        AsOfPoint::latest());
}

// The live record of the key at the head, or none.
std::expected<std::optional<StoredVectorRecord>, EngineError> read_live_record(const VectorDataScope& scope,
                                                                               const BranchRecord& branch,
                                                                               std::string_view collection,
                                                                               std::string_view key) {
  auto row = read_head_row(scope, branch, collection, key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->is_tombstone) return std::optional<StoredVectorRecord>{};
  auto record = read_stored_vector_record(collection, key, **row);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<StoredVectorRecord>(std::move(*record));
}

// Rewrites a live record in one commit with its next revision.
std::expected<VectorUpdateOutcome, EngineError> rewrite_record(const VectorDataScope& scope,
                                                               const BranchRecord& branch,
                                                               std::string_view collection, std::string key,
                                                               StoredVectorRecord record) {
  record.vector_revision = next_revision(record.vector_revision);
  auto value = encode_stored_vector_record(collection, key, record.vector_revision, record.embedding, record.metadata);
  if (!value) return std::unexpected(std::move(value.error()));
  auto start = read_vector_write_start(scope, branch);
  if (!start) return std::unexpected(std::move(start.error()));
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(vector_storage_row(branch, scope.space, collection, key), std::move(*value)));
  auto receipt = commit_vector_writes(scope, branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  CommittedVectorRows committed;
  committed.stored.push_back(VectorEntry{key, std::move(record.embedding), std::move(record.metadata),
                                         record.vector_revision, receipt->version, receipt->timestamp});
  apply_committed_vector_rows(scope, branch, collection, *start, receipt->version, std::move(committed));
  return VectorUpdateOutcome{std::move(key), true, record.vector_revision, *receipt};
}

}  // namespace

namespace {

// The revision a key's next write continues from, and whether the key has a
// live record at the head now.
struct KeyRevisionState {
  std::optional<std::uint64_t> revision;
  bool live = false;
};

std::expected<KeyRevisionState, EngineError> key_revision_state(const VectorDataScope& scope,
                                                                const BranchRecord& branch,
                                                                std::string_view collection, std::string_view key) {
  auto row = read_head_row(scope, branch, collection, key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row && !(*row)->is_tombstone) {
    auto record = read_stored_vector_record(collection, key, **row);
    if (!record) return std::unexpected(std::move(record.error()));
    return KeyRevisionState{record->vector_revision, true};
  }
  auto history = read_history_rows(scope.database.storage(), vector_storage_row(branch, scope.space, collection, key),
                                   /*include_tombstones=*/false);
  if (!history) return std::unexpected(std::move(history.error()));
  for (const EngineRow& version : *history) {
    if (version.is_tombstone) continue;
    auto record = read_stored_vector_record(collection, key, version);
    if (!record) return std::unexpected(std::move(record.error()));
    return KeyRevisionState{record->vector_revision, false};
  }
  return KeyRevisionState{};
}

}  // namespace

std::expected<std::optional<std::uint64_t>, EngineError> latest_vector_revision(const VectorDataScope& scope,
                                                                                const BranchRecord& branch,
                                                                                std::string_view collection,
                                                                                std::string_view key) {
  auto state = key_revision_state(scope, branch, collection, key);
  if (!state) return std::unexpected(std::move(state.error()));
  return state->revision;
}

namespace {

// The revision state of a key, from the collection's store when it stands at
// the head: a live key's revision is in its slot, and a key that is neither
// live nor deleted there has no row at all. A deleted key's revision lies in
// its history, read from storage.
std::expected<KeyRevisionState, EngineError> head_revision_state(const VectorDataScope& scope,
                                                                 const BranchRecord& branch,
                                                                 std::string_view collection,
                                                                 const EmbeddingStore* head, std::string_view key) {
  if (head != nullptr) {
    if (auto index = head->find(key)) return KeyRevisionState{head->slot(*index).vector_revision, true};
    if (!head->deleted(key)) return KeyRevisionState{};
  }
  return key_revision_state(scope, branch, collection, key);
}

// The batch upsert once the store is taken: `head` is the store when it
// stands at the write's start. The committed rows and the commit's version
// are left in `committed` and `commit_version` for the store.
std::expected<VectorBatchUpsertOutcome, EngineError> upsert_entries(const VectorDataScope& scope,
                                                                    const BranchRecord& branch,
                                                                    std::string_view collection,
                                                                    std::vector<VectorUpsertEntry>& entries,
                                                                    const EmbeddingStore* head,
                                                                    CommittedVectorRows& committed,
                                                                    std::optional<std::uint64_t>& commit_version) {
  const std::size_t count = entries.size();
  // The entries in key order (input order among equal keys): each run of one
  // key takes revisions one after another, and its last entry is written.
  std::vector<std::uint32_t> order(count);
  for (std::size_t e = 0; e < count; ++e) order[e] = static_cast<std::uint32_t>(e);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return entries[x].key < entries[y].key; });
  std::vector<bool> first_of_key(count, false);
  for (std::size_t r = 0; r < count; ++r) {
    first_of_key[order[r]] = r == 0 || entries[order[r - 1]].key != entries[order[r]].key;
  }

  // Each key's state at the head, looked up in input order.
  std::vector<KeyRevisionState> states(count);
  for (std::size_t e = 0; e < count; ++e) {
    if (!first_of_key[e]) continue;
    auto state = head_revision_state(scope, branch, collection, head, entries[e].key);
    if (!state) return std::unexpected(std::move(state.error()));
    states[e] = *state;
  }

  VectorBatchUpsertOutcome outcome;
  outcome.revisions.assign(count, 0);
  outcome.created.assign(count, false);
  std::vector<std::uint32_t> written;  // the last entry of each key, key order
  for (std::size_t r = 0; r < count;) {
    const std::uint32_t first = order[r];
    std::uint64_t revision = states[first].revision.value_or(0);
    outcome.created[first] = !states[first].live;
    std::size_t end = r;
    for (; end < count && entries[order[end]].key == entries[first].key; ++end) {
      revision = next_revision(revision);
      outcome.revisions[order[end]] = revision;
    }
    written.push_back(order[end - 1]);
    r = end;
  }

  std::vector<RowMutation> mutations;
  mutations.reserve(written.size());
  for (std::uint32_t e : written) {
    VectorUpsertEntry& entry = entries[e];
    // Metadata given as text joins this road as its tree.
    if (!entry.metadata && !entry.metadata_text.empty()) {
      if (auto tree = json::parse(entry.metadata_text)) entry.metadata = std::move(*tree);
      entry.metadata_text.clear();
    }
    auto value = encode_stored_vector_record(collection, entry.key, outcome.revisions[e], entry.embedding_values(),
                                             entry.metadata);
    if (!value) return std::unexpected(std::move(value.error()));
    mutations.push_back(
        RowMutation::put(vector_storage_row(branch, scope.space, collection, entry.key), std::move(*value)));
  }
  auto receipt = commit_vector_writes(scope, branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  outcome.commit = *receipt;
  commit_version = receipt->version;
  committed.stored.reserve(written.size());
  for (std::uint32_t e : written) {
    VectorUpsertEntry& entry = entries[e];
    std::vector<float> embedding = entry.embedding.empty()
                                       ? std::vector<float>(entry.embedding_view.begin(), entry.embedding_view.end())
                                       : std::move(entry.embedding);
    committed.stored.push_back(VectorEntry{std::move(entry.key), std::move(embedding), std::move(entry.metadata),
                                           outcome.revisions[e], receipt->version, receipt->timestamp});
  }
  return outcome;
}

}  // namespace

std::expected<VectorBatchUpsertOutcome, EngineError> upsert_vectors(const VectorDataScope& scope,
                                                                    std::string_view collection,
                                                                    std::vector<VectorUpsertEntry> entries) {
  auto target = write_target(scope, collection);
  if (!target) return std::unexpected(std::move(target.error()));
  for (const VectorUpsertEntry& entry : entries) {
    if (auto checked = check_dimension(target->collection.config, entry.embedding_values().size()); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (entries.empty()) return VectorBatchUpsertOutcome{};

  auto start = read_vector_write_start(scope, target->branch);
  if (!start) return std::unexpected(std::move(start.error()));
  auto held = take_write_embeddings(scope, target->branch, collection, target->collection.config.dimension, *start);
  if (!held) return std::unexpected(std::move(held.error()));
  CommittedVectorRows committed;
  std::optional<std::uint64_t> commit_version;
  auto outcome = upsert_entries(scope, target->branch, collection, entries,
                                held->current ? held->cached.store.get() : nullptr, committed, commit_version);
  return_write_embeddings(scope, target->branch, collection, std::move(*held), commit_version, std::move(committed));
  return outcome;
}

std::expected<void, EngineError> upsert_vector_batches(const VectorDataScope& scope, std::string_view collection,
                                                       std::span<std::vector<VectorUpsertEntry>> batches,
                                                       std::size_t rows_to_come) {
  auto target = write_target(scope, collection);
  if (!target) return std::unexpected(std::move(target.error()));
  const BranchRecord& branch = target->branch;
  // A batch of another dimension fails as its own call would, once the
  // batches before it are written.
  std::optional<EngineError> stopped;
  std::size_t usable = 0;
  for (; usable < batches.size(); ++usable) {
    for (const VectorUpsertEntry& entry : batches[usable]) {
      if (auto checked = check_dimension(target->collection.config, entry.embedding_values().size()); !checked) {
        stopped = std::move(checked.error());
        break;
      }
    }
    if (stopped) break;
  }
  auto start = read_vector_write_start(scope, branch);
  if (!start) return std::unexpected(std::move(start.error()));
  auto held = take_write_embeddings(scope, branch, collection, target->collection.config.dimension, *start);
  if (!held) return std::unexpected(std::move(held.error()));
  const EmbeddingStore* head = held->current ? held->cached.store.get() : nullptr;

  // Each key's revision continues from its state at the head (no key is in
  // two batches), its record encoded as upsert_entries encodes it. The
  // records are written one after another into one buffer (value_ends marks
  // where each ends) rather than each into its own.
  std::string record_bytes;
  std::vector<std::size_t> value_ends;
  std::vector<storage::BytesView> keys, value_views;
  std::vector<std::uint64_t> revisions;
  std::vector<std::size_t> ends, batch_of;  // batch_of: the input batch of each committing batch
  {
    // Sized once from the batches (a record is its names and fixed fields,
    // the key, and at most 18 bytes a number), so that the buffer is not
    // copied as it grows.
    std::size_t rows = 0;
    std::size_t key_bytes = 0;
    for (std::size_t b = 0; b < usable; ++b) {
      rows += batches[b].size();
      for (const VectorUpsertEntry& entry : batches[b]) key_bytes += entry.key.size();
    }
    record_bytes.reserve(key_bytes + rows * (collection.size() + 96 + 18 * target->collection.config.dimension));
    advise_huge_pages(record_bytes.data(), record_bytes.capacity());
  }
  for (std::size_t b = 0; b < usable && !stopped; ++b) {
    if (batches[b].empty()) continue;
    const std::size_t before = value_ends.size();
    for (const VectorUpsertEntry& entry : batches[b]) {
      auto state = head_revision_state(scope, branch, collection, head, entry.key);
      if (!state) {
        stopped = std::move(state.error());
        break;
      }
      const std::uint64_t revision = next_revision(state->revision.value_or(0));
      const std::span<const float> embedding = entry.embedding_values();
      auto value = entry.metadata || entry.metadata_text.empty()
                       ? append_stored_vector_record(record_bytes, collection, entry.key, revision, embedding,
                                                     entry.metadata)
                       : append_stored_vector_record(record_bytes, collection, entry.key, revision, embedding,
                                                     entry.metadata_text);
      if (!value) {
        stopped = std::move(value.error());
        break;
      }
      value_ends.push_back(record_bytes.size());
      revisions.push_back(revision);
    }
    if (stopped) {
      value_ends.resize(before);
      revisions.resize(before);
      record_bytes.resize(value_ends.empty() ? 0 : value_ends.back());
      break;
    }
    ends.push_back(value_ends.size());
    batch_of.push_back(b);
  }

  std::vector<BulkCommitPoint> points(ends.size());
  std::size_t committed = 0;  // batches written
  bool commit_failed = false;
  if (!ends.empty()) {
    keys.reserve(value_ends.size());
    value_views.reserve(value_ends.size());
    for (std::size_t b = 0; b < ends.size(); ++b) {
      for (const VectorUpsertEntry& entry : batches[batch_of[b]]) keys.push_back(storage::view_of(entry.key));
    }
    // The records are handed to storage with their buffer, which an
    // in-memory table may keep and point into rather than copy them (the
    // room past them is never written: none of it is resident beyond the
    // huge page the last record ends in).
    auto records = std::make_shared<const std::string>(std::move(record_bytes));
    const storage::BytesView all_records = storage::view_of(*records);
    for (std::size_t i = 0; i < value_ends.size(); ++i) {
      const std::size_t start = i == 0 ? 0 : value_ends[i - 1];
      value_views.push_back(all_records.subspan(start, value_ends[i] - start));
    }
    const storage::Bytes space{storage_space_id(EngineStorageSpace::VectorRows)};
    // A vector row's key is the collection's row prefix and the vector key as it is.
    const RowKey prefix = vector_rows_prefix(scope.space, collection);
    const DataScope data = scope.data_scope();
    BulkBatchRows bulk{space, prefix, keys, value_views, ends};
    bulk.values_kept_bytes = records->size();
    bulk.values_keeper = std::move(records);
    auto written = commit_batches_in_bulk(
        data, branch, bulk,
        [&](std::size_t b) -> std::expected<void, EngineError> {
          const std::size_t first = b == 0 ? 0 : ends[b - 1];
          std::vector<RowMutation> mutations;
          mutations.reserve(ends[b] - first);
          for (std::size_t i = first; i < ends[b]; ++i) {
            mutations.push_back(RowMutation::put(
                StorageRowKey{vector_row_key(scope.space, collection, storage::text_of(keys[i])), branch.storage_branch_id,
                              EngineStorageSpace::VectorRows},
                storage::Bytes(value_views[i].begin(), value_views[i].end())));
          }
          auto receipt = commit_vector_writes(scope, branch, std::move(mutations));
          if (!receipt) return std::unexpected(std::move(receipt.error()));
          points[b] = {receipt->version, receipt->timestamp};
          return {};
        },
        points);
    for (; committed < points.size() && points[committed].version != 0; ++committed) {
    }
    if (!written) {
      stopped = std::move(written.error());
      commit_failed = true;
    }
  }

  // The store follows the batches written, as it follows each upsert: the
  // entries move into it straight from their batches.
  if (committed > 0 && held->current) {
    EmbeddingStore& store = *held->cached.store;
    store.reserve(std::max(ends[committed - 1], rows_to_come));
    std::size_t row = 0;
    for (std::size_t b = 0; b < committed; ++b) {
      std::vector<VectorUpsertEntry>& batch = batches[batch_of[b]];
      store.put_committed(batch, std::span<const std::uint64_t>(revisions).subspan(row, batch.size()),
                          points[b].version, points[b].timestamp);
      row += batch.size();
    }
    // A batch whose commit failed may yet have taken effect: then only the
    // branch head, which it moved, tells that the store lacks its rows.
    if (commit_failed) {
      held->cached.point.head_version = points[committed - 1].version;
    } else {
      tag_with_commit(scope, held->cached, points[committed - 1].version);
    }
  }
  return_write_embeddings(scope, branch, collection, std::move(*held), std::nullopt, {});
  if (stopped) return std::unexpected(std::move(*stopped));
  return {};
}

std::expected<VectorUpsertOutcome, EngineError> upsert_vector(const VectorDataScope& scope,
                                                              std::string_view collection, std::string key,
                                                              std::vector<float> embedding,
                                                              std::optional<json::Value> metadata) {
  std::vector<VectorUpsertEntry> entries;
  entries.push_back(VectorUpsertEntry{std::move(key), std::move(embedding), std::move(metadata)});
  auto batch = upsert_vectors(scope, collection, std::move(entries));
  if (!batch) return std::unexpected(std::move(batch.error()));
  return VectorUpsertOutcome{*batch->commit, batch->revisions.front(), batch->created.front()};
}

std::expected<VectorUpdateOutcome, EngineError> update_vector_embedding(const VectorDataScope& scope,
                                                                        std::string_view collection, std::string key,
                                                                        std::vector<float> embedding) {
  auto target = write_target(scope, collection);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto checked = check_dimension(target->collection.config, embedding.size()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto record = read_live_record(scope, target->branch, collection, key);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return VectorUpdateOutcome{std::move(key), false, std::nullopt, std::nullopt};
  (*record)->embedding = std::move(embedding);
  return rewrite_record(scope, target->branch, collection, std::move(key), std::move(**record));
}

std::expected<VectorUpdateOutcome, EngineError> update_vector_metadata(const VectorDataScope& scope,
                                                                       std::string_view collection, std::string key,
                                                                       json::Object patch) {
  auto target = write_target(scope, collection);
  if (!target) return std::unexpected(std::move(target.error()));
  auto record = read_live_record(scope, target->branch, collection, key);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return VectorUpdateOutcome{std::move(key), false, std::nullopt, std::nullopt};

  // The decoded record holds an object or nothing (its reader checks that).
  // Each field of the patch replaces the stored field of its name whole.
  std::map<std::string, json::Value> fields;
  if ((*record)->metadata) {
    for (json::Member& member : (*record)->metadata->as_object()) fields.insert_or_assign(std::move(member.first), std::move(member.second));
  }
  for (json::Member& field : patch) fields.insert_or_assign(std::move(field.first), std::move(field.second));
  json::Object merged;
  merged.reserve(fields.size());
  for (auto& [name, value] : fields) merged.emplace_back(name, std::move(value));
  auto checked = validate_vector_metadata(json::Value(std::move(merged)));
  if (!checked) return std::unexpected(std::move(checked.error()));
  (*record)->metadata = std::move(*checked);
  return rewrite_record(scope, target->branch, collection, std::move(key), std::move(**record));
}

}  // namespace velmor::engine
