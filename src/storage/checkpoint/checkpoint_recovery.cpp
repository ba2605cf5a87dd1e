/*
 * Loads a checkpoint snapshot during recovery and turns its sections into timeline groups and
 * branch ids. The loader hands back a decoded container, or an error that a second function maps
 * to the lifecycle error of the open. The section functions do not call one another: they take the
 * container's sections as a span, and the timeline ones also take a watermark that bounds the
 * commits they accept. Nothing is kept between calls; the backend, the budget ledger and the fault
 * record belong to the caller.
 */
#include "storage/checkpoint/checkpoint_recovery.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <tuple>

#include "storage/names/object_layout.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/base/storage_error.h"
#include "storage/base/byte_io.h"
#include "storage/format/snapshot_rows.h"
#include "storage/format/timeline_segment.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;
using SectionKind = SnapshotSectionKind;

// The section holds its kind as a raw byte, so the enum is narrowed to a byte for the comparison;
// a byte that matches no enumerator simply compares unequal.
bool is(const SnapshotSection& section, SectionKind kind) { return section.kind == static_cast<std::uint8_t>(kind); }

LifecycleError section_decode_failed(StorageFormatError error) {
  return L{L::RecoveryCorruption{kSnapshotSectionDecodeFailed, share_error(std::move(error))}};
}

// Entries reserved ahead for one recovered group; longer timelines grow
// past it as they load.
constexpr std::uint64_t kTimelineReserveCeiling = std::uint64_t{1} << 22;

// Copies a checked segment into the batch through one fixed stack buffer. For 2500 entries the
// slices are 1024, 1024 and 452; on the last one the slots past 452 still hold old values, which
// is why the span passed on is cut to n. A segment with no entries appends nothing.
void append_timeline_entries(TimelineBatch& out, const CheckedTimelineSegment& segment) {
  // In slices, so that the batch packs whole runs of them at a time.
  constexpr std::size_t kSlice = 1024;
  std::array<TimelineSlot, kSlice> slots;
  for (std::size_t at = 0; at < segment.entry_count; at += kSlice) {
    const std::size_t n = std::min<std::size_t>(kSlice, segment.entry_count - at);
    for (std::size_t i = 0; i < n; ++i) {
      const CheckedTimelineSegment::Entry e = segment.entry(at + i);
      slots[i] = TimelineSlot{e.commit_version, e.commit_timestamp, e.committed_at};
    }
    out.append(std::span<const TimelineSlot>(slots.data(), n));
  }
}

}  // namespace

std::expected<SnapshotContainer, SnapshotStoreError> load_snapshot_for_recovery(const ObjectBackend& backend,
                                                                                std::uint64_t snapshot_id,
                                                                                const DatabaseId& database_id,
                                                                                std::string_view codec_id) {
  using S = SnapshotStoreError;
  auto name = snapshot_object_name(snapshot_id);
  if (!name) return std::unexpected(S{S::Layout{std::move(name.error())}});
  auto bytes = backend.read_object(*name);
  // NotFound gets its own variant because snapshot_recovery_error reports a missing object as
  // corruption, while other backend failures stay lower-layer service errors. The backend's error
  // travels inside Read.
  if (!bytes) {
    if (bytes.error().kind() == BackendErrorKind::NotFound) return std::unexpected(S{S::Missing{*name, snapshot_id}});
    return std::unexpected(S{S::Read{*name, snapshot_id, std::move(bytes.error())}});
  }
  auto container = decode_snapshot_container(*bytes);
  if (!container) return std::unexpected(S{S::Decode{*name, snapshot_id, std::move(container.error())}});
  // The checks run from the id to the watermark, the database and the codec, and the first failure
  // wins: a snapshot from another database with another codec is reported as DatabaseMismatch. The
  // id comes from inside the object, so an object stored under the wrong name is caught even
  // though it decodes well.
  if (container->snapshot_id != snapshot_id) {
    return std::unexpected(S{S::SnapshotIdMismatch{*name, snapshot_id, container->snapshot_id}});
  }
  if (container->snapshot_watermark == 0) {
    return std::unexpected(
        S{S::Decode{*name, snapshot_id, StorageFormatError{StorageFormatError::InvalidValue{"snapshot_watermark"}}}});
  }
  if (container->database_id != database_id) {
    return std::unexpected(S{S::DatabaseMismatch{*name, snapshot_id, database_id, container->database_id}});
  }
  if (container->codec_id != codec_id) {
    return std::unexpected(S{S::CodecMismatch{*name, snapshot_id, std::string(codec_id), container->codec_id}});
  }
  // The container is an lvalue inside the expected, so without the move the return would copy its
  // section payloads.
  return std::move(*container);
}

// The variant is tested before the error is moved into the result, since the reason depends on it.
// Layout and Read errors match none of the tests and keep the default reason.
LifecycleError snapshot_recovery_error(SnapshotStoreError error) {
  using S = SnapshotStoreError;
  if (error.is<S::Missing>()) {
    return L{L::RecoveryCorruption{"manifest attests a snapshot but its objects are missing", {}}};
  }
  StaticText reason = "snapshot service failed";
  if (error.is<S::Decode>() || error.is<S::Visit>()) {
    reason = "snapshot decode failed";
  } else if (error.is<S::CodecMismatch>()) {
    reason = "snapshot codec mismatch";
  } else if (error.is<S::DatabaseMismatch>()) {
    reason = "snapshot database mismatch";
  } else if (error.is<S::SnapshotIdMismatch>()) {
    reason = "snapshot id mismatch";
  }
  return lifecycle_lower_layer(LowerLayerKind::Service, reason, std::move(error));
}

std::expected<void, LifecycleError> check_snapshot_section_count(std::uint64_t sections, std::uint64_t max_sections) {
  // A count equal to the limit passes.
  if (sections > max_sections) {
    return std::unexpected(LifecycleError{LifecycleError::RecoveryFailed{"snapshot section count exceeds lifecycle recovery limit"}});
  }
  return {};
}

std::expected<void, LifecycleError> check_snapshot_sections(std::span<const SnapshotSection> sections) {
  // All kinds are checked before duplicates are counted, so a snapshot with both an unknown kind
  // and a repeated section is refused for the unknown kind.
  for (const SnapshotSection& section : sections) {
    if (section.kind < 1 || section.kind > 5) {
      return std::unexpected(section_decode_failed(StorageFormatError{StorageFormatError::InvalidValue{"snapshot section kind"}}));
    }
  }
  int segment_sections = 0;
  int flushed_sections = 0;
  for (const SnapshotSection& section : sections) {
    // The counter moves only for a section of the matching kind, as the && skips the increment
    // otherwise. The first one makes it 1 and passes, the second makes it 2 and fails.
    if (is(section, SectionKind::TimelineSegments) && ++segment_sections > 1) {
      return std::unexpected(L{L::RecoveryFailed{"snapshot carries more than one timeline segment section"}});
    }
    if (is(section, SectionKind::FlushedBranches) && ++flushed_sections > 1) {
      return std::unexpected(L{L::RecoveryFailed{"snapshot carries more than one durable-base branch section"}});
    }
  }
  return {};
}

std::expected<void, LifecycleError> reserve_recovery_decode_budget(const StorageBudgetLedger& ledger,
                                                                   std::span<const SnapshotSection> sections) {
  std::uint64_t total = 0;
  for (const SnapshotSection& section : sections) {
    const std::uint64_t size = section.payload.size();
    // Tests for overflow before adding, because an unsigned sum would wrap to a small total and
    // pass the budget. With total at UINT64_MAX - 10, a payload of 10 bytes still fits and one of
    // 11 is refused.
    if (total > UINT64_MAX - size) {
      L::StorageBudgetExceeded exceeded;
      exceeded.pool = BudgetPool::GeneratedArtifact;
      // The true sum does not fit in 64 bits, so the largest value stands in for it.
      exceeded.requested_bytes = UINT64_MAX;
      exceeded.limit_bytes = ledger.budget().generated_artifact_bytes;
      exceeded.reason = "checkpoint recovery decode byte count overflowed";
      return std::unexpected(L{exceeded});
    }
    total += size;
  }
  // The checkpoint writer bounds a snapshot by the container's payload
  // ceiling, not by this pool: refusing a decode within that ceiling would
  // leave a database with a small budget unable to open its own checkpoint.
  if (total <= kMaxSnapshotPayload) return {};
  return reserve_storage_budget(ledger, BudgetPool::GeneratedArtifact, total, 0,
                                "checkpoint recovery decode exceeds storage budget");
}

std::expected<std::vector<RecoveredTimelineGroup>, LifecycleError> collect_timeline_sections(
    std::span<const SnapshotSection> sections, std::uint64_t watermark) {
  std::vector<RecoveredTimelineGroup> out;
  for (const SnapshotSection& section : sections) {
    if (!is(section, SectionKind::Timeline16) && !is(section, SectionKind::Timeline24)) continue;
    auto groups = decode_snapshot_timeline_section(section.payload, section.kind);
    if (!groups) return std::unexpected(section_decode_failed(std::move(groups.error())));
    for (SnapshotTimelineGroup& group : *groups) {
      // Only the last entry is compared, which relies on the entries of a group ascending by
      // commit version. An entry exactly at the watermark is accepted, and an empty group skips
      // the test and is still returned, with no entries.
      if (!group.entries.empty() && group.entries.back().commit_version > watermark) {
        return std::unexpected(L{L::RecoveryFailed{"timeline section entry exceeds snapshot watermark"}});
      }
      RecoveredTimelineGroup recovered{group.branch_id, {}};
      recovered.entries.reserve(group.entries.size());
      for (const SnapshotTimelineEntry& e : group.entries) {
        // A timeline slot has no optional time, so an absent committed_at becomes 0 and can no
        // longer be told from a stored 0.
        recovered.entries.push_back(TimelineSlot{e.commit_version, e.commit_timestamp, e.committed_at.value_or(0)});
      }
      out.push_back(std::move(recovered));
    }
  }
  return out;
}

std::expected<std::vector<RecoveredTimelineGroup>, LifecycleError> recover_snapshot_timeline_segments(
    const ObjectBackend& backend, TableManifestFaults& faults, std::span<const SnapshotSection> sections,
    std::uint64_t watermark) {
  const SnapshotSection* found = nullptr;
  for (const SnapshotSection& section : sections) {
    if (!is(section, SectionKind::TimelineSegments)) continue;
    if (found != nullptr) {
      return std::unexpected(L{L::RecoveryFailed{"snapshot carries more than one timeline segment section"}});
    }
    found = &section;
  }
  std::vector<RecoveredTimelineGroup> out;
  if (found == nullptr) return out;
  auto groups = decode_timeline_segments_section(found->payload);
  if (!groups) return std::unexpected(section_decode_failed(std::move(groups.error())));

  // Keyed by the whole reference: a segment named twice is read once. Only
  // a segment that more than one group names is kept after its first use;
  // the others go straight into their group's batch, read in place from the
  // object's bytes, so a long timeline is held once while the open runs.
  using RefKey = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t>;
  const auto key_of = [](const StoredTimelineSegmentRef& ref) {
    return RefKey{ref.sealing_snapshot_id, ref.ordinal,       ref.entry_count,
                  ref.first_commit_version, ref.last_commit_version, ref.segment_crc};
  };
  // Counts references over all groups before any load, so the loop below knows at first use
  // whether a segment will be needed again. It counts references, not groups: a segment that one
  // group lists twice is kept as well.
  std::map<RefKey, std::uint64_t> uses;
  for (const TimelineSegmentGroup& group : *groups) {
    for (const StoredTimelineSegmentRef& ref : group.refs) ++uses[key_of(ref)];
  }
  std::map<RefKey, LoadedTimelineSegment> loaded;
  for (const TimelineSegmentGroup& group : *groups) {
    RecoveredTimelineGroup recovered{group.branch_id, {}};
    // The counts the references name (a segment that does not hold its
    // count fails its load below), reserved up to a ceiling so that a
    // damaged reference list cannot ask for memory before a load refuses it.
    std::uint64_t expected = 0;
    for (const StoredTimelineSegmentRef& ref : group.refs) {
      expected += std::min<std::uint64_t>(ref.entry_count, kMaxTimelineSegmentEntries);
    }
    // The ceiling is 4194304 entries and limits only this first reservation. A group whose
    // references add up to 5000000 entries still loads in full.
    recovered.entries.reserve(std::min<std::uint64_t>(expected, kTimelineReserveCeiling));
    bool lost = false;
    for (const StoredTimelineSegmentRef& ref : group.refs) {
      const RefKey key = key_of(ref);
      if (auto at = loaded.find(key); at != loaded.end()) {
        append_timeline_entries(recovered.entries, at->second.checked);
        continue;
      }
      // A failed load is not remembered. In a lossy open a second group naming the same segment
      // tries it again and records a fault for its own branch, so each affected branch is named.
      auto segment = load_timeline_segment(backend, ref);
      if (!segment) {
        // The load's own error names the segment object and what failed.
        if (!faults.lossy) {
          return std::unexpected(L{L::RecoveryCorruption{kTimelineSegmentLost, share_error(std::move(segment.error()))}});
        }
        auto recorded = record_recovery_fault(faults, kSnapshotObjectMissingFaultKind, kTimelineSegmentLost,
                                              group.branch_id);
        // Failing to record the fault ends the recovery even in a lossy open; otherwise a group
        // would be dropped without a trace.
        if (!recorded) return std::unexpected(std::move(recorded.error()));
        lost = true;
        break;
      }
      append_timeline_entries(recovered.entries, segment->checked);
      // The append above has to come first, because this moves the segment into the map. Later
      // references then find it there without reading the object again.
      if (uses[key] > 1) loaded.emplace(key, std::move(*segment));
    }
    if (lost) continue;  // not even the entries of the segments that did load
    // The last entry stands for the whole group, which relies on the references being listed in
    // ascending commit order. This refusal does not depend on the lossy flag: with a watermark of
    // 900, a group ending at 901 fails both kinds of open.
    if (!recovered.entries.empty() && recovered.entries.back().commit_version > watermark) {
      return std::unexpected(L{L::RecoveryFailed{"timeline segment entry exceeds snapshot watermark"}});
    }
    out.push_back(std::move(recovered));
  }
  return out;
}

std::expected<std::optional<std::vector<BranchId>>, LifecycleError> decode_flushed_branches_section(
    std::span<const SnapshotSection> sections) {
  const SnapshotSection* found = nullptr;
  for (const SnapshotSection& section : sections) {
    if (!is(section, SectionKind::FlushedBranches)) continue;
    if (found != nullptr) {
      return std::unexpected(L{L::RecoveryFailed{"snapshot carries more than one durable-base branch section"}});
    }
    found = &section;
  }
  // No section gives nullopt, while a section with a count of 0 gives an empty list, so a caller
  // can tell the two apart.
  if (found == nullptr) return std::nullopt;
  using E = StorageFormatError;
  const Bytes& p = found->payload;
  // The count takes the first four bytes, so they must be present before it is read.
  if (p.size() < 4) return std::unexpected(section_decode_failed(E{E::InsufficientBytes{"snapshot_flushed_branches_section", 4, p.size()}}));
  const std::uint64_t n = get_u32_le(p.data());
  if (n > (1u << 20)) return std::unexpected(section_decode_failed(E{E::InvalidLength{"flushed_branch_count"}}));
  // The payload must be exactly the count followed by 16 bytes per id. For n = 3 that is 52 bytes:
  // 51 is too short and 53 has trailing bytes. Checking this before the loop keeps each copy below
  // inside the payload.
  const std::uint64_t needed = 4 + 16 * n;
  if (p.size() < needed) {
    return std::unexpected(section_decode_failed(E{E::InsufficientBytes{"snapshot_flushed_branches_section", needed, p.size()}}));
  }
  if (p.size() > needed) {
    return std::unexpected(section_decode_failed(E{E::InvalidLength{"flushed_branches_section_trailing_bytes"}}));
  }
  std::vector<BranchId> ids;
  ids.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    BranchId::Bytes raw{};
    std::memcpy(raw.data(), p.data() + 4 + 16 * i, 16);
    ids.emplace_back(raw);
    // Each id is compared with the one before it as soon as it is added. The strict comparison
    // refuses duplicates as well as ids out of order.
    if (i > 0 && !(ids[i - 1].bytes() < ids[i].bytes())) {
      return std::unexpected(section_decode_failed(E{E::InvalidValue{"flushed_branch_order"}}));
    }
  }
  return ids;
}

}  // namespace velmor::storage
