// kv writes: put and delete of one key or of a list of keys, each call one
// commit.

#include <utility>

#include "engine/data/branch_resolution.h"
#include "engine/data/kv/kv_rows.h"
#include "engine/data/kv/kv_service.h"
#include "engine/control/database.h"
#include "engine/data/bulk_commit.h"
#include "engine/data/data_commit.h"
#include "engine/space/space_mutations.h"

namespace velmor::engine {

namespace {

EngineError empty_batch_error() {
  return EngineError::new_error("invalid_argument.engine.kv_batch", "KV batch must contain at least one mutation");
}

// Whether the head holds a live value for the row. A deletion marker is no
// live value.
std::expected<bool, EngineError> head_has_live_value(const DataScope& scope, StorageRowKey& row) {
  return head_has_live_row(scope.database.storage(), row);
}

}  // namespace

std::expected<RowKey, EngineError> check_kv_batch_unique_keys(const DataScope& scope, storage::BytesView key,
                                                              KvDuplicateSet& seen) {
  RowKey row_key = kv_row_key(scope.space, key);
  if (!seen.insert(row_key).second) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.kv_batch_duplicate_key",
                                                  "KV batch contains duplicate keys"));
  }
  return row_key;
}

std::expected<CommitReceipt, EngineError> commit_kv_mutations(const DataScope& scope, const BranchRecord& branch,
                                                              std::vector<RowMutation> mutations) {
  if (mutations.empty()) return std::unexpected(empty_batch_error());
  return commit_data_mutations(scope, branch, std::move(mutations));
}

std::expected<KvBatchPutResult, EngineError> kv_batch_put(const DataScope& scope, std::vector<KvEntry> entries) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));

  KvDuplicateSet seen;
  std::vector<RowMutation> mutations;
  mutations.reserve(entries.size());
  KvBatchPutResult result;
  result.created.reserve(entries.size());
  for (KvEntry& entry : entries) {
    auto row_key = check_kv_batch_unique_keys(scope, entry.key, seen);
    if (!row_key) return std::unexpected(std::move(row_key.error()));
    StorageRowKey row = kv_storage_row(branch->storage_branch_id, std::move(*row_key));
    auto live = head_has_live_value(scope, row);
    if (!live) return std::unexpected(std::move(live.error()));
    result.created.push_back(!*live);
    // Written even when equal to the stored value: every put is a new version.
    mutations.push_back(RowMutation::put(std::move(row), std::move(entry.value)));
  }

  auto receipt = commit_kv_mutations(scope, *branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  result.receipt = *receipt;
  return result;
}

std::expected<CommitReceipt, EngineError> kv_batch_put_unread(const DataScope& scope,
                                                              std::span<const KvEntryView> entries) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (entries.empty()) return std::unexpected(empty_batch_error());
  // Built in storage's form: no engine mutation per row to make and convert.
  const storage::Bytes space{storage_space_id(EngineStorageSpace::KvRows)};
  return commit_in_fitting_parts(entries, [&](std::span<const KvEntryView> part) {
    std::vector<storage::CommitMutation> puts;
    puts.reserve(part.size());
    for (const KvEntryView& entry : part) {
      puts.push_back(storage::CommitMutation::put(space, kv_row_key(scope.space, entry.key),
                                                  storage::Bytes(entry.value.begin(), entry.value.end())));
    }
    return commit_storage_puts(scope, *branch, std::move(puts));
  });
}

std::expected<void, EngineError> kv_bulk_put(const DataScope& scope, std::span<const KvEntryView> entries,
                                             std::span<const std::size_t> ends,
                                             std::shared_ptr<const void> values_keeper,
                                             std::uint64_t values_kept_bytes) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  const storage::Bytes space{storage_space_id(EngineStorageSpace::KvRows)};
  // A kv row's key is the space's kv prefix and the caller's key as it is.
  const RowKey prefix = kv_family_prefix(scope.space);
  // Storage reads the keys and the values as fields of the entries.
  storage::StridedViews keys, values;
  if (!entries.empty()) {
    keys = storage::StridedViews::fields(&entries.front().key, entries.size(), sizeof(KvEntryView));
    values = storage::StridedViews::fields(&entries.front().value, entries.size(), sizeof(KvEntryView));
  }
  BulkBatchRows rows{space, prefix, keys, values, ends};
  rows.values_keeper = std::move(values_keeper);
  rows.values_kept_bytes = values_kept_bytes;
  return commit_batches_in_bulk(scope, *branch, rows,
                                [&](std::size_t b) -> std::expected<void, EngineError> {
                                  const std::size_t start = b == 0 ? 0 : ends[b - 1];
                                  auto receipt = kv_batch_put_unread(scope, entries.subspan(start, ends[b] - start));
                                  if (!receipt) return std::unexpected(std::move(receipt.error()));
                                  return {};
                                });
}

std::expected<KvBatchDeleteResult, EngineError> kv_batch_delete(const DataScope& scope,
                                                                std::vector<storage::Bytes> keys) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));

  KvDuplicateSet seen;
  std::vector<RowMutation> mutations;
  KvBatchDeleteResult result;
  result.deleted.reserve(keys.size());
  for (const storage::Bytes& key : keys) {
    auto row_key = check_kv_batch_unique_keys(scope, key, seen);
    if (!row_key) return std::unexpected(std::move(row_key.error()));
    StorageRowKey row = kv_storage_row(branch->storage_branch_id, std::move(*row_key));
    auto live = head_has_live_value(scope, row);
    if (!live) return std::unexpected(std::move(live.error()));
    result.deleted.push_back(*live);
    if (*live) mutations.push_back(RowMutation::del(std::move(row)));
  }
  if (result.deleted.empty()) return std::unexpected(empty_batch_error());
  // Nothing live: nothing to commit, and no receipt.
  if (mutations.empty()) return result;

  auto receipt = commit_kv_mutations(scope, *branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  result.receipt = *receipt;
  return result;
}

std::expected<KvPutResult, EngineError> kv_put(const DataScope& scope, storage::BytesView key, storage::Bytes value) {
  // One key needs neither the duplicate check nor the lists of a batch: the
  // row goes straight into the commit.
  auto found = find_branch(scope);
  if (!found) return std::unexpected(std::move(found.error()));
  const BranchRecord& branch = **found;
  StorageRowKey row = kv_storage_row(branch.storage_branch_id, kv_row_key(scope.space, key));
  // "created" or "updated" comes from the commit, which finds the key's
  // newest version while it places the row, with no read ahead of it.
  bool live = false;
  // Written even when equal to the stored value: every put is a new version.
  auto receipt = commit_data_mutation(scope, branch, RowMutation::put(std::move(row), std::move(value)), &live);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return KvPutResult{*receipt, !live};
}

std::expected<KvDeleteResult, EngineError> kv_delete(const DataScope& scope, storage::BytesView key) {
  auto found = find_branch(scope);
  if (!found) return std::unexpected(std::move(found.error()));
  const BranchRecord& branch = **found;
  StorageRowKey row = kv_storage_row(branch.storage_branch_id, kv_row_key(scope.space, key));
  auto live = head_has_live_row(scope.database.storage(), row);
  if (!live) return std::unexpected(std::move(live.error()));
  // Nothing live: nothing to commit, and no receipt.
  if (!*live) return KvDeleteResult{std::nullopt, false};
  auto receipt = commit_data_mutation(scope, branch, RowMutation::del(std::move(row)));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return KvDeleteResult{*receipt, true};
}

}  // namespace velmor::engine
