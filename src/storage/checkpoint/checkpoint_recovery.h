#pragma once
// The checks an open makes on a loaded checkpoint snapshot before and while
// it decodes it: only known section kinds, at most one timeline-segments and
// one flushed-branches section, a decode that fits the generated-artifact
// budget, and nothing above the snapshot watermark W. Timeline segments that
// are missing or damaged fail a strict open; a lossy open records a fault
// naming the group's branch and drops that whole group.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/branch_id.h"
#include "storage/backend/object_backend.h"
#include "storage/errors/lifecycle_error.h"
#include "storage/errors/snapshot_store_error.h"
#include "storage/flush/table_manifest_recovery.h"
#include "storage/format/snapshot_container.h"
#include "storage/lifecycle/budget_ledger.h"
#include "storage/read/timeline_index.h"

namespace velmor::storage {

inline constexpr StaticText kSnapshotSectionDecodeFailed{"snapshot section failed to decode during recovery"};
inline constexpr StaticText kTimelineSegmentLost{"snapshot references a timeline segment that is missing or corrupt"};
inline constexpr StaticText kSnapshotMissingFault{"manifest-listed snapshot is missing"};
inline constexpr StaticText kFlushWatermarkLostFault{"manifest flush watermark lost with missing snapshot"};
// Fault kind of a snapshot or timeline segment the open could not load.
inline constexpr std::uint8_t kSnapshotObjectMissingFaultKind = 4;
// Fault kinds of the log: a torn tail cut with data loss (12), commits the
// log once held that no source has any more (13).
inline constexpr std::uint8_t kWalTailRepairedFaultKind = 12;
inline constexpr std::uint8_t kWalCommitsLostFaultKind = 13;

// Reads snapshots/<snapshot_id> and checks that it is the snapshot the
// database manifest names: its id, its database and its codec. Failures by
// variant: Missing (no object), Read (the backend refused), Decode (the bytes
// are not a container, or its watermark is 0), SnapshotIdMismatch,
// DatabaseMismatch, CodecMismatch.
std::expected<SnapshotContainer, SnapshotStoreError> load_snapshot_for_recovery(const ObjectBackend& backend,
                                                                                std::uint64_t snapshot_id,
                                                                                const DatabaseId& database_id,
                                                                                std::string_view codec_id);

// The open's refusal of a snapshot that did not load: a missing one is
// RecoveryCorruption "manifest attests a snapshot but its objects are
// missing" (no source); any other failure is LowerLayer Service over the
// loader's error, reason "snapshot decode failed", "snapshot codec
// mismatch", "snapshot database mismatch", "snapshot id mismatch" or
// "snapshot service failed" by variant.
LifecycleError snapshot_recovery_error(SnapshotStoreError error);

// Every section kind must be 1 to 5 (RecoveryCorruption "snapshot section
// failed to decode during recovery" over the format error on "snapshot
// section kind"); a second kind-5 section is RecoveryFailed "snapshot
// carries more than one timeline segment section", a second kind-4 one
// "snapshot carries more than one durable-base branch section".
std::expected<void, LifecycleError> check_snapshot_sections(std::span<const SnapshotSection> sections);
// No more sections than recovery is asked to read (RecoveryFailed "snapshot
// section count exceeds lifecycle recovery limit"), before any is decoded.
std::expected<void, LifecycleError> check_snapshot_section_count(std::uint64_t sections, std::uint64_t max_sections);

// The summed payload lengths checked against the generated-artifact pool
// (reason "checkpoint recovery decode exceeds storage budget"); nothing
// stays charged. The pool is never taken as smaller than the container's
// payload ceiling (kMaxSnapshotPayload), which is what the checkpoint
// writer bounds a snapshot by: a checkpoint this build wrote always opens.
// A sum past 64 bits is StorageBudgetExceeded "checkpoint recovery decode
// byte count overflowed".
std::expected<void, LifecycleError> reserve_recovery_decode_budget(const StorageBudgetLedger& ledger,
                                                                   std::span<const SnapshotSection> sections);

struct RecoveredTimelineGroup {
  BranchId branch_id;
  TimelineBatch entries;
};

// The timeline groups of every kind-2 and kind-3 section, in section order;
// a group whose greatest commit lies above `watermark` is RecoveryFailed
// "timeline section entry exceeds snapshot watermark".
std::expected<std::vector<RecoveredTimelineGroup>, LifecycleError> collect_timeline_sections(
    std::span<const SnapshotSection> sections, std::uint64_t watermark);

// The groups of the timeline-segments section whose segments all loaded,
// each segment read once however often it is referenced. A load failure
// fails a strict open (RecoveryCorruption "snapshot references a timeline
// segment that is missing or corrupt"); a lossy one records fault 4 with the
// group's branch and yields nothing for that group. A group ending above
// `watermark` is RecoveryFailed "timeline segment entry exceeds snapshot
// watermark".
std::expected<std::vector<RecoveredTimelineGroup>, LifecycleError> recover_snapshot_timeline_segments(
    const ObjectBackend& backend, TableManifestFaults& faults, std::span<const SnapshotSection> sections,
    std::uint64_t watermark);

// The branch ids of the flushed-branches section (kind 4), strictly
// ascending; none without one. Format errors are RecoveryCorruption
// "snapshot section failed to decode during recovery" over the format error.
std::expected<std::optional<std::vector<BranchId>>, LifecycleError> decode_flushed_branches_section(
    std::span<const SnapshotSection> sections);

inline constexpr StaticText kDeltaBaseMissingFault{"non-seeded branch's delta checkpoint table-manifest base is missing"};
inline constexpr StaticText kSeededDeltaBaseMissingFault{"delta checkpoint table-manifest base is missing"};
inline constexpr std::uint8_t kDeltaBaseMissingFaultKind = 6;

}  // namespace velmor::storage
