#pragma once
// Timeline segments "TLSG": one branch's commit timeline sealed into
// immutable objects of at most 65,536 entries, and the timeline-segments
// section of a snapshot container that refers to them.
//
// Segment: "TLSG" | u32 version 1 | u32 n | u32 0 | u64 first | u64 last
//   | n x (u64 commit_version, u64 commit_timestamp, u64 committed_at or 0)
//   | u32 CRC-32. Exactly 36 + 24n bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/branch_id.h"
#include "storage/base/byte_io.h"
#include "storage/names/object_name.h"
#include "storage/errors/snapshot_store_error.h"
#include "storage/errors/storage_format_error.h"
#include "storage/format/snapshot_container.h"

namespace velmor::storage {

inline constexpr std::uint32_t kMaxTimelineSegmentEntries = 65'536;
inline constexpr std::uint64_t kMaxTimelineSegmentRefs = 1'048'576;

struct TimelineSegmentEntry {
  std::uint64_t commit_version = 0;
  std::uint64_t commit_timestamp = 0;
  std::optional<std::uint64_t> committed_at;  // a stored 0 reads back as absent
  bool operator==(const TimelineSegmentEntry&) const = default;
};

// The stored form of a segment reference (40 bytes in the section); the read
// path keeps its own view of it (TimelineSegmentRef in read/timeline_index.h).
struct StoredTimelineSegmentRef {
  std::uint64_t sealing_snapshot_id = 0;
  std::uint32_t ordinal = 0;
  std::uint32_t entry_count = 0;
  std::uint64_t first_commit_version = 0;
  std::uint64_t last_commit_version = 0;
  std::uint32_t segment_crc = 0;
  bool operator==(const StoredTimelineSegmentRef&) const = default;
};

struct TimelineSegmentGroup {
  BranchId branch_id;
  std::vector<StoredTimelineSegmentRef> refs;
  bool operator==(const TimelineSegmentGroup&) const = default;
};

struct DecodedTimelineSegment {
  std::vector<TimelineSegmentEntry> entries;
  std::uint32_t segment_crc = 0;
};

// A segment whose bytes passed every check the decoder makes (checksum,
// header, entry count and length, strictly ascending nonzero versions, the
// stored version range), its entries left where the bytes hold them: an open
// reads a long timeline straight into its index instead of through a vector
// of entries per segment. `bytes` must outlive it.
struct CheckedTimelineSegment {
  const std::uint8_t* entries = nullptr;  // `entry_count` entries of 24 bytes
  std::uint32_t entry_count = 0;
  std::uint64_t first_commit_version = 0;
  std::uint64_t last_commit_version = 0;
  std::uint32_t segment_crc = 0;

  struct Entry {
    std::uint64_t commit_version = 0;
    std::uint64_t commit_timestamp = 0;
    std::uint64_t committed_at = 0;  // 0 when absent
  };
  Entry entry(std::size_t i) const {
    const std::uint8_t* e = entries + 24 * i;
    return Entry{get_u64_le(e), get_u64_le(e + 8), get_u64_le(e + 16)};
  }
};

std::expected<Bytes, StorageFormatError> encode_timeline_segment(const std::vector<TimelineSegmentEntry>& entries);
std::expected<DecodedTimelineSegment, StorageFormatError> decode_timeline_segment_bytes(BytesView bytes);
// The same checks and errors as decode_timeline_segment_bytes, without
// building the entries.
std::expected<CheckedTimelineSegment, StorageFormatError> check_timeline_segment_bytes(BytesView bytes);
// A loaded segment against the reference that named it
// ("timeline_segment_ref_mismatch").
std::expected<void, SnapshotStoreError> check_timeline_segment_ref(const ObjectName& object,
                                                                   const StoredTimelineSegmentRef& ref,
                                                                   std::uint32_t name_ordinal,
                                                                   const DecodedTimelineSegment& segment);
std::expected<void, SnapshotStoreError> check_timeline_segment_ref(const ObjectName& object,
                                                                   const StoredTimelineSegmentRef& ref,
                                                                   std::uint32_t name_ordinal,
                                                                   const CheckedTimelineSegment& segment);

std::expected<void, StorageFormatError> validate_timeline_segment_groups(
    const std::vector<TimelineSegmentGroup>& groups);
std::expected<SnapshotSection, StorageFormatError> encode_timeline_segments_section(
    const std::vector<TimelineSegmentGroup>& groups);
std::expected<std::vector<TimelineSegmentGroup>, StorageFormatError> decode_timeline_segments_section(
    BytesView payload);

}  // namespace velmor::storage
