#include "storage/wal/wal_scan.h"

#include <algorithm>

#include "core/saturating.h"
#include "storage/names/object_layout.h"
#include "storage/backend/object_publication.h"
#include "storage/base/byte_io.h"
#include "storage/commit/durable_timeline_rows.h"
#include "storage/format/object_size_bounds.h"
#include "storage/keys/byte_order.h"
#include "storage/wal/wal_seal.h"

namespace velmor::storage {
namespace {

using Err = StorageFormatError;

std::unexpected<WalServiceError> listing_failure(const ObjectName& name, const char* message) {
  return std::unexpected(WalServiceError(
      WalServiceError::Backend{WalOperation::List, name, BackendError(BackendErrorKind::InvalidObjectName, message)}));
}

// A window over one segment object, moved forward by ranged reads of at most
// 4 MiB; consumed bytes are dropped before it grows.
class ScanWindow {
 public:
  ScanWindow(const ObjectBackend& backend, const ObjectName& object, std::uint64_t object_size)
      : backend_(backend), object_(object), object_size_(object_size) {}

  std::uint64_t position() const { return window_start_ + consumed_; }
  std::uint64_t unconsumed() const { return window_.size() - consumed_; }
  bool at_object_end() const { return window_start_ + window_.size() >= object_size_; }
  BytesView view() const { return BytesView(window_).subspan(consumed_); }
  void consume(std::uint64_t n) { consumed_ += n; }

  std::expected<void, WalServiceError> refill() {
    if (at_object_end()) return {};
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    window_start_ += consumed_;
    consumed_ = 0;
    const std::uint64_t end = window_start_ + window_.size();
    const std::uint64_t want = std::min(object_size_ - end, kWalScanChunk);
    auto bytes = backend_.read_range(object_, end, want);
    if (!bytes) {
      return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Read, object_, std::move(bytes.error())}));
    }
    if (bytes->size() != want) {
      return std::unexpected(
          WalServiceError(WalServiceError::UnexpectedObjectSize{object_, object_size_, end + bytes->size()}));
    }
    window_.insert(window_.end(), bytes->begin(), bytes->end());
    return {};
  }

 private:
  const ObjectBackend& backend_;
  const ObjectName& object_;
  std::uint64_t object_size_;
  Bytes window_;
  std::uint64_t window_start_ = 0;
  std::uint64_t consumed_ = 0;
};

// Where the object's last non-zero byte ends (0 for an all-zero object),
// read backwards in 64 KiB ranges.
std::expected<std::uint64_t, WalServiceError> nonzero_end(const ObjectBackend& backend, const ObjectName& object,
                                                          std::uint64_t object_size) {
  constexpr std::uint64_t kStep = 65536;
  std::uint64_t end = object_size;
  while (end > 0) {
    const std::uint64_t start = end > kStep ? end - kStep : 0;
    auto bytes = backend.read_range(object, start, end - start);
    if (!bytes) {
      return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Read, object, std::move(bytes.error())}));
    }
    if (bytes->size() != end - start) {
      return std::unexpected(WalServiceError(WalServiceError::UnexpectedObjectSize{object, object_size, start + bytes->size()}));
    }
    for (std::size_t i = bytes->size(); i > 0; --i) {
      if ((*bytes)[i - 1] != 0) return start + i;
    }
    end = start;
  }
  return 0;
}

// Whether any sync mark (of any synced end) is in the segment: a sync of a
// later segment syncs every earlier one first, so one mark proves they were
// whole when it was written.
std::expected<bool, WalServiceError> holds_sync_mark(const ObjectBackend& backend, const ObjectName& object) {
  auto metadata = backend.object_metadata(object);
  if (!metadata) {
    return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Read, object, std::move(metadata.error())}));
  }
  const std::uint64_t size = std::min(metadata->size_bytes, kLargestWalSegmentBytes);
  for (std::uint64_t at = kWalSegmentHeaderLen; at + kWalSyncMarkLen <= size;) {
    const std::uint64_t want = std::min(size - at, kWalScanChunk);
    auto bytes = backend.read_range(object, at, want);
    if (!bytes) {
      return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Read, object, std::move(bytes.error())}));
    }
    if (find_wal_sync_mark_past(*bytes, 0)) return true;
    if (bytes->size() < want || at + want >= size) break;
    at += want - (kWalSyncMarkLen - 1);  // a mark across the chunk boundary
  }
  return false;
}

}  // namespace

std::uint64_t largest_wal_segment_bytes(std::uint64_t segment_size) {
  if (segment_size == 0) return kLargestWalSegmentBytes;
  const std::uint64_t one_record = kWalSegmentHeaderLen + kWalSyncMarkLen + kWalMaxEnvelopeLen;
  return std::min(kLargestWalSegmentBytes, std::max(segment_size, one_record));
}

std::expected<WalSegmentListingEntry, WalServiceError> parse_wal_listing_entry(const ObjectName& name) {
  auto parsed = parse_wal_segment_object_name(name.view());
  if (!parsed) return listing_failure(name, "WAL segment object has invalid component");
  if (!*parsed) return listing_failure(name, "not a WAL object");
  if (**parsed == 0) return listing_failure(name, "WAL segment object id must be nonzero");
  return WalSegmentListingEntry{**parsed, name};
}

std::expected<std::vector<WalSegmentListingEntry>, WalServiceError> list_wal_segments(const ObjectBackend& backend) {
  auto prefix = family_prefix(ObjectFamily::Wal);
  if (!prefix) return std::unexpected(WalServiceError(WalServiceError::Layout{std::move(prefix.error())}));
  auto names = backend.list_prefix(*prefix);
  if (!names) return std::unexpected(WalServiceError(WalServiceError::List{std::move(names.error())}));
  std::vector<WalSegmentListingEntry> entries;
  entries.reserve(names->size());
  for (const ObjectName& name : *names) {
    auto entry = parse_wal_listing_entry(name);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.segment_id < b.segment_id; });
  return entries;
}

std::expected<void, WalServiceError> check_wal_listing_contiguity(const std::vector<WalSegmentListingEntry>& listing) {
  for (std::size_t i = 1; i < listing.size(); ++i) {
    const std::uint64_t previous = listing[i - 1].segment_id;
    const std::uint64_t expected = previous == UINT64_MAX ? UINT64_MAX : previous + 1;
    if (listing[i].segment_id != expected) {
      return std::unexpected(WalServiceError(WalServiceError::SegmentInventoryGap{expected}));
    }
  }
  return {};
}

std::expected<void, WalServiceError> check_wal_segment_contiguity(const ObjectBackend& backend) {
  auto listing = list_wal_segments(backend);
  if (!listing) return std::unexpected(listing.error());
  return check_wal_listing_contiguity(*listing);
}

namespace {

std::expected<std::optional<WalTornTail>, WalServiceError> scan_one_segment(
    const ObjectBackend& backend, const DatabaseId& database_id, std::uint64_t segment_id, const ObjectName& object,
    bool tolerate_torn_tail, std::string_view codec_id, const WalRecordVisitor& visitor, bool& aborted,
    std::uint64_t* scanned_size = nullptr, std::uint64_t* records_end = nullptr,
    const WalTailRules& rules = WalTailRules{}) {
  std::uint64_t failed_at = 0;
  auto format_error = [&](StorageFormatError source) {
    return std::unexpected(
        WalServiceError(WalServiceError::Format{WalOperation::Read, object, std::move(source), failed_at}));
  };
  auto metadata = backend.object_metadata(object);
  if (!metadata) {
    return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Read, object, std::move(metadata.error())}));
  }
  const std::uint64_t object_size = metadata->size_bytes;
  if (scanned_size != nullptr) *scanned_size = object_size;
  // No segment is ever larger than the largest size the log writes: a
  // larger one is refused before a byte of it is read.
  if (object_size > largest_wal_segment_bytes(rules.segment_size)) {
    failed_at = 0;
    return format_error(StorageFormatError::InvalidLength{"wal_segment"});
  }
  // A segment that may end torn may carry reserved zeros (its size is a
  // reservation boundary, or, on a backend that reserves, any size: a cut
  // inside the zeros leaves zeros, and loses no record). Its records end
  // where the zeros begin; the bytes read are those up to the reservation
  // block holding the last non-zero byte, so an append a crash cut short
  // (the write stops at a page boundary, zeros after it) is a torn tail as
  // in a segment without reservations, while a record damaged in place (its
  // own bytes reach its end) still fails its checks.
  std::uint64_t scan_end = object_size;
  std::optional<std::uint64_t> zeros_from;
  if (tolerate_torn_tail && object_size > kWalSegmentHeaderLen &&
      (object_size % kWalReserveAlignment == 0 || rules.reserved_segments)) {
    auto data_end = nonzero_end(backend, object, object_size);
    if (!data_end) return std::unexpected(data_end.error());
    zeros_from = *data_end;
    const std::uint64_t rest = *data_end % kWalReserveAlignment;
    scan_end = std::min(object_size, rest == 0 ? *data_end : *data_end + (kWalReserveAlignment - rest));
  }
  // Where a cut left the object: on a backend that reserves ahead of the
  // appends an active segment ends on a reservation boundary (or in its
  // last, unaligned bytes, which grow as they are written), so a size off
  // the boundary was set by the writer's own cut at a seal or a close,
  // after every write: no write can be torn there, and an incomplete final
  // envelope is bytes the log lost.
  const std::uint64_t aligned_limit =
      rules.segment_size == 0 ? 0 : rules.segment_size - rules.segment_size % kWalReserveAlignment;
  const bool cut_off_boundary = rules.reserved_segments && object_size % kWalReserveAlignment != 0 &&
                                (aligned_limit == 0 || object_size <= aligned_limit);
  ScanWindow window(backend, object, scan_end);
  // The highest synced end a sync mark read so far states: bytes before it
  // were on stable storage before any later write began.
  std::uint64_t synced_end = 0;
  // A torn tail at `at` is the last write cut short only when no sync
  // covered it: no sync mark read before it, and none in the bytes after it
  // (a power loss may keep a later sector of the last write and lose an
  // earlier one, but never keeps a mark of a later sync), says a sync came
  // past it.
  auto synced_past = [&](std::uint64_t at) -> bool {
    if (synced_end > at) return true;
    const std::uint64_t end = zeros_from ? *zeros_from : object_size;
    if (end <= at + kWalEnvelopeFrameLen) return false;
    auto rest = backend.read_range(object, at, end - at);
    if (!rest) return true;  // unreadable evidence never excuses a cut
    return find_wal_sync_mark_past(*rest, at).has_value();
  };
  // A sync mark right before the failing envelope went in the same write:
  // a torn tail starts at the mark.
  std::optional<std::uint64_t> mark_before;
  // `at_end`: the envelope runs past the object's end (what a cut leaves).
  auto torn_or = [&](StorageFormatError source,
                     bool at_end = false) -> std::expected<std::optional<WalTornTail>, WalServiceError> {
    failed_at = window.position();
    // The writer cuts a segment only after syncing every record in it, so
    // its cut never leaves the first record incomplete: a first record of
    // the last segment running past an off-boundary end is the first write
    // after a rotation, torn together with the unsynced size of the
    // segment's reservation.
    const bool writer_cut = cut_off_boundary && !(rules.last_segment && failed_at == kWalSegmentHeaderLen);
    if (tolerate_torn_tail && !(at_end && writer_cut) && !synced_past(failed_at)) {
      return WalTornTail{segment_id, mark_before.value_or(failed_at), object_size};
    }
    return format_error(std::move(source));
  };
  // A record that fails its checks in a segment still holding reserved
  // zeros, with a whole zero sector between it and the last written byte,
  // may be a torn tail: after a power loss the pages of the last, unsynced
  // write may reach the disk out of order, and a sector that did not reads
  // as the reservation's zeros. It is one only when no sync mark says a
  // sync covered it (torn_or). Anything else is damage, as everywhere.
  // A record that fails its checks while its length's CRC still reads zero
  // under a length a record can have is one a mapped append never finished
  // storing: the CRC goes in last (wal_service.h). A torn tail too, on the
  // same condition.
  auto unfinished = [&] {
    if (!zeros_from || window.unconsumed() < kWalEnvelopeFrameLen) return false;
    const BytesView frame = window.view();
    const std::uint64_t length = get_u32_le(frame.data());
    return length != 0 && (length <= kWalMaxEnvelopeLen || length == kWalSyncMarkLength) &&
           get_u32_le(frame.data() + 4) == 0;
  };
  auto damaged = [&](StorageFormatError source) -> std::expected<std::optional<WalTornTail>, WalServiceError> {
    failed_at = window.position();
    if (unfinished()) return torn_or(std::move(source));
    // A record whose checked length runs into the zeros where the written
    // bytes end, or whose sector reads as zeros from its start while written
    // bytes follow, lost a sector of a write: the sectors of an unsynced write reach
    // the disk in any order, and one that did not reads as the
    // reservation's zeros. A torn tail on the same condition.
    if (zeros_from && window.unconsumed() >= kWalEnvelopeFrameLen) {
      const BytesView frame = window.view();
      const std::uint64_t length = get_u32_le(frame.data());
      const bool length_holds = crc32_of(frame.subspan(0, 4)) == get_u32_le(frame.data() + 4);
      const bool runs_into_zeros = length_holds && length != 0 && length <= kWalMaxEnvelopeLen &&
                                   window.position() + kWalEnvelopeFrameLen + length > *zeros_from;
      // Zeros from the record's start to the end of its sector, with written
      // bytes after that sector: the sector holding its start was lost.
      const std::uint64_t at = window.position();
      const std::uint64_t sector_end = (at / kWalSectorBytes + 1) * kWalSectorBytes;
      bool sector_lost = false;
      if (sector_end < *zeros_from) {
        auto head = backend.read_range(object, at, sector_end - at);
        sector_lost = head && head->size() == sector_end - at &&
                      std::all_of(head->begin(), head->end(), [](std::uint8_t b) { return b == 0; });
      }
      if (runs_into_zeros || sector_lost) return torn_or(std::move(source));
    }
    if (zeros_from && *zeros_from < object_size && *zeros_from > window.position()) {
      const std::uint64_t at = window.position();
      auto rest = backend.read_range(object, at, *zeros_from - at);
      if (rest && rest->size() == *zeros_from - at) {
        for (std::uint64_t sector = (at + kWalSectorBytes - 1) / kWalSectorBytes * kWalSectorBytes;
             sector + kWalSectorBytes <= *zeros_from; sector += kWalSectorBytes) {
          const auto* first = rest->data() + (sector - at);
          if (std::all_of(first, first + kWalSectorBytes, [](std::uint8_t b) { return b == 0; })) {
            return torn_or(std::move(source));
          }
        }
      }
    }
    return format_error(std::move(source));
  };

  for (;;) {
    auto header = decode_wal_segment_header(window.view(), segment_id);
    if (header) {
      if (header->database_id != database_id) {
        return std::unexpected(WalServiceError(WalServiceError::DatabaseMismatch{object, header->segment_id}));
      }
      break;
    }
    if (header.error().is<Err::InsufficientBytes>() && !window.at_object_end()) {
      if (auto ok = window.refill(); !ok) return std::unexpected(ok.error());
      continue;
    }
    return format_error(header.error());
  }
  window.consume(kWalSegmentHeaderLen);

  Bytes record_copy;
  while (window.position() < scan_end) {
    if (zeros_from && window.position() >= *zeros_from) break;  // reserved, never written
    if (window.unconsumed() < kWalEnvelopeFrameLen) {
      if (!window.at_object_end()) {
        if (auto ok = window.refill(); !ok) return std::unexpected(ok.error());
        continue;
      }
      return torn_or(Err::InsufficientBytes{"wal_record_envelope", kWalEnvelopeFrameLen, window.unconsumed()}, true);
    }
    BytesView frame = window.view();
    const std::uint64_t length = get_u32_le(frame.data());
    if (length == 0) return damaged(Err::InvalidLength{"wal_record_envelope"});
    const std::uint32_t crc = crc32_of(frame.subspan(0, 4));
    const std::uint32_t stored = get_u32_le(frame.data() + 4);
    if (crc != stored) return damaged(Err::ChecksumMismatch{"wal_record_envelope", stored, crc});
    if (length == kWalSyncMarkLength) {
      if (window.unconsumed() < kWalSyncMarkLen) {
        if (!window.at_object_end()) {
          if (auto ok = window.refill(); !ok) return std::unexpected(ok.error());
          continue;
        }
        return torn_or(Err::InsufficientBytes{"wal_sync_mark", kWalSyncMarkLen, window.unconsumed()}, true);
      }
      auto mark = decode_wal_sync_mark(frame);
      if (!mark) return damaged(mark.error());
      // A mark never claims bytes written after it.
      if (**mark > window.position()) {
        failed_at = window.position();
        return format_error(Err::InvalidValue{"synced_end"});
      }
      synced_end = std::max(synced_end, **mark);
      mark_before = window.position();
      window.consume(kWalSyncMarkLen);
      continue;
    }
    if (window.unconsumed() < length + kWalEnvelopeFrameLen) {
      if (!window.at_object_end()) {
        if (auto ok = window.refill(); !ok) return std::unexpected(ok.error());
        continue;
      }
      return torn_or(Err::InsufficientBytes{"wal_record_envelope", length + kWalEnvelopeFrameLen, window.unconsumed()},
                     true);
    }
    record_copy.assign(frame.begin() + kWalEnvelopeFrameLen, frame.begin() + kWalEnvelopeFrameLen + length);
    if (codec_id != kWalIdentityCodec) return std::unexpected(WalServiceError(WalServiceError::InvalidConfig{"codec_id"}));
    auto record = decode_wal_record(record_copy);
    if (!record) return damaged(record.error());
    if (record->consumed != length) return damaged(Err::TrailingData{"wal_record", length - record->consumed});
    auto visit = visitor(*record);
    if (!visit) return std::unexpected(visit.error());
    if (*visit != WalVisit::Continue) {
      aborted = *visit == WalVisit::Abort;
      return std::nullopt;
    }
    window.consume(length + kWalEnvelopeFrameLen);
    mark_before.reset();
  }
  if (records_end != nullptr) *records_end = window.position();
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<WalTornTail>, WalServiceError> scan_wal_segment(
    const ObjectBackend& backend, const DatabaseId& database_id, std::uint64_t segment_id, const ObjectName& object,
    bool tolerate_torn_tail, std::string_view codec_id, const WalRecordVisitor& visitor, std::uint64_t* records_end,
    const WalTailRules& rules) {
  bool aborted = false;
  return scan_one_segment(backend, database_id, segment_id, object, tolerate_torn_tail, codec_id, visitor, aborted,
                          nullptr, records_end, rules);
}

std::expected<std::optional<WalTornTail>, WalServiceError> scan_wal_segments(const WalService& service,
                                                                            std::uint64_t replay_start,
                                                                            const WalRecordVisitor& visitor) {
  auto listing = list_wal_segments(*service.backend);
  if (!listing) return std::unexpected(listing.error());
  const WalRecordVisitor after = [&](DecodedWalRecord& record) {
    return summarize_wal_record_after(replay_start, visitor, record);
  };
  const WalTailRules rules{service.reserved_segments, service.segment_size};
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const auto& entry = (*listing)[i];
    const bool last = i + 1 == listing->size();
    WalSealState seal;
    if (!last) {
      auto loaded = load_wal_seal(*service.backend, entry.segment_id);
      if (!loaded) return std::unexpected(loaded.error());
      seal = *loaded;
    }
    // A segment synced before its successor was created (no seal object)
    // must be whole; one that may have been left unsynced may end torn.
    const bool may_be_torn = last || seal.kind != WalSealKind::Absent;
    bool aborted = false;
    std::uint64_t size = 0;
    std::uint64_t records_end = 0;
    WalTailRules segment_rules = rules;
    segment_rules.last_segment = last;
    auto tail = scan_one_segment(*service.backend, service.database_id, entry.segment_id, entry.object, may_be_torn,
                                 service.codec_id, after, aborted, &size, &records_end, segment_rules);
    if (!tail) return std::unexpected(tail.error());
    if (aborted) return tail;
    if (!last && seal.kind != WalSealKind::Absent) {
      // Reserved zeros left in a sealed segment mean its cut never reached
      // the disk, so neither did the sync that every later acknowledged
      // record waits for: the log ends at its records.
      const bool whole = !*tail && seal.kind == WalSealKind::Sealed && size == seal.sealed_size;
      if (!whole) {
        const std::uint64_t valid_end = *tail ? (*tail)->valid_end_offset : records_end;
        // Unless a later segment holds a sync mark: that sync synced this
        // segment and its seal first, so what is missing here was synced.
        for (std::size_t later = i + 1; later < listing->size(); ++later) {
          auto marked = holds_sync_mark(*service.backend, (*listing)[later].object);
          if (!marked) return std::unexpected(marked.error());
          if (*marked) {
            return std::unexpected(WalServiceError(WalServiceError::Format{
                WalOperation::Read, entry.object,
                StorageFormatError::InsufficientBytes{"wal_segment", std::max(seal.sealed_size, size), valid_end},
                valid_end}));
          }
        }
        return WalTornTail{entry.segment_id, valid_end, size, true};
      }
      continue;
    }
    if (*tail) return tail;
  }
  return std::nullopt;
}

namespace {

// Replaces `object` by its first `valid_end` bytes, which must decode whole;
// returns their records. A publication that may or may not have landed sets
// repair_uncertain.
std::expected<std::vector<DecodedWalRecord>, WalServiceError> cut_wal_segment(WalService& service,
                                                                             std::uint64_t segment_id,
                                                                             const ObjectName& object,
                                                                             std::uint64_t valid_end) {
  auto prefix = service.backend->read_range(object, 0, valid_end);
  if (!prefix) {
    return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Repair, object, std::move(prefix.error())}));
  }
  if (prefix->size() != valid_end) {
    return std::unexpected(WalServiceError(WalServiceError::UnexpectedObjectSize{object, valid_end, prefix->size()}));
  }
  auto records = decode_wal_segment(service.database_id, segment_id, object, *prefix, service.codec_id,
                                    WalOperation::Repair);
  if (!records) return std::unexpected(records.error());
  auto published = publish_object_durably(*service.backend, object, *prefix, PublishMode::Replace);
  if (!published) {
    service.repair_uncertain = true;
    return std::unexpected(WalServiceError(WalServiceError::Publish{WalOperation::Repair, std::move(published.error())}));
  }
  if (auto ok = check_wal_publish_metadata(WalOperation::Repair, object, valid_end, *published); !ok) {
    service.repair_uncertain = true;
    return std::unexpected(ok.error());
  }
  return records;
}

void reset_active_after_repair(WalService& service, std::uint64_t append_offset,
                               const std::vector<DecodedWalRecord>& records) {
  service.append_offset = append_offset;
  service.reserved_end = 0;  // the cut republished the object at its valid end
  service.reserve_refused = false;
  ActiveSegmentStats stats;
  stats.segment_id = service.active_segment_id;
  for (const auto& record : records) stats.fold(record.commit_version, record.commit_timestamp);
  service.stats = stats;
  service.repair_uncertain = false;
  service.unsynced_bytes = 0;
  service.unsynced_records = 0;
  service.counters_since = service.active_segment_id;
  service.first_unsynced_at.reset();
  service.sync_handle.reset();
  service.sync_mark_due = 0;
}

}  // namespace

std::expected<WalTailRepair, WalServiceError> repair_wal_torn_tail(WalService& service, const WalTornTail& tail) {
  service.appender.reset();
  if (tail.segment_id != service.active_segment_id) {
    return std::unexpected(
        WalServiceError(WalServiceError::TruncationSegmentMismatch{tail.segment_id, service.active_segment_id}));
  }
  if (tail.valid_end_offset >= tail.object_size) {
    return std::unexpected(
        WalServiceError(WalServiceError::InvalidTruncation{tail.segment_id, tail.valid_end_offset, tail.object_size}));
  }
  if (auto ok = active_segment_object_size(service, WalOperation::Repair, tail.object_size); !ok) {
    return std::unexpected(ok.error());
  }
  auto records = cut_wal_segment(service, service.active_segment_id, service.active_object, tail.valid_end_offset);
  if (!records) return std::unexpected(records.error());
  reset_active_after_repair(service, tail.valid_end_offset, *records);
  return WalTailRepair{tail.segment_id, tail.valid_end_offset, tail.object_size - tail.valid_end_offset};
}

std::expected<WalTailRepair, WalServiceError> repair_wal_early_end(WalService& service, const WalTornTail& tail) {
  service.appender.reset();
  if (tail.segment_id >= service.active_segment_id) {
    return std::unexpected(
        WalServiceError(WalServiceError::TruncationSegmentMismatch{tail.segment_id, service.active_segment_id}));
  }
  if (tail.valid_end_offset > tail.object_size || tail.valid_end_offset < kWalSegmentHeaderLen) {
    return std::unexpected(
        WalServiceError(WalServiceError::InvalidTruncation{tail.segment_id, tail.valid_end_offset, tail.object_size}));
  }
  auto listing = list_wal_segments(*service.backend);
  if (!listing) return std::unexpected(listing.error());
  std::uint64_t cut = tail.object_size - tail.valid_end_offset;
  for (auto it = listing->rbegin(); it != listing->rend() && it->segment_id > tail.segment_id; ++it) {
    if (it->segment_id > service.active_segment_id) {
      return std::unexpected(
          WalServiceError(WalServiceError::TruncationSegmentMismatch{it->segment_id, service.active_segment_id}));
    }
    auto metadata = service.backend->object_metadata(it->object);
    if (!metadata) {
      return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Repair, it->object, std::move(metadata.error())}));
    }
    if (metadata->size_bytes != kWalSegmentHeaderLen) {
      const Bytes header = encode_wal_segment_header(it->segment_id, service.database_id);
      auto published = publish_object_durably(*service.backend, it->object, header, PublishMode::Replace);
      if (!published) {
        service.repair_uncertain = true;
        return std::unexpected(WalServiceError(WalServiceError::Publish{WalOperation::Repair, std::move(published.error())}));
      }
      if (auto ok = check_wal_publish_metadata(WalOperation::Repair, it->object, kWalSegmentHeaderLen, *published); !ok) {
        service.repair_uncertain = true;
        return std::unexpected(ok.error());
      }
      cut = saturating_add(cut, metadata->size_bytes > kWalSegmentHeaderLen ? metadata->size_bytes - kWalSegmentHeaderLen : 0);
    }
    if (it->segment_id != service.active_segment_id) {
      if (auto ok = publish_wal_seal(*service.backend, it->segment_id, kWalSegmentHeaderLen); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  auto object = wal_segment_object_name(tail.segment_id);
  if (!object) return std::unexpected(WalServiceError(WalServiceError::Layout{std::move(object.error())}));
  if (tail.valid_end_offset < tail.object_size) {
    auto records = cut_wal_segment(service, tail.segment_id, *object, tail.valid_end_offset);
    if (!records) return std::unexpected(records.error());
  }
  if (auto ok = publish_wal_seal(*service.backend, tail.segment_id, tail.valid_end_offset); !ok) {
    return std::unexpected(ok.error());
  }
  reset_active_after_repair(service, kWalSegmentHeaderLen, {});
  return WalTailRepair{tail.segment_id, tail.valid_end_offset, cut};
}

std::expected<ReplayRowCounts, CommitRuntimeError> count_replay_rows(const std::vector<StorageRow>& rows) {
  ReplayRowCounts counts;
  for (const StorageRow& row : rows) {
    std::uint64_t* counter = nullptr;
    StaticText overflow;
    if (row.key.storage_space == kTimelineStorageSpace) {
      counter = &counts.timeline_rows;
      overflow = "timeline row count overflow";
    } else if (row.is_tombstone) {
      counter = &counts.deletes;
      overflow = "delete count overflow";
    } else {
      counter = &counts.puts;
      overflow = "put count overflow";
    }
    if (*counter == UINT64_MAX) return std::unexpected(CommitRuntimeError(CommitRuntimeError::InvalidCommitState{overflow}));
    ++*counter;
  }
  return counts;
}

void summarize_wal_record(WalRecordSummary& summary, const DecodedWalRecord& record) {
  summary.min_commit_version = std::min(summary.min_commit_version, record.commit_version);
  summary.max_commit_version = std::max(summary.max_commit_version, record.commit_version);
  summary.min_commit_timestamp = std::min(summary.min_commit_timestamp, record.commit_timestamp);
  summary.max_commit_timestamp = std::max(summary.max_commit_timestamp, record.commit_timestamp);
  if (summary.record_count != UINT64_MAX) ++summary.record_count;
}

std::expected<WalVisit, WalServiceError> summarize_wal_record_after(std::uint64_t floor,
                                                                    const WalRecordVisitor& inner,
                                                                    DecodedWalRecord& record) {
  if (record.commit_version <= floor) return WalVisit::Continue;
  return inner(record);
}

std::pair<std::vector<DecodedWalRecord>, std::vector<DecodedWalRecord>> partition_records_by_branch(
    std::vector<DecodedWalRecord> records, const BranchId& branch) {
  std::pair<std::vector<DecodedWalRecord>, std::vector<DecodedWalRecord>> out;
  for (auto& record : records) {
    (record.branch_id == branch ? out.first : out.second).push_back(std::move(record));
  }
  return out;
}

}  // namespace velmor::storage
