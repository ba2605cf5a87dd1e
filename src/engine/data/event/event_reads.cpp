// Point reads and counts of an event log.

#include <utility>

#include "engine/data/branch_resolution.h"
#include "engine/data/event/event_rows.h"
#include "engine/data/event/event_service.h"

namespace velmor::engine {

// Resolves the scope to a branch and reads there, either at the latest state or as of a given
// timestamp. A sequence with no live row gives an empty optional and not an error. The latest
// count is taken from the head alone, whereas a count in the past scans the events themselves.
std::expected<std::optional<VersionedEvent>, EngineError> event_get(const DataScope& scope, std::uint64_t sequence) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  return read_event_row(scope, *branch, sequence, AsOfPoint::latest());
}

std::expected<std::optional<VersionedEvent>, EngineError> event_get_as_of(const DataScope& scope,
                                                                          std::uint64_t sequence,
                                                                          std::uint64_t as_of) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  return read_event_row(scope, *branch, sequence, AsOfPoint::at_timestamp(as_of));
}

std::expected<bool, EngineError> event_exists(const DataScope& scope, std::uint64_t sequence) {
  // The row is decoded, so a damaged event fails rather than reads as present.
  auto event = event_get(scope, sequence);
  if (!event) return std::unexpected(std::move(event.error()));
  return event->has_value();
}

// Sequences start at 0 and leave no gaps, so the next one equals the number of events. No event
// row is read, so a lost row goes unnoticed here.
std::expected<std::uint64_t, EngineError> event_count(const DataScope& scope) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto head = load_event_metadata(scope, *branch, AsOfPoint::latest());
  if (!head) return std::unexpected(std::move(head.error()));
  return head->next_sequence;
}

// Decodes each event visible at as_of just to count it, so one damaged event fails the count.
std::expected<std::uint64_t, EngineError> event_count_as_of(const DataScope& scope, std::uint64_t as_of) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto events = scan_live_events(scope, *branch, AsOfPoint::at_timestamp(as_of));
  if (!events) return std::unexpected(std::move(events.error()));
  return events->size();
}

}  // namespace velmor::engine
