/*
 * Translates engine reads, scans, commits and branch operations into requests on the storage
 * runtime, and turns the rows, receipts and errors back into engine types. Keyed reads, scans and
 * commits refuse an empty key before storage is asked, and the collecting scans are built on the
 * visiting ones. The commit entry points meet in one helper, which advances the row family
 * counters before and after the storage call and drops remembered space checks when catalog rows
 * are touched. Those checks and counters, implemented at the end, are the shared state through
 * which a reader can notice a change that ran beside it.
 */
#include "engine/persistence/storage_access.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <utility>

#include "storage/api/branch_operations.h"
#include "storage/api/branch_timeline_api.h"
#include "storage/api/commit_entry.h"
#include "storage/api/runtime_reads.h"
#include "storage/api/storage_runtime.h"
#include "storage/commit/commit_batch.h"

namespace velmor::engine {

namespace {

using storage::StorageApiError;

// A space travels as one byte, its id. The catalog test further down relies on this when it reads
// only the front byte of a mutation's space.
storage::Bytes space_bytes(EngineStorageSpace space) { return storage::Bytes{storage_space_id(space)}; }

// Shared by the point reads, scans and commits, so an empty key, prefix or range bound is reported
// in the same way, under the argument name "key".
EngineError empty_component_error() {
  return EngineError::from_storage(StorageApiError{StorageApiError::InvalidArgument{"key", "component must not be empty"}});
}

// The kind decides how the bare number in the point is read, as a version or as a timestamp; for
// Latest the number is ignored.
storage::ReadTarget read_target(AsOfPoint at) {
  switch (at.kind) {
    case AsOfPoint::Kind::Latest:
      return storage::ReadTarget::latest();
    case AsOfPoint::Kind::Version:
      return storage::ReadTarget::at_version(at.value);
    case AsOfPoint::Kind::Timestamp:
      return storage::ReadTarget::at_timestamp(at.value);
  }
  // Each case above returns, so this line is reached only with a kind outside those three, which
  // then reads the latest state.
  return storage::ReadTarget::latest();
}

// Consumes the row: the key and value are moved out, and the version and timestamp wrappers are
// reduced to plain integers. The deleted flag is passed on, so a tombstone remains a row here.
EngineRow engine_row_from_storage(storage::ReadRow&& row) {
  return EngineRow{std::move(row.key), std::move(row.value), row.commit_version.value, row.commit_timestamp.value,
                   row.deleted};
}

std::vector<EngineRow> map_storage_rows(std::vector<storage::ReadRow>&& rows) {
  std::vector<EngineRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(engine_row_from_storage(std::move(row)));
  // The elements have been moved from by now, so the caller's vector is left empty instead of full
  // of spent rows.
  rows.clear();
  return out;
}

// The wall clock in microseconds since the Unix epoch; none before the epoch
// or past 64 bits.
std::optional<std::uint64_t> wall_clock_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // Without this exit the cast below would turn a negative count into a far future instant: -1
  // would become 2^64 - 1.
  if (micros < 0) return std::nullopt;
  return static_cast<std::uint64_t>(micros);
}

StorageBranchSummary summary_from_descriptor(const storage::BranchDescriptor& descriptor) {
  StorageBranchSummary summary;
  summary.branch_id = descriptor.branch_id;
  summary.generation = descriptor.generation;
  summary.created_at = descriptor.created_at;
  summary.deleted_at = descriptor.deleted_at;
  summary.state_revision = descriptor.epoch;
  summary.deleted = descriptor.deleted;
  // Only a branch with a fork source has a fork version; for others the field keeps its default.
  if (descriptor.fork_source) summary.fork_version = descriptor.fork_source->fork_version;
  return summary;
}

// Builds the one request shape that serves each kind of branch operation. The source branch is
// copied whatever the kind, while the operation's point is read only by the two forks at a point,
// as a version for one and as a timestamp for the other.
storage::BranchOperationRequest branch_request(const BranchId& target, const StorageBranchOperation& operation,
                                               std::optional<std::uint64_t> generation) {
  storage::BranchOperationRequest request;
  request.generation = generation;
  request.branch_id = target;
  request.source_branch_id = operation.source;
  switch (operation.kind) {
    case StorageBranchOperation::Kind::Create:
      request.kind = storage::BranchOperationKind::Create;
      break;
    case StorageBranchOperation::Kind::Describe:
      request.kind = storage::BranchOperationKind::Describe;
      break;
    case StorageBranchOperation::Kind::ForkFromHead:
      request.kind = storage::BranchOperationKind::ForkFromHead;
      break;
    case StorageBranchOperation::Kind::ForkAtVersion:
      request.kind = storage::BranchOperationKind::ForkAtVersion;
      request.version = storage::CommitVersion{operation.point};
      break;
    case StorageBranchOperation::Kind::ForkAtTimestamp:
      request.kind = storage::BranchOperationKind::ForkAtTimestamp;
      request.timestamp = storage::Timestamp{operation.point};
      break;
    case StorageBranchOperation::Kind::Delete:
      request.kind = storage::BranchOperationKind::Delete;
      break;
  }
  return request;
}

}  // namespace

// Keeps three outcomes apart: an error, an empty optional when storage finds no row, and a row
// whose tombstone flag the caller must still look at. The row key is taken by value so that its
// bytes can be moved into the request.
std::expected<std::optional<EngineRow>, EngineError> read_point_row(EngineStorage& storage, StorageRowKey row,
                                                                    AsOfPoint at) {
  if (row.key.empty()) return std::unexpected(empty_component_error());
  storage::PointReadRequest request{read_target(at), space_bytes(row.space), std::move(row.key), row.branch};
  auto found = storage::read_point(storage.runtime(), std::move(request));
  if (!found) return std::unexpected(EngineError::from_storage(std::move(found.error())));
  if (!*found) return std::optional<EngineRow>{};
  return std::optional<EngineRow>{engine_row_from_storage(std::move(**found))};
}

// Asks storage for a yes or no about the head, so no row is converted. The row is a mutable
// reference only because its key is lent to the request.
std::expected<bool, EngineError> head_has_live_row(EngineStorage& storage, StorageRowKey& row) {
  if (row.key.empty()) return std::unexpected(empty_component_error());
  // The key travels into the request and back rather than being copied.
  storage::PointReadRequest request{storage::ReadTarget::latest(), space_bytes(row.space), std::move(row.key),
                                    row.branch};
  auto live = storage::read_head_holds_live_row(storage.runtime(), request);
  // The key goes back before the error check, so a failed read does not leave the caller with an
  // emptied key.
  row.key = std::move(request.key);
  if (!live) return std::unexpected(EngineError::from_storage(std::move(live.error())));
  return *live;
}

// Folds a missing row, a tombstone and a row without a value into one empty optional; a caller
// that must tell them apart uses read_point_row. A value that is present but has no bytes is still
// returned as a value.
std::expected<std::optional<storage::Bytes>, EngineError> read_point_value(EngineStorage& storage,
                                                                           StorageRowKey row, AsOfPoint at) {
  auto found = read_point_row(storage, std::move(row), at);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || (*found)->is_tombstone || !(*found)->value) return std::optional<storage::Bytes>{};
  return std::optional<storage::Bytes>{std::move(*(*found)->value)};
}

namespace {

EngineRowView engine_row_view(const storage::ReadRowView& row) {
  return EngineRowView{row.key, row.value, row.commit_version.value, row.commit_timestamp.value, row.deleted};
}

// Copies the key and value bytes into owned buffers, so the row can outlive the visit that
// produced the view. An absent value stays absent and does not turn into empty bytes.
EngineRow engine_row_of(const EngineRowView& row) {
  return EngineRow{storage::Bytes(row.key.begin(), row.key.end()),
                   row.value ? std::optional<storage::Bytes>(storage::Bytes(row.value->begin(), row.value->end()))
                             : std::nullopt,
                   row.commit_version, row.timestamp, row.is_tombstone};
}

}  // namespace

// Hands each row to the visitor as a view and returns the count storage reports. The visitor's
// answer is passed straight back to storage. The prefix is taken by value and moved into the
// request, which lives until the visit has ended.
std::expected<std::uint64_t, EngineError> visit_prefix_rows(EngineStorage& storage, const BranchId& branch,
                                                            EngineStorageSpace space, storage::Bytes prefix,
                                                            AsOfPoint at, std::optional<std::uint64_t> limit,
                                                            std::optional<std::uint64_t> after_version,
                                                            EngineRowVisitor visit) {
  // A zero limit is answered before the prefix is checked, so limit 0 with an empty prefix gives 0
  // and not an error.
  if (limit && *limit == 0) return 0;
  if (prefix.empty()) return std::unexpected(empty_component_error());
  storage::PrefixScanRequest request;
  request.limit = limit;
  // Without a version from the caller the request keeps its default, and no lower version bound is
  // set here.
  if (after_version) request.above_version = storage::CommitVersion{*after_version};
  request.target = read_target(at);
  request.storage_space = space_bytes(space);
  request.prefix = std::move(prefix);
  request.branch_id = branch;
  // The lambda holds the visitor by reference, so it may be called only while this function is
  // running.
  auto visited = storage::visit_prefix(storage.runtime(), request,
                                       [&](const storage::ReadRowView& row) { return visit(engine_row_view(row)); });
  if (!visited) return std::unexpected(EngineError::from_storage(std::move(visited.error())));
  return *visited;
}

// Lets storage do the counting, so no row is converted or handed to a visitor. No limit is set on
// the request, and the point in time is chosen as in the scans.
std::expected<std::uint64_t, EngineError> count_live_prefix_rows(EngineStorage& storage, const BranchId& branch,
                                                                 EngineStorageSpace space, storage::Bytes prefix,
                                                                 AsOfPoint at) {
  if (prefix.empty()) return std::unexpected(empty_component_error());
  storage::PrefixScanRequest request;
  request.target = read_target(at);
  request.storage_space = space_bytes(space);
  request.prefix = std::move(prefix);
  request.branch_id = branch;
  auto counted = storage::count_live_prefix(storage.runtime(), request);
  if (!counted) return std::unexpected(EngineError::from_storage(std::move(counted.error())));
  return *counted;
}

// Collects owned rows through visit_prefix_rows, so the zero limit, the empty prefix and storage
// errors behave as they do there.
std::expected<std::vector<EngineRow>, EngineError> scan_prefix_rows(EngineStorage& storage, const BranchId& branch,
                                                                    EngineStorageSpace space, storage::Bytes prefix,
                                                                    AsOfPoint at, std::optional<std::uint64_t> limit,
                                                                    std::optional<std::uint64_t> after_version) {
  std::vector<EngineRow> out;
  auto visited = visit_prefix_rows(storage, branch, space, std::move(prefix), at, limit, after_version,
                                   [&](const EngineRowView& row) {
                                     // The view is turned into an owned row at once, because the
                                     // vector is returned after the visit is over.
                                     out.push_back(engine_row_of(row));
                                     return true;
                                   });
  // Rows gathered before a failure are dropped with the vector, so a caller gets the whole result
  // or an error, not a part of it.
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

// Either bound may be absent and is then passed to storage as absent. A bound that is present must
// hold at least one byte, and when both are present the start must sort strictly before the end.
std::expected<std::uint64_t, EngineError> visit_range_rows(EngineStorage& storage, const BranchId& branch,
                                                           EngineStorageSpace space, std::optional<storage::Bytes> start,
                                                           std::optional<storage::Bytes> end, AsOfPoint at,
                                                           std::optional<std::uint64_t> limit, EngineRowVisitor visit) {
  // As in the prefix visit, a zero limit wins over the checks below, so even reversed bounds give
  // 0 here.
  if (limit && *limit == 0) return 0;
  if ((start && start->empty()) || (end && end->empty())) return std::unexpected(empty_component_error());
  // Vector comparison is bytewise with a proper prefix first.
  if (start && end && !(*start < *end)) {
    // Equal bounds are refused as well as reversed ones: 01 41 to 01 41 fails the strict
    // comparison, while 01 41 to 01 41 00 passes because the shorter key sorts first.
    return std::unexpected(EngineError::from_storage(
        StorageApiError{StorageApiError::InvalidArgument{"range", "range start must be less than range end"}}));
  }
  storage::RangeScanRequest request;
  request.limit = limit;
  request.target = read_target(at);
  request.storage_space = space_bytes(space);
  // The bounds are moved only now, after the checks above have read them.
  request.start = std::move(start);
  request.end = std::move(end);
  request.branch_id = branch;
  auto visited = storage::visit_range(storage.runtime(), request,
                                      [&](const storage::ReadRowView& row) { return visit(engine_row_view(row)); });
  if (!visited) return std::unexpected(EngineError::from_storage(std::move(visited.error())));
  return *visited;
}

// The owning counterpart of visit_range_rows, which does the checking and the limiting. Unlike the
// prefix scan it offers no lower version bound.
std::expected<std::vector<EngineRow>, EngineError> scan_range_rows(EngineStorage& storage, const BranchId& branch,
                                                                   EngineStorageSpace space,
                                                                   std::optional<storage::Bytes> start,
                                                                   std::optional<storage::Bytes> end, AsOfPoint at,
                                                                   std::optional<std::uint64_t> limit) {
  std::vector<EngineRow> out;
  auto visited = visit_range_rows(storage, branch, space, std::move(start), std::move(end), at, limit,
                                  [&](const EngineRowView& row) {
                                    out.push_back(engine_row_of(row));
                                    return true;
                                  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return out;
}

// Reads the stored versions of one key. The row is a const reference, so its key is copied into
// the request and the caller keeps it. Without include_tombstones the request asks storage to
// leave deletions out.
std::expected<std::vector<EngineRow>, EngineError> read_history_rows(EngineStorage& storage,
                                                                     const StorageRowKey& row,
                                                                     bool include_tombstones) {
  if (row.key.empty()) return std::unexpected(empty_component_error());
  storage::KeyHistoryRequest request;
  request.storage_space = space_bytes(row.space);
  request.key = row.key;
  request.branch_id = row.branch;
  request.include_deleted = include_tombstones;
  auto rows = storage::read_key_history(storage.runtime(), request);
  if (!rows) return std::unexpected(EngineError::from_storage(std::move(rows.error())));
  // Storage returns its rows by value here, unlike in the visits, so their bytes can be moved and
  // need no copy.
  return map_storage_rows(std::move(*rows));
}

std::expected<std::vector<std::optional<std::uint64_t>>, EngineError> read_commit_timestamps(
    EngineStorage& storage, const BranchId& branch, const std::vector<std::uint64_t>& versions) {
  // An empty question is answered without calling storage, so it succeeds whatever the branch is.
  if (versions.empty()) return std::vector<std::optional<std::uint64_t>>{};
  std::vector<storage::CommitVersion> asked;
  asked.reserve(versions.size());
  for (std::uint64_t v : versions) asked.emplace_back(v);
  auto answers = storage::commit_timestamps(storage.runtime(), asked, branch);
  if (!answers) return std::unexpected(EngineError::from_storage(std::move(answers.error())));
  std::vector<std::optional<std::uint64_t>> out;
  out.reserve(answers->size());
  for (const auto& answer : *answers) {
    // A version without a timestamp keeps its place as an empty optional. Dropping it would shift
    // the later answers: 70, none, 90 must stay three entries.
    out.push_back(answer ? std::optional<std::uint64_t>(answer->value) : std::nullopt);
  }
  return out;
}

namespace {

// Rows whose change may change what a space catalog check answers.
bool touches_catalog(const std::vector<storage::CommitMutation>& mutations) {
  for (const auto& m : mutations) {
    // Calling front() on an empty vector is undefined, so an empty space is read as 0 first.
    const std::uint8_t space = m.storage_space.empty() ? 0 : m.storage_space.front();
    if (space == storage_space_id(EngineStorageSpace::BranchControlRows) ||
        space == storage_space_id(EngineStorageSpace::BranchCatalogRows) ||
        space == storage_space_id(EngineStorageSpace::RegistryRows)) {
      return true;
    }
  }
  return false;
}

// Consumes the mutation: the key, and for a Put the value too, are moved out and must not be read
// afterwards. Any kind other than Put becomes a delete. Keys are not checked here, so callers test
// for an empty one themselves.
storage::CommitMutation moved_commit_mutation(RowMutation&& mutation) {
  if (mutation.kind == RowMutation::Kind::Put) {
    return storage::CommitMutation::put(space_bytes(mutation.row.space), std::move(mutation.row.key),
                                        std::move(mutation.value));
  }
  return storage::CommitMutation::del(space_bytes(mutation.row.space), std::move(mutation.row.key));
}

// The common path of the commits in this file. Invalidation brackets the storage call: the first
// round ends what was known before the commit, the second catches a check or read that started
// while it was running. Callers must already have refused empty keys.
std::expected<CommitPoint, EngineError> commit_storage_mutations(EngineStorage& storage, const BranchId& branch,
                                                                 std::optional<std::uint64_t> expected_generation,
                                                                 std::vector<storage::CommitMutation> mutations,
                                                                 bool report_prior = false) {
  // What the mutations touch is worked out up front, because the vector is moved into the batch
  // below and the second round of invalidation still needs the answer.
  const bool catalog = touches_catalog(mutations);
  // Besides clearing the entries this raises the epoch, so a check already under way cannot store
  // its answer later.
  if (catalog) storage.space_checks().forget_all();
  // Counted before and after: a read of a family's rows that runs beside
  // this commit sees a count change across it.
  const RowFamilyEpochs::Families families = RowFamilyEpochs::families_of(mutations);
  storage.family_epochs().count(families);
  // An imposed timestamp makes an undated commit; otherwise the wall clock
  // becomes the commit's instant, which time travel by wall clock reads.
  const std::optional<std::uint64_t> imposed = storage.timestamp_slots().take_commit_timestamp();
  storage::CommitBatchHeader header;
  header.branch_generation = expected_generation;
  // If the clock gives no usable reading, the instant stays empty and this function carries on
  // with the commit.
  if (!imposed) header.instant = wall_clock_micros();
  auto batch = storage::validate_commit_batch(branch, std::move(mutations), header);
  if (!batch) return std::unexpected(EngineError::from_storage(std::move(batch.error())));
  // The flag sits on the validated batch, so it can be set only once validation has produced one.
  batch->report_prior = report_prior;

  auto receipt = imposed ? storage::commit_batch_at(storage.runtime(), std::move(*batch), *imposed)
                         : storage::commit_batch(storage.runtime(), std::move(*batch));
  // The second round comes before the receipt is examined, so it also runs when storage reports
  // that the commit failed. Returning the error first would skip it.
  if (catalog) storage.space_checks().forget_all();
  storage.family_epochs().count(families);
  if (!receipt) return std::unexpected(EngineError::from_storage(std::move(receipt.error())));
  CommitPoint point{receipt->committed_at, receipt->commit_version.value, receipt->timestamp.value,
                    receipt->durability, std::nullopt};
  // The prior state has three values: unset when storage did not report it, true when the earlier
  // version was live, false when it was not.
  switch (receipt->outcome.prior) {
    case storage::PriorVersion::Unreported: break;
    case storage::PriorVersion::Live: point.prior_live = true; break;
    case storage::PriorVersion::NotLive: point.prior_live = false; break;
  }
  return point;
}

}  // namespace

// Copies keys and values, so the caller's request survives and can be used again. Mutations keep
// their order, and one empty key refuses the whole request before storage has seen any of it.
std::expected<CommitPoint, EngineError> commit_rows(EngineStorage& storage, const RowCommitRequest& request) {
  std::vector<storage::CommitMutation> mutations;
  mutations.reserve(request.mutations.size());
  for (const RowMutation& mutation : request.mutations) {
    if (mutation.row.key.empty()) return std::unexpected(empty_component_error());
    if (mutation.kind == RowMutation::Kind::Put) {
      mutations.push_back(storage::CommitMutation::put(space_bytes(mutation.row.space), mutation.row.key,
                                                       mutation.value));
    } else {
      mutations.push_back(storage::CommitMutation::del(space_bytes(mutation.row.space), mutation.row.key));
    }
  }
  return commit_storage_mutations(storage, request.branch, request.expected_generation, std::move(mutations));
}

// Moves keys and values out of the request instead of copying them. The caller must treat the
// request as spent even on an error: if the third key is empty, the first two mutations have
// already been moved out.
std::expected<CommitPoint, EngineError> commit_rows(EngineStorage& storage, RowCommitRequest&& request) {
  std::vector<storage::CommitMutation> mutations;
  mutations.reserve(request.mutations.size());
  for (RowMutation& mutation : request.mutations) {
    if (mutation.row.key.empty()) return std::unexpected(empty_component_error());
    mutations.push_back(moved_commit_mutation(std::move(mutation)));
  }
  return commit_storage_mutations(storage, request.branch, request.expected_generation, std::move(mutations));
}

// Lets a caller build storage mutations itself and pass them to commit_storage_rows, which checks
// the keys that this conversion leaves unchecked.
storage::CommitMutation to_storage_mutation(RowMutation&& mutation) { return moved_commit_mutation(std::move(mutation)); }

// Takes mutations already in storage form. The keys are checked in a pass of their own, so nothing
// is invalidated or sent when one of them is empty.
std::expected<CommitPoint, EngineError> commit_storage_rows(EngineStorage& storage, const BranchId& branch,
                                                            std::optional<std::uint64_t> expected_generation,
                                                            std::vector<storage::CommitMutation> mutations) {
  for (const auto& mutation : mutations) {
    if (mutation.key.empty()) return std::unexpected(empty_component_error());
  }
  return commit_storage_mutations(storage, branch, expected_generation, std::move(mutations));
}

// Commits a single row, and is the one entry point here that can ask storage for the row's prior
// state; the others leave report_prior false. The mutation is spent once its key has passed the
// check.
std::expected<CommitPoint, EngineError> commit_row(EngineStorage& storage, const BranchId& branch,
                                                   std::optional<std::uint64_t> expected_generation,
                                                   RowMutation&& mutation, bool report_prior) {
  if (mutation.row.key.empty()) return std::unexpected(empty_component_error());
  std::vector<storage::CommitMutation> mutations;
  mutations.reserve(1);
  mutations.push_back(moved_commit_mutation(std::move(mutation)));
  return commit_storage_mutations(storage, branch, expected_generation, std::move(mutations), report_prior);
}

// Runs a branch operation with the same bracket as a commit, one round of invalidation on each
// side of the storage call. Remembered space checks are dropped for every kind, even a describe,
// while the family counters move only for kinds that may change rows.
std::expected<StorageBranchOutcome, EngineError> run_storage_branch_operation(
    EngineStorage& storage, const BranchId& target, const StorageBranchOperation& operation,
    std::optional<std::uint64_t> expected_generation) {
  const bool changes_rows = operation.kind != StorageBranchOperation::Kind::Describe;
  storage.space_checks().forget_all();
  if (changes_rows) storage.family_epochs().count_branch_operation();
  auto outcome =
      storage::branch_operation(storage.runtime(), branch_request(target, operation, expected_generation));
  // Done before the outcome is examined, so a failed operation invalidates as well.
  storage.space_checks().forget_all();
  if (changes_rows) storage.family_epochs().count_branch_operation();
  if (!outcome) return std::unexpected(EngineError::from_storage(std::move(outcome.error())));
  // The call to front() below needs at least one descriptor, so a success without any is reported
  // as an error.
  if (outcome->descriptors.empty()) {
    return std::unexpected(EngineError::new_error("data_loss.engine.branch_catalog",
                                                  "storage branch operation did not return a branch summary"));
  }
  StorageBranchOutcome result;
  // Only the first descriptor is used; any further ones are ignored.
  result.summary = summary_from_descriptor(outcome->descriptors.front());
  if (outcome->fork_version) result.fork_version = outcome->fork_version->value;
  if (outcome->fork_timestamp) result.fork_timestamp = outcome->fork_timestamp->value;
  if (outcome->release_counts) {
    const auto& counts = *outcome->release_counts;
    // The counts are matched by position, so the order of the fields in BranchReleaseCounts must
    // follow the order in which storage lists them.
    result.release = BranchReleaseCounts{counts[0], counts[1], counts[2]};
  }
  return result;
}

// Asks storage directly and not through run_storage_branch_operation, so a lookup leaves the
// remembered space checks and the family counters alone.
std::expected<bool, EngineError> lookup_storage_branch(EngineStorage& storage, const BranchId& branch) {
  auto outcome = storage::branch_operation(storage.runtime(),
                                           branch_request(branch, StorageBranchOperation::describe(), std::nullopt));
  if (!outcome) {
    // A branch that storage does not know is an ordinary answer here; other errors are passed on.
    if (outcome.error().is<StorageApiError::BranchNotFound>()) return false;
    return std::unexpected(EngineError::from_storage(std::move(outcome.error())));
  }
  // A branch marked deleted counts as absent. The emptiness test must come first, since it guards
  // the call to front().
  return !outcome->descriptors.empty() && !outcome->descriptors.front().deleted;
}

// Looks before it creates, so an existing branch costs one describe and invalidates nothing. The
// generation is used only for the create; it is not compared with that of a branch already there.
std::expected<void, EngineError> ensure_storage_branch(EngineStorage& storage, const BranchId& branch,
                                                       std::uint64_t generation) {
  auto present = lookup_storage_branch(storage, branch);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  storage.space_checks().forget_all();
  storage.family_epochs().count_branch_operation();
  auto created =
      storage::branch_operation(storage.runtime(), branch_request(branch, StorageBranchOperation::create(), generation));
  storage.family_epochs().count_branch_operation();
  // Another opener may have created it first.
  if (!created && !created.error().is<StorageApiError::BranchAlreadyExists>()) {
    return std::unexpected(EngineError::from_storage(std::move(created.error())));
  }
  return {};
}

// Differs from lookup_storage_branch in two ways: a missing branch comes back as an error and not
// as false, and the remembered space checks are dropped along the way.
std::expected<StorageBranchSummary, EngineError> describe_storage_branch(EngineStorage& storage,
                                                                         const BranchId& branch) {
  auto outcome = run_storage_branch_operation(storage, branch, StorageBranchOperation::describe(), std::nullopt);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return outcome->summary;
}

std::expected<BranchTimelineFacts, EngineError> read_branch_timeline(EngineStorage& storage, const BranchId& branch) {
  auto summary = storage::branch_timeline(storage.runtime(), branch);
  if (!summary) return std::unexpected(EngineError::from_storage(std::move(summary.error())));
  return BranchTimelineFacts{summary->last_version, summary->latest_timestamp};
}

std::expected<std::optional<std::uint64_t>, EngineError> read_branch_head_version(EngineStorage& storage,
                                                                                const BranchId& branch) {
  auto view = storage::branch_view(storage.runtime(), branch);
  if (!view) return std::unexpected(EngineError::from_storage(std::move(view.error())));
  return view->head_version;
}

// The instant is on the scale of the wall clock instants that commits record, not a commit version
// or an imposed timestamp.
std::expected<std::uint64_t, EngineError> resolve_wall_clock_version(EngineStorage& storage, const BranchId& branch,
                                                                     std::uint64_t instant) {
  auto resolved = storage::resolve_wall_clock(storage.runtime(), branch, storage::Timestamp{instant});
  if (!resolved) return std::unexpected(EngineError::from_storage(std::move(resolved.error())));
  return resolved->commit_version.value;
}

// Takes two reads: the instant is first resolved to a commit, then that commit's version is looked
// up in the full timeline to get its timestamp. The two numbers can differ in origin, because a
// commit with an imposed timestamp records no wall clock instant.
std::expected<std::uint64_t, EngineError> resolve_wall_clock_timestamp(EngineStorage& storage, const BranchId& branch,
                                                                       std::uint64_t instant) {
  auto resolved = storage::resolve_wall_clock(storage.runtime(), branch, storage::Timestamp{instant});
  if (!resolved) return std::unexpected(EngineError::from_storage(std::move(resolved.error())));
  auto timeline = storage::load_full_branch_timeline(storage.runtime(), branch);
  if (!timeline) return std::unexpected(EngineError::from_storage(std::move(timeline.error())));
  const auto& entries = timeline->by_version;
  // The binary search needs the entries in ascending order of commit version. It stops at the
  // first entry not below the one wanted: among 3, 5 and 9, asking for 6 lands on 9, which is why
  // equality is tested afterwards.
  const auto found = std::lower_bound(
      entries.begin(), entries.end(), resolved->commit_version,
      [](const storage::BranchTimelineEntry& entry, storage::CommitVersion v) { return entry.commit_version < v; });
  // The resolved commit comes from this timeline, so it is there; not finding
  // it means the timeline changed under us or is damaged.
  if (found == entries.end() || found->commit_version != resolved->commit_version) {
    return std::unexpected(EngineError::new_error("history_unavailable.engine.persistence_history",
                                                  "the commit visible at the wall-clock instant is missing from the "
                                                  "branch timeline"));
  }
  return found->timestamp.value;
}

}  // namespace velmor::engine

namespace velmor::engine {

// Read this before checking the catalog and hand the number to remember afterwards; that is how an
// answer overtaken by a change is recognised.
std::uint64_t SpaceCatalogChecks::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

// Branch, generation and space must all match, so a new generation of a branch does not inherit
// old answers. False means only that nothing is remembered, not that the space is missing. The
// walk is linear, and remember keeps the list bounded.
bool SpaceCatalogChecks::holds(const BranchId& branch, std::uint64_t generation, std::string_view space) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.generation == generation && e.branch == branch && e.space == space) return true;
  }
  return false;
}

void SpaceCatalogChecks::remember(std::uint64_t epoch, const BranchId& branch, std::uint64_t generation,
                                  std::string_view space) {
  std::lock_guard lock(mutex_);
  // Drops an answer that may be out of date. If the caller read epoch 4 and a catalog commit has
  // since raised it to 5, the answer could describe the state before that commit.
  if (epoch != epoch_) return;
  // A full list is emptied outright; the price is only that some checks must be made again.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.push_back(Entry{branch, generation, std::string(space)});
}

// Gathers the second byte of each key as one bit in a set of 64-bit words, so a thousand rows of
// one family count once per round and not a thousand times.
RowFamilyEpochs::Families RowFamilyEpochs::families_of(const std::vector<storage::CommitMutation>& mutations) {
  Families families{};
  for (const storage::CommitMutation& mutation : mutations) {
    // A key of fewer than two bytes has no family byte to read and adds nothing to the set.
    if (mutation.key.size() < 2) continue;
    const std::uint8_t tag = mutation.key[1];
    // Tag 200 falls in word 3 at bit 8, since 200 = 3 * 64 + 8. The shifted one must be 64 bits
    // wide, as the shift can reach 63.
    families[tag / 64] |= std::uint64_t{1} << (tag % 64);
  }
  return families;
}

void RowFamilyEpochs::count(const Families& families) {
  for (std::size_t word = 0; word < families.size(); ++word) {
    // Clearing the lowest set bit each time makes one pass per family present: 10100 in binary
    // yields bit 2, then bit 4, then stops.
    for (std::uint64_t bits = families[word]; bits != 0; bits &= bits - 1) {
      // Reverses the split made in families_of: word 3 and bit 8 give counter 200. Sequentially
      // consistent additions take their place in one total order with other such operations, which
      // a weaker ordering would not promise to a reader comparing counts.
      families_[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))].fetch_add(1, std::memory_order_seq_cst);
    }
  }
}

// The epoch and the entries change under one lock, so remember cannot slip in between: it either
// stores its entry earlier and has it cleared here, or sees the new epoch and drops its answer.
void SpaceCatalogChecks::forget_all() {
  std::lock_guard lock(mutex_);
  ++epoch_;
  entries_.clear();
}

}  // namespace velmor::engine
