// The log head: reading it, the timestamp of the next event, and moving it
// past an appended event.

#include <chrono>
#include <limits>
#include <utility>

#include "engine/codec/event_records.h"
#include "engine/control/database.h"
#include "engine/data/event/event_rows.h"
#include "engine/data/event/event_service.h"

namespace velmor::engine {
namespace {

// Builds the addresses of a log's rows and keeps the head that appends chain on.
// load_event_metadata supplies the head, next_event_timestamp picks a time from it for the coming
// event, and advance_event_log_head then records that event in it. When several events are
// appended on one head, the last two steps must alternate, because each event's sequence, time and
// previous hash come from what the one before left there.
constexpr std::uint64_t kMaxTimestamp = std::numeric_limits<std::uint64_t>::max();

// Wall-clock microseconds since the Unix epoch; 0 before it.
std::uint64_t now_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count; cast to unsigned it would become a huge time
  // that every later event had to exceed.
  return micros <= 0 ? 0 : static_cast<std::uint64_t>(micros);
}

// At the maximum, value + 1 would wrap to 0 and send time backwards.
std::uint64_t saturating_successor(std::uint64_t value) { return value == kMaxTimestamp ? value : value + 1; }

}  // namespace

StorageRowKey event_meta_key(const DataScope& scope, const BranchRecord& branch) {
  return StorageRowKey{build_row_key(RowFamily::EventLogMetadata, scope.space, kEventMetadataSuffix),
                       branch.storage_branch_id, EngineStorageSpace::EventMetadataRows};
}

StorageRowKey event_row_key(const DataScope& scope, const BranchRecord& branch, std::uint64_t sequence) {
  return StorageRowKey{event_sequence_row_key(scope.space, sequence), branch.storage_branch_id,
                       EngineStorageSpace::EventRows};
}

StorageRowKey event_index_key_for(const DataScope& scope, const BranchRecord& branch, std::string_view event_type,
                                  std::uint64_t sequence) {
  return StorageRowKey{event_type_index_key(scope.space, event_type, sequence), branch.storage_branch_id,
                       EngineStorageSpace::EventTypeIndexRows};
}

std::expected<EventLogHead, EngineError> load_event_metadata(const DataScope& scope, const BranchRecord& branch,
                                                             AsOfPoint at) {
  auto row = read_point_row(scope.database.storage(), event_meta_key(scope, branch), at);
  if (!row) return std::unexpected(std::move(row.error()));
  // A log never written has no head row and starts fresh, but a live row without a value is an
  // error below, so damage is not taken for an empty log.
  if (!row->has_value() || (*row)->is_tombstone) return EventLogHead::fresh();
  if (!(*row)->value) {
    return std::unexpected(EngineError::new_error(kEventMetadataCode, "stored event metadata row is missing a value"));
  }
  return decode_stored_event_metadata(*(*row)->value);
}

std::uint64_t next_event_timestamp(const EventLogHead& head, std::uint64_t now) {
  if (!head.last_timestamp) return now;
  // With a last timestamp of 1000, a clock at 990 gives 1001 and a clock at 1500 gives 1500. Times
  // therefore rise strictly until the maximum is reached, where they repeat.
  return std::max(now, saturating_successor(*head.last_timestamp));
}

std::uint64_t next_event_timestamp(const EventLogHead& head) { return next_event_timestamp(head, now_micros()); }

void advance_event_log_head(EventLogHead& head, const EventRecord& record) {
  advance_event_log_head(head, record.sequence, record.timestamp, record.hash);
}

void advance_event_log_head(EventLogHead& head, std::uint64_t sequence, std::uint64_t timestamp,
                            const EventHash& hash) {
  head.next_sequence = sequence + 1;
  head.head_hash = hash;
  head.hash_version = kEventHashVersion;
  // An event may carry a time older than the head's: 900 after 1000 leaves 1000, so the next
  // timestamp still starts from the latest one seen.
  head.last_timestamp = head.last_timestamp ? std::max(*head.last_timestamp, timestamp) : timestamp;
}

}  // namespace velmor::engine
