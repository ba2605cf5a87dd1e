#pragma once
// WalService: the open write-ahead log of one durable database. It owns the
// writer of the active segment: it appends one commit record per durable
// commit, optionally gathers appends in an in-memory buffer, rotates to the
// next segment when a record would pass the segment size, syncs the active
// segment, and writes the WAL watermark when a segment is sealed or the log
// is closed.
//
// Contract with the runtime:
// - The service is used under the durable runtime's lock; it is not
//   thread-safe by itself. The only shared state is `durable_sequence`,
//   raised by atomic maximum, so a covering sync can run outside that lock
//   through a WalSyncTicket.
// - "always": sync_each_append is set and every non-deferred append syncs
//   before it returns; a write group may defer and sync once through a ticket.
// - "standard": a write group appends its members (buffered), then calls
//   flush_wal_appends, so the group's bytes reach the operating system in
//   one write; only the fsync is deferred. The runtime's timer calls
//   wal_sync_due / sync_wal_writer so that no acknowledged commit stays
//   unsynced longer than append_flush_interval.
// - The backend must remain live while the service is in use (it is held by
//   a shared handle).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/backend/object_backend.h"
#include "storage/wal/wal_format.h"

namespace velmor::storage {

using WalClock = std::chrono::steady_clock;

inline constexpr std::uint64_t kMinWalSegmentSize = 1024;
inline constexpr std::chrono::milliseconds kDefaultWalFlushInterval{500};

// The settings the open request carries for the log.
struct WalSettings {
  std::uint64_t segment_size = 64ull * 1024 * 1024;
  std::uint64_t append_buffer_bytes = 0;  // 0: every append goes to the backend at once
  std::chrono::nanoseconds append_flush_interval = kDefaultWalFlushInterval;
  bool sync_each_append = false;  // the durable "always" mode
  std::string codec_id = std::string(kWalIdentityCodec);
  // Space reserved ahead of the appends, in steps of this many bytes (0:
  // none; the object grows by each append).
  std::uint64_t reserve_chunk_bytes = 0;
};

inline constexpr std::uint64_t kDurableWalAppendBufferBytes = 131072;

// Reserved space. A sync that also commits a larger file size costs about
// a third more than one that only writes data, so in "always" mode, where
// every commit waits for its sync, the active segment is grown ahead of the
// appends in 1 MiB steps (allocated, reading as zeros; in "always" mode
// also written as zeros and synced once, see ObjectAppender::reserve) and
// the appends fill it. Reservations end on a 4 KiB boundary and never pass the segment size
// rounded down to one; the unused rest is cut off when the segment is
// sealed or the log closed, so a sealed segment ends at its last record.
// A segment that a crash left with its reservation ends, for the reader,
// where the zeros begin (wal_scan.h).
inline constexpr std::uint64_t kWalReserveChunkBytes = 1024 * 1024;
inline constexpr std::uint64_t kWalReserveAlignment = 4096;
// Appends are written (positioned writes into the reserved space), never
// stored through a mapping of the file: a file that refuses the bytes (made
// immutable, an I/O error, a sparse page with no block left for it) then
// answers an error to the writer, where a store would raise SIGBUS and kill
// the host process. "standard" hands a write group's envelopes over in one
// write before anyone is answered, so a killed process loses nothing
// acknowledged.
//
// The smallest unit a device writes whole: a zero run this long, aligned,
// inside written bytes is space a write never reached.
inline constexpr std::uint64_t kWalSectorBytes = 512;

// Commit facts of the records in the active segment. Without records:
// minimums UINT64_MAX, maximums 0, count 0.
struct ActiveSegmentStats {
  std::uint64_t segment_id = 0;
  std::uint64_t min_commit_timestamp = UINT64_MAX;
  std::uint64_t max_commit_timestamp = 0;
  std::uint64_t min_commit_version = UINT64_MAX;
  std::uint64_t max_commit_version = 0;
  std::uint64_t commit_count = 0;

  void fold(std::uint64_t commit_version, std::uint64_t commit_timestamp);
  bool operator==(const ActiveSegmentStats&) const = default;
};

// What the reader knows of how the writer laid out the segments it reads.
struct WalTailRules {
  // Appends go into space reserved ahead of them (WalService::reserved_segments).
  bool reserved_segments = false;
  // The configured segment size (0: unknown).
  std::uint64_t segment_size = 0;
  // The segment is the log's last: its first record may be the first write
  // after a rotation, torn before any sync made the segment's reservation
  // (and with it its size) durable.
  bool last_segment = false;
};

// What open_wal_writer / create_wal_segment hand the service.
// Placeholder name of a state not yet attached to a segment.
inline ObjectName wal_family_placeholder_name() { return ObjectName::from_trusted("wal"); }

struct WalWriterState {
  ObjectName object = wal_family_placeholder_name();
  std::uint64_t append_offset = kWalSegmentHeaderLen;
  // The object's size when reserved zeros follow append_offset; 0 otherwise.
  std::uint64_t reserved_end = 0;
  ActiveSegmentStats stats;
};

struct WalAppendOutcome {
  std::uint64_t segment_id = 0;
  std::uint64_t offset = 0;  // where the envelope starts in that segment
  std::uint64_t bytes = 0;   // envelope length
  std::uint64_t unsynced_bytes = 0;
  bool synced = false;
};

// A segment the writer left without syncing it (the next one was ready):
// its bytes and its seal entry are with the operating system. Every sync
// that reports later records durable syncs it and its seal first.
struct WalPendingSeal {
  std::uint64_t segment_id = 0;
  ObjectName object = wal_family_placeholder_name();
  ObjectName seal_object = wal_family_placeholder_name();
  std::uint64_t max_commit_version = 0;  // 0: the segment holds no commit
  std::shared_ptr<ObjectAppender> sync_handle;
};

// The next segment, created ahead of the rotation by a background step so
// that the commit crossing the boundary only switches to it. Shared between
// the service and that step; the step holds the mutex while it publishes,
// and never takes the runtime's WAL lock meanwhile.
struct WalNextSegment {
  std::mutex mutex;
  std::uint64_t for_active = 0;  // the active segment the preparation is for
  std::optional<WalWriterState> prepared;  // wal/<for_active + 1>, published, empty
};

// Serializes watermark publications, which may run outside the WAL lock;
// `value` is the highest watermark published or loaded.
struct WalWatermarkCell {
  std::mutex mutex;
  std::optional<std::uint64_t> value;
};

// A covering sync prepared under the runtime lock and run outside it.
struct WalSyncTicket {
  BackendHandle backend;
  ObjectName object = wal_family_placeholder_name();
  std::uint64_t segment_id = 0;
  std::uint64_t unsynced_bytes = 0;
  std::uint64_t unsynced_records = 0;
  std::uint64_t append_sequence = 0;
  // A handle of the segment kept for covering syncs; none syncs by name.
  std::shared_ptr<ObjectAppender> sync_handle;
  // Older segments still to sync, in order, before the ticket's own.
  std::vector<WalPendingSeal> seals;
  std::shared_ptr<WalWatermarkCell> watermark;
  // Where the segment's written bytes end once this sync covers them.
  std::uint64_t end_offset = 0;
};

struct WalService {
  BackendHandle backend;
  DatabaseId database_id{};
  std::string codec_id = std::string(kWalIdentityCodec);
  std::uint64_t segment_size = 0;
  std::uint64_t append_buffer_bytes = 0;
  std::chrono::nanoseconds append_flush_interval = kDefaultWalFlushInterval;
  bool sync_each_append = false;
  std::uint64_t reserve_chunk_bytes = 0;

  std::uint64_t active_segment_id = 0;
  ObjectName active_object = wal_family_placeholder_name();
  std::uint64_t append_offset = kWalSegmentHeaderLen;  // written bytes + buffered bytes
  // The active object's size while reserved zeros follow the written bytes
  // (always a multiple of kWalReserveAlignment); 0 while the object ends at
  // its written bytes.
  std::uint64_t reserved_end = 0;
  // A reservation failed (no space, no support): the rest of this segment
  // grows by its appends.
  bool reserve_refused = false;
  Bytes append_buffer;
  std::optional<WalClock::time_point> first_buffered_at;
  std::unique_ptr<ObjectAppender> appender;
  // The handle covering syncs share, opened once per active segment.
  std::shared_ptr<ObjectAppender> sync_handle;
  std::uint64_t sync_handle_segment = 0;

  // Unsynced bytes and records: of the active segment and of the pending
  // seals before it, counted since the sync of segment `counters_since`.
  std::uint64_t unsynced_bytes = 0;
  std::uint64_t unsynced_records = 0;
  std::uint64_t counters_since = 0;
  // When the oldest unsynced append happened (none while everything is synced).
  std::optional<WalClock::time_point> first_unsynced_at;
  std::uint64_t append_sequence = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> durable_sequence = std::make_shared<std::atomic<std::uint64_t>>(0);

  ActiveSegmentStats stats;
  struct InventoryCache {
    std::uint64_t sealed_count = 0;
    std::uint64_t sealed_bytes = 0;
  };
  std::optional<InventoryCache> inventory_cache;
  // The highest commit version of each segment this service sealed (none for
  // a segment without a commit), so truncation and the audit need not read a
  // sealed segment back to learn it. Truncation forgets what it deletes.
  std::map<std::uint64_t, std::optional<std::uint64_t>> sealed_highest;
  std::optional<std::uint64_t> last_watermark;
  std::shared_ptr<WalWatermarkCell> watermark_cell = std::make_shared<WalWatermarkCell>();
  // Sealed without a sync, oldest first.
  std::vector<WalPendingSeal> pending_seals;
  std::shared_ptr<WalNextSegment> next = std::make_shared<WalNextSegment>();
  // The active segment may have a seal placeholder (published by a
  // preparation, maybe in an earlier life of the database): a rotation that
  // syncs instead of sealing must then seal it durably.
  bool seal_placeholder_possible = false;
  bool active_object_lost = false;
  bool repair_uncertain = false;
  // The backend reserves space ahead of the appends of this log, so the
  // reader may hold an active segment off a reservation boundary to have
  // been cut (wal_scan.h).
  bool reserved_segments = false;
  // The active segment's bytes up to here are synced and no sync mark says
  // so yet: the next append writes one ahead of its envelope (0: none due).
  std::uint64_t sync_mark_due = 0;

  WalService() = default;
  WalService(WalService&&) noexcept = default;
  WalService& operator=(WalService&&) noexcept = default;
  // Flushes a non-empty buffer and cuts a reservation, ignoring the results.
  ~WalService();
};

// Resumes wal/<segment_id>, creating it when absent; a torn tail is left in
// place and append_offset stops at its valid end (repair_wal_torn_tail cuts it).
std::expected<WalWriterState, WalServiceError> open_wal_writer(ObjectBackend& backend, const DatabaseId& database_id,
                                                               std::uint64_t segment_id, std::string_view codec_id,
                                                               const WalTailRules& rules = {});
// Publishes a header-only segment durably (mode Create).
std::expected<WalWriterState, WalServiceError> create_wal_segment(ObjectBackend& backend,
                                                                  const DatabaseId& database_id,
                                                                  std::uint64_t segment_id);

std::expected<WalAppendOutcome, WalServiceError> append_commit_record(WalService& service, const WalCommitRef& commit,
                                                                      bool defer_sync);
inline std::expected<WalAppendOutcome, WalServiceError> append_commit_record(WalService& service,
                                                                             const WalCommit& commit, bool defer_sync) {
  return append_commit_record(service, wal_commit_ref(commit), defer_sync);
}
// A lone commit's append: the record under the writer's policy and then,
// unless that synced it, every appended byte handed to the backend in one
// write, as flush_wal_appends_position would (its failure is `written`'s).
struct WalWrittenAppend {
  std::expected<WalAppendOutcome, WalServiceError> appended;
  std::expected<void, WalServiceError> written;
};
WalWrittenAppend append_commit_record_written(WalService& service, const WalCommitRef& commit);
std::expected<void, WalServiceError> flush_wal_append_buffer(WalService& service);
std::expected<WalSyncTicket, WalServiceError> flush_wal_appends(WalService& service);
// The same hand-off, answering only the writer's position after it: what a
// commit that captures no sync ticket needs, without the ticket's shared
// handles and seal list.
struct WalFlushedPosition {
  std::uint64_t segment_id = 0;
  std::uint64_t unsynced_bytes = 0;
  std::uint64_t unsynced_records = 0;
  std::uint64_t append_sequence = 0;
  std::uint64_t end_offset = 0;  // where the active segment's written bytes end
};
std::expected<WalFlushedPosition, WalServiceError> flush_wal_appends_position(WalService& service);
// Runs outside the runtime lock: the durable sync of the ticket's object.
std::expected<void, WalServiceError> sync_wal_ticket(const WalSyncTicket& ticket);
// The shared sync handle of the active segment when `segment_id` is active,
// opened on first use; none when the backend offers no handle (or the open
// failed: the sync then goes by name and reports the failure itself).
std::shared_ptr<ObjectAppender> wal_sync_handle(WalService& service, std::uint64_t segment_id);
// Back under the lock after sync_wal_ticket succeeded: lowers the unsynced
// counters (only while the ticket's segment is still active) and raises
// durable_sequence to the ticket's append_sequence.
void complete_wal_sync_ticket(WalService& service, const WalSyncTicket& ticket);
std::expected<void, WalServiceError> sync_wal_writer(WalService& service);
// True when bytes are unsynced (or buffered) and the oldest is at least
// append_flush_interval old: the standard-mode timer then calls sync_wal_writer.
bool wal_sync_due(const WalService& service, WalClock::time_point now);
// When the oldest unsynced (or buffered) append reaches append_flush_interval;
// none while everything is synced or the writer is halted.
std::optional<WalClock::time_point> wal_sync_deadline(const WalService& service);
// The maintenance wake's flush: writes a buffer older than append_flush_interval.
std::expected<void, WalServiceError> flush_wal_if_interval_passed(WalService& service, WalClock::time_point now);

// Rotation. With the next segment prepared (and its predecessor's seal
// placeholder published) it writes the buffer, appends the seal entry and
// switches, leaving the old segment to the next sync. A next segment the
// background step has not prepared yet is prepared by the rotation itself.
// Only when that fails, or the seal entry cannot be appended, does it sync
// the old segment, seal it durably when a placeholder may exist, write the
// watermark and create the next segment.
std::expected<void, WalServiceError> rotate_wal_segment(WalService& service);

// The background preparation of the next segment: due (under the WAL lock)
// once the active segment holds a commit and nothing is prepared or being
// prepared for it; run without the WAL lock. True when it prepared one.
struct WalPreparation {
  BackendHandle backend;
  DatabaseId database_id{};
  std::uint64_t active_segment_id = 0;
  std::shared_ptr<WalNextSegment> next;
};
std::optional<WalPreparation> wal_preparation_due(const WalService& service);
std::expected<bool, WalServiceError> prepare_next_wal_segment(const WalPreparation& preparation);
// Back under the lock after a preparation, failed ones included: the listing
// changed, and the active segment may have a seal placeholder now.
void note_wal_segment_prepared(WalService& service, const WalPreparation& preparation);

// Syncs each pending seal's segment and seal object in order, then publishes
// the watermark of the last one. A segment already deleted (truncation
// removes only segments a checkpoint covers) needs no sync.
std::expected<void, WalServiceError> sync_wal_seals(ObjectBackend& backend, const std::vector<WalPendingSeal>& seals,
                                                    WalWatermarkCell& watermark);
// Drops the pending seals up to `segment_id` once a sync covered them.
void settle_wal_seals(WalService& service, std::uint64_t segment_id);
std::expected<void, WalServiceError> seal_active_segment_if_covered(WalService& service,
                                                                    std::uint64_t truncation_point);
// The close step: sync, drop the appender, write the watermark.
std::expected<void, WalServiceError> sync_wal_at_close(WalService& service);

std::expected<void, WalServiceError> active_segment_object_size(WalService& service, WalOperation operation,
                                                                std::uint64_t expected_size);
// The size the active object has when nothing unexpected touched it: the
// reserved end, or else the written bytes (append_offset less the buffer).
std::uint64_t wal_expected_object_size(const WalService& service);
// Writes the buffer and cuts the active object at append_offset, giving the
// reserved zeros back (not synced). Nothing to do without a reservation.
std::expected<void, WalServiceError> cut_wal_reservation(WalService& service, WalOperation operation);
std::expected<void, WalServiceError> ensure_wal_append_handle(WalService& service);
std::expected<void, WalServiceError> check_wal_publish_metadata(WalOperation operation, const ObjectName& object,
                                                                std::uint64_t expected_size,
                                                                const PublishOutcome& outcome);

// Builds the service state (counters zero, a new durable_sequence cell).
WalService new_wal_service(BackendHandle backend, const DatabaseId& database_id, const WalSettings& settings,
                           std::uint64_t active_segment_id, WalWriterState writer,
                           std::optional<std::uint64_t> watermark);

}  // namespace velmor::storage
