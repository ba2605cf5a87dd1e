#pragma once
// Deleting sealed segments covered by a retention proof, the cheap size
// facts of the log, and the per-segment entries of the reclaim audit.
// Segments go only in ascending id order, so the remaining log is always a
// contiguous run ending at the active segment.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "storage/wal/wal_service.h"

namespace velmor::storage {

struct WalSegmentDeletion {
  ObjectName object;
  DeleteOutcome outcome;
  std::uint64_t segment_id = 0;
};
struct WalSegmentDeleteFailure {
  std::variant<DeleteError, BackendError> failure;
  std::uint64_t segment_id = 0;
};
struct WalSidecarDeletion {
  ObjectName object;
  std::variant<DeleteOutcome, DeleteError> result;
  std::uint64_t segment_id = 0;
};

struct WalTruncationReport {
  std::vector<std::uint64_t> deleted;
  std::vector<WalSegmentDeletion> delete_outcomes;
  std::vector<std::uint64_t> retained;
  std::vector<std::uint64_t> failed;
  std::vector<WalSegmentDeleteFailure> failures;
  std::vector<WalSidecarDeletion> sidecars;
};

struct WalInventoryFacts {
  std::uint64_t retained_segments = 0;
  std::uint64_t retained_bytes = 0;
  std::uint64_t active_segment_id = 0;
  std::uint64_t active_bytes = 0;
  std::uint64_t unsynced_bytes = 0;
  std::uint64_t unsynced_records = 0;
  bool operator==(const WalInventoryFacts&) const = default;
};

struct WalAuditEntry {
  std::optional<std::uint64_t> max_commit_version;
  std::uint64_t size_bytes = 0;
  bool operator==(const WalAuditEntry&) const = default;
};

std::expected<WalTruncationReport, WalServiceError> truncate_wal_segments(WalService& service,
                                                                          std::uint64_t retention_proof);

// What truncation needs of the log, copied under the WAL mutex. Segments
// below `active_segment_id` are sealed: no append touches them again, so
// they can be read, judged and deleted without the WAL mutex while commits
// append to the active segment. The caller forgets the service's inventory
// cache afterwards.
struct WalSealedSegments {
  BackendHandle backend;
  DatabaseId database_id{};
  std::string codec_id;
  std::uint64_t active_segment_id = 0;
  std::map<std::uint64_t, std::optional<std::uint64_t>> sealed_highest;  // the service's, copied
};
WalSealedSegments sealed_wal_segments(const WalService& service);
std::expected<WalTruncationReport, WalServiceError> truncate_sealed_wal_segments(const WalSealedSegments& log,
                                                                                 std::uint64_t retention_proof);
// Drops what the service remembers of the segments a truncation deleted.
void forget_truncated_wal_segments(WalService& service, const WalTruncationReport& report);
// None when the side object's name cannot be built.
std::optional<WalSidecarDeletion> delete_wal_segment_sidecar(ObjectBackend& backend, std::uint64_t segment_id);
std::expected<WalInventoryFacts, WalServiceError> wal_inventory_facts(WalService& service);
// The active segment first.
std::expected<std::vector<WalAuditEntry>, WalServiceError> collect_wal_audit_entries(const WalService& service);

}  // namespace velmor::storage
