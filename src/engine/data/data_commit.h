#pragma once
// The one commit of a data write: the rows that register a new space come
// first, then the caller's mutations, at the branch's generation. The receipt
// counts the caller's puts and deletes only.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/codec/branch_record.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"
#include "engine/data/commit_receipt.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// `mutations` must not be empty: each family refuses an empty write with its
// own error before calling this.
std::expected<CommitReceipt, EngineError> commit_data_mutations(const DataScope& scope, const BranchRecord& branch,
                                                                std::vector<RowMutation> mutations);

// The same for one mutation. While the space is known to be listed in the
// branch's catalog the mutation goes to storage on its own. With
// `prior_live`, it receives whether the key had a live value at the branch
// head just before the commit: settled by the commit itself, or, when the
// commit also lists the space, read just ahead of it.
std::expected<CommitReceipt, EngineError> commit_data_mutation(const DataScope& scope, const BranchRecord& branch,
                                                               RowMutation mutation, bool* prior_live = nullptr);

// The same commit, reporting the put and delete counts the caller gives (a
// family that counts only some of its rows).
std::expected<CommitReceipt, EngineError> commit_counted_mutations(const DataScope& scope, const BranchRecord& branch,
                                                                   std::vector<RowMutation> mutations,
                                                                   std::uint64_t put_count,
                                                                   std::uint64_t delete_count);

// The same commit for puts already in storage's form, all into the scope's
// space (a bulk writer that builds them straight from its input). The
// receipt counts every one as a put.
std::expected<CommitReceipt, EngineError> commit_storage_puts(const DataScope& scope, const BranchRecord& branch,
                                                              std::vector<storage::CommitMutation> puts);

// Whether storage refused a commit, before changing anything, because its
// rows together are more than one commit record can hold.
bool commit_refused_as_too_large(const EngineError& error);

// The rows of `items` in as few commits as storage takes: one commit of all
// of them (`commit` over the whole span) when it fits, else each half in
// turn, split again as needed, so that a bulk writer's batch of large rows is
// written in parts instead of refused. Parts already committed stay when a
// later one fails. The receipt is the last commit's.
template <class Item, class Commit>
std::expected<CommitReceipt, EngineError> commit_in_fitting_parts(std::span<Item> items, const Commit& commit) {
  auto receipt = commit(items);
  if (receipt || items.size() < 2 || !commit_refused_as_too_large(receipt.error())) return receipt;
  const std::size_t half = items.size() / 2;
  if (auto first = commit_in_fitting_parts(items.first(half), commit); !first) return first;
  return commit_in_fitting_parts(items.subspan(half), commit);
}

}  // namespace velmor::engine
