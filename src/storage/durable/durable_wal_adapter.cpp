// The WAL service behind the write groups' port, and the standard-mode timer
// that bounds how long an acknowledged commit stays unsynced.

#include "core/saturating.h"
#include "storage/names/object_layout.h"
#include "storage/durable/durable_runtime.h"
#include "storage/wal/wal_watermark.h"

namespace velmor::storage {
namespace {

std::unexpected<WalServiceError> halted_error() {
  return std::unexpected(WalServiceError{WalServiceError::ActiveObjectLost{}});
}

// The refusal of an append while the log cannot be synced: the record was
// not written, so the commit fails outright (not "maybe committed") and
// carries the failed sync's segment and reason.
WalServiceError refused_after_sync_failure(const WalServiceError& failure) {
  if (const auto* backend = failure.get_if<WalServiceError::Backend>()) {
    return WalServiceError{WalServiceError::Backend{WalOperation::Append, backend->object, backend->source}};
  }
  return failure;
}

}  // namespace

DurableWalAdapter::DurableWalAdapter(WalService service)
    : service_(std::move(service)),
      segment_size_(service_.segment_size),
      sync_each_append_(service_.sync_each_append) {
  publish_retained_figures();
}

void DurableWalAdapter::publish_retained_figures() {
  // What wal_inventory_facts answers from the cached inventory, or nothing
  // where it would list the log or refuse the sum.
  std::uint64_t segments = 0;
  std::uint64_t bytes = 0;
  if (const auto& cache = service_.inventory_cache; cache && cache->sealed_bytes <= UINT64_MAX - service_.append_offset) {
    segments = saturating_add(cache->sealed_count, 1);
    bytes = cache->sealed_bytes + service_.append_offset;
  }
  if (segments == figures_segments_.load(std::memory_order_relaxed) &&
      bytes == figures_bytes_.load(std::memory_order_relaxed)) {
    return;
  }
  // The figures are stored with release: a reader that sees either one sees
  // the odd count stored before it, so a mix of two publications never
  // passes its second look at the count (and no fence is needed, which the
  // thread sanitizer could not follow).
  const std::uint64_t sequence = figures_sequence_.load(std::memory_order_relaxed);
  figures_sequence_.store(sequence + 1, std::memory_order_relaxed);
  figures_segments_.store(segments, std::memory_order_release);
  figures_bytes_.store(bytes, std::memory_order_release);
  figures_sequence_.store(sequence + 2, std::memory_order_release);
}

std::optional<DurableWalAdapter::RetainedFigures> DurableWalAdapter::retained_figures() const {
  const std::uint64_t before = figures_sequence_.load(std::memory_order_acquire);
  if ((before & 1) != 0) return std::nullopt;
  // Loaded with acquire, so the count's second look comes after both.
  const std::uint64_t segments = figures_segments_.load(std::memory_order_acquire);
  const std::uint64_t bytes = figures_bytes_.load(std::memory_order_acquire);
  const RetainedFigures figures{segments, bytes};
  if (figures_sequence_.load(std::memory_order_relaxed) != before || figures.segments == 0) return std::nullopt;
  return figures;
}

std::uint64_t DurableWalAdapter::segment_size() const { return segment_size_; }

bool DurableWalAdapter::sync_each_append() const { return sync_each_append_; }

template <class Append>
auto DurableWalAdapter::append_under_mutex(const WalCommitPayload& payload, Append&& append)
    -> std::expected<std::invoke_result_t<Append&, WalService&, const WalCommitRef&>, WalServiceError> {
  if (halted()) return halted_error();
  const WalCommitRef commit{payload.commit_version.value, payload.branch, payload.timestamp.value,
                            payload.committed_at, payload.rows, payload.row_key};
  ServiceLock lock(*this);
  if (sync_failure_) return std::unexpected(refused_after_sync_failure(*sync_failure_));
  return append(service_, commit);
}

std::expected<WalAppendFacts, WalServiceError> DurableWalAdapter::append_commit_record(const WalCommitPayload& payload,
                                                                                      bool defer_sync) {
  auto appended = append_under_mutex(payload, [defer_sync](WalService& service, const WalCommitRef& commit) {
    return storage::append_commit_record(service, commit, defer_sync);
  });
  if (!appended) return std::unexpected(std::move(appended.error()));
  if (!*appended) return std::unexpected(std::move(appended->error()));
  return WalAppendFacts{(*appended)->segment_id, (*appended)->synced};
}

WalWrittenFacts DurableWalAdapter::append_commit_record_written(const WalCommitPayload& payload) {
  auto done = append_under_mutex(payload, [](WalService& service, const WalCommitRef& commit) {
    return storage::append_commit_record_written(service, commit);
  });
  if (!done) return {std::unexpected(std::move(done.error())), {}};
  if (!done->appended) return {std::unexpected(std::move(done->appended.error())), {}};
  return {WalAppendFacts{done->appended->segment_id, done->appended->synced}, std::move(done->written)};
}

std::expected<WalSyncTarget, WalServiceError> DurableWalAdapter::flush_wal_appends() {
  if (halted()) return halted_error();
  ServiceLock lock(*this);
  auto flushed = flush_wal_appends_position(service_);
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  return WalSyncTarget{flushed->segment_id, flushed->unsynced_bytes, flushed->unsynced_records,
                       flushed->append_sequence, flushed->end_offset};
}

std::expected<void, WalServiceError> DurableWalAdapter::sync_wal_target(const WalSyncTarget& target) {
  WalSyncTicket ticket;
  {
    ServiceLock lock(*this);
    ticket.backend = service_.backend;
    ticket.sync_handle = wal_sync_handle(service_, target.segment_id);
    // Segments sealed without a sync before the target's are synced first.
    for (const WalPendingSeal& seal : service_.pending_seals) {
      if (seal.segment_id < target.segment_id) ticket.seals.push_back(seal);
    }
    ticket.watermark = service_.watermark_cell;
  }
  auto object = wal_segment_object_name(target.segment_id);
  if (!object) return std::unexpected(WalServiceError{WalServiceError::InvalidConfig{"segment_id"}});
  ticket.object = std::move(*object);
  ticket.segment_id = target.segment_id;
  ticket.unsynced_bytes = target.unsynced_bytes;
  ticket.unsynced_records = target.unsynced_records;
  ticket.append_sequence = target.position;
  if (auto synced = sync_wal_ticket(ticket); !synced) return synced;
  if (!ticket.seals.empty()) {
    ServiceLock lock(*this);
    settle_wal_seals(service_, ticket.seals.back().segment_id);
  }
  return {};
}

void DurableWalAdapter::settle_synced_target(const WalSyncTarget& target) {
  WalSyncTicket ticket;
  ServiceLock lock(*this);
  ticket.backend = service_.backend;
  ticket.object = service_.active_object;
  ticket.segment_id = target.segment_id;
  ticket.unsynced_bytes = target.unsynced_bytes;
  ticket.unsynced_records = target.unsynced_records;
  ticket.append_sequence = target.position;
  ticket.end_offset = target.end_offset;
  complete_wal_sync_ticket(service_, ticket);
}

void DurableWalAdapter::mark_halted() { halted_.store(true, std::memory_order_release); }

std::uint64_t DurableWalAdapter::active_segment_id() const {
  std::lock_guard lock(mutex_);
  return service_.active_segment_id;
}

std::atomic<std::uint64_t>& DurableWalAdapter::durable_position() {
  std::lock_guard lock(mutex_);
  return *service_.durable_sequence;
}

std::optional<std::uint64_t> DurableWalAdapter::appended_position() const {
  std::lock_guard lock(mutex_);
  return service_.append_sequence;
}

std::expected<void, WalServiceError> DurableWalAdapter::sync_if_due(WalClock::time_point now) {
  if (halted()) return {};
  WalSyncTicket ticket;
  {
    ServiceLock lock(*this);
    auto flushed = flush_wal_if_interval_passed(service_, now);
    if (!flushed) {
      sync_failure_ = flushed.error();
      return flushed;
    }
    if (!wal_sync_due(service_, now)) {
      // Everything synced meanwhile (a segment seal syncs what it closes):
      // the failure no longer stands between a commit and its log.
      if (!service_.first_unsynced_at) sync_failure_.reset();
      return {};
    }
    auto captured = storage::flush_wal_appends(service_);
    if (!captured) {
      sync_failure_ = captured.error();
      return std::unexpected(std::move(captured.error()));
    }
    ticket = std::move(*captured);
  }
  // The sync itself runs without the WAL mutex: commits go on appending
  // behind the captured position meanwhile, and the next tick covers them.
  auto synced = sync_wal_ticket(ticket);
  ServiceLock lock(*this);
  if (!synced) {
    // A checkpoint may seal and truncate the segment meanwhile; the seal
    // synced these records first and said so.
    if (service_.durable_sequence->load(std::memory_order_acquire) >= ticket.append_sequence) return {};
    // Or it sealed the segment without a sync (the next one was prepared)
    // and its truncation then deleted it: every record the segment held is
    // in that checkpoint, and its seal waits for the next sync, which passes
    // over a deleted sealed segment. The active segment is not the one lost;
    // the counters still stand, so the next tick syncs what is left.
    if (synced.error().is<WalServiceError::ActiveObjectLost>() && ticket.segment_id != service_.active_segment_id) {
      return {};
    }
    sync_failure_ = synced.error();
    return std::unexpected(std::move(synced.error()));
  }
  complete_wal_sync_ticket(service_, ticket);
  sync_failure_.reset();
  return {};
}

std::expected<bool, WalServiceError> DurableWalAdapter::prepare_next_segment() {
  if (halted()) return false;
  std::optional<WalPreparation> due;
  {
    ServiceLock lock(*this);
    due = wal_preparation_due(service_);
  }
  if (!due) return false;
  // Two durable publications, without the WAL mutex: commits go on
  // appending to the active segment meanwhile.
  auto prepared = prepare_next_wal_segment(*due);
  if (prepared && !*prepared) return false;
  // Even a failed preparation may have left the placeholder.
  ServiceLock lock(*this);
  note_wal_segment_prepared(service_, *due);
  return prepared;
}

std::expected<void, WalServiceError> DurableWalAdapter::close() {
  if (halted()) {
    // The failure that halted the writer, when a sync recorded it, says
    // what was lost better than the halt.
    ServiceLock lock(*this);
    if (sync_failure_) return std::unexpected(*sync_failure_);
    return halted_error();
  }
  ServiceLock lock(*this);
  auto closed = sync_wal_at_close(service_);
  halted_.store(true, std::memory_order_release);
  return closed;
}

DurableRuntime::~DurableRuntime() { stop_wal_sync_timer(*this); }

void start_wal_sync_timer(DurableRuntime& durable, std::function<void()> quiet_step) {
  if (durable.plan.always || durable.timer.running()) return;
  DurableWalAdapter* wal = durable.wal.get();
  const auto interval = durable.plan.wal_flush_interval;
  // A tick of a fifth of the interval keeps every acknowledged commit
  // unsynced for at most the interval plus one tick.
  const auto tick = std::max<std::chrono::nanoseconds>(interval / 5, std::chrono::milliseconds(1));
  durable.timer.start(tick, [wal, tick, quiet_step = std::move(quiet_step)]() {
    // Prepared before the sync, which may wait on the disk for a while:
    // the commit that fills the segment then only switches to the next.
    // A failed preparation leaves the rotation to create the segment.
    (void)wal->prepare_next_segment();
    // A failed sync leaves the bytes unsynced; the next tick, a later
    // commit or close tries again.
    (void)wal->sync_if_due(WalClock::now() + tick);
    if (quiet_step) quiet_step();
  });
}

void stop_wal_sync_timer(DurableRuntime& durable) { durable.timer.stop(); }

}  // namespace velmor::storage
