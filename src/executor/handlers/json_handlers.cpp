// The JSON-document commands on one document, one listing or one index.
//
// Checks run in a fixed order: document id (or index name), then path, then
// value limits, then the selector, then the scope; the first failure ends
// the command before anything is read or written.

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/json/document_limits.h"
#include "engine/data/json/json_path.h"
#include "engine/data/json/json_service.h"
#include "engine/validation/argument_checks.h"
#include "executor/batch/write_outcomes.h"
#include "executor/handlers/listing_limits.h"
#include "executor/output/result_builders.h"
#include "executor/command/records/json_commands.h"
#include "executor/executor.h"
#include "executor/output/json_outputs.h"
#include "executor/output/lookup.h"
#include "executor/output/scalar_payloads.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

// Used by json_list when the request sends no limit. json_scan doesn't fall back on it: without a
// limit it returns all the documents the engine hands over.
constexpr std::uint64_t kDefaultListLimit = 100;

// Gives the engine a view in place of a copy. The view points into text, so the optional passed in
// must outlive the engine call; the callers pass values held in named locals. An absent text stays
// absent, so no prefix and an empty prefix reach the engine as different arguments.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Maps by name, so the numeric values of the two enums needn't agree. An index type added to the
// command needs a case here as well.
engine::JsonIndexType engine_index_type(JsonIndexType type) {
  switch (type) {
    case JsonIndexType::Numeric:
      return engine::JsonIndexType::Numeric;
    case JsonIndexType::Tag:
      return engine::JsonIndexType::Tag;
    case JsonIndexType::Text:
      return engine::JsonIndexType::Text;
  }
  // Reached just by a value outside the three cases; without this line the function would run off
  // its end, which is undefined behaviour. As the switch has no default label, compilers can warn
  // when an enumerator lacks a case.
  return engine::JsonIndexType::Numeric;
}

// Takes the entry by value so that json_scan and json_sample can move it in and the key and
// document aren't copied.
JsonEntry entry_output(engine::JsonDocumentEntry entry) {
  return JsonEntry{std::move(entry.key), std::move(entry.value), entry.version, entry.timestamp,
                   entry.document_version};
}

}  // namespace

CommandResult Executor::json_get(Command& command) {
  auto& request = command.as<cmd::JsonGet>();
  auto key = converted(engine::validate_json_document_id_arg(request.key));
  if (!key) return std::unexpected(std::move(key.error()));
  auto path = converted(engine::JsonPath::parse(request.path));
  if (!path) return std::unexpected(std::move(path.error()));
  // Resolved before the scope, so the selector's error is the one reported when both would fail.
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The outer level of as_of was checked above; the inner one is empty when no point in time
  // applies, which selects the current read. Otherwise the second dereference yields the point to
  // read at.
  auto read = *as_of ? engine::json_get_as_of(*scope, *key, *path, **as_of)
                     : engine::read_json_document(*scope, *key, *path);
  if (!read) return std::unexpected(convert_engine_error(std::move(read.error())));
  // Three outcomes are kept apart: an engine error has already been returned, an empty optional is
  // a successful miss, and a value is a hit. An absent document is therefore no error.
  if (!*read) return Output::make(OutputKind::JsonVersionedValue, Lookup<VersionedDocument>::miss());
  auto& found = **read;
  return Output::make(OutputKind::JsonVersionedValue,
                      Lookup<VersionedDocument>::hit(VersionedDocument{std::move(found.value), found.version,
                                                                       found.timestamp, found.document_version}));
}

CommandResult Executor::json_set(Command& command) {
  auto& request = command.as<cmd::JsonSet>();
  auto key = converted(engine::validate_json_document_id_arg(request.key));
  if (!key) return std::unexpected(std::move(key.error()));
  auto path = converted(engine::JsonPath::parse(request.path));
  if (!path) return std::unexpected(std::move(path.error()));
  // The value is moved through the check and on to the engine, so a large document isn't copied on
  // the way. The request no longer holds it afterwards.
  auto value = converted(engine::check_json_document_limits(std::move(request.value)));
  if (!value) return std::unexpected(std::move(value.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto set = engine::json_set(*scope, *key, *path, std::move(*value));
  if (!set) return std::unexpected(convert_engine_error(std::move(set.error())));
  // The key is moved into the output only now, because the engine call above still had to read it.
  // The effect comes from the engine's created flag, not from a read made beforehand.
  return Output::make(OutputKind::JsonWriteResult,
                      json_write_output(std::move(*key), stored_effect(set->created), commit_info_from_receipt(set->receipt)));
}

CommandResult Executor::json_delete(Command& command) {
  auto& request = command.as<cmd::JsonDelete>();
  auto key = converted(engine::validate_json_document_id_arg(request.key));
  if (!key) return std::unexpected(std::move(key.error()));
  auto path = converted(engine::JsonPath::parse(request.path));
  if (!path) return std::unexpected(std::move(path.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto deleted = engine::json_delete(*scope, *key, *path);
  if (!deleted) return std::unexpected(convert_engine_error(std::move(deleted.error())));
  std::optional<CommitInfo> commit;
  // A delete may come back without a receipt. The commit info then stays empty and the command
  // still succeeds, with the deleted flag telling what happened.
  if (deleted->receipt) commit = commit_info_from_receipt(*deleted->receipt);
  return Output::make(OutputKind::JsonDeleteResult,
                      json_delete_output(std::move(*key), deleted->deleted, std::move(commit)));
}

CommandResult Executor::json_history(Command& command) {
  auto& request = command.as<cmd::JsonHistory>();
  auto key = converted(engine::check_json_document_id(std::move(request.key)));
  if (!key) return std::unexpected(std::move(key.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto history = engine::json_history(*scope, *key);
  if (!history) return std::unexpected(convert_engine_error(std::move(history.error())));
  using History = std::optional<std::vector<JsonHistoryItem>>;
  // No history is answered with an empty optional, which stays distinct from a list that has no
  // items.
  if (!*history) return Output::make(OutputKind::JsonVersionHistory, History{});
  std::vector<JsonHistoryItem> items;
  items.reserve((*history)->size());
  for (auto& entry : **history) {
    // A deletion appears as an entry of its own with the tombstone flag, so a reader must look at
    // that flag before relying on the value.
    items.push_back(JsonHistoryItem{std::move(entry.value), entry.version, entry.timestamp, entry.document_version,
                                    entry.tombstone, entry.committed_at});
  }
  return Output::make(OutputKind::JsonVersionHistory, History(std::move(items)));
}

CommandResult Executor::json_exists(Command& command) {
  auto& request = command.as<cmd::JsonExists>();
  auto key = converted(engine::check_json_document_id(std::move(request.key)));
  if (!key) return std::unexpected(std::move(key.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto exists = engine::json_exists(*scope, *key);
  if (!exists) return std::unexpected(convert_engine_error(std::move(exists.error())));
  // A missing document is a successful false; an error means that the check or the lookup itself
  // failed.
  return Output::make(OutputKind::Bool, BoolPayload{*exists});
}

CommandResult Executor::json_list(Command& command) {
  auto& request = command.as<cmd::JsonList>();
  auto prefix = converted(engine::check_json_prefix(std::move(request.prefix)));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // The cursor follows the same rule as the start key of json_scan. It is checked after the
  // prefix, so a bad prefix is reported first.
  auto cursor = converted(engine::check_json_start_key(std::move(request.cursor)));
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  const std::uint64_t limit = request.limit.value_or(kDefaultListLimit);
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The views point into prefix and cursor, which live until the function ends. Unlike in
  // json_scan, the limit goes over unchanged, and the engine itself supplies the next cursor and
  // the flag for more.
  auto page = *as_of ? engine::json_list_as_of(*scope, view_of(*prefix), view_of(*cursor), limit, **as_of)
                     : engine::json_list(*scope, view_of(*prefix), view_of(*cursor), limit);
  if (!page) return std::unexpected(convert_engine_error(std::move(page.error())));
  return Output::make(OutputKind::JsonListResult,
                      json_list_page(std::move(page->ids), std::move(page->next_cursor), page->has_more));
}

CommandResult Executor::json_scan(Command& command) {
  auto& request = command.as<cmd::JsonScan>();
  auto start = converted(engine::check_json_start_key(std::move(request.start)));
  if (!start) return std::unexpected(std::move(start.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // One document beyond the limit tells whether another page follows.
  std::optional<std::uint64_t> asked;
  // kNoLimit is passed on as it is, so that one is never added to it. A limit of 10 asks for 11
  // documents; with no limit, asked stays empty and the result isn't cut.
  if (request.limit) asked = *request.limit == kNoLimit ? kNoLimit : *request.limit + 1;
  auto documents = engine::json_scan(*scope, view_of(*start), asked);
  if (!documents) return std::unexpected(convert_engine_error(std::move(documents.error())));
  std::optional<std::string> cursor;
  bool has_more = false;
  // With limit 2 and documents a, b and c, three are asked for and 3 is above 2: the key of c
  // becomes the cursor, and a and b remain. With just a and b, nothing is cut and the cursor stays
  // empty.
  if (request.limit && documents->size() > *request.limit) {
    // The cast can't lose bits, because the limit is known here to be below size().
    const auto cut = static_cast<std::size_t>(*request.limit);
    // Must be read before the resize, which destroys this element. It is the first document left
    // out, not the last one returned. A limit of 0 thus gives an empty page with the first key as
    // its cursor.
    cursor = (*documents)[cut].key;
    documents->resize(cut);
    has_more = true;
  }
  std::vector<JsonEntry> items;
  items.reserve(documents->size());
  for (auto& entry : *documents) items.push_back(entry_output(std::move(entry)));
  return Output::make(OutputKind::JsonScanResult, JsonScanPage::make(std::move(items), has_more, std::move(cursor)));
}

CommandResult Executor::json_count(Command& command) {
  auto& request = command.as<cmd::JsonCount>();
  auto prefix = converted(engine::check_json_prefix(std::move(request.prefix)));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The same choice as in json_get: an empty selector counts the current state. No page limit
  // takes part, so the number isn't bound by the default of json_list.
  auto count = *as_of ? engine::json_count_as_of(*scope, view_of(*prefix), **as_of)
                      : engine::json_count(*scope, view_of(*prefix));
  if (!count) return std::unexpected(convert_engine_error(std::move(count.error())));
  return Output::make(OutputKind::Uint, UintPayload{*count});
}

CommandResult Executor::json_sample(Command& command) {
  auto& request = command.as<cmd::JsonSample>();
  auto prefix = converted(engine::check_json_prefix(std::move(request.prefix)));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The default applies just when no count was sent; a count of 0 is passed on as 0.
  auto sample = engine::json_sample(*scope, view_of(*prefix), request.count.value_or(kDefaultSampleCount));
  if (!sample) return std::unexpected(convert_engine_error(std::move(sample.error())));
  std::vector<JsonEntry> items;
  items.reserve(sample->items.size());
  for (auto& entry : sample->items) items.push_back(entry_output(std::move(entry)));
  // The total is the engine's own figure and is passed apart from the items, so the two numbers
  // may differ. No cursor is handed over, as a sample isn't continued.
  return Output::make(OutputKind::JsonSampleResult, JsonSamplePage::last(sample->total, std::move(items)));
}

CommandResult Executor::json_create_index(Command& command) {
  auto& request = command.as<cmd::JsonCreateIndex>();
  auto name = converted(engine::validate_json_index_name_arg(std::move(request.name)));
  if (!name) return std::unexpected(std::move(name.error()));
  // Parsed before the scope is resolved, so a malformed field path ends the command before the
  // engine is asked to create anything.
  auto path = converted(engine::JsonPath::parse(request.field_path));
  if (!path) return std::unexpected(std::move(path.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto definition = engine::json_create_index(*scope, *name, *path, engine_index_type(request.index_type));
  if (!definition) return std::unexpected(convert_engine_error(std::move(definition.error())));
  // Built from the record the engine returned and not from the request, so the caller sees the
  // definition as the engine holds it. json_list_indexes uses the same conversion, which keeps
  // both answers alike.
  return Output::make(OutputKind::JsonIndexDefinition, json_index_definition_from_record(*definition));
}

CommandResult Executor::json_drop_index(Command& command) {
  auto& request = command.as<cmd::JsonDropIndex>();
  auto name = converted(engine::validate_json_index_name_arg(std::move(request.name)));
  if (!name) return std::unexpected(std::move(name.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto dropped = engine::json_drop_index(*scope, *name);
  if (!dropped) return std::unexpected(convert_engine_error(std::move(dropped.error())));
  // The engine's flag goes out unchanged: false is an ordinary answer, while a failed drop has
  // already returned its error above.
  return Output::make(OutputKind::Bool, BoolPayload{*dropped});
}

CommandResult Executor::json_list_indexes(Command& command) {
  auto& request = command.as<cmd::JsonListIndexes>();
  // With no name, path or selector to check, resolving the scope is the one step that can fail
  // before the engine is asked.
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto definitions = engine::json_list_indexes(*scope);
  if (!definitions) return std::unexpected(convert_engine_error(std::move(definitions.error())));
  std::vector<JsonIndexDefinition> items;
  items.reserve(definitions->size());
  for (const auto& definition : *definitions) items.push_back(json_index_definition_from_record(definition));
  // All definitions go out as one final page; no limit or cursor is read from the request. An
  // empty list is a successful answer too.
  return Output::make(OutputKind::JsonIndexList, JsonIndexPage::last(std::move(items)));
}

}  // namespace velmor::executor
