// The event commands: append (single and batch), point reads, counts, ranges,
// listings, the type list and chain verification.
//
// event_batch_append checks none of its entries itself: the engine checks
// each one, appends the valid ones in one commit and reports an outcome per
// entry, so a refused entry becomes an error item beside the appended ones.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/event/event_service.h"
#include "engine/validation/argument_checks.h"
#include "engine/validation/payload_limits.h"
#include "executor/batch/batch_slots.h"
#include "executor/batch/write_outcomes.h"
#include "executor/output/result_builders.h"
#include "executor/command/records/event_commands.h"
#include "executor/executor.h"
#include "executor/output/event_outputs.h"
#include "executor/output/lookup.h"
#include "executor/output/scalar_payloads.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

// Takes the string by value and gives back the one the engine check returns, so callers must use
// the result: their own copy has been moved away. A refusal is converted here, which lets a
// handler return the error as it stands.
std::expected<std::string, ExecutorError> checked_event_type(std::string event_type) {
  auto checked = engine::validate_event_type_arg(std::move(event_type));
  if (!checked) return std::unexpected(convert_engine_error(std::move(checked.error())));
  return std::move(*checked);
}

// The result has two layers. The outer one says whether the check passed, the inner one whether a
// filter was given at all. An absent filter succeeds without a check, while a present one, even an
// empty string, goes through checked_event_type. Callers must test the outer layer before they
// hand the inner optional to the engine.
std::expected<std::optional<std::string>, ExecutorError> checked_optional_event_type(
    std::optional<std::string> event_type) {
  if (!event_type) return std::optional<std::string>{};
  auto checked = checked_event_type(std::move(*event_type));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::string>(std::move(*checked));
}

// Shared by event_range, event_range_by_time and event_list, so the three answer with the same
// page shape. Events keep the order the engine returned, and the continuation is derived from
// has_more together with last_sequence.
EventPageOutput page_output(engine::EventPage page) {
  std::vector<VersionedEventOutput> items;
  items.reserve(page.events.size());
  for (const auto& event : page.events) items.push_back(event_output(event));
  return EventPageOutput{std::move(items), check_event_page_continuation(page.has_more, page.last_sequence)};
}

}  // namespace

// Checks the type, then the payload, then resolves the scope, and the first failure ends the
// command. With a bad type and a bad payload the caller sees only the type error. The request's
// strings are moved out along the way, so the command cannot be run a second time.
CommandResult Executor::event_append(Command& command) {
  auto& request = command.as<cmd::EventAppend>();
  auto event_type = checked_event_type(std::move(request.event_type));
  if (!event_type) return std::unexpected(std::move(event_type.error()));
  auto payload = engine::validate_event_payload(std::move(request.payload));
  if (!payload) return std::unexpected(convert_engine_error(std::move(payload.error())));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto receipt = engine::event_append(*scope, std::move(*event_type), std::move(*payload));
  if (!receipt) return std::unexpected(convert_engine_error(std::move(receipt.error())));
  return Output::make(OutputKind::EventAppendResult, event_append_output(*receipt));
}

// The command as a whole fails only when the scope cannot be resolved or the engine call itself
// returns an error. Otherwise it succeeds, even if entries were refused, and the caller has to
// look at the single items.
CommandResult Executor::event_batch_append(Command& command) {
  auto& request = command.as<cmd::EventBatchAppend>();
  std::vector<engine::EventAppendItem> items;
  items.reserve(request.entries.size());
  // Entries are moved over in request order, so an item's position stays the same as that of the
  // entry it came from.
  for (auto& entry : request.entries) {
    items.push_back(engine::EventAppendItem{std::move(entry.event_type), std::move(entry.payload)});
  }
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  std::vector<BatchItemResult<EventAppendItemResult>> results;
  // An empty batch skips the engine call and succeeds with an empty result list. The scope has
  // been resolved by then, so an empty batch for a branch that cannot be resolved is still an
  // error.
  if (!items.empty()) {
    auto batch = engine::event_batch_append(*scope, std::move(items));
    if (!batch) return std::unexpected(convert_engine_error(std::move(batch.error())));
    // The batch has at most one commit, so its info is built once and passed to each item. It
    // stays empty when the engine reports no commit.
    std::optional<CommitInfo> commit;
    if (batch->commit) commit = commit_info_from_receipt(*batch->commit);
    results.reserve(batch->items.size());
    for (std::size_t i = 0; i < batch->items.size(); ++i) {
      results.push_back(event_batch_item(i, batch->items[i], commit));
    }
  }
  return Output::make(OutputKind::EventBatchAppendResults, build_batch_result(BatchMode::Itemwise, std::move(results)));
}

// The time selector is resolved before the scope, so a selector error is reported ahead of a scope
// error.
CommandResult Executor::event_get(Command& command) {
  auto& request = command.as<cmd::EventGet>();
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The first star opens the expected, the second the optional timestamp inside it. The condition
  // tests whether a timestamp is present, not its value, so a timestamp of 0 still takes the as-of
  // read.
  auto event = *as_of ? engine::event_get_as_of(*scope, request.sequence, **as_of)
                      : engine::event_get(*scope, request.sequence);
  if (!event) return std::unexpected(convert_engine_error(std::move(event.error())));
  // A sequence with no event is a successful answer marked as a miss, not an error. The outer
  // layer must be tested first, since it holds the engine's failure.
  if (!*event) return Output::make(OutputKind::EventRecord, Lookup<VersionedEventOutput>::miss());
  return Output::make(OutputKind::EventRecord, Lookup<VersionedEventOutput>::hit(event_output(**event)));
}

// Takes no time selector, unlike event_get, and answers a plain true or false. An engine failure
// is returned as an error and is not folded into false.
CommandResult Executor::event_exists(Command& command) {
  auto& request = command.as<cmd::EventExists>();
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto exists = engine::event_exists(*scope, request.sequence);
  if (!exists) return std::unexpected(convert_engine_error(std::move(exists.error())));
  return Output::make(OutputKind::Bool, BoolPayload{*exists});
}

CommandResult Executor::event_count(Command& command) {
  auto& request = command.as<cmd::EventCount>();
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Picks between two engine calls in the same way as event_get: a present timestamp counts as of
  // that point, an absent one uses the plain count.
  auto count = *as_of ? engine::event_count_as_of(*scope, **as_of) : engine::event_count(*scope);
  if (!count) return std::unexpected(convert_engine_error(std::move(count.error())));
  return Output::make(OutputKind::EventCount, EventCountOutput{*count});
}

// The bounds and the limit are handed to the engine unchanged. Only the type filter is checked
// beforehand, so an error about the filter comes before one about the scope, and an engine error
// about the range comes after both.
CommandResult Executor::event_range(Command& command) {
  auto& request = command.as<cmd::EventRange>();
  auto event_type = checked_optional_event_type(std::move(request.event_type));
  if (!event_type) return std::unexpected(std::move(event_type.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The direction becomes a flag that is true for Reverse alone; any other value reads forward.
  auto page = engine::event_range(*scope, request.start_seq, request.end_seq, request.limit,
                                  request.direction == EventDirection::Reverse, std::move(*event_type));
  if (!page) return std::unexpected(convert_engine_error(std::move(page.error())));
  return Output::make(OutputKind::EventRangeResult, page_output(std::move(*page)));
}

// Differs from event_range in that the bounds are timestamps instead of sequences. Both answer
// with the same output kind, so a change to the page shape affects both commands.
CommandResult Executor::event_range_by_time(Command& command) {
  auto& request = command.as<cmd::EventRangeByTime>();
  auto event_type = checked_optional_event_type(std::move(request.event_type));
  if (!event_type) return std::unexpected(std::move(event_type.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto page = engine::event_range_by_time(*scope, request.start_ts, request.end_ts, request.limit,
                                          request.direction == EventDirection::Reverse, std::move(*event_type));
  if (!page) return std::unexpected(convert_engine_error(std::move(page.error())));
  return Output::make(OutputKind::EventRangeResult, page_output(std::move(*page)));
}

CommandResult Executor::event_list_types(Command& command) {
  auto& request = command.as<cmd::EventListTypes>();
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto types = *as_of ? engine::event_list_types_as_of(*scope, **as_of) : engine::event_list_types(*scope);
  if (!types) return std::unexpected(convert_engine_error(std::move(types.error())));
  // The command reads no limit or cursor from its request, so the whole list goes out as one final
  // page.
  return Output::make(OutputKind::EventTypeList, TextPage::last(std::move(*types)));
}

// Checks run in the order type filter, time selector, scope. To go on from an earlier page the
// caller passes a sequence in after_sequence.
CommandResult Executor::event_list(Command& command) {
  auto& request = command.as<cmd::EventList>();
  auto event_type = checked_optional_event_type(std::move(request.event_type));
  if (!event_type) return std::unexpected(std::move(event_type.error()));
  auto as_of = resolve_as_of(*this, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The optional timestamp goes to the engine as it is, so there is no choice between two calls
  // here as there is in event_get and event_count.
  auto page = engine::event_list(*scope, std::move(*event_type), request.after_sequence, request.limit, *as_of);
  if (!page) return std::unexpected(convert_engine_error(std::move(page.error())));
  return Output::make(OutputKind::EventRecords, page_output(std::move(*page)));
}

// A broken chain is still a successful command: the verdict travels in the output through valid,
// first_invalid and error. The error path is for a verification that could not be carried out, so
// callers must read valid and not rely on success alone.
CommandResult Executor::event_verify_chain(Command& command) {
  auto& request = command.as<cmd::EventVerifyChain>();
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto verification = engine::event_verify_chain(*scope);
  if (!verification) return std::unexpected(convert_engine_error(std::move(verification.error())));
  return Output::make(OutputKind::EventChainVerification,
                      EventChainVerificationOutput{verification->valid, verification->length,
                                                   verification->first_invalid, std::move(verification->error)});
}

}  // namespace velmor::executor
