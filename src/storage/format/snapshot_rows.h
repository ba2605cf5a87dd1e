#pragma once
// Two payloads of snapshot container sections:
//
//   rows (kind 1)     "VMRR" | u32 version 1 | u32 row count
//                     | count x (u32 length | one encoded StorageRow)
//   timeline (2, 3)   u32 branch count | count x (16-byte branch id
//                     | u32 entry count | entries)
//                     kind 3 entry: u64 version | u64 timestamp | u64 committed_at (0: none)
//                     kind 2 entry: u64 version | u64 timestamp
//
// Neither carries a checksum: the container protects its sections. Timeline
// sections are read only; nothing writes them any more.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/errors/storage_format_error.h"
#include "storage/base/bytes.h"
#include "storage/keys/storage_row.h"

namespace velmor::storage {

inline constexpr std::uint8_t kSnapshotRowsSectionKind = 1;
inline constexpr std::uint64_t kMaxSnapshotTimelineEntries = 268435456;  // 2^28

struct EncodedSnapshotRows {
  Bytes payload;
  std::uint8_t kind = kSnapshotRowsSectionKind;
};

// The rows payload is this header and, per row, snapshot_row_payload_bytes.
inline constexpr std::uint64_t kSnapshotRowsHeaderBytes = 12;
std::uint64_t snapshot_row_payload_bytes(const StorageRow& row);

std::expected<EncodedSnapshotRows, StorageFormatError> encode_snapshot_rows(const std::vector<StorageRow>& rows);
std::expected<std::vector<StorageRow>, StorageFormatError> decode_snapshot_rows(BytesView payload);

struct SnapshotTimelineEntry {
  std::uint64_t commit_version = 0;
  std::uint64_t commit_timestamp = 0;
  std::optional<std::uint64_t> committed_at;
  bool operator==(const SnapshotTimelineEntry&) const = default;
};
struct SnapshotTimelineGroup {
  BranchId branch_id;
  std::vector<SnapshotTimelineEntry> entries;
  bool operator==(const SnapshotTimelineGroup&) const = default;
};

std::expected<std::vector<SnapshotTimelineGroup>, StorageFormatError> decode_snapshot_timeline_section(
    BytesView payload, std::uint8_t kind);

}  // namespace velmor::storage
