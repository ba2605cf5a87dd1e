// kv point reads: one key or a list of keys, at the head or as of a commit
// timestamp.

#include <utility>

#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/kv/kv_rows.h"
#include "engine/data/kv/kv_service.h"

namespace velmor::engine {

namespace {

// The live value of one key on the branch, or none for no row or a deletion
// marker.
std::expected<std::optional<KvReadValue>, EngineError> read_live_value(const DataScope& scope,
                                                                       const BranchRecord& branch,
                                                                       storage::BytesView key, AsOfPoint at) {
  auto found = read_point_row(scope.database.storage(),
                              kv_storage_row(branch.storage_branch_id, kv_row_key(scope.space, key)), at);
  if (!found) return std::unexpected(std::move(found.error()));
  // An absent row and a tombstone give the same empty answer, so callers cannot tell a deleted key
  // from one that was never written.
  if (!*found || (*found)->is_tombstone) return std::optional<KvReadValue>{};
  // Version and timestamp are copied out first, because the next step moves the row away.
  const std::uint64_t version = (*found)->commit_version;
  const std::uint64_t timestamp = (*found)->timestamp;
  auto value = kv_row_value(std::move(**found));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<KvReadValue>{KvReadValue{std::move(*value), version, timestamp}};
}

// Shared by the head and as-of reads, which differ only in the point they pass. The branch lookup
// result is dereferenced twice here, unlike that of `resolve_branch` in the batch calls.
std::expected<std::optional<KvReadValue>, EngineError> get_at(const DataScope& scope, storage::BytesView key,
                                                              AsOfPoint at) {
  auto branch = find_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  return read_live_value(scope, **branch, key, at);
}

}  // namespace

std::expected<std::optional<KvReadValue>, EngineError> kv_get(const DataScope& scope, storage::BytesView key) {
  return get_at(scope, key, AsOfPoint::latest());
}

std::expected<std::optional<KvReadValue>, EngineError> kv_get_as_of(const DataScope& scope, storage::BytesView key,
                                                                    std::uint64_t as_of) {
  return get_at(scope, key, AsOfPoint::at_timestamp(as_of));
}

// Goes through the full read, so a row whose value cannot be extracted gives an error here rather
// than true.
std::expected<bool, EngineError> kv_exists(const DataScope& scope, storage::BytesView key) {
  auto value = kv_get(scope, key);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->has_value();
}

// Answers by position: `values[i]` belongs to `keys[i]`, a missing or deleted key leaves an empty
// slot, and a repeated key is read again for its own slot. The branch is resolved once for the
// whole list.
std::expected<std::vector<std::optional<KvReadValue>>, EngineError> kv_batch_get(
    const DataScope& scope, const std::vector<storage::Bytes>& keys) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  std::vector<std::optional<KvReadValue>> values;
  values.reserve(keys.size());
  for (const storage::Bytes& key : keys) {
    auto value = read_live_value(scope, *branch, key, AsOfPoint::latest());
    // One failed read discards the values gathered so far and fails the whole batch.
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

// Keeps the same positional order as `kv_batch_get`, with false for both missing and deleted keys.
// An empty list still resolves the branch, so a branch error is reported even with nothing to look
// up.
std::expected<std::vector<bool>, EngineError> kv_batch_exists(const DataScope& scope,
                                                              const std::vector<storage::Bytes>& keys) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  std::vector<bool> answers;
  answers.reserve(keys.size());
  for (const storage::Bytes& key : keys) {
    // Only the presence of a live row counts; its value bytes are not read.
    auto found = read_point_row(scope.database.storage(),
                                kv_storage_row(branch->storage_branch_id, kv_row_key(scope.space, key)),
                                AsOfPoint::latest());
    if (!found) return std::unexpected(std::move(found.error()));
    // Presence is tested first, since the tombstone flag can only be read from a row that exists.
    answers.push_back(found->has_value() && !(*found)->is_tombstone);
  }
  return answers;
}

}  // namespace velmor::engine
