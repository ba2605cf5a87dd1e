// Paged reads of an event log: a sequence range, a time window, the events
// after a sequence, and the event types.

#include <algorithm>
#include <set>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/branch_resolution.h"
#include "engine/data/event/event_rows.h"
#include "engine/data/event/event_service.h"
#include "engine/persistence/ordered_scan.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

// Type index rows per ordered page; one row stands for one type.
constexpr std::uint64_t kEventTypePageRows = 256;

// Without a type filter every event matches; with one, the whole type must be equal, not just a
// prefix of it.
bool matches(const VersionedEvent& event, const std::optional<std::string>& event_type) {
  return !event_type || event.event.event_type == *event_type;
}

AsOfPoint read_point(std::optional<std::uint64_t> as_of) {
  return as_of ? AsOfPoint::at_timestamp(*as_of) : AsOfPoint::latest();
}

}  // namespace

// The head is read first because its next sequence caps the range, whether end_seq is absent or
// too large. With next_sequence 10, start_seq 4 and end_seq 20, the bound is 10 and events 4 to 9
// are read. The limit is applied only after the whole range has been decoded, so a small limit
// does not make a wide range cheap.
std::expected<EventPage, EngineError> event_range(const DataScope& scope, std::uint64_t start_seq,
                                                  std::optional<std::uint64_t> end_seq,
                                                  std::optional<std::uint64_t> limit, bool reverse,
                                                  std::optional<std::string> event_type) {
  if (limit && *limit == 0) return EventPage{};
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto head = load_event_metadata(scope, *branch, AsOfPoint::latest());
  if (!head) return std::unexpected(std::move(head.error()));

  const std::uint64_t bound = end_seq ? std::min(*end_seq, head->next_sequence) : head->next_sequence;
  if (start_seq >= bound) return EventPage{};
  auto events = event_rows_in_range(scope, *branch, start_seq, bound, event_type);
  if (!events) return std::unexpected(std::move(events.error()));
  // Reversing comes before the cut, so a limit keeps the end of the range: events 4 to 9 with a
  // limit of 2 give 9 and 8, and last_sequence is 8.
  if (reverse) std::reverse(events->begin(), events->end());
  return truncate_event_page(std::move(*events), limit);
}

// Forward only, and without a page: the caller is not told whether more events follow the limit.
// Events reach visit while the scan is still running, so an error can be returned after some of
// them have been handed over.
std::expected<void, EngineError> event_range_texts(const DataScope& scope, std::uint64_t start_seq,
                                                   std::optional<std::uint64_t> limit,
                                                   const std::optional<std::string>& event_type,
                                                   FunctionRef<void(const EventTextRow&)> visit) {
  if (limit && *limit == 0) return {};
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto head = load_event_metadata(scope, *branch, AsOfPoint::latest());
  if (!head) return std::unexpected(std::move(head.error()));
  if (start_seq >= head->next_sequence) return {};
  return event_texts_in_range(scope, *branch, start_seq, head->next_sequence, event_type, limit, visit);
}

// Every live event is decoded before the window is applied, so the cost follows the length of the
// log and not the width of the window.
std::expected<EventPage, EngineError> event_range_by_time(const DataScope& scope, std::uint64_t start_ts,
                                                          std::optional<std::uint64_t> end_ts,
                                                          std::optional<std::uint64_t> limit, bool reverse,
                                                          std::optional<std::string> event_type) {
  if (limit && *limit == 0) return EventPage{};
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto events = scan_live_events(scope, *branch, AsOfPoint::latest());
  if (!events) return std::unexpected(std::move(events.error()));

  // The window tests the event's own timestamp, not that of its commit, and is half open: a start
  // of 100 and an end of 200 keep 100 and 199 but drop 200.
  std::erase_if(*events, [&](const VersionedEvent& event) {
    const std::uint64_t t = event.event.timestamp;
    return t < start_ts || (end_ts && t >= *end_ts) || !matches(event, event_type);
  });
  // Equal timestamps fall back to the sequence, so the order is fully fixed and a page cut between
  // two such events is the same on each call.
  std::stable_sort(events->begin(), events->end(), [](const VersionedEvent& a, const VersionedEvent& b) {
    if (a.event.timestamp != b.event.timestamp) return a.event.timestamp < b.event.timestamp;
    return a.event.sequence < b.event.sequence;
  });
  if (reverse) std::reverse(events->begin(), events->end());
  return truncate_event_page(std::move(*events), limit);
}

std::expected<EventPage, EngineError> event_list(const DataScope& scope, std::optional<std::string> event_type,
                                                 std::optional<std::uint64_t> after_sequence,
                                                 std::optional<std::uint64_t> limit,
                                                 std::optional<std::uint64_t> as_of) {
  if (limit && *limit == 0) return EventPage{};
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto events = scan_live_events(scope, *branch, read_point(as_of));
  if (!events) return std::unexpected(std::move(events.error()));

  // The cursor itself is excluded: after_sequence 7 keeps 8 and up, so a page's last_sequence can
  // be passed back as it is without repeating an event.
  std::erase_if(*events, [&](const VersionedEvent& event) {
    return !matches(event, event_type) || (after_sequence && event.event.sequence <= *after_sequence);
  });
  return truncate_event_page(std::move(*events), limit);
}

// Walks the type index page by page and decodes no event. The last type collected serves as the
// cursor of the next page, so types must stay in scan order until the loop ends.
std::expected<std::vector<std::string>, EngineError> event_list_types(const DataScope& scope) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));

  const OrderedScan request{AsOfPoint::latest(),
                            build_row_key(RowFamily::EventTypeIndex, scope.space),
                            scope.database.storage(),
                            kEventIndexKeyCode,
                            branch->storage_branch_id,
                            EngineStorageSpace::EventTypeIndexRows};
  std::vector<std::string> types;
  for (;;) {
    // Made anew in each round because it views a string inside types, which the push_back calls
    // below may move to other memory.
    std::optional<std::string_view> cursor;
    if (!types.empty()) cursor = types.back();
    auto page = scan_ordered_page(request, cursor, /*after_cursor=*/true, kEventTypePageRows);
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& [component, row] : *page) {
      // One bad key fails the whole listing instead of being skipped. The UTF-8 test runs first,
      // so the type rule is only given well-formed text.
      if (!is_valid_utf8(component) || !validate_event_type_str(component)) {
        return std::unexpected(
            EngineError::new_error(kEventIndexKeyCode, "stored event type index key carries an invalid event type"));
      }
      types.push_back(std::move(component));
    }
    // A short page marks the end. With exactly 256 types the first page is full, so a second scan
    // runs, finds nothing and ends the loop.
    if (page->size() < kEventTypePageRows) break;
  }
  return types;
}

// Takes the types from the events visible at as_of and not from the index, so it decodes all of
// them and fails if one is damaged. The set drops duplicates and leaves the result in byte order.
std::expected<std::vector<std::string>, EngineError> event_list_types_as_of(const DataScope& scope,
                                                                            std::uint64_t as_of) {
  auto branch = resolve_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  auto events = scan_live_events(scope, *branch, AsOfPoint::at_timestamp(as_of));
  if (!events) return std::unexpected(std::move(events.error()));
  std::set<std::string, std::less<>> distinct;
  for (VersionedEvent& event : *events) distinct.insert(std::move(event.event.event_type));
  return std::vector<std::string>(distinct.begin(), distinct.end());
}

}  // namespace velmor::engine
