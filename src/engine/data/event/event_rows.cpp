// Event rows: keys, decoding, point reads, windows and whole-log scans.

#include "engine/data/event/event_rows.h"

#include <algorithm>
#include <utility>

#include "engine/codec/event_records.h"
#include "engine/control/database.h"
#include "engine/persistence/key_components.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {
namespace {

// Turns sequences into row keys and stored rows back into events, for point reads, ranges and
// scans of a whole log. The reads pass over tombstones, take the sequence from the row's key and
// decode the record against it; a live row that does not decode fails the read and is never
// silently dropped. The change-row functions at the end work on key suffixes and raw values
// instead, so a record passes through them undecoded.
EngineError missing_value_error() {
  return EngineError::new_error(kEventRecordCode, "stored event row is missing a value");
}

}  // namespace

// Range reads compare these keys as bytes, so they depend on sequence_bytes giving an encoding
// that sorts in the same order as the numbers.
RowKey event_sequence_row_key(std::string_view space, std::uint64_t sequence) {
  const auto bytes = sequence_bytes(sequence);
  return build_row_key(RowFamily::Event, space, storage::BytesView(bytes.data(), bytes.size()));
}

RowKey event_family_prefix(std::string_view space) { return build_row_key(RowFamily::Event, space); }

// The view borrows the key and value from row, which outlives the call, so the value is not copied
// to reach the shared decoder.
std::expected<VersionedEvent, EngineError> decode_event_row(std::string_view space, const EngineRow& row) {
  return decode_event_row(space, EngineRowView{row.key,
                                               row.value ? std::optional<storage::BytesView>(*row.value) : std::nullopt,
                                               row.commit_version, row.timestamp, row.is_tombstone});
}

// The key is decoded first because the record is checked against the sequence it yields. The
// version and timestamp placed beside the record are those of the commit, not the event's own
// time.
std::expected<VersionedEvent, EngineError> decode_event_row(std::string_view space, const EngineRowView& row) {
  auto sequence = decode_event_row_key(space, row.key);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  if (!row.value) return std::unexpected(missing_value_error());
  auto record = decode_stored_event_record(*sequence, *row.value);
  if (!record) return std::unexpected(std::move(record.error()));
  return VersionedEvent{std::move(*record), row.commit_version, row.timestamp};
}

std::expected<std::optional<VersionedEvent>, EngineError> read_event_row(const DataScope& scope,
                                                                         const BranchRecord& branch,
                                                                         std::uint64_t sequence, AsOfPoint at) {
  StorageRowKey address{event_sequence_row_key(scope.space, sequence), branch.storage_branch_id,
                        EngineStorageSpace::EventRows};
  auto row = read_point_row(scope.database.storage(), std::move(address), at);
  if (!row) return std::unexpected(std::move(row.error()));
  // A deleted event reads the same as one never written. This must come before decoding, which
  // would report a tombstone without a value as damage.
  if (!row->has_value() || (*row)->is_tombstone) return std::optional<VersionedEvent>{};
  auto event = decode_event_row(scope.space, **row);
  if (!event) return std::unexpected(std::move(event.error()));
  return std::optional<VersionedEvent>(std::move(*event));
}

std::expected<std::vector<VersionedEvent>, EngineError> event_rows_in_range(
    const DataScope& scope, const BranchRecord& branch, std::uint64_t start, std::uint64_t end,
    const std::optional<std::string>& event_type) {
  std::vector<VersionedEvent> kept;
  storage::Bytes start_key = event_sequence_row_key(scope.space, start);
  storage::Bytes end_key = event_sequence_row_key(scope.space, end);
  // Equal or reversed bounds hold no events, and the scan is never asked for such a range.
  if (!(start_key < end_key)) return kept;
  // One scan from one read point; each row is decoded where the scan holds it.
  std::optional<EngineError> failure;
  auto scanned = visit_range_rows(scope.database.storage(), branch.storage_branch_id, EngineStorageSpace::EventRows,
                                  std::move(start_key), std::move(end_key), AsOfPoint::latest(), std::nullopt,
                                  [&](const EngineRowView& row) {
                                    if (row.is_tombstone) return true;
                                    auto event = decode_event_row(scope.space, row);
                                    if (!event) {
                                      // The callback can only say whether to go on, so the error
                                      // is kept outside it and false stops the scan.
                                      failure = std::move(event.error());
                                      return false;
                                    }
                                    // The filter comes after decoding, so a damaged event of
                                    // another type within the range still fails the read.
                                    if (!event_type || event->event.event_type == *event_type) {
                                      kept.push_back(std::move(*event));
                                    }
                                    return true;
                                  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // Without this test, a list cut short by a bad row would be returned as if it were whole.
  if (failure) return std::unexpected(std::move(*failure));
  return kept;
}

std::expected<void, EngineError> event_texts_in_range(const DataScope& scope, const BranchRecord& branch,
                                                      std::uint64_t start, std::uint64_t end,
                                                      const std::optional<std::string>& event_type,
                                                      std::optional<std::uint64_t> limit,
                                                      FunctionRef<void(const EventTextRow&)> visit) {
  storage::Bytes start_key = event_sequence_row_key(scope.space, start);
  storage::Bytes end_key = event_sequence_row_key(scope.space, end);
  if (!(start_key < end_key)) return {};
  std::uint64_t handed = 0;
  // This record and the text buffer below are passed to the decoder again for each row, which
  // saves making new ones. A visitor should therefore copy whatever it wants to keep before it
  // returns.
  StoredEventRecord fallback;
  std::string payload_text;
  // A log's events mostly share a few types: one checked against the type
  // rule is not checked again for the records after it.
  std::string passed_type;
  std::optional<EngineError> failure;
  auto scanned = visit_range_rows(
      scope.database.storage(), branch.storage_branch_id, EngineStorageSpace::EventRows, std::move(start_key),
      std::move(end_key), AsOfPoint::latest(), std::nullopt, [&](const EngineRowView& row) {
        if (row.is_tombstone) return true;
        auto sequence = decode_event_row_key(scope.space, row.key);
        if (!sequence) {
          failure = std::move(sequence.error());
          return false;
        }
        if (!row.value) {
          failure = missing_value_error();
          return false;
        }
        auto event = decode_stored_event_text(*sequence, *row.value, fallback, payload_text, &passed_type);
        if (!event) {
          failure = std::move(event.error());
          return false;
        }
        // Reaching the limit stops the visits but not the scan: with a limit of 2 and five
        // matching rows, two are handed over and all five are decoded. A damaged row past the
        // limit therefore still fails the call.
        if ((!event_type || event->event_type == *event_type) && (!limit || handed < *limit)) {
          ++handed;
          visit(EventTextRow{*event, row.commit_version, row.timestamp});
        }
        return true;
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Holds every row and then every decoded event in memory at once, so its cost grows with the whole
// log. Callers filter and cut the result afterwards.
std::expected<std::vector<VersionedEvent>, EngineError> scan_live_events(const DataScope& scope,
                                                                         const BranchRecord& branch, AsOfPoint at) {
  auto rows = scan_prefix_rows(scope.database.storage(), branch.storage_branch_id, EngineStorageSpace::EventRows,
                               event_family_prefix(scope.space), at, std::nullopt, std::nullopt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<VersionedEvent> events;
  // Tombstones are counted too, so this may reserve more than is needed but never less.
  events.reserve(rows->size());
  for (const EngineRow& row : *rows) {
    if (row.is_tombstone) continue;
    auto event = decode_event_row(scope.space, row);
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

// Expects every matching event, already in page order, since has_more is judged by what is left
// over. A caller that cut the list to the limit beforehand would always be told that nothing
// follows.
EventPage truncate_event_page(std::vector<VersionedEvent> events, std::optional<std::uint64_t> limit) {
  EventPage page;
  // A limit of 0 is the empty last page (the paged operations answer it
  // before reading; a page with more to come always names its last event).
  if (limit && *limit == 0) return page;
  // Five events with a limit of 5 are a complete last page, with no last_sequence; a limit of 3
  // keeps three and names the third. As the limit is below the size here, the cast cannot lose
  // bits, and as it is at least 1, back() has an event to read.
  if (limit && *limit < events.size()) {
    events.resize(static_cast<std::size_t>(*limit));
    page.has_more = true;
    page.last_sequence = events.back().event.sequence;
  }
  page.events = std::move(events);
  return page;
}

std::expected<EventChangeRow, EngineError> decode_event_change_row(std::string_view space, const EngineRow& row) {
  // Decoded only to reject a malformed key; the number itself is not used further.
  auto sequence = decode_event_row_key(space, row.key);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  const RowKey prefix = event_family_prefix(space);
  // The size is tested first, so that comparing a key shorter than the prefix does not read past
  // its end.
  if (row.key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), row.key.begin())) {
    return std::unexpected(
        EngineError::new_error(kEventKeyCode, "stored event row key is outside the requested space"));
  }
  EventChangeRow change;
  // What remains after the prefix does not name the space, so build_event_row_mutation can put it
  // behind the prefix of another one.
  change.suffix.assign(row.key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), row.key.end());
  change.version = row.commit_version;
  change.timestamp = row.timestamp;
  // A deletion keeps its version and timestamp and leaves the value absent. A live row without a
  // value is refused, since otherwise it would look like a deletion to whoever applies the change.
  if (!row.is_tombstone) {
    if (!row.value) {
      return std::unexpected(
          EngineError::new_error(kEventRecordCode, "stored event row is present but carries no value"));
    }
    change.value = *row.value;
  }
  return change;
}

// The counterpart of decode_event_change_row: it joins the suffix to the prefix of the given space
// again. The value is written as it stands, so neither the record nor its place in the hash chain
// is checked here.
RowMutation build_event_row_mutation(const BranchId& storage_branch, std::string_view space,
                                     storage::BytesView suffix, std::optional<storage::BytesView> value) {
  StorageRowKey row{build_row_key(RowFamily::Event, space, suffix), storage_branch, EngineStorageSpace::EventRows};
  // Only an absent value deletes; one that is present but empty is stored as an empty value.
  if (!value) return RowMutation::del(std::move(row));
  return RowMutation::put(std::move(row), storage::Bytes(value->begin(), value->end()));
}

}  // namespace velmor::engine
