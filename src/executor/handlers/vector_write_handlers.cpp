// The vector commands that write or delete records, one by one and in
// batches. Arguments are checked first (a text to embed is the one step that
// binds the scope early), then the scope, then exactly one engine call.
// Batch entries whose own arguments are bad become error items; problems of
// the whole batch fail the command with nothing written.

#include <set>
#include <string_view>
#include <utility>

#include "engine/data/vector/vector_service.h"
#include "executor/batch/batch_slots.h"
#include "executor/batch/write_outcomes.h"
#include "executor/output/result_builders.h"
#include "executor/command/records/vector_commands.h"
#include "executor/executor.h"
#include "executor/handlers/vector_support.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

// An outcome without a receipt leaves the commit field of the output absent, so a caller can tell
// that no commit belongs to the command.
std::optional<CommitInfo> optional_vector_commit(const std::optional<engine::CommitReceipt>& receipt) {
  if (!receipt) return std::nullopt;
  return commit_info_from_receipt(*receipt);
}

// An update whose key was not there is still a successful command: the answer says NotFound with a
// count of 0, and no error is raised.
WriteEffect update_effect(bool updated) {
  if (updated) return WriteEffect{.applied = true, .kind = WriteEffectKind::Updated, .matched = true, .affected_count = 1};
  return WriteEffect{.applied = false, .kind = WriteEffectKind::NotFound, .matched = false, .affected_count = 0};
}

// The count alone decides all four fields: 3 gives Deleted, applied, matched and a count of 3,
// while 0 gives NotFound with both flags false, which is an answer and not an error.
WriteEffect bulk_delete_effect(std::uint64_t count) {
  const bool any = count > 0;
  return WriteEffect{.applied = any,
                     .kind = any ? WriteEffectKind::Deleted : WriteEffectKind::NotFound,
                     .matched = any,
                     .affected_count = count};
}

// Shared by the metadata and embedding updates, which differ here only in the output kind. The key
// shown is the one the engine hands back, because the handlers have moved their own into the
// engine call.
Output update_result(OutputKind kind, std::string collection, engine::VectorUpdateOutcome outcome) {
  return Output::make(kind, VectorUpdateResult{std::move(collection), std::move(outcome.key),
                                               update_effect(outcome.updated), optional_vector_commit(outcome.commit),
                                               outcome.vector_revision});
}

Output bulk_delete_result(std::string collection, const engine::VectorBulkDeleteOutcome& outcome) {
  return Output::make(OutputKind::VectorBulkDeleteResult,
                      VectorBulkDeleteResult{std::move(collection), bulk_delete_effect(outcome.deleted_count),
                                             optional_vector_commit(outcome.commit)});
}

// Two entries that passed their checks may not name the same key.
std::expected<void, ExecutorError> check_unique_keys(const std::vector<std::string_view>& keys) {
  // The set holds views and not copies, so the strings behind them must stay alive and unmoved
  // during the check. Both callers move their prepared entries into the engine only afterwards.
  std::set<std::string_view> seen;
  for (std::string_view key : keys) {
    // The second member of insert's result is false when the key is already in the set: for "a",
    // "b", "a" the third insert fails and ends the check.
    if (!seen.insert(key).second) {
      return std::unexpected(ExecutorError::new_error("invalid_argument.executor.vector_batch_duplicate_key",
                                                      "vector batch contains duplicate keys"));
    }
  }
  return {};
}

// The payload of an item that has no revision to show: the error items of both batch commands and
// every item of a batch delete.
VectorRevisionResult no_revision() { return VectorRevisionResult{std::nullopt}; }

// One batch entry made ready for the engine, or the item's error.
std::expected<engine::VectorUpsertEntry, ExecutorError> prepare_batch_vector_entry(BatchVectorEntry entry,
                                                                                   std::uint64_t dimension) {
  // The first rule broken is the one reported, in the order key, embedding, metadata, dimension.
  // An entry with both a bad key and a vector of the wrong length is answered with the key's
  // error.
  auto key = checked_vector_key(std::move(entry.key));
  if (!key) return std::unexpected(std::move(key.error()));
  auto embedding = checked_embedding(std::move(entry.vector));
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  auto metadata = checked_vector_metadata(std::move(entry.metadata));
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // Comparing here keeps a wrong length the problem of its own entry, since an error from the
  // later engine call would fail the whole batch. With a dimension of 3, a vector of two numbers
  // gives "expected 3, got 2" and its neighbours still go on.
  if (embedding->size() != dimension) {
    return std::unexpected(ExecutorError::from_message(
        "invalid_argument.executor.vector_dimension",
        "vector dimension mismatch: expected " + std::to_string(dimension) + ", got " +
            std::to_string(embedding->size())));
  }
  return engine::VectorUpsertEntry{std::move(*key), std::move(*embedding), std::move(*metadata)};
}

// By this point every slot has been filled once: in the checking loop when the entry was refused,
// or after the engine call when it was accepted. A new path through a batch handler has to keep
// that up.
Output batch_output(OutputKind kind, BatchSlots<VectorRevisionResult> slots) {
  auto items = collect_batch_slots(std::move(slots), "vector batch result");
  return Output::make(kind, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

}  // namespace

CommandResult Executor::vector_upsert(Command& command) {
  auto& request = command.as<cmd::VectorUpsert>();
  // Only the collection and key are moved out of the request. Its branch and space must stay in
  // place, as they are read again for the text embedding and for the scope.
  auto target = checked_vector_collection_and_key(std::move(request.collection), std::move(request.key));
  if (!target) return std::unexpected(std::move(target.error()));
  // These names refer to the members of target, so moving from them empties target, which has to
  // live until the output is built.
  auto& [collection, key] = *target;
  // The target holds references to the request's branch and space and a view of the collection
  // name, so none of them may be moved before this call returns. A text is embedded before the
  // metadata is checked, so bad metadata is reported only after that work.
  auto vector = resolve_write_vector(*this, std::move(request.vector), std::move(request.text),
                                     VectorTextTarget{request.branch, request.space, collection});
  if (!vector) return std::unexpected(std::move(vector.error()));
  // A vector given by the caller and one made from a text both arrive as doubles and pass through
  // the same check and conversion to float.
  auto embedding = checked_embedding(std::move(*vector));
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  auto metadata = checked_vector_metadata(std::move(request.metadata));
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The key is moved into the engine call, and the output needs it afterwards, so a copy is kept.
  // The delete and update handlers need none because their outcomes carry the key.
  std::string echoed = key;
  auto outcome = engine::upsert_vector(*scope, collection, std::move(key), std::move(*embedding),
                                       std::move(*metadata));
  if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));
  return Output::make(OutputKind::VectorWriteResult,
                      VectorWriteResult{std::move(collection), std::move(echoed), stored_effect(outcome->created),
                                        commit_info_from_receipt(outcome->commit), outcome->vector_revision});
}

CommandResult Executor::vector_delete(Command& command) {
  auto& request = command.as<cmd::VectorDelete>();
  auto target = checked_vector_collection_and_key(std::move(request.collection), std::move(request.key));
  if (!target) return std::unexpected(std::move(target.error()));
  auto& [collection, key] = *target;
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The collection is passed without a move because the output still needs it; the key can be
  // given away, as it comes back in the outcome.
  auto outcome = engine::delete_vector(*scope, collection, std::move(key));
  if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));
  // A key that was not deleted is reported through the effect and not as an error. The commit is
  // optional here, unlike in vector_upsert, whose outcome holds a receipt in every successful
  // case.
  return Output::make(OutputKind::VectorDeleteResult,
                      VectorDeleteResult{std::move(collection), std::move(outcome->key),
                                         delete_effect(outcome->deleted), optional_vector_commit(outcome->commit)});
}

CommandResult Executor::vector_delete_all(Command& command) {
  auto& request = command.as<cmd::VectorDeleteAll>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto outcome = engine::delete_all_vectors(*scope, *collection);
  if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));
  return bulk_delete_result(std::move(*collection), *outcome);
}

CommandResult Executor::vector_delete_by_filter(Command& command) {
  auto& request = command.as<cmd::VectorDeleteByFilter>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // The filter is converted before the scope is resolved, so a bad condition ends the command
  // before the engine is asked to delete anything.
  auto filter = convert_vector_filter(std::move(request.filter.conditions));
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto outcome = engine::delete_vectors_by_filter(*scope, *collection, *filter);
  if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));
  return bulk_delete_result(std::move(*collection), *outcome);
}

CommandResult Executor::vector_update_metadata(Command& command) {
  auto& request = command.as<cmd::VectorUpdateMetadata>();
  auto target = checked_vector_collection_and_key(std::move(request.collection), std::move(request.key));
  if (!target) return std::unexpected(std::move(target.error()));
  auto& [collection, key] = *target;
  // This rule is called in the engine directly, so its error still needs convert_engine_error. The
  // checked_ helpers used elsewhere return executor errors already.
  auto patch = engine::check_metadata_patch(std::move(request.patch));
  if (!patch) return std::unexpected(convert_engine_error(std::move(patch.error())));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto outcome = engine::update_vector_metadata(*scope, collection, std::move(key), std::move(*patch));
  if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));
  return update_result(OutputKind::VectorMetadataUpdateResult, std::move(collection), std::move(*outcome));
}

CommandResult Executor::vector_update_embedding(Command& command) {
  auto& request = command.as<cmd::VectorUpdateEmbedding>();
  auto target = checked_vector_collection_and_key(std::move(request.collection), std::move(request.key));
  if (!target) return std::unexpected(std::move(target.error()));
  auto& [collection, key] = *target;
  // The same choice of vector or text as in vector_upsert, with the same demand that branch, space
  // and collection stay in place during the call.
  auto vector = resolve_write_vector(*this, std::move(request.vector), std::move(request.text),
                                     VectorTextTarget{request.branch, request.space, collection});
  if (!vector) return std::unexpected(std::move(vector.error()));
  auto embedding = checked_embedding(std::move(*vector));
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto outcome = engine::update_vector_embedding(*scope, collection, std::move(key), std::move(*embedding));
  if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));
  return update_result(OutputKind::VectorEmbeddingUpdateResult, std::move(collection), std::move(*outcome));
}

// Works in two passes: each entry is checked by itself and a bad one gets its error item at once,
// then the remaining ones go to the engine in a single call whose results are put back at the
// entries' original positions.
CommandResult Executor::vector_batch_upsert(Command& command) {
  auto& request = command.as<cmd::VectorBatchUpsert>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // The collection is looked up before the entries are touched because their check needs its
  // dimension. A missing collection therefore fails the command even when the batch is empty.
  auto target = resolve_vector_batch_target(*this, request.branch, request.space, *collection);
  if (!target) return std::unexpected(std::move(target.error()));

  const std::size_t count = request.entries.size();
  BatchSlots<VectorRevisionResult> slots(count);
  std::vector<std::size_t> indexes;
  std::vector<engine::VectorUpsertEntry> prepared;
  for (std::size_t i = 0; i < count; ++i) {
    auto entry = prepare_batch_vector_entry(std::move(request.entries[i]), target->dimension);
    if (!entry) {
      slots.fill(i, batch_error_item<VectorRevisionResult>(i, no_revision(), std::move(entry.error())));
      continue;
    }
    // Both lists grow together, so indexes[j] is the request position of prepared[j]. If entry 1
    // of four is bad, indexes becomes 0, 2, 3 and the engine's result 1 belongs to slot 2.
    indexes.push_back(i);
    prepared.push_back(std::move(*entry));
  }
  std::vector<std::string_view> keys;
  keys.reserve(prepared.size());
  // The views are taken only once prepared has stopped growing: a reallocation moves the strings,
  // and the characters of a short one can move with it, leaving an earlier view dangling.
  for (const auto& entry : prepared) keys.push_back(entry.key);
  // A repeated key fails the whole command and drops the error items gathered so far. An entry
  // already refused takes no part, so its key may appear again in a good entry.
  if (auto unique = check_unique_keys(keys); !unique) return std::unexpected(std::move(unique.error()));

  // When every entry was refused, or there were none, the engine is not called and the answer is
  // made from the slots alone.
  if (!prepared.empty()) {
    auto outcome = engine::upsert_vectors(target->scope, *collection, std::move(prepared));
    if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));
    // The loop below reads both result lists by position, so their lengths are compared first. The
    // expected length comes from indexes because prepared has been moved away.
    check_one_result_per_entry(outcome->revisions.size(), indexes.size());
    check_one_result_per_entry(outcome->created.size(), indexes.size());
    // The batch has one commit, converted once and repeated in each item the engine answered for.
    const std::optional<CommitInfo> commit = optional_vector_commit(outcome->commit);
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      slots.fill(indexes[i], batch_write_item(indexes[i], true, stored_effect(outcome->created[i]), commit,
                                              VectorRevisionResult{outcome->revisions[i]}));
    }
  }
  return batch_output(OutputKind::VectorBatchUpsertResults, std::move(slots));
}

// Follows the two passes of vector_batch_upsert with bare keys as entries. Of the resolved target
// only the scope is used, since a delete has no vector to measure against the dimension.
CommandResult Executor::vector_batch_delete(Command& command) {
  auto& request = command.as<cmd::VectorBatchDelete>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto target = resolve_vector_batch_target(*this, request.branch, request.space, *collection);
  if (!target) return std::unexpected(std::move(target.error()));

  const std::size_t count = request.keys.size();
  BatchSlots<VectorRevisionResult> slots(count);
  std::vector<std::size_t> indexes;
  std::vector<std::string> prepared;
  for (std::size_t i = 0; i < count; ++i) {
    auto key = checked_vector_key(std::move(request.keys[i]));
    if (!key) {
      slots.fill(i, batch_error_item<VectorRevisionResult>(i, no_revision(), std::move(key.error())));
      continue;
    }
    indexes.push_back(i);
    prepared.push_back(std::move(*key));
  }
  // Built after the loop for the same reason as in the batch upsert, and not to be read once
  // prepared is moved into the engine call.
  const std::vector<std::string_view> keys(prepared.begin(), prepared.end());
  if (auto unique = check_unique_keys(keys); !unique) return std::unexpected(std::move(unique.error()));

  if (!prepared.empty()) {
    auto outcome = engine::delete_vectors(target->scope, *collection, std::move(prepared));
    if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));
    check_one_result_per_entry(outcome->deleted.size(), indexes.size());
    const std::optional<CommitInfo> commit = optional_vector_commit(outcome->commit);
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      const bool deleted = outcome->deleted[i];
      // A key that was not deleted still gets an ordinary item, with deleted false in both the
      // flag and the effect. Error items are kept for keys that broke the key rule.
      slots.fill(indexes[i], batch_write_item(indexes[i], deleted, delete_effect(deleted), commit, no_revision()));
    }
  }
  return batch_output(OutputKind::VectorBatchDeleteResults, std::move(slots));
}

}  // namespace velmor::executor
