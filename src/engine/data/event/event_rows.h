#pragma once
// The rows of an event log and the steps every event operation shares:
// decoding an event row, reading one event, reading a sequence window or the
// whole log, cutting a page, and the answers the event family gives to branch
// diff and merge.
//
//   'e' <sequence u64 BE>   stored event record        EventRows
//   'E' "meta"              log head                   EventMetadataRows
//   't' <type><sequence>    one byte 0x01 per event    EventTypeIndexRows
//
// The big-endian sequence makes key order sequence order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/branch_id.h"
#include "engine/codec/branch_record.h"
#include "engine/codec/event_records.h"
#include "engine/codec/function_ref.h"
#include "engine/error/engine_error.h"
#include "engine/control/scopes.h"
#include "engine/data/event/event_results.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/storage_access.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

inline constexpr std::string_view kEventRecordCode = "data_loss.engine.event_record";
inline constexpr std::string_view kEventMetadataCode = "data_loss.engine.event_metadata";
inline constexpr std::string_view kEventIndexKeyCode = "data_loss.engine.event_index_key";
// The value of every type index row.
inline constexpr std::uint8_t kEventTypeIndexMarker = 0x01;

// The 'e' key of a sequence in a space.
RowKey event_sequence_row_key(std::string_view space, std::uint64_t sequence);
// The key every event row of the space starts with.
RowKey event_family_prefix(std::string_view space);

// A live event row as read: the sequence from the key (the 'e' prefix of the
// space and exactly 8 suffix bytes, else "data_loss.engine.event_key"), then
// the value through the stored event record reader, which checks it against
// that sequence and recomputes its hash. A row without a value is "stored
// event row is missing a value". Deletion markers are the caller's to skip.
std::expected<VersionedEvent, EngineError> decode_event_row(std::string_view space, const EngineRow& row);
std::expected<VersionedEvent, EngineError> decode_event_row(std::string_view space, const EngineRowView& row);

// The event at the read point; none for no row or a deletion marker.
std::expected<std::optional<VersionedEvent>, EngineError> read_event_row(const DataScope& scope,
                                                                         const BranchRecord& branch,
                                                                         std::uint64_t sequence, AsOfPoint at);

// The live events with start <= sequence < end at the branch head, ascending,
// read by one visiting scan; with a filter only the events of that
// type (every live row of the window is decoded all the same).
std::expected<std::vector<VersionedEvent>, EngineError> event_rows_in_range(
    const DataScope& scope, const BranchRecord& branch, std::uint64_t start, std::uint64_t end,
    const std::optional<std::string>& event_type);

// One live event as event_texts_in_range hands it over: the record's fields
// with the payload as text, and the version and timestamp of its commit.
struct EventTextRow {
  const StoredEventText& event;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};

// What event_rows_in_range reads, cut to the first `limit` kept events,
// each handed to `visit` as text without building its payload's tree. Every
// live row of the window is checked all the same.
std::expected<void, EngineError> event_texts_in_range(const DataScope& scope, const BranchRecord& branch,
                                                      std::uint64_t start, std::uint64_t end,
                                                      const std::optional<std::string>& event_type,
                                                      std::optional<std::uint64_t> limit,
                                                      FunctionRef<void(const EventTextRow&)> visit);

// Every live event of the log at the read point, ascending.
std::expected<std::vector<VersionedEvent>, EngineError> scan_live_events(const DataScope& scope,
                                                                         const BranchRecord& branch, AsOfPoint at);

// The page rule: with a limit below the list's length, the first `limit`
// events, has_more and the last kept sequence; else all of them.
EventPage truncate_event_page(std::vector<VersionedEvent> events, std::optional<std::uint64_t> limit);

// An event row as branch diff and merge see it: the 8-byte key suffix, the
// value bytes (absent for a deletion marker), the row's commit version and
// timestamp. The value is not decoded.
struct EventChangeRow {
  storage::Bytes suffix;
  std::optional<storage::Bytes> value;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  friend bool operator==(const EventChangeRow&, const EventChangeRow&) = default;
};

// "data_loss.engine.event_key" for a key the event key decoder refuses or one
// outside the space's 'e' rows; "data_loss.engine.event_record" "stored event
// row is present but carries no value" for a live row without value.
std::expected<EventChangeRow, EngineError> decode_event_change_row(std::string_view space, const EngineRow& row);

// Put of a copy of `value` to the 'e' row (space prefix + suffix) on the
// storage branch, or Delete of that row without a value.
RowMutation build_event_row_mutation(const BranchId& storage_branch, std::string_view space,
                                     storage::BytesView suffix, std::optional<storage::BytesView> value);

// Whether branch diff and merge preview leave the event family out (they do
// not) and whether merge preview takes it in (it does not).
inline constexpr bool kEventSkippedByDiff = false;
inline constexpr bool kEventTakenIntoMergePreview = false;

}  // namespace velmor::engine
