// JSON batch set and delete: every entry applied in order to a working copy
// of its document, each document read once and written once, all in one
// commit. Any failing entry fails the whole batch before anything is written.

#include <map>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/json/json_clock.h"
#include "engine/data/json/json_document_rows.h"
#include "engine/data/json/json_index_rows.h"
#include "engine/data/json/json_path_ops.h"
#include "engine/data/json/json_service.h"

namespace velmor::engine {
namespace {

// Ordered by the bytes of the document id, the order the rows are written in.
using DocumentStates = std::map<std::string, JsonBatchDocumentState, std::less<>>;

// Compares the document as it stood before the batch with its final state, so several entries on
// one document yield one old-to-new index change and the values in between never reach the index.
// A null side means the document did not exist at that end, which leaves only puts or only
// deletes.
void append_index_updates(std::vector<RowMutation>& mutations, const DataScope& scope, const BranchRecord& record,
                          std::string_view id, const JsonBatchDocumentState& state,
                          std::span<const StoredIndexDefinition> definitions) {
  const json::Value* old_value = state.prior_value ? &*state.prior_value : nullptr;
  const json::Value* new_value = state.document ? &state.document->value : nullptr;
  for (RowMutation& entry : plan_json_index_updates(scope.space, record, id, old_value, new_value, definitions)) {
    mutations.push_back(std::move(entry));
  }
}

}  // namespace

// Applies one delete to the working copy and tells whether it removed anything. It sets `changed`
// only in that case, and the batch writes only changed documents, so a delete that finds nothing
// causes no write and leaves the stamp as it was.
std::expected<bool, EngineError> apply_json_delete_entry(JsonBatchDocumentState& state, const JsonPath& path) {
  // Also the case when an earlier entry of the same batch deleted the whole document.
  if (!state.document) return false;
  // Deleting the root drops the document but keeps prior_value, from which its index entries are
  // later removed.
  if (path.is_root()) {
    state.document.reset();
    state.changed = true;
    return true;
  }
  auto removed = remove_at_path(state.document->value, path);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (!*removed) return false;
  stamp_now_micros(*state.document);
  state.changed = true;
  return true;
}

std::expected<JsonBatchSetResult, EngineError> apply_json_batch_set(const DataScope& scope,
                                                                    std::vector<JsonBatchSetEntry> entries) {
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto definitions = json_index_definitions_for_write(scope, *record);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  // An empty set batch still fails when the branch or the index definitions cannot be read,
  // because both are resolved first; an empty delete batch returns before either.
  if (entries.empty()) return JsonBatchSetResult{};

  JsonBatchSetResult result;
  result.results.reserve(entries.size());
  DocumentStates states;
  for (JsonBatchSetEntry& entry : entries) {
    auto found = states.find(entry.id);
    // The first entry for an id goes through json_set_at_path, which hands back the changed
    // document and its old value; later entries for that id edit this copy in place.
    if (found == states.end()) {
      auto outcome = json_set_at_path(scope, *record, entry.id, entry.path, std::move(entry.value));
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      // Taken before old_value is moved into the state below.
      const bool created = !outcome->old_value.has_value();
      result.results.push_back(JsonSetEntryResult{outcome->document.document_version, created});
      states.emplace(entry.id, JsonBatchDocumentState{std::move(outcome->document), std::move(outcome->old_value), true});
      continue;
    }
    // Each state of a set batch holds a document, so the dereference here and in the write loop
    // needs no test.
    StoredJsonDocument& document = *found->second.document;
    if (auto applied = apply_json_set_entry(document.value, entry.path, std::move(entry.value)); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    stamp_now_micros(document);
    // The document already exists in the working copy, even if this batch created it: two sets on
    // a new id report created as true, then false.
    result.results.push_back(JsonSetEntryResult{document.document_version, false});
  }

  std::vector<RowMutation> mutations;
  for (const auto& [id, state] : states) {
    auto encoded = encode_stored_json_document(*state.document);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    mutations.push_back(RowMutation::put(json_document_row_key(scope, *record, id), std::move(*encoded)));
    append_index_updates(mutations, scope, *record, id, state, **definitions);
  }
  auto receipt = commit_json_mutations(scope, *record, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  result.receipt = *receipt;
  return result;
}

std::expected<JsonBatchDeleteResult, EngineError> apply_json_batch_delete(const DataScope& scope,
                                                                          std::vector<JsonBatchDeleteEntry> entries) {
  if (entries.empty()) return JsonBatchDeleteResult{};
  auto record = resolve_branch(scope);
  if (!record) return std::unexpected(std::move(record.error()));
  auto definitions = json_index_definitions_for_write(scope, *record);
  if (!definitions) return std::unexpected(std::move(definitions.error()));

  JsonBatchDeleteResult result;
  result.deleted.reserve(entries.size());
  DocumentStates states;
  for (const JsonBatchDeleteEntry& entry : entries) {
    auto found = states.find(entry.id);
    if (found == states.end()) {
      JsonBatchDocumentState state;
      auto row = read_point_row(scope.database.storage(), json_document_row_key(scope, *record, entry.id),
                                AsOfPoint::latest());
      if (!row) return std::unexpected(std::move(row.error()));
      // A missing row and a tombstone both leave the state empty. It is stored all the same, so
      // that further entries for the id do not read the row again.
      if (*row && !(*row)->is_tombstone) {
        auto document = decode_json_document_value(entry.id, **row);
        if (!document) return std::unexpected(std::move(document.error()));
        // Copied before the document is moved and edited, because index planning needs the value
        // as it is stored now.
        state.prior_value = document->value;
        state.document = std::move(*document);
      }
      found = states.emplace(entry.id, std::move(state)).first;
    }
    auto deleted = apply_json_delete_entry(found->second, entry.path);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    result.deleted.push_back(*deleted);
  }

  std::vector<RowMutation> mutations;
  for (const auto& [id, state] : states) {
    if (!state.changed) continue;
    if (state.document) {
      auto encoded = encode_stored_json_document(*state.document);
      if (!encoded) return std::unexpected(std::move(encoded.error()));
      mutations.push_back(RowMutation::put(json_document_row_key(scope, *record, id), std::move(*encoded)));
    } else {
      // Changed without a document means an existing one was deleted. Removing an existing field,
      // then the root, then the root again reports true, true, false and ends in this single row
      // delete.
      mutations.push_back(RowMutation::del(json_document_row_key(scope, *record, id)));
    }
    append_index_updates(mutations, scope, *record, id, state, **definitions);
  }
  // When no entry removed anything there is no commit, and the receipt keeps its initial value.
  if (mutations.empty()) return result;
  auto receipt = commit_json_mutations(scope, *record, std::move(mutations));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  result.receipt = *receipt;
  return result;
}

}  // namespace velmor::engine
