/*
 * Turns a data write into one storage commit and a receipt. Unless the storage's space checks
 * already hold the scope's space for this branch id and generation, the rows that list the space
 * are fetched and placed ahead of the caller's rows in the same commit. When that fetch finds
 * nothing to add, the result is remembered so that later writes can skip it. Plain batches are
 * counted and passed to the counted form, which a single mutation also reaches when its space is
 * not yet held.
 */
#include "engine/data/data_commit.h"

#include <algorithm>
#include <utility>

#include "core/panic.h"
#include "engine/control/database.h"
#include "engine/space/space_mutations.h"

namespace velmor::engine {

bool commit_refused_as_too_large(const EngineError& error) {
  // Storage's size-limit refusal names the commit batch as the field that is
  // too large; it is checked before any row is stamped or applied.
  if (error.code() != "invalid_argument.engine.persistence" ||
      error.commit_outcome() != CommitOutcome::NotStarted) {
    // The outcome matters as much as the code: commit_in_fitting_parts sends the same rows again
    // in halves, which is only right if the refused commit never started.
    return false;
  }
  // An error with the same code that names another field gives false, so the caller gets it back
  // instead of splitting the batch.
  return std::ranges::any_of(error.details(), [](const ErrorDetail& detail) {
    return detail.key == "field" && detail.value == "batch";
  });
}

std::expected<CommitReceipt, EngineError> commit_data_mutations(const DataScope& scope, const BranchRecord& branch,
                                                                std::vector<RowMutation> mutations) {
  // Counted before the vector is moved on and before catalog rows can join it. Three puts and one
  // delete give 3 and 1, however many rows the commit ends up with.
  std::uint64_t put_count = 0;
  std::uint64_t delete_count = 0;
  for (const RowMutation& mutation : mutations) {
    (mutation.kind == RowMutation::Kind::Put ? put_count : delete_count) += 1;
  }
  return commit_counted_mutations(scope, branch, std::move(mutations), put_count, delete_count);
}

std::expected<CommitReceipt, EngineError> commit_data_mutation(const DataScope& scope, const BranchRecord& branch,
                                                               RowMutation mutation, bool* prior_live) {
  EngineStorage& storage = scope.database.storage();
  if (!storage.space_checks().holds(branch.storage_branch_id, branch.generation, scope.space)) {
    // This read needs the row's key, so it comes before the mutation is moved into the batch; if
    // it fails, nothing is committed.
    if (prior_live != nullptr) {
      auto live = head_has_live_row(storage, mutation.row);
      if (!live) return std::unexpected(std::move(live.error()));
      *prior_live = *live;
    }
    std::vector<RowMutation> mutations;
    mutations.push_back(std::move(mutation));
    return commit_data_mutations(scope, branch, std::move(mutations));
  }
  // Noted now because the next call moves the mutation away, and the receipt still needs its kind.
  const bool put = mutation.kind == RowMutation::Kind::Put;
  auto point = commit_row(storage, branch.storage_branch_id, branch.generation, std::move(mutation),
                          prior_live != nullptr);
  if (!point) return std::unexpected(std::move(point.error()));
  if (prior_live != nullptr) {
    if (!point->prior_live) velmor::panic("a one-row commit asked for its prior version and did not report it");
    *prior_live = *point->prior_live;
  }
  return commit_receipt(*point, put ? 1 : 0, put ? 0 : 1);
}

std::expected<CommitReceipt, EngineError> commit_counted_mutations(const DataScope& scope, const BranchRecord& branch,
                                                                   std::vector<RowMutation> mutations,
                                                                   std::uint64_t put_count,
                                                                   std::uint64_t delete_count) {
  EngineStorage& storage = scope.database.storage();
  RowCommitRequest request;
  request.expected_generation = branch.generation;
  request.branch = branch.storage_branch_id;
  SpaceCatalogChecks& checks = storage.space_checks();
  if (!checks.holds(branch.storage_branch_id, branch.generation, scope.space)) {
    // The epoch is taken before the catalog is read, so what is remembered is tied to the state
    // before the read and not to a later one.
    const std::uint64_t epoch = checks.epoch();
    auto catalog_rows = ensure_space_in_catalog(storage, branch, scope.space);
    if (!catalog_rows) return std::unexpected(std::move(catalog_rows.error()));
    // Nothing to add: the space is listed and its record is sound.
    if (catalog_rows->empty()) checks.remember(epoch, branch.storage_branch_id, branch.generation, scope.space);
    // Rows found here are not remembered as listed, since they exist only once the commit below
    // succeeds. A later write looks again.
    request.mutations = std::move(*catalog_rows);
  }
  if (request.mutations.empty()) {
    request.mutations = std::move(mutations);
  } else {
    // Two catalog rows and three mutations make five rows, the catalog rows at positions 0 and 1.
    request.mutations.reserve(request.mutations.size() + mutations.size());
    for (RowMutation& mutation : mutations) request.mutations.push_back(std::move(mutation));
  }

  auto point = commit_rows(storage, std::move(request));
  if (!point) return std::unexpected(std::move(point.error()));
  return commit_receipt(*point, put_count, delete_count);
}

std::expected<CommitReceipt, EngineError> commit_storage_puts(const DataScope& scope, const BranchRecord& branch,
                                                              std::vector<storage::CommitMutation> puts) {
  EngineStorage& storage = scope.database.storage();
  // Taken before `puts` can be replaced by the merged list: with two catalog rows and five puts,
  // seven rows are committed and the receipt says five.
  const std::uint64_t put_count = puts.size();
  SpaceCatalogChecks& checks = storage.space_checks();
  if (!checks.holds(branch.storage_branch_id, branch.generation, scope.space)) {
    const std::uint64_t epoch = checks.epoch();
    auto catalog_rows = ensure_space_in_catalog(storage, branch, scope.space);
    if (!catalog_rows) return std::unexpected(std::move(catalog_rows.error()));
    if (catalog_rows->empty()) {
      checks.remember(epoch, branch.storage_branch_id, branch.generation, scope.space);
    } else {
      // The rows that list the space go first, as in every data commit.
      std::vector<storage::CommitMutation> all;
      all.reserve(catalog_rows->size() + puts.size());
      for (RowMutation& row : *catalog_rows) all.push_back(to_storage_mutation(std::move(row)));
      for (storage::CommitMutation& put : puts) all.push_back(std::move(put));
      puts = std::move(all);
    }
  }
  auto point = commit_storage_rows(storage, branch.storage_branch_id, branch.generation, std::move(puts));
  if (!point) return std::unexpected(std::move(point.error()));
  // The delete count is fixed at zero, so callers must pass puts only; the kinds are not checked
  // here.
  return commit_receipt(*point, put_count, 0);
}

}  // namespace velmor::engine
