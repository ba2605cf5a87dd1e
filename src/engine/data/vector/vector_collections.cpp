// Vector collections: the configuration row of each collection, created,
// read with its live vector count, listed, given an embedding model once and
// deleted (with its vectors when forced).

#include <algorithm>
#include <utility>

#include "engine/codec/vector_records.h"
#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/vector/vector_artifact_store.h"
#include "engine/data/vector/vector_rows.h"
#include "engine/data/vector/vector_service.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

// Used where an absent collection is an error; find_vector_collection and get_vector_collection
// report absence as an empty optional instead.
EngineError collection_missing() {
  return EngineError::new_error("not_found.engine.vector_collection", "vector collection does not exist");
}

// For a row that is not a tombstone yet carries no value: that is reported as data loss, not as a
// missing collection.
EngineError collection_without_value() {
  return EngineError::new_error("data_loss.engine.vector_collection", "stored vector collection row is missing a value");
}

// The result has two layers: an error means the read failed, an empty optional means no row was
// found. The row can also be a tombstone, so callers test it with is_live before using it.
std::expected<std::optional<EngineRow>, EngineError> read_collection_row(const VectorDataScope& scope,
                                                                         const BranchRecord& branch,
                                                                         std::string_view collection, AsOfPoint at) {
  return read_point_row(scope.database.storage(), collection_storage_row(branch, scope.space, collection), at);
}

// A row never written and a deleted row count alike as absent. This is what lets a deleted name be
// created again.
bool is_live(const std::optional<EngineRow>& row) { return row && !row->is_tombstone; }

// Counts by scanning every vector row of the collection, so the cost grows with its size.
// Tombstones come back from the scan and are left out: five rows with two tombstones count as 3.
std::expected<std::uint64_t, EngineError> count_live_vectors(const VectorDataScope& scope, const BranchRecord& branch,
                                                             std::string_view collection, AsOfPoint at) {
  auto rows = scan_collection_rows(scope, branch, collection, at);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return static_cast<std::uint64_t>(
      std::count_if(rows->begin(), rows->end(), [](const EngineRow& row) { return !row.is_tombstone; }));
}

// The info of a live collection row: its name from the key, its config, and
// the live vectors under it now.
std::expected<VectorCollectionInfo, EngineError> load_vector_collection_config(const VectorDataScope& scope,
                                                                               const BranchRecord& branch,
                                                                               const EngineRow& row) {
  // The name is recovered from the key because a listing has only the row at hand. It is needed
  // before the value, since both the config decoder and the count take it.
  auto name = decode_vector_collection_row_key(scope.space, row.key);
  if (!name) return std::unexpected(std::move(name.error()));
  if (!row.value) return std::unexpected(collection_without_value());
  auto config = decode_stored_collection_config(*name, *row.value);
  if (!config) return std::unexpected(std::move(config.error()));
  // The count is read at the latest state, whatever point the row came from, so callers pass rows
  // read at the latest state to keep the two in step.
  auto count = count_live_vectors(scope, branch, *name, AsOfPoint::latest());
  if (!count) return std::unexpected(std::move(count.error()));
  // The version and timestamp are those of the configuration row's own commit; later vector writes
  // do not show in them.
  return VectorCollectionInfo{std::move(*name), std::move(*config), *count, row.commit_version, row.timestamp};
}

}  // namespace

// Resolves the branch named by the scope. The operations here do this once at their start and pass
// the record on, so that their reads and writes address the same branch.
std::expected<BranchRecord, EngineError> resolve_vector_branch(const VectorDataScope& scope) {
  return resolve_branch(scope.data_scope());
}

// The strict form of find_vector_collection: absence becomes a not_found error, so callers can use
// the config without another test.
std::expected<RequiredCollection, EngineError> require_vector_collection(const VectorDataScope& scope,
                                                                         const BranchRecord& branch,
                                                                         std::string_view collection, AsOfPoint at) {
  auto found = find_vector_collection(scope, branch, collection, at);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(collection_missing());
  // The first dereference opens the expected, the second the optional; both were checked above.
  return std::move(**found);
}

std::expected<std::optional<RequiredCollection>, EngineError> find_vector_collection(const VectorDataScope& scope,
                                                                                    const BranchRecord& branch,
                                                                                    std::string_view collection,
                                                                                    AsOfPoint at) {
  // At the latest state the configuration is kept between commands: the
  // count is read before the row, so a change made under the read moves it.
  const bool latest = at == AsOfPoint::latest();
  CollectionConfigCache& known = scope.vector_artifacts.collection_configs();
  // This must stay ahead of the row read. If a write falls between the two, the config is
  // remembered under the older epoch, and a later lookup with the newer epoch does not take it for
  // current. Reading the epoch afterwards could file an old config under the new epoch.
  const std::uint64_t epoch = scope.database.storage().family_epochs().of(RowFamily::VectorCollection);
  // The branch generation is part of the address, so a config kept under one generation is not
  // found under another.
  CollectionConfigCache::Address address{branch.storage_branch_id, branch.generation, scope.space,
                                         std::string(collection)};
  // The address carries no point in time, so reads at an earlier point neither consult the cache
  // here nor fill it below. Otherwise an old config could be answered as the latest one.
  if (latest) {
    if (auto kept = known.find(epoch, address)) {
      return std::optional<RequiredCollection>(RequiredCollection{std::move(kept->config), kept->row_version});
    }
  }
  auto row = read_collection_row(scope, branch, collection, at);
  if (!row) return std::unexpected(std::move(row.error()));
  // Absence returns before anything is remembered, so a missing collection is read from storage
  // again on each call.
  if (!is_live(*row)) return std::optional<RequiredCollection>{};
  if (!(*row)->value) return std::unexpected(collection_without_value());
  auto config = decode_stored_collection_config(collection, *(*row)->value);
  if (!config) return std::unexpected(std::move(config.error()));
  // The config is copied here because the return below moves it out. The epoch is the one taken
  // before the read, not a fresh one.
  if (latest) known.remember(epoch, std::move(address), KnownCollection{*config, (*row)->commit_version});
  return std::optional<RequiredCollection>(RequiredCollection{std::move(*config), (*row)->commit_version});
}

// Writes one configuration row in a single commit. Nothing is written when the name is already
// live or the config cannot be encoded.
std::expected<VectorCollectionInfo, EngineError> create_vector_collection(const VectorDataScope& scope,
                                                                          std::string_view collection,
                                                                          VectorCollectionConfig config) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // The row is read from storage directly, so the existence test does not depend on the config
  // cache.
  auto existing = read_collection_row(scope, *branch, collection, AsOfPoint::latest());
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (is_live(*existing)) {
    return std::unexpected(
        EngineError::new_error("already_exists.engine.vector_collection", "vector collection already exists"));
  }
  // The value is encoded before the mutation list is built, so an encoding error leaves storage
  // untouched.
  auto value = encode_stored_collection_config(collection, config);
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(collection_storage_row(*branch, scope.space, collection), std::move(*value)));
  auto receipt = commit_vector_writes(scope, *branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // The info is assembled from the arguments and the commit receipt, without reading the row back.
  // The count is set to 0 without a scan.
  return VectorCollectionInfo{std::string(collection), std::move(config), 0, receipt->version, receipt->timestamp};
}

// Reads the row itself instead of using find_vector_collection, because the info also needs the
// commit timestamp, which the cached form does not hold. A missing or deleted collection gives an
// empty optional, not an error.
std::expected<std::optional<VectorCollectionInfo>, EngineError> get_vector_collection(const VectorDataScope& scope,
                                                                                      std::string_view collection) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto row = read_collection_row(scope, *branch, collection, AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!is_live(*row)) return std::optional<VectorCollectionInfo>{};
  auto info = load_vector_collection_config(scope, *branch, **row);
  if (!info) return std::unexpected(std::move(info.error()));
  return std::optional<VectorCollectionInfo>(std::move(*info));
}

// Lists the live collections of the scope's space. Each one costs a scan of its vectors for the
// count, and one row that fails to decode fails the whole listing. In the scan the name b comes
// before aa; in the result aa comes first.
std::expected<std::vector<VectorCollectionInfo>, EngineError> list_vector_collections(const VectorDataScope& scope) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // The key prefix is built from the row family and the space alone, without a collection name, so
  // it covers the configuration rows of this space.
  auto rows = scan_prefix_rows(scope.database.storage(), branch->storage_branch_id,
                               EngineStorageSpace::VectorCollectionRows,
                               build_row_key(RowFamily::VectorCollection, scope.space), AsOfPoint::latest(),
                               std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<VectorCollectionInfo> infos;
  for (const EngineRow& row : *rows) {
    // Deleted collections still appear in the scan as tombstones. They have to be skipped before
    // loading, which reports a row without a value as data loss.
    if (row.is_tombstone) continue;
    auto info = load_vector_collection_config(scope, *branch, row);
    if (!info) return std::unexpected(std::move(info.error()));
    infos.push_back(std::move(*info));
  }
  // Rows sort by name length first; listings sort by the name's bytes.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const VectorCollectionInfo& a, const VectorCollectionInfo& b) { return a.name < b.name; });
  return infos;
}

// Returns true when the collection was deleted and false when there was none to delete. Without
// force, one live vector is enough to refuse, and then nothing is written.
std::expected<bool, EngineError> delete_vector_collection(const VectorDataScope& scope, std::string_view collection,
                                                          bool force) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto row = read_collection_row(scope, *branch, collection, AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  // Deleting an absent or already deleted collection succeeds with false and makes no commit, so
  // the call can be repeated.
  if (!is_live(*row)) return false;
  // The vectors are scanned even without force, since this is how the collection is found to be
  // empty or not.
  auto rows = scan_collection_rows(scope, *branch, collection, AsOfPoint::latest());
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<RowMutation> mutations;
  for (EngineRow& vector_row : *rows) {
    // Tombstones neither block an unforced delete nor need deleting again. With three rows of
    // which one is a tombstone, a forced delete builds two vector deletes and then one for the
    // collection row.
    if (vector_row.is_tombstone) continue;
    if (!force) {
      return std::unexpected(EngineError::new_error(
          "failed_precondition.engine.vector_collection_not_empty",
          "vector collection `" + std::string(collection) +
              "` contains visible data; retry with force=true to delete it"));
    }
    // The key is moved out of the scanned row, which is not used afterwards; branch and storage
    // space complete the address.
    mutations.push_back(RowMutation::del(
        StorageRowKey{std::move(vector_row.key), branch->storage_branch_id, EngineStorageSpace::VectorRows}));
  }
  // The collection row goes last: a delete split over several commits that
  // stops part way leaves a smaller live collection, never vectors under a
  // deleted name.
  mutations.push_back(RowMutation::del(collection_storage_row(*branch, scope.space, collection)));
  // The list grows with the collection, so it goes through the chunked commit and its order
  // matters. An error here can follow chunks that were already committed; calling again with force
  // deletes what is left.
  auto receipt = commit_vector_writes_in_chunks(scope, *branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return true;
}

// Succeeds when the collection records no model or exactly this one, and writes nothing. With
// model a recorded, a passes and b fails; with none recorded, both pass. A missing collection is
// an error.
std::expected<void, EngineError> check_embedding_model_compatible(const VectorDataScope& scope,
                                                                  std::string_view collection,
                                                                  std::string_view model) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto required = require_vector_collection(scope, *branch, collection, AsOfPoint::latest());
  if (!required) return std::unexpected(std::move(required.error()));
  const auto& stored = required->config.embedding_model;
  // Names are compared byte for byte, so two spellings of one model count as different models.
  if (!stored || *stored == model) return {};
  return std::unexpected(EngineError::new_error(
      "failed_precondition.engine.embedding_model_mismatch",
      "vector collection `" + std::string(collection) + "` stores vectors from `" + *stored + "`; `" +
          std::string(model) + "` would mix two models in one collection, whose distances are not comparable"));
}

// Records the model once. Repeating the call with the same model returns the current info without
// a commit, and a different model is refused by the compatibility check.
std::expected<VectorCollectionInfo, EngineError> set_collection_embedding_model(const VectorDataScope& scope,
                                                                                std::string_view collection,
                                                                                std::string model) {
  // This runs first so that a conflicting model fails before the count scan below.
  if (auto compatible = check_embedding_model_compatible(scope, collection, model); !compatible) {
    return std::unexpected(std::move(compatible.error()));
  }
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // The row is read again because the check returns only success or failure, while the update
  // needs the full row, its config and its count.
  auto row = read_collection_row(scope, *branch, collection, AsOfPoint::latest());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!is_live(*row)) return std::unexpected(collection_missing());
  auto current = load_vector_collection_config(scope, *branch, **row);
  if (!current) return std::unexpected(std::move(current.error()));
  // A model that is already recorded has passed the check above, so there is nothing to write. The
  // info keeps the version and timestamp of the existing row.
  if (current->config.embedding_model) return std::move(*current);

  // The new config is derived from the stored one, so its other settings have to be carried into
  // the row, which is replaced as a whole.
  VectorCollectionConfig updated = with_embedding_model(current->config, std::move(model));
  auto value = encode_stored_collection_config(collection, updated);
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<RowMutation> mutations;
  mutations.push_back(RowMutation::put(collection_storage_row(*branch, scope.space, collection), std::move(*value)));
  auto receipt = commit_vector_writes(scope, *branch, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // The count was taken before the commit and is still used, since this commit touches only the
  // configuration row. Version and timestamp come from the receipt, as the row has just been
  // rewritten.
  return VectorCollectionInfo{std::string(collection), std::move(updated), current->count, receipt->version,
                              receipt->timestamp};
}

// Returns the model recorded at the given point, not the current one. If a model was declared at
// version 8, a request as of version 5 fails although the latest state has one.
std::expected<std::string, EngineError> require_collection_embedding_model(const VectorDataScope& scope,
                                                                           std::string_view collection,
                                                                           AsOfPoint at) {
  auto branch = resolve_vector_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto required = require_vector_collection(scope, *branch, collection, at);
  if (!required) return std::unexpected(std::move(required.error()));
  // The name is returned as a copy, since the config it sits in ends with this call.
  if (required->config.embedding_model) return *required->config.embedding_model;
  // The two messages differ because the remedy does: at the latest state a model can still be
  // declared, while a past state cannot be changed, so only passing a vector helps there.
  const std::string name(collection);
  std::string message =
      at == AsOfPoint::latest()
          ? "vector collection `" + name +
                "` records no embedding model, so text cannot be embedded for it; declare one with "
                "`vector collection set-embedding-model " +
                name + " <model>`, or pass a vector directly"
          : "vector collection `" + name +
                "` recorded no embedding model as of the requested snapshot, so text cannot be searched against "
                "it; a model declared since does not vouch for the vectors it held then \u2014 pass a vector "
                "directly";
  return std::unexpected(
      EngineError::new_error("failed_precondition.engine.embedding_model_missing", std::move(message)));
}

}  // namespace velmor::engine
