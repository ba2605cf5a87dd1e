/*
 * Deletes sealed WAL segments whose commits a retention proof covers, and answers size and audit
 * queries over the same segment listing. Truncation works on a WalSealedSegments snapshot: it
 * walks the listing, takes a segment's highest commit version from memory or from a scan, deletes
 * the segment and its side object, and stops at the first one it must keep or cannot delete.
 * truncate_wal_segments then drops the service's cached sizes and remembered versions for what
 * went. Objects that vanish between listing and access count as gone, not as errors.
 */
#include "storage/wal/wal_truncation.h"

#include <algorithm>

#include "core/saturating.h"
#include "storage/names/object_layout.h"
#include "storage/wal/wal_scan.h"
#include "storage/keys/byte_order.h"

namespace velmor::storage {
namespace {

using SealedHighest = std::map<std::uint64_t, std::optional<std::uint64_t>>;

// The highest commit version of a sealed segment (none when it holds no
// commit): what the service recorded when it sealed the segment, else read
// back record by record in bounded ranges, for a segment of an earlier run.
// Never the whole segment at once: truncation and the audit run beside
// commits, and a segment can be tens of MiB.
std::expected<std::optional<std::uint64_t>, WalServiceError> sealed_segment_highest(
    const ObjectBackend& backend, const DatabaseId& database_id, std::string_view codec_id,
    const WalSegmentListingEntry& entry, const SealedHighest& known) {
  // A remembered none is an answer too: that segment was sealed without a commit and needs no
  // scan.
  if (auto found = known.find(entry.segment_id); found != known.end()) return found->second;
  std::optional<std::uint64_t> highest;
  auto scanned = scan_wal_segment(backend, database_id, entry.segment_id, entry.object, false, codec_id,
                                  [&](DecodedWalRecord& record) -> std::expected<WalVisit, WalServiceError> {
                                    // Taking the maximum makes the result independent of record
                                    // order: versions 7, 9, 8 give 9. With no record visited
                                    // `highest` stays empty, which callers tell apart from 0.
                                    highest = std::max(highest.value_or(0), record.commit_version);
                                    return WalVisit::Continue;
                                  });
  if (!scanned) return std::unexpected(scanned.error());
  return highest;
}

// Absent (deleted by a truncation beside this one) is none, not an error.
std::expected<std::optional<std::uint64_t>, WalServiceError> sealed_segment_size(const ObjectBackend& backend,
                                                                                const ObjectName& object) {
  auto metadata = backend.object_metadata(object);
  if (metadata) return metadata->size_bytes;
  if (metadata.error().kind() == BackendErrorKind::NotFound) return std::nullopt;
  return std::unexpected(WalServiceError(WalServiceError::Backend{WalOperation::Read, object, std::move(metadata.error())}));
}

}  // namespace

void forget_truncated_wal_segments(WalService& service, const WalTruncationReport& report) {
  // Erasing an id that was never remembered, as for a segment of an earlier run, does nothing.
  for (std::uint64_t id : report.deleted) service.sealed_highest.erase(id);
}

std::optional<WalSidecarDeletion> delete_wal_segment_sidecar(ObjectBackend& backend, std::uint64_t segment_id) {
  auto object = meta_wal_segment_object_name(segment_id);
  if (!object) return std::nullopt;
  auto deleted = backend.delete_object(*object);
  if (deleted) return WalSidecarDeletion{*object, std::move(*deleted), segment_id};
  // An absent side object is already the wanted end state, so it is reported as a durable delete.
  // Other errors travel inside the result, leaving the caller free to go on.
  if (deleted.error().backend_error().kind() == BackendErrorKind::NotFound) {
    return WalSidecarDeletion{*object, DeleteOutcome{*object, true, PublishDurability::Durable}, segment_id};
  }
  return WalSidecarDeletion{*object, std::move(deleted.error()), segment_id};
}

// Copying the active id together with the map fixes the boundary: a segment sealed after the copy
// has an id at or above this one, so truncation retains it.
WalSealedSegments sealed_wal_segments(const WalService& service) {
  return WalSealedSegments{service.backend, service.database_id, service.codec_id, service.active_segment_id,
                           service.sealed_highest};
}

std::expected<WalTruncationReport, WalServiceError> truncate_wal_segments(WalService& service,
                                                                          std::uint64_t retention_proof) {
  auto report = truncate_sealed_wal_segments(sealed_wal_segments(service), retention_proof);
  // The cached sealed count and bytes still include the deleted segments; after the reset the next
  // wal_inventory_facts call lists them anew.
  if (report && !report->deleted.empty()) {
    service.inventory_cache.reset();
    forget_truncated_wal_segments(service, *report);
  }
  return report;
}

std::expected<WalTruncationReport, WalServiceError> truncate_sealed_wal_segments(const WalSealedSegments& log,
                                                                                 std::uint64_t retention_proof) {
  ObjectBackend& backend = *log.backend;
  // Checked before the listing, so a backend that cannot delete is refused with nothing touched.
  if (!has_capability(backend.capabilities(), BackendCapability::DeleteObject)) {
    return std::unexpected(WalServiceError(WalServiceError::UnsupportedCapability{BackendCapability::DeleteObject}));
  }
  auto listing = list_wal_segments(backend);
  if (!listing) return std::unexpected(listing.error());

  WalTruncationReport report;
  // Turns false at the first segment that is kept or fails to delete, and stays false. Later
  // segments are then retained without being read, because deleting one of them would leave a gap
  // in the log.
  bool examining = true;
  // The side object is deleted only after its segment is gone. A failure there is noted in
  // `sidecars` and does not stop the walk.
  auto deleted = [&](const WalSegmentListingEntry& entry, DeleteOutcome outcome) {
    report.deleted.push_back(entry.segment_id);
    report.delete_outcomes.push_back(WalSegmentDeletion{entry.object, std::move(outcome), entry.segment_id});
    if (auto sidecar = delete_wal_segment_sidecar(backend, entry.segment_id)) report.sidecars.push_back(std::move(*sidecar));
  };
  // A failed segment is listed in `failed` and not in `retained`, while those after it become
  // retained.
  auto failed = [&](const WalSegmentListingEntry& entry, std::variant<DeleteError, BackendError> failure) {
    report.failed.push_back(entry.segment_id);
    report.failures.push_back(WalSegmentDeleteFailure{std::move(failure), entry.segment_id});
    examining = false;
  };

  for (const auto& entry : *listing) {
    if (!examining || entry.segment_id >= log.active_segment_id) {
      report.retained.push_back(entry.segment_id);
      continue;
    }
    auto size = sealed_segment_size(backend, entry.object);
    if (!size) return std::unexpected(size.error());
    // The size is asked for first so that a vanished segment is not scanned. Counting it as
    // deleted also removes its side object and lets the caller forget its version.
    if (!*size) {
      deleted(entry, DeleteOutcome{entry.object, true, PublishDurability::Durable});
      continue;
    }
    auto highest = sealed_segment_highest(backend, log.database_id, log.codec_id, entry, log.sealed_highest);
    if (!highest) return std::unexpected(highest.error());
    // A segment without commits passes whatever the proof. With proof 20, active segment 4 and
    // sealed segments 1 (highest 10), 2 (highest 25) and 3 (no commit), segment 1 is deleted, 2 is
    // retained and ends the walk, and 3 is retained although it holds no commit. A highest equal
    // to the proof is still deleted.
    if (*highest && **highest > retention_proof) {
      report.retained.push_back(entry.segment_id);
      examining = false;
      continue;
    }
    auto removed = backend.delete_object(entry.object);
    if (removed) {
      // A removal not confirmed durable counts as a failure and stops the walk: after a crash the
      // segment could reappear while its successors were durably gone.
      if (removed->absent || removed->durability == PublishDurability::Durable) {
        deleted(entry, std::move(*removed));
      } else {
        failed(entry, DeleteError(entry.object, DeleteErrorKind::RemovedDurabilityUnconfirmed,
                                  BackendError(BackendErrorKind::UnsupportedOperation,
                                               "durable cleanup requires a durable delete outcome")));
      }
      continue;
    }
    // Another truncation may have removed the object since the size query; the outcome is the same
    // as for an absent one above.
    if (removed.error().backend_error().kind() == BackendErrorKind::NotFound) {
      deleted(entry, DeleteOutcome{entry.object, true, PublishDurability::Durable});
      continue;
    }
    failed(entry, std::move(removed.error()));
  }
  return report;
}

// Sealed totals come from a cache filled on first use, while the active segment's figures are read
// live, so appends need not invalidate it. Whatever changes the set of sealed segments must reset
// the cache.
std::expected<WalInventoryFacts, WalServiceError> wal_inventory_facts(WalService& service) {
  if (!service.inventory_cache) {
    auto listing = list_wal_segments(*service.backend);
    if (!listing) return std::unexpected(listing.error());
    WalService::InventoryCache cache;
    for (const auto& entry : *listing) {
      if (entry.segment_id == service.active_segment_id) continue;
      auto metadata = service.backend->object_metadata(entry.object);
      if (!metadata) {
        if (metadata.error().kind() == BackendErrorKind::NotFound) continue;
        return std::unexpected(
            WalServiceError(WalServiceError::Backend{WalOperation::List, entry.object, std::move(metadata.error())}));
      }
      // Compared by subtraction because the sum itself would wrap around and pass as a small
      // total.
      if (cache.sealed_bytes > UINT64_MAX - metadata->size_bytes) {
        return std::unexpected(WalServiceError(
            WalServiceError::UnexpectedObjectSize{entry.object, cache.sealed_bytes, metadata->size_bytes}));
      }
      cache.sealed_bytes += metadata->size_bytes;
      cache.sealed_count = saturating_add(cache.sealed_count, 1);
    }
    // Stored only after the whole listing succeeded, so an error on the way leaves no partial
    // totals behind.
    service.inventory_cache = cache;
  }
  const auto& cache = *service.inventory_cache;
  if (cache.sealed_bytes > UINT64_MAX - service.append_offset) {
    return std::unexpected(WalServiceError(
        WalServiceError::UnexpectedObjectSize{service.active_object, cache.sealed_bytes, service.append_offset}));
  }
  // The active segment is added here: sealed sizes 100 and 200 with an append offset of 50 give 3
  // segments and 350 bytes.
  return WalInventoryFacts{saturating_add(cache.sealed_count, 1), cache.sealed_bytes + service.append_offset,
                           service.active_segment_id, service.append_offset, service.unsynced_bytes,
                           service.unsynced_records};
}

// In the entries, a version of none marks a segment not known to be sealed, and 0 marks a sealed
// one without commits. Readers must keep the two apart.
std::expected<std::vector<WalAuditEntry>, WalServiceError> collect_wal_audit_entries(const WalService& service) {
  std::vector<WalAuditEntry> entries;
  // The active object as it lies in the directory: with the space reserved
  // ahead of the appends (the zeros count on disk), without the bytes still
  // buffered in memory.
  entries.push_back(WalAuditEntry{std::nullopt, wal_expected_object_size(service)});
  auto listing = list_wal_segments(*service.backend);
  if (!listing) return std::unexpected(listing.error());
  for (const auto& entry : *listing) {
    if (entry.segment_id == service.active_segment_id) continue;
    // An id above the active one is beyond what this service has sealed, so only its size is
    // reported and its records are not scanned.
    if (entry.segment_id > service.active_segment_id) {
      auto metadata = service.backend->object_metadata(entry.object);
      if (!metadata) {
        if (metadata.error().kind() == BackendErrorKind::NotFound) continue;
        return std::unexpected(
            WalServiceError(WalServiceError::Backend{WalOperation::List, entry.object, std::move(metadata.error())}));
      }
      entries.push_back(WalAuditEntry{std::nullopt, metadata->size_bytes});
      continue;
    }
    auto size = sealed_segment_size(*service.backend, entry.object);
    if (!size) return std::unexpected(size.error());
    // Deleted since the listing: it takes no space any more and gets no entry.
    if (!*size) continue;
    auto highest = sealed_segment_highest(*service.backend, service.database_id, service.codec_id, entry,
                                          service.sealed_highest);
    if (!highest) return std::unexpected(highest.error());
    entries.push_back(WalAuditEntry{highest->value_or(0), **size});
  }
  return entries;
}

}  // namespace velmor::storage
