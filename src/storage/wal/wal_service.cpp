#include "storage/wal/wal_service.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <string>

#include "core/atomic_raise.h"
#include "core/saturating.h"
#include "storage/names/object_layout.h"
#include "storage/backend/object_publication.h"
#include "storage/wal/wal_scan.h"
#include "storage/wal/wal_seal.h"
#include "storage/wal/wal_watermark.h"
#include "storage/base/byte_io.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

std::unexpected<WalServiceError> backend_failure(WalOperation operation, const ObjectName& object,
                                                 BackendError source) {
  return std::unexpected(WalServiceError(WalServiceError::Backend{operation, object, std::move(source)}));
}

std::unexpected<WalServiceError> object_lost(WalService& service) {
  service.active_object_lost = true;
  return std::unexpected(WalServiceError(WalServiceError::ActiveObjectLost{service.active_segment_id}));
}

// A failure that shows the active object is gone: the writer can never sync
// what it already handed over, so it halts for the rest of the service's life.
bool shows_object_lost(const WalServiceError& error) {
  if (error.is<WalServiceError::ActiveObjectLost>()) return true;
  const auto* backend = error.get_if<WalServiceError::Backend>();
  if (backend == nullptr || backend->source.kind() != BackendErrorKind::NotFound) return false;
  return backend->operation == WalOperation::Append || backend->operation == WalOperation::Sync ||
         backend->operation == WalOperation::Flush;
}

WalEncodeBuffers& thread_encode_buffers() {
  thread_local WalEncodeBuffers buffers;
  return buffers;
}

// Buffers that grew for an unusually large commit are given back, so a
// thread keeps at most a few MiB of scratch between appends.
constexpr std::size_t kRetainedEncodeCapacity = 4 * 1024 * 1024;
void trim_encode_buffers(WalEncodeBuffers& buffers) {
  for (Bytes* b : {&buffers.record, &buffers.payload, &buffers.row, &buffers.envelope}) {
    if (b->capacity() > kRetainedEncodeCapacity) Bytes().swap(*b);
  }
}

struct TrimOnExit {
  WalEncodeBuffers& buffers;
  ~TrimOnExit() { trim_encode_buffers(buffers); }
};

// The synced end of the active segment, for the next append's sync mark.
void note_synced_end(WalService& service, std::uint64_t end) {
  if (end > kWalSegmentHeaderLen && end > service.sync_mark_due) service.sync_mark_due = end;
}

void mark_synced(WalService& service) {
  if (service.append_buffer.empty()) note_synced_end(service, service.append_offset);
  service.unsynced_bytes = 0;
  service.unsynced_records = 0;
  service.counters_since = service.active_segment_id;
  service.first_unsynced_at.reset();
  raise_to(*service.durable_sequence, service.append_sequence);
}

std::uint64_t buffered_bytes(const WalService& service) { return service.append_buffer.size(); }

// Checks what one append of `length` bytes expected to start at `expected_start` reported.
std::expected<void, WalServiceError> check_append_result(const ObjectName& object, std::uint64_t expected_start,
                                                         std::uint64_t length, std::uint64_t actual_start,
                                                         std::uint64_t actual_length, std::uint64_t size_after) {
  if (actual_start != expected_start) {
    return std::unexpected(WalServiceError(WalServiceError::UnexpectedAppendOffset{object, expected_start, actual_start}));
  }
  if (actual_length != length) {
    return std::unexpected(WalServiceError(WalServiceError::UnexpectedAppendLength{object, length, actual_length}));
  }
  if (size_after != expected_start + length) {
    return std::unexpected(
        WalServiceError(WalServiceError::UnexpectedObjectSize{object, expected_start + length, size_after}));
  }
  return {};
}

std::uint64_t round_up_to(std::uint64_t value, std::uint64_t step) {
  const std::uint64_t rest = value % step;
  return rest == 0 ? value : saturating_add(value, step - rest);
}

// Grows the active object ahead of a write ending at `write_end` when the
// write would pass the reserved end. A refusal (no space, no support) is no
// failure: the write then grows the object itself, as without reservations,
// and the segment stops asking.
void reserve_ahead(WalService& service, std::uint64_t written_end, std::uint64_t write_end) {
  if (service.reserve_chunk_bytes == 0 || service.reserve_refused || !service.appender) return;
  const std::uint64_t size = service.reserved_end != 0 ? service.reserved_end : written_end;
  if (write_end <= size) return;
  const std::uint64_t limit = service.segment_size - service.segment_size % kWalReserveAlignment;
  const std::uint64_t target =
      std::min(round_up_to(saturating_add(write_end, service.reserve_chunk_bytes), kWalReserveAlignment), limit);
  if (target < write_end) return;  // the segment's last bytes grow it as they come
  if (target <= size) return;      // reserved up to the segment's limit already
  // Written ahead only where every commit waits for its sync: elsewhere the
  // fill's write and sync would land on the commit path for a cheaper
  // background sync.
  const auto space = service.sync_each_append ? ObjectAppender::Space::Written : ObjectAppender::Space::Allocated;
  if (auto reserved = service.appender->reserve(size, target, space); !reserved) {
    service.reserve_refused = true;
    return;
  }
  service.reserved_end = target;
}

// Hands `bytes` to the active object, through the appender when one is open.
// A failure drops the appender, so the next attempt reopens and rechecks the
// size.
std::expected<void, WalServiceError> write_to_object(WalService& service, WalOperation operation, BytesView bytes,
                                                     std::uint64_t expected_start) {
  if (service.appender) {
    const std::uint64_t write_end = expected_start + bytes.size();
    reserve_ahead(service, expected_start, write_end);
    auto appended = service.appender->append(bytes);
    if (!appended) {
      service.appender.reset();
      return backend_failure(operation, service.active_object, std::move(appended.error()));
    }
    // Past the reserved end the object ends where the bytes do.
    if (service.reserved_end != 0 && write_end >= service.reserved_end) service.reserved_end = 0;
    auto checked = check_append_result(service.active_object, expected_start, bytes.size(),
                                       appended->position_before, appended->length, appended->position_after);
    if (!checked) service.appender.reset();
    return checked;
  }
  auto metadata = service.backend->append_object(service.active_object, bytes);
  if (!metadata) return backend_failure(operation, service.active_object, std::move(metadata.error()));
  const std::uint64_t size_after = metadata->size_bytes;
  const std::uint64_t start = size_after >= bytes.size() ? size_after - bytes.size() : 0;
  return check_append_result(service.active_object, expected_start, bytes.size(), start, bytes.size(), size_after);
}

// Syncs the data of a segment whose directory entry is durable since its
// publication: through a handle of its own when the backend offers one (a
// data sync, no directory sync), then a look at the name, since a handle
// keeps syncing a file unlinked under it. Without handles, the backend's
// durable sync of the name.
std::expected<void, BackendError> sync_through_handle(ObjectBackend& backend, const ObjectName& object,
                                                      ObjectAppender& handle) {
  if (auto synced = handle.sync(); !synced) return synced;
  auto named = handle.still_named();
  if (!named) return std::unexpected(std::move(named.error()));
  if (*named == ObjectAppender::Named::No) {
    return std::unexpected(BackendError(BackendErrorKind::NotFound, "WAL segment was unlinked under its handle"));
  }
  if (*named == ObjectAppender::Named::Unknown) {
    if (auto metadata = backend.object_metadata(object); !metadata) return std::unexpected(std::move(metadata.error()));
  }
  return {};
}

std::expected<void, BackendError> sync_segment_data(ObjectBackend& backend, const ObjectName& object) {
  auto handle = backend.open_append(object, 0);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (!*handle) return backend.durable_sync(object);
  return sync_through_handle(backend, object, **handle);
}

// Steps shared by a direct append and a flush: an appender, or else a size
// check of the object against where the next bytes must land.
std::expected<void, WalServiceError> prepare_object_write(WalService& service, WalOperation operation) {
  if (auto ok = ensure_wal_append_handle(service); !ok) return ok;
  if (!service.appender) return active_segment_object_size(service, operation, wal_expected_object_size(service));
  return {};
}

}  // namespace

void ActiveSegmentStats::fold(std::uint64_t commit_version, std::uint64_t commit_timestamp) {
  min_commit_timestamp = std::min(min_commit_timestamp, commit_timestamp);
  max_commit_timestamp = std::max(max_commit_timestamp, commit_timestamp);
  min_commit_version = std::min(min_commit_version, commit_version);
  max_commit_version = std::max(max_commit_version, commit_version);
  commit_count = saturating_add(commit_count, 1);
}

WalService::~WalService() {
  if (!backend || active_object_lost) return;
  if (!append_buffer.empty()) (void)flush_wal_append_buffer(*this);
  // A log dropped without its close step ends at its last record all the
  // same (not synced: a crash may still leave the zeros, which readers skip).
  if (reserved_end != 0) (void)cut_wal_reservation(*this, WalOperation::Flush);
}

std::expected<void, WalServiceError> check_wal_publish_metadata(WalOperation operation, const ObjectName& object,
                                                                std::uint64_t expected_size,
                                                                const PublishOutcome& outcome) {
  auto verified = verify_object_metadata(object, expected_size, outcome);
  if (verified) return {};
  std::string message = "WAL publish returned invalid ";
  message += verified.error().field.view();
  message += " metadata";
  return backend_failure(operation, object, BackendError(BackendErrorKind::MetadataMismatch, std::move(message)));
}

std::expected<WalWriterState, WalServiceError> create_wal_segment(ObjectBackend& backend,
                                                                  const DatabaseId& database_id,
                                                                  std::uint64_t segment_id) {
  auto object = wal_segment_object_name(segment_id);
  if (!object) return std::unexpected(WalServiceError(WalServiceError::Layout{std::move(object.error())}));
  const Bytes header = encode_wal_segment_header(segment_id, database_id);
  auto published = publish_object_durably(backend, *object, header, PublishMode::Create);
  if (!published) {
    return std::unexpected(WalServiceError(WalServiceError::Publish{WalOperation::CreateSegment, std::move(published.error())}));
  }
  if (auto ok = check_wal_publish_metadata(WalOperation::CreateSegment, *object, kWalSegmentHeaderLen, *published);
      !ok) {
    return std::unexpected(ok.error());
  }
  WalWriterState state;
  state.object = std::move(*object);
  state.append_offset = kWalSegmentHeaderLen;
  state.stats.segment_id = segment_id;
  return state;
}

std::expected<WalWriterState, WalServiceError> open_wal_writer(ObjectBackend& backend, const DatabaseId& database_id,
                                                               std::uint64_t segment_id, std::string_view codec_id,
                                                               const WalTailRules& rules) {
  auto object = wal_segment_object_name(segment_id);
  if (!object) return std::unexpected(WalServiceError(WalServiceError::Layout{std::move(object.error())}));
  auto metadata = backend.object_metadata(*object);
  if (!metadata) {
    if (metadata.error().kind() == BackendErrorKind::NotFound) return create_wal_segment(backend, database_id, segment_id);
    return backend_failure(WalOperation::Open, *object, std::move(metadata.error()));
  }
  WalRecordSummary summary;
  std::uint64_t records_end = 0;
  // The writer opens the log's last segment.
  WalTailRules active_rules = rules;
  active_rules.last_segment = true;
  auto tail = scan_wal_segment(backend, database_id, segment_id, *object, /*tolerate_torn_tail=*/true, codec_id,
                               [&](DecodedWalRecord& record) -> std::expected<WalVisit, WalServiceError> {
                                 summarize_wal_record(summary, record);
                                 return WalVisit::Continue;
                               },
                               &records_end, active_rules);
  if (!tail) return std::unexpected(tail.error());
  WalWriterState state;
  state.object = std::move(*object);
  if (*tail) {
    state.append_offset = (*tail)->valid_end_offset;
  } else {
    // Reserved zeros after the records (a crash, or a failed close, kept
    // them): the writer goes on filling them.
    state.append_offset = records_end;
    if (metadata->size_bytes > records_end) state.reserved_end = metadata->size_bytes;
  }
  state.stats.segment_id = segment_id;
  state.stats.min_commit_timestamp = summary.min_commit_timestamp;
  state.stats.max_commit_timestamp = summary.max_commit_timestamp;
  state.stats.min_commit_version = summary.min_commit_version;
  state.stats.max_commit_version = summary.max_commit_version;
  state.stats.commit_count = summary.record_count;
  return state;
}

WalService new_wal_service(BackendHandle backend, const DatabaseId& database_id, const WalSettings& settings,
                           std::uint64_t active_segment_id, WalWriterState writer,
                           std::optional<std::uint64_t> watermark) {
  WalService service;
  service.backend = std::move(backend);
  service.database_id = database_id;
  service.codec_id = settings.codec_id;
  service.segment_size = settings.segment_size;
  service.append_buffer_bytes = settings.append_buffer_bytes;
  service.append_flush_interval = settings.append_flush_interval;
  service.sync_each_append = settings.sync_each_append;
  service.reserve_chunk_bytes = settings.reserve_chunk_bytes;
  service.reserved_segments = settings.reserve_chunk_bytes != 0 && service.backend->reserves_append_space();
  service.active_segment_id = active_segment_id;
  service.active_object = std::move(writer.object);
  service.append_offset = writer.append_offset;
  service.reserved_end = writer.reserved_end;
  service.stats = writer.stats;
  service.last_watermark = watermark;
  service.watermark_cell->value = watermark;
  service.counters_since = active_segment_id;
  service.next->for_active = active_segment_id;
  return service;
}

std::expected<void, WalServiceError> active_segment_object_size(WalService& service, WalOperation operation,
                                                                std::uint64_t expected_size) {
  auto metadata = service.backend->object_metadata(service.active_object);
  if (!metadata) return backend_failure(operation, service.active_object, std::move(metadata.error()));
  if (metadata->size_bytes != expected_size) {
    return std::unexpected(
        WalServiceError(WalServiceError::UnexpectedAppendOffset{service.active_object, expected_size, metadata->size_bytes}));
  }
  return {};
}

std::expected<void, WalServiceError> ensure_wal_append_handle(WalService& service) {
  if (service.appender) return {};
  const std::uint64_t start = service.append_offset - buffered_bytes(service);
  auto opened = service.backend->open_append(service.active_object, start);
  if (!opened) return backend_failure(WalOperation::Append, service.active_object, std::move(opened.error()));
  if (!*opened) return {};
  if (auto ok = active_segment_object_size(service, WalOperation::Append, wal_expected_object_size(service)); !ok) {
    return ok;
  }
  service.appender = std::move(*opened);
  return {};
}

std::uint64_t wal_expected_object_size(const WalService& service) {
  return service.reserved_end != 0 ? service.reserved_end : service.append_offset - buffered_bytes(service);
}

std::expected<void, WalServiceError> cut_wal_reservation(WalService& service, WalOperation operation) {
  if (service.reserved_end == 0) return {};
  if (service.active_object_lost) {
    return std::unexpected(WalServiceError(WalServiceError::ActiveObjectLost{service.active_segment_id}));
  }
  if (auto ok = flush_wal_append_buffer(service); !ok) {
    if (shows_object_lost(ok.error())) return object_lost(service);
    return ok;
  }
  if (auto ok = ensure_wal_append_handle(service); !ok) return ok;
  if (!service.appender) {
    return backend_failure(operation, service.active_object,
                           BackendError(BackendErrorKind::UnsupportedOperation, "no append handle to cut reserved space"));
  }
  if (auto cut = service.appender->cut(service.append_offset); !cut) {
    service.appender.reset();
    return backend_failure(operation, service.active_object, std::move(cut.error()));
  }
  service.reserved_end = 0;
  return {};
}

std::expected<void, WalServiceError> flush_wal_append_buffer(WalService& service) {
  if (service.append_buffer.empty()) return {};
  if (auto ok = prepare_object_write(service, WalOperation::Flush); !ok) return ok;
  const std::uint64_t length = service.append_buffer.size();
  const std::uint64_t expected_start = service.append_offset - length;
  auto written = write_to_object(service, WalOperation::Flush, service.append_buffer, expected_start);
  if (!written) {
    // The bytes stay buffered (counted, not yet written) for a later flush,
    // unless the object is gone and nothing can ever take them.
    service.appender.reset();
    if (shows_object_lost(written.error())) return object_lost(service);
    const auto* backend = written.error().get_if<WalServiceError::Backend>();
    if (backend != nullptr) return written;
    // The backend took the bytes but reported another position or size: the
    // object no longer matches what this writer counted.
    service.append_buffer.clear();
    service.first_buffered_at.reset();
    return written;
  }
  service.append_buffer.clear();
  service.first_buffered_at.reset();
  return {};
}

namespace {

// One record appended under the writer's policy. With `write_now` the caller
// hands the buffer to the backend right after, so the record gives the buffer
// no date and triggers no flush of its own: the clock is read only when the
// record starts an unsynced run.
std::expected<WalAppendOutcome, WalServiceError> append_record(WalService& service, const WalCommitRef& commit,
                                                               bool defer_sync, bool write_now) {
  if (service.active_object_lost) {
    return std::unexpected(WalServiceError(WalServiceError::ActiveObjectLost{service.active_segment_id}));
  }
  if (service.repair_uncertain) {
    return std::unexpected(WalServiceError(WalServiceError::RepairUncertain{service.active_segment_id}));
  }
  WalEncodeBuffers& buffers = thread_encode_buffers();
  const TrimOnExit trim{buffers};
  // The identity codec is the only one: the envelope carries the record as
  // encoded, so both are written in one pass.
  if (auto ok = encode_wal_commit_envelope(commit, buffers.envelope); !ok) {
    return std::unexpected(WalServiceError(WalServiceError::Format{WalOperation::Append, service.active_object, ok.error()}));
  }
  if (service.codec_id != kWalIdentityCodec) {
    return std::unexpected(WalServiceError(WalServiceError::InvalidConfig{"codec_id"}));
  }
  const std::uint64_t length = buffers.envelope.size();
  const std::uint64_t room = service.segment_size < kWalSegmentHeaderLen ? 0 : service.segment_size - kWalSegmentHeaderLen;
  if (length > std::min(room, kWalMaxEnvelopeLen)) {
    return std::unexpected(WalServiceError(WalServiceError::RecordTooLarge{length, service.segment_size}));
  }
  const bool buffering = service.append_buffer_bytes > 0;
  if (!buffering) {
    if (auto ok = prepare_object_write(service, WalOperation::Append); !ok) {
      if (shows_object_lost(ok.error())) return object_lost(service);
      return std::unexpected(ok.error());
    }
  }
  // After a sync the envelope goes behind a sync mark, in the same write,
  // when both still fit the segment: the mark is the reader's evidence that
  // the bytes before it were synced (wal_format.h).
  std::uint64_t mark_len = 0;
  if (service.sync_mark_due != 0 && service.sync_mark_due <= service.append_offset &&
      service.append_offset + kWalSyncMarkLen + length <= service.segment_size) {
    Bytes& marked = buffers.record;
    marked.clear();
    append_wal_sync_mark(service.sync_mark_due, marked);
    marked.insert(marked.end(), buffers.envelope.begin(), buffers.envelope.end());
    std::swap(marked, buffers.envelope);
    mark_len = kWalSyncMarkLen;
  }
  if (service.append_offset + length + mark_len > service.segment_size) {
    if (auto ok = rotate_wal_segment(service); !ok) return std::unexpected(ok.error());
    if (!buffering) {
      if (auto ok = prepare_object_write(service, WalOperation::Append); !ok) {
        if (shows_object_lost(ok.error())) return object_lost(service);
        return std::unexpected(ok.error());
      }
    }
  }
  if (mark_len != 0 && service.sync_mark_due == 0) {
    // A rotation came between: the new segment needs no mark.
    buffers.envelope.erase(buffers.envelope.begin(), buffers.envelope.begin() + kWalSyncMarkLen);
    mark_len = 0;
  }
  const std::uint64_t total = length + mark_len;
  const std::uint64_t offset = service.append_offset;
  const bool starts_unsynced = service.unsynced_bytes == 0 && service.unsynced_records == 0;
  const bool dates_buffer = buffering && !write_now;
  const auto now = dates_buffer || starts_unsynced ? WalClock::now() : WalClock::time_point{};
  if (buffering) {
    if (dates_buffer && service.append_buffer.empty()) service.first_buffered_at = now;
    service.append_buffer.insert(service.append_buffer.end(), buffers.envelope.begin(), buffers.envelope.end());
  } else if (auto ok = write_to_object(service, WalOperation::Append, buffers.envelope, offset); !ok) {
    if (shows_object_lost(ok.error())) return object_lost(service);
    return std::unexpected(ok.error());
  }
  service.append_offset = saturating_add(service.append_offset, total);
  service.sync_mark_due = 0;
  if (starts_unsynced) service.first_unsynced_at = now;
  service.unsynced_bytes = saturating_add(service.unsynced_bytes, total);
  service.unsynced_records = saturating_add(service.unsynced_records, 1);
  service.append_sequence = saturating_add(service.append_sequence, 1);
  service.stats.fold(commit.commit_version, commit.commit_timestamp);

  if (dates_buffer) {
    const bool full = service.append_buffer.size() >= service.append_buffer_bytes;
    const bool old = service.first_buffered_at && now - *service.first_buffered_at >= service.append_flush_interval;
    if (full || old) {
      if (auto ok = flush_wal_append_buffer(service); !ok) return std::unexpected(ok.error());
    }
  }
  WalAppendOutcome outcome{service.active_segment_id, offset + mark_len, length, service.unsynced_bytes, false};
  if (!defer_sync && service.sync_each_append) {
    if (auto ok = sync_wal_writer(service); !ok) return std::unexpected(ok.error());
    outcome.synced = true;
    outcome.unsynced_bytes = 0;
  }
  return outcome;
}

}  // namespace

std::expected<WalAppendOutcome, WalServiceError> append_commit_record(WalService& service, const WalCommitRef& commit,
                                                                      bool defer_sync) {
  return append_record(service, commit, defer_sync, false);
}

WalWrittenAppend append_commit_record_written(WalService& service, const WalCommitRef& commit) {
  WalWrittenAppend out{append_record(service, commit, false, true), {}};
  if (!out.appended || out.appended->synced) return out;
  if (auto flushed = flush_wal_appends_position(service); !flushed) {
    // A buffer the write left behind is dated now: the timer's flush of old
    // buffers takes it from here, as it would after any failed flush.
    if (!service.append_buffer.empty() && !service.first_buffered_at) service.first_buffered_at = WalClock::now();
    out.written = std::unexpected(std::move(flushed.error()));
  }
  return out;
}

std::expected<void, WalServiceError> sync_wal_writer(WalService& service) {
  if (service.active_object_lost) {
    return std::unexpected(WalServiceError(WalServiceError::ActiveObjectLost{service.active_segment_id}));
  }
  if (auto ok = flush_wal_append_buffer(service); !ok) {
    if (shows_object_lost(ok.error())) return object_lost(service);
    return ok;
  }
  if (!service.pending_seals.empty()) {
    if (auto ok = sync_wal_seals(*service.backend, service.pending_seals, *service.watermark_cell); !ok) return ok;
    settle_wal_seals(service, service.pending_seals.back().segment_id);
  }
  const bool through_appender = service.appender != nullptr;
  std::expected<void, BackendError> synced =
      through_appender ? service.appender->sync() : sync_segment_data(*service.backend, service.active_object);
  if (!synced) {
    if (synced.error().kind() == BackendErrorKind::NotFound) return object_lost(service);
    service.appender.reset();
    return backend_failure(WalOperation::Sync, service.active_object, std::move(synced.error()));
  }
  if (through_appender) {
    // An open handle keeps syncing a file that was unlinked or replaced
    // under it; only the name shows whether the synced bytes are the log's.
    auto metadata = service.backend->object_metadata(service.active_object);
    if (!metadata) {
      service.appender.reset();
      if (metadata.error().kind() == BackendErrorKind::NotFound) return object_lost(service);
      return backend_failure(WalOperation::Sync, service.active_object, std::move(metadata.error()));
    }
    const std::uint64_t expected = wal_expected_object_size(service);
    if (metadata->size_bytes != expected) {
      service.appender.reset();
      return std::unexpected(
          WalServiceError(WalServiceError::UnexpectedObjectSize{service.active_object, expected, metadata->size_bytes}));
    }
  }
  mark_synced(service);
  return {};
}

std::expected<WalFlushedPosition, WalServiceError> flush_wal_appends_position(WalService& service) {
  if (service.active_object_lost) {
    return std::unexpected(WalServiceError(WalServiceError::ActiveObjectLost{service.active_segment_id}));
  }
  if (auto ok = flush_wal_append_buffer(service); !ok) {
    if (shows_object_lost(ok.error())) return object_lost(service);
    return std::unexpected(ok.error());
  }
  return WalFlushedPosition{service.active_segment_id, service.unsynced_bytes, service.unsynced_records,
                            service.append_sequence, service.append_offset};
}

std::expected<WalSyncTicket, WalServiceError> flush_wal_appends(WalService& service) {
  if (auto flushed = flush_wal_appends_position(service); !flushed) return std::unexpected(std::move(flushed.error()));
  return WalSyncTicket{service.backend,
                       service.active_object,
                       service.active_segment_id,
                       service.unsynced_bytes,
                       service.unsynced_records,
                       service.append_sequence,
                       wal_sync_handle(service, service.active_segment_id),
                       service.pending_seals,
                       service.watermark_cell,
                       service.append_offset};
}

std::shared_ptr<ObjectAppender> wal_sync_handle(WalService& service, std::uint64_t segment_id) {
  if (segment_id != service.active_segment_id || service.active_object_lost) return nullptr;
  if (service.sync_handle && service.sync_handle_segment == segment_id) return service.sync_handle;
  service.sync_handle.reset();
  auto opened = service.backend->open_append(service.active_object, 0);
  if (!opened || !*opened) return nullptr;
  service.sync_handle = std::move(*opened);
  service.sync_handle_segment = segment_id;
  return service.sync_handle;
}

std::expected<void, WalServiceError> sync_wal_ticket(const WalSyncTicket& ticket) {
  if (!ticket.seals.empty()) {
    WalWatermarkCell unshared;
    if (auto ok = sync_wal_seals(*ticket.backend, ticket.seals, ticket.watermark ? *ticket.watermark : unshared); !ok) {
      return ok;
    }
  }
  if (ticket.unsynced_bytes == 0 && ticket.unsynced_records == 0) return {};
  auto synced = ticket.sync_handle ? sync_through_handle(*ticket.backend, ticket.object, *ticket.sync_handle)
                                   : sync_segment_data(*ticket.backend, ticket.object);
  if (!synced) {
    if (synced.error().kind() == BackendErrorKind::NotFound) {
      return std::unexpected(WalServiceError(WalServiceError::ActiveObjectLost{ticket.segment_id}));
    }
    return backend_failure(WalOperation::Sync, ticket.object, std::move(synced.error()));
  }
  return {};
}

void complete_wal_sync_ticket(WalService& service, const WalSyncTicket& ticket) {
  if (!ticket.seals.empty()) settle_wal_seals(service, ticket.seals.back().segment_id);
  if (ticket.segment_id == service.active_segment_id && ticket.unsynced_bytes != 0) {
    note_synced_end(service, ticket.end_offset);
  }
  raise_to(*service.durable_sequence, ticket.append_sequence);
  // The counters hold the ticket's bytes unless a sync since reset them.
  if (ticket.segment_id >= service.counters_since) {
    service.unsynced_bytes -= std::min(service.unsynced_bytes, ticket.unsynced_bytes);
    service.unsynced_records -= std::min(service.unsynced_records, ticket.unsynced_records);
  }
  // Tickets may complete out of order; a late one must not make appends
  // that no sync has covered look synced. The sequence decides.
  const std::uint64_t durable = service.durable_sequence->load(std::memory_order_acquire);
  const std::uint64_t pending = service.append_sequence > durable ? service.append_sequence - durable : 0;
  if (pending == 0) {
    service.unsynced_bytes = 0;
    service.unsynced_records = 0;
    service.first_unsynced_at.reset();
  } else {
    service.unsynced_records = std::max(service.unsynced_records, pending);
  }
}

std::optional<WalClock::time_point> wal_sync_deadline(const WalService& service) {
  if (service.active_object_lost) return std::nullopt;
  if (service.unsynced_bytes == 0 && service.unsynced_records == 0 && service.append_buffer.empty()) {
    return std::nullopt;
  }
  const auto since = service.first_unsynced_at ? *service.first_unsynced_at
                                               : service.first_buffered_at.value_or(WalClock::now());
  return since + std::chrono::duration_cast<WalClock::duration>(service.append_flush_interval);
}

bool wal_sync_due(const WalService& service, WalClock::time_point now) {
  auto deadline = wal_sync_deadline(service);
  return deadline && now >= *deadline;
}

std::expected<void, WalServiceError> flush_wal_if_interval_passed(WalService& service, WalClock::time_point now) {
  if (service.append_buffer.empty() || !service.first_buffered_at) return {};
  if (now - *service.first_buffered_at < service.append_flush_interval) return {};
  return flush_wal_append_buffer(service);
}

namespace {

void switch_to_segment(WalService& service, std::uint64_t next_id, WalWriterState state) {
  service.sealed_highest[service.active_segment_id] =
      service.stats.commit_count == 0 ? std::nullopt : std::optional(service.stats.max_commit_version);
  service.appender.reset();
  service.sync_handle.reset();
  service.active_segment_id = next_id;
  service.active_object = std::move(state.object);
  service.append_offset = state.append_offset;
  service.reserved_end = state.reserved_end;
  service.reserve_refused = false;
  service.stats = state.stats;
  service.next->for_active = next_id;
  service.next->prepared.reset();
  service.sync_mark_due = 0;
}

// The preparation itself, with `next`'s mutex held.
std::expected<bool, WalServiceError> prepare_next_segment_locked(ObjectBackend& backend, const DatabaseId& database_id,
                                                                 std::uint64_t active_segment_id, WalNextSegment& next) {
  // A rotation took place meanwhile, or another step prepared already.
  if (next.for_active != active_segment_id || next.prepared) return false;
  // The placeholder is durable before the next segment exists: recovery then
  // knows the segment may have been left unsynced.
  if (auto ok = publish_wal_seal_placeholder(backend, active_segment_id); !ok) return std::unexpected(ok.error());
  auto created = create_wal_segment(backend, database_id, active_segment_id + 1);
  if (!created) return std::unexpected(created.error());
  next.prepared = std::move(*created);
  return true;
}

// The rotation that needs no sync: the buffer goes to the old segment, its
// seal entry is appended, and the prepared segment becomes the active one.
// False (nothing changed but a written buffer) when the seal entry could not
// be appended: the caller rotates the syncing way.
std::expected<bool, WalServiceError> rotate_to_prepared(WalService& service, WalWriterState& prepared) {
  if (auto ok = flush_wal_append_buffer(service); !ok) {
    if (shows_object_lost(ok.error())) return object_lost(service);
    return std::unexpected(ok.error());
  }
  // The segment ends at its last record before its seal says so; the sync
  // that later covers the seal makes the shorter size durable first.
  if (auto ok = cut_wal_reservation(service, WalOperation::Flush); !ok) return std::unexpected(ok.error());
  if (!append_wal_seal(*service.backend, service.active_segment_id, service.append_offset)) return false;
  auto seal_object = meta_wal_segment_object_name(service.active_segment_id);
  if (!seal_object) return std::unexpected(WalServiceError(WalServiceError::Layout{std::move(seal_object.error())}));
  WalPendingSeal seal;
  seal.segment_id = service.active_segment_id;
  seal.object = service.active_object;
  seal.seal_object = std::move(*seal_object);
  seal.max_commit_version = service.stats.commit_count == 0 ? 0 : service.stats.max_commit_version;
  if (service.sync_handle && service.sync_handle_segment == service.active_segment_id) seal.sync_handle = service.sync_handle;
  service.pending_seals.push_back(std::move(seal));
  // The listing behind the cache holds the prepared segment (a preparation
  // clears the cache or counts it): it leaves the sealed figures as the old
  // segment joins them.
  if (auto& cache = service.inventory_cache) {
    if (cache->sealed_bytes >= prepared.append_offset && cache->sealed_count != 0) {
      cache->sealed_bytes = saturating_add(cache->sealed_bytes - prepared.append_offset, service.append_offset);
    } else {
      cache.reset();
    }
  }
  // The unsynced counters and the oldest unsynced instant carry over: the
  // old segment's bytes are still to sync.
  switch_to_segment(service, service.active_segment_id + 1, std::move(prepared));
  service.seal_placeholder_possible = false;
  return true;
}

}  // namespace

std::expected<void, WalServiceError> rotate_wal_segment(WalService& service) {
  if (service.active_segment_id == UINT64_MAX) {
    return std::unexpected(WalServiceError(WalServiceError::SegmentIdOverflow{UINT64_MAX}));
  }
  // Waits for a preparation in flight, which never takes the WAL lock.
  std::lock_guard next_lock(service.next->mutex);
  if (service.next->for_active == service.active_segment_id && !service.next->prepared &&
      !service.active_object_lost && !service.repair_uncertain) {
    // The background step did not prepare the next segment in time (its
    // WAL sync may have held it): the rotation prepares it now, two small
    // durable publications, rather than syncing the whole old segment in
    // the committer's path. A failure leaves the syncing rotation below.
    auto made = prepare_next_segment_locked(*service.backend, service.database_id, service.active_segment_id,
                                            *service.next);
    if (made && *made && service.inventory_cache) {
      service.inventory_cache->sealed_count = saturating_add(service.inventory_cache->sealed_count, 1);
      service.inventory_cache->sealed_bytes =
          saturating_add(service.inventory_cache->sealed_bytes, service.next->prepared->append_offset);
    } else {
      service.inventory_cache.reset();
    }
    // Even a failed preparation may have left the placeholder.
    service.seal_placeholder_possible = true;
  }
  std::optional<WalWriterState> prepared;
  if (service.next->for_active == service.active_segment_id) prepared = service.next->prepared;
  // An "always" log holds unsynced bytes here only for commits whose callers
  // wait for a later, shared sync: they are synced before the segment is
  // sealed, so a sealed segment never ends in a torn write and a torn tail
  // stays the last write of the last segment. One sync per segment.
  const bool sync_first =
      service.sync_each_append && (service.unsynced_bytes != 0 || !service.append_buffer.empty());
  if (prepared && !sync_first) {
    auto rotated = rotate_to_prepared(service, *prepared);
    if (!rotated) return std::unexpected(rotated.error());
    if (*rotated) return {};
  }

  // Synced before the cut: a crash between the cut and its sync then finds
  // every written byte of the old segment on the disk, whatever its size.
  if (sync_first) {
    if (auto ok = sync_wal_writer(service); !ok) return ok;
  }
  const bool had_reservation = service.reserved_end != 0;
  if (auto ok = cut_wal_reservation(service, WalOperation::Flush); !ok) return ok;
  if (had_reservation || service.unsynced_bytes != 0 || !service.append_buffer.empty() ||
      !service.pending_seals.empty()) {
    if (auto ok = sync_wal_writer(service); !ok) return ok;
  }
  service.appender.reset();
  // A placeholder left without a seal entry would make recovery stop at
  // this segment and drop the next one's records, synced or not.
  if (service.seal_placeholder_possible || prepared) {
    if (auto ok = publish_wal_seal(*service.backend, service.active_segment_id, service.append_offset); !ok) return ok;
  }
  if (auto ok = write_wal_watermark(service); !ok) return ok;
  const std::uint64_t next_id = service.active_segment_id + 1;
  WalWriterState state;
  if (prepared) {
    state = std::move(*prepared);
    service.inventory_cache.reset();
  } else {
    auto created = create_wal_segment(*service.backend, service.database_id, next_id);
    if (!created) return std::unexpected(created.error());
    state = std::move(*created);
    if (service.inventory_cache) {
      service.inventory_cache->sealed_count = saturating_add(service.inventory_cache->sealed_count, 1);
      service.inventory_cache->sealed_bytes = saturating_add(service.inventory_cache->sealed_bytes, service.append_offset);
    }
  }
  switch_to_segment(service, next_id, std::move(state));
  service.counters_since = next_id;
  service.seal_placeholder_possible = false;
  return {};
}

std::optional<WalPreparation> wal_preparation_due(const WalService& service) {
  if (service.active_object_lost || service.repair_uncertain || service.active_segment_id == UINT64_MAX) {
    return std::nullopt;
  }
  // Due as soon as the active segment holds a commit: a rotation then finds
  // the next segment ready whenever it comes, a checkpoint's included (the
  // commits it quiesces would otherwise wait for two durable publications).
  if (service.stats.commit_count == 0) return std::nullopt;
  // A preparation in flight holds the lock; the WAL lock must not wait for it.
  std::unique_lock next_lock(service.next->mutex, std::try_to_lock);
  if (!next_lock.owns_lock()) return std::nullopt;
  if (service.next->for_active == service.active_segment_id && service.next->prepared) return std::nullopt;
  return WalPreparation{service.backend, service.database_id, service.active_segment_id, service.next};
}

std::expected<bool, WalServiceError> prepare_next_wal_segment(const WalPreparation& preparation) {
  std::lock_guard next_lock(preparation.next->mutex);
  return prepare_next_segment_locked(*preparation.backend, preparation.database_id, preparation.active_segment_id,
                                     *preparation.next);
}

void note_wal_segment_prepared(WalService& service, const WalPreparation& preparation) {
  service.inventory_cache.reset();
  if (service.active_segment_id == preparation.active_segment_id) service.seal_placeholder_possible = true;
}

std::expected<void, WalServiceError> sync_wal_seals(ObjectBackend& backend, const std::vector<WalPendingSeal>& seals,
                                                    WalWatermarkCell& watermark) {
  std::uint64_t highest = 0;
  for (const WalPendingSeal& seal : seals) {
    for (const ObjectName* object : {&seal.object, &seal.seal_object}) {
      const bool segment = object == &seal.object;
      auto synced = segment && seal.sync_handle ? sync_through_handle(backend, *object, *seal.sync_handle)
                                                : sync_segment_data(backend, *object);
      if (!synced) {
        if (synced.error().kind() == BackendErrorKind::NotFound) continue;
        return backend_failure(WalOperation::Sync, *object, std::move(synced.error()));
      }
    }
    highest = std::max(highest, seal.max_commit_version);
  }
  if (highest == 0) return {};
  return publish_wal_watermark_value(backend, watermark, highest);
}

void settle_wal_seals(WalService& service, std::uint64_t segment_id) {
  std::erase_if(service.pending_seals, [&](const WalPendingSeal& seal) { return seal.segment_id <= segment_id; });
  std::lock_guard lock(service.watermark_cell->mutex);
  const auto& published = service.watermark_cell->value;
  if (published && (!service.last_watermark || *service.last_watermark < *published)) service.last_watermark = published;
}

std::expected<void, WalServiceError> seal_active_segment_if_covered(WalService& service,
                                                                    std::uint64_t truncation_point) {
  if (service.stats.commit_count == 0 || truncation_point < service.stats.max_commit_version) return {};
  return rotate_wal_segment(service);
}

std::expected<void, WalServiceError> sync_wal_at_close(WalService& service) {
  // The closed log ends at its last record; the sync below makes the cut durable.
  if (!service.active_object_lost) {
    if (auto ok = cut_wal_reservation(service, WalOperation::Sync); !ok) return ok;
  }
  if (auto ok = sync_wal_writer(service); !ok) return ok;
  service.appender.reset();
  return write_wal_watermark(service);
}

}  // namespace velmor::storage
