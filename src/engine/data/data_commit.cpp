#include "engine/data/data_commit.h"

#include <utility>

#include "engine/control/database.h"
#include "engine/space/space_mutations.h"

namespace velmor::engine {

std::expected<CommitReceipt, EngineError> commit_data_mutations(const DataScope& scope, const BranchRecord& branch,
                                                                std::vector<RowMutation> mutations) {
  std::uint64_t put_count = 0;
  std::uint64_t delete_count = 0;
  for (const RowMutation& mutation : mutations) {
    (mutation.kind == RowMutation::Kind::Put ? put_count : delete_count) += 1;
  }
  return commit_counted_mutations(scope, branch, std::move(mutations), put_count, delete_count);
}

std::expected<CommitReceipt, EngineError> commit_counted_mutations(const DataScope& scope, const BranchRecord& branch,
                                                                   std::vector<RowMutation> mutations,
                                                                   std::uint64_t put_count,
                                                                   std::uint64_t delete_count) {
  EngineStorage& storage = scope.database.storage();
  auto catalog_rows = ensure_space_in_catalog(storage, branch, scope.space);
  if (!catalog_rows) return std::unexpected(std::move(catalog_rows.error()));

  RowCommitRequest request;
  request.expected_generation = branch.generation;
  request.branch = branch.storage_branch_id;
  request.mutations = std::move(*catalog_rows);
  request.mutations.reserve(request.mutations.size() + mutations.size());
  for (RowMutation& mutation : mutations) request.mutations.push_back(std::move(mutation));

  auto point = commit_rows(storage, request);
  if (!point) return std::unexpected(std::move(point.error()));
  return commit_receipt(*point, put_count, delete_count);
}

}  // namespace velmor::engine
