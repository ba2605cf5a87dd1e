// The four JSON batch commands. Each entry is checked on its own (document
// id, then path, then for sets the value limits); a refused entry becomes an
// error item at its index and the others go to the engine in one call. The
// engine applies a write batch all or nothing. Two writes naming the same
// document and path text fail the whole command before anything is written.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/data/json/document_limits.h"
#include "engine/data/json/json_path.h"
#include "engine/data/json/json_service.h"
#include "engine/validation/argument_checks.h"
#include "executor/batch/batch_slots.h"
#include "executor/batch/write_outcomes.h"
#include "executor/output/result_builders.h"
#include "executor/command/records/json_commands.h"
#include "executor/executor.h"
#include "executor/output/exists_result.h"
#include "executor/output/json_outputs.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

// Unlike a refused entry, which becomes an item, this error is returned as the result of the whole
// command.
constexpr std::string_view kDuplicateTargetCode = "invalid_argument.executor.json_batch_duplicate_key";
constexpr std::string_view kDuplicateTargetMessage = "JSON batch contains duplicate document targets";

// An entry that passed its checks, with the texts it was sent with (the
// duplicate rule compares those, not the parsed path).
struct CheckedTarget {
  // Position in the request, and so the slot the result must go to. It differs from the position
  // in the list of checked targets once an earlier entry was refused.
  std::size_t index = 0;
  std::string id;
  engine::JsonPath path;
  std::string sent_id;
  std::string sent_path;
};

// The document id rule, then the path.
std::expected<std::pair<std::string, engine::JsonPath>, ExecutorError> check_json_batch_entry(std::string id,
                                                                                              std::string_view path) {
  // The first failure wins: an entry with a bad id and a bad path reports just the id. Both errors
  // are converted here, so callers can put them into an item as they are.
  auto checked_id = engine::check_json_document_id(std::move(id));
  if (!checked_id) return std::unexpected(convert_engine_error(std::move(checked_id.error())));
  auto parsed = engine::JsonPath::parse(path);
  if (!parsed) return std::unexpected(convert_engine_error(std::move(parsed.error())));
  return std::pair{std::move(*checked_id), std::move(*parsed)};
}

}  // namespace

// Walks the targets in order and stops at the first pair seen before. Id and path must both match:
// (a, p) with (a, q) passes, a second (a, p) fails. An empty list passes. It sits outside the
// unnamed namespace, so code in other source files can link to it.
std::expected<void, ExecutorError> check_json_batch_duplicates(const std::vector<std::pair<std::string, std::string>>& targets) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& target : targets) {
    // The second member is false when the pair was already in the set, so one call both looks the
    // pair up and records it.
    if (!seen.insert(target).second) {
      return std::unexpected(ExecutorError::new_error(kDuplicateTargetCode, kDuplicateTargetMessage));
    }
  }
  return {};
}

namespace {

// Receives just the accepted entries, so a refused one never counts as a duplicate. Both write
// commands call it after their check loop and before the engine call.
std::expected<void, ExecutorError> check_unique_targets(const std::vector<CheckedTarget>& checked) {
  std::vector<std::pair<std::string, std::string>> targets;
  targets.reserve(checked.size());
  for (const auto& entry : checked) targets.emplace_back(entry.sent_id, entry.sent_path);
  return check_json_batch_duplicates(targets);
}

}  // namespace

CommandResult Executor::json_batch_get(Command& command) {
  auto& request = command.as<cmd::JsonBatchGet>();
  // Selector and scope come before the entries, so a failure in either ends the command and no
  // item errors are reported. The result has two levels: an error, or an optional that is empty
  // when the current state is to be read.
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::size_t count = request.entries.size();
  // One slot for each entry sent. A slot is filled either in the check loop with a refusal or
  // later from the engine's result, which keeps the answer in request order.
  BatchSlots<JsonGetItemResult> slots(count);
  std::vector<std::size_t> indexes;
  std::vector<engine::JsonGetEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    auto& entry = request.entries[i];
    // The key is moved out of the command here, so the same command object can't be run a second
    // time.
    auto checked = check_json_batch_entry(std::move(entry.key), entry.path);
    if (!checked) {
      slots.fill(i, batch_error_item<JsonGetItemResult>(
                        i, JsonGetItemResult{false, json::Value(), std::nullopt, std::nullopt, std::nullopt},
                        std::move(checked.error())));
      continue;
    }
    // Both lists grow together, so a position means the same accepted entry in each. With three
    // entries and the second refused, indexes is {0, 2}, and the engine's result 1 lands in slot
    // 2.
    indexes.push_back(i);
    entries.push_back(engine::JsonGetEntry{std::move(checked->first), std::move(checked->second)});
  }
  // When no entry passed, or none was sent, the engine isn't called and the slots are collected as
  // they stand.
  if (!entries.empty()) {
    auto values = *as_of ? engine::json_batch_get_as_of(*scope, entries, **as_of) : engine::json_batch_get(*scope, entries);
    if (!values) return std::unexpected(convert_engine_error(std::move(values.error())));
    // Must come before the loop, which reads the results by the positions of indexes.
    check_one_result_per_entry(values->size(), indexes.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      auto& value = (*values)[i];
      std::optional<VersionedDocument> found;
      // A document the engine didn't find leaves found empty. That is passed on as a read without
      // a document, apart from the refused entries, which were given error items.
      if (value) found = VersionedDocument{std::move(value->value), value->version, value->timestamp, value->document_version};
      slots.fill(indexes[i], json_batch_get_item(indexes[i], std::move(found)));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "JSON batch get result");
  return Output::make(OutputKind::JsonBatchGetResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

CommandResult Executor::json_batch_set(Command& command) {
  auto& request = command.as<cmd::JsonBatchSet>();
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::size_t count = request.entries.size();
  BatchSlots<JsonWriteItemResult> slots(count);
  std::vector<CheckedTarget> checked;
  std::vector<json::Value> values;
  for (std::size_t i = 0; i < count; ++i) {
    auto& entry = request.entries[i];
    // Copied before the next line moves the key away, because the duplicate rule needs the id as
    // it was sent.
    std::string sent_id = entry.key;
    auto target = check_json_batch_entry(std::move(entry.key), entry.path);
    if (!target) {
      slots.fill(i, batch_error_item<JsonWriteItemResult>(i, JsonWriteItemResult{std::nullopt}, std::move(target.error())));
      continue;
    }
    // Reached just with a valid id and path, so an entry carries at most one error, the first in
    // this order.
    auto value = engine::check_json_document_limits(std::move(entry.value));
    if (!value) {
      slots.fill(i, batch_error_item<JsonWriteItemResult>(i, JsonWriteItemResult{std::nullopt},
                                                          convert_engine_error(std::move(value.error()))));
      continue;
    }
    // Both lists are extended after the last check, so checked[k] and values[k] belong to the same
    // entry. Adding the target before the value check would shift them apart at the first refused
    // value.
    checked.push_back(CheckedTarget{i, std::move(target->first), std::move(target->second), std::move(sent_id), entry.path});
    values.push_back(std::move(*value));
  }
  // Needs the full list, so it follows the loop, and a duplicate drops even the item errors
  // gathered so far. If one of two equal targets had its value refused, just the other is in the
  // list and the command goes on.
  if (auto unique = check_unique_targets(checked); !unique) return std::unexpected(std::move(unique.error()));
  if (!checked.empty()) {
    std::vector<engine::JsonBatchSetEntry> entries;
    entries.reserve(checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i) {
      // The value is moved because it isn't read again. The id and path are copied out of the
      // checked target, whose index is still needed to place the result.
      entries.push_back(engine::JsonBatchSetEntry{checked[i].id, checked[i].path, std::move(values[i])});
    }
    auto applied = engine::apply_json_batch_set(*scope, std::move(entries));
    if (!applied) return std::unexpected(convert_engine_error(std::move(applied.error())));
    check_one_result_per_entry(applied->results.size(), checked.size());
    std::optional<CommitInfo> commit;
    // One commit covers the batch, and the same info goes into each accepted item. Without a
    // receipt it stays empty.
    if (applied->receipt) commit = commit_info_from_receipt(*applied->receipt);
    for (std::size_t i = 0; i < checked.size(); ++i) {
      const auto& outcome = applied->results[i];
      // A set passes true where json_batch_delete passes its removed flag; created then decides
      // the reported effect.
      slots.fill(checked[i].index, batch_write_item(checked[i].index, true, stored_effect(outcome.created), commit,
                                                    JsonWriteItemResult{outcome.document_version}));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "JSON batch result");
  return Output::make(OutputKind::JsonBatchResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

CommandResult Executor::json_batch_delete(Command& command) {
  auto& request = command.as<cmd::JsonBatchDelete>();
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::size_t count = request.entries.size();
  BatchSlots<JsonWriteItemResult> slots(count);
  std::vector<CheckedTarget> checked;
  for (std::size_t i = 0; i < count; ++i) {
    auto& entry = request.entries[i];
    std::string sent_id = entry.key;
    auto target = check_json_batch_entry(std::move(entry.key), entry.path);
    if (!target) {
      slots.fill(i, batch_error_item<JsonWriteItemResult>(i, JsonWriteItemResult{std::nullopt}, std::move(target.error())));
      continue;
    }
    checked.push_back(CheckedTarget{i, std::move(target->first), std::move(target->second), std::move(sent_id), entry.path});
  }
  // As with sets, naming one target twice fails the command, so the flags that come back each
  // belong to a different target text.
  if (auto unique = check_unique_targets(checked); !unique) return std::unexpected(std::move(unique.error()));
  if (!checked.empty()) {
    std::vector<engine::JsonBatchDeleteEntry> entries;
    entries.reserve(checked.size());
    for (const auto& target : checked) entries.push_back(engine::JsonBatchDeleteEntry{target.id, target.path});
    auto deleted = engine::apply_json_batch_delete(*scope, std::move(entries));
    if (!deleted) return std::unexpected(convert_engine_error(std::move(deleted.error())));
    check_one_result_per_entry(deleted->deleted.size(), checked.size());
    std::optional<CommitInfo> commit;
    if (deleted->receipt) commit = commit_info_from_receipt(*deleted->receipt);
    for (std::size_t i = 0; i < checked.size(); ++i) {
      // False means the engine removed nothing for this target. The item is still a write item and
      // not an error, with its effect derived from the flag and no document version.
      const bool removed = deleted->deleted[i];
      slots.fill(checked[i].index, batch_write_item(checked[i].index, removed, delete_effect(removed), commit,
                                                    JsonWriteItemResult{std::nullopt}));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "JSON batch result");
  return Output::make(OutputKind::JsonBatchResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

// Entries here are bare document ids, with no path and no duplicate rule: a repeated id is asked
// again and gets an answer in each of its slots. No selector is resolved either, so the engine is
// asked without a point in time.
CommandResult Executor::json_batch_exists(Command& command) {
  auto& request = command.as<cmd::JsonBatchExists>();
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::size_t count = request.keys.size();
  BatchSlots<ExistsResult> slots(count);
  std::vector<std::size_t> indexes;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    auto id = engine::check_json_document_id(std::move(request.keys[i]));
    if (!id) {
      slots.fill(i, batch_error_item<ExistsResult>(i, std::nullopt, convert_engine_error(std::move(id.error()))));
      continue;
    }
    indexes.push_back(i);
    ids.push_back(std::move(*id));
  }
  if (!ids.empty()) {
    auto flags = engine::json_batch_exists(*scope, ids);
    if (!flags) return std::unexpected(convert_engine_error(std::move(flags.error())));
    check_one_result_per_entry(flags->size(), indexes.size());
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      // The cast gives a plain bool whatever element type the flags have, such as the proxy of a
      // vector of bool.
      slots.fill(indexes[i], batch_read_item(indexes[i], ExistsResult{static_cast<bool>((*flags)[i])}));
    }
  }
  auto items = collect_batch_slots(std::move(slots), "batch exists result");
  return Output::make(OutputKind::JsonBatchExistsResults, build_batch_result(BatchMode::Itemwise, std::move(items)));
}

}  // namespace velmor::executor
