/*
 * Gives a new branch its own copies of the source branch's vector index manifests, so that it can
 * use the index files the source already has. One function scans and rewrites manifests as of a
 * chosen point, and the other picks that point and commits the result to the target.
 */
#include "engine/data/vector_index/vector_manifest_fork.h"

#include <utility>

#include "engine/data/vector_index/vector_index_manifest.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {
namespace {

constexpr std::string_view kHistoryUnavailableCode = "history_unavailable.engine.persistence_history";

}  // namespace

std::expected<std::vector<RowMutation>, EngineError> collect_forked_vector_index_manifests(
    EngineStorage& storage, const BranchRecord& source, const BranchRecord& target, std::uint64_t fork_version,
    AsOfPoint at) {
  auto rows = scan_prefix_rows(storage, source.storage_branch_id, EngineStorageSpace::BranchControlRows,
                               storage::bytes_of(kVectorIndexManifestKeyPrefix), at, std::nullopt, std::nullopt);
  std::vector<RowMutation> puts;
  if (!rows) {
    // A fork point before the source's first commit: the source held no
    // manifest there.
    if (rows.error().code() == kHistoryUnavailableCode) return puts;
    return std::unexpected(std::move(rows.error()));
  }
  for (const EngineRow& row : *rows) {
    // Rows that cannot be used are skipped here and below instead of failing the fork. The target
    // then has no manifest for that collection, which a search classifies as missing.
    if (row.is_tombstone || !row.value) continue;
    auto parts = decode_vector_index_manifest_key(row.key);
    if (!parts) continue;
    auto body = decode_vector_index_manifest(*row.value);
    if (!body) continue;
    // The body must agree with the source branch and with the key it was found under, since
    // re-encoding would otherwise give an outdated manifest a valid target identity.
    if (body->branch_id != source.storage_branch_id || body->branch_generation != source.generation ||
        body->space != parts->space || body->collection != parts->collection) {
      continue;
    }
    auto value = encode_vector_index_manifest(
        manifest_body_for_branch(*body, target.storage_branch_id, target.generation, fork_version));
    // Encoding can fail even for a manifest that decoded: an absent cap takes four characters as
    // null, while a fork version can take up to 20 digits, so the copy may exceed the size limit.
    if (!value) return std::unexpected(std::move(value.error()));
    puts.push_back(RowMutation::put(StorageRowKey{vector_index_manifest_key(parts->space, parts->collection),
                                                  target.storage_branch_id, EngineStorageSpace::BranchControlRows},
                                    std::move(*value)));
  }
  return puts;
}

std::expected<void, EngineError> copy_vector_index_manifests_at_fork(EngineStorage& storage,
                                                                     const BranchRecord& source,
                                                                     const BranchRecord& target,
                                                                     std::uint64_t fork_version,
                                                                     std::optional<std::uint64_t> fork_timestamp) {
  if (fork_version == 0) return {};
  const AsOfPoint fork_point =
      fork_timestamp ? AsOfPoint::at_timestamp(*fork_timestamp) : AsOfPoint::at_version(fork_version);
  auto puts = collect_forked_vector_index_manifests(storage, source, target, fork_version, fork_point);
  if (!puts) return std::unexpected(std::move(puts.error()));
  // The second scan reads the source's latest rows and runs only if the first produced no copy at
  // all. Its refs are still capped at fork_version, not at the latest version.
  if (puts->empty()) {
    puts = collect_forked_vector_index_manifests(storage, source, target, fork_version, AsOfPoint::latest());
    if (!puts) return std::unexpected(std::move(puts.error()));
  }
  if (puts->empty()) return {};
  // All copies go into one commit request carrying the target's generation.
  auto committed =
      commit_rows(storage, RowCommitRequest{target.generation, std::move(*puts), target.storage_branch_id});
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace velmor::engine
