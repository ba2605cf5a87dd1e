// The objects of a checkpoint: the snapshot with its two manifest updates,
// timeline segments (publish, load, list, prune), the snapshot listing and
// the WAL truncation that a checkpoint allows.

#include <algorithm>

#include "storage/names/object_layout.h"
#include "storage/backend/object_publication.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/errors/lifecycle_conversions.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;
using Stage = CheckpointPublicationStage;

// Builds the failure for one stage of the publication. The object name is filled in from the
// encoding step on, before the object exists, so the stage and not the name tells whether
// something was written. The byte count is passed only once the snapshot publish has succeeded.
std::unexpected<CheckpointPublicationFailure> stop(Stage stage, std::string detail,
                                                   std::optional<ObjectName> object = std::nullopt,
                                                   std::uint64_t bytes = 0) {
  return std::unexpected(CheckpointPublicationFailure{stage, std::move(detail), std::move(object), bytes});
}

std::unexpected<LifecycleError> service_failed(StaticText reason) {
  return std::unexpected(L{L::CheckpointPublicationFailed{reason}});
}

// Tells a manifest publish that may have taken effect from one that did not. Errors other than a
// publish error count as certain failures. A manifest that is visible but not confirmed durable is
// uncertain too, because a stop could still bring the previous one back.
bool publish_visibility_uncertain(const ManifestServiceError& error) {
  const auto* publish = std::get_if<ManifestServiceError::Publish>(&error.variant());
  if (publish == nullptr) return false;
  const PublishErrorKind kind = publish->source.kind();
  return kind == PublishErrorKind::VisibilityUnknown || kind == PublishErrorKind::VisibleDurabilityUnconfirmed;
}

}  // namespace

std::expected<SnapshotContainerView, StorageFormatError> decode_checked_snapshot_view(BytesView bytes,
                                                                                     std::uint64_t expected_id) {
  auto container = decode_snapshot_container_view(bytes);
  if (!container) return container;
  // A well-formed container can still belong to another snapshot, so the id inside it must match
  // the one the caller asked for.
  if (container->snapshot_id != expected_id) {
    return std::unexpected(StorageFormatError{StorageFormatError::InvalidValue{"snapshot_id"}});
  }
  if (container->snapshot_watermark == 0) {
    return std::unexpected(StorageFormatError{StorageFormatError::InvalidValue{"snapshot_watermark"}});
  }
  return container;
}

// Refuses all it can before the first write: zero ids, an unreadable manifest, and a codec or
// database that differs from the request. After that each step runs only when the one before it
// succeeded, and the failure's stage tells the caller how far the publication got and which
// objects may be left over.
std::expected<CheckpointPublication, CheckpointPublicationFailure> publish_checkpoint_snapshot(
    DatabaseManifestWriter& writer, CheckpointPublicationRequest request) {
  if (request.active_wal_segment == 0) return stop(Stage::InvalidRequest, "active_wal_segment");
  if (request.snapshot_id == 0) return stop(Stage::InvalidRequest, "snapshot_id");
  if (request.snapshot_watermark == 0) return stop(Stage::InvalidRequest, "snapshot_watermark");

  auto current = load_current_database_manifest(writer.backend());
  if (!current) return stop(Stage::ManifestRead, current.error().message());
  // The request must agree with the stored manifest on codec and database, or the snapshot would
  // be written into a database it was not taken from.
  if (current->codec_id != request.codec_id) return stop(Stage::CodecMismatch, "manifest/current");
  if (current->database_id != request.database_id) return stop(Stage::DatabaseMismatch, "database_id");

  // From here a stop leaves a manifest that still names the previous snapshot.
  auto pre = publish_manifest_active_wal_segment(writer, request.active_wal_segment);
  if (!pre) return stop(Stage::PreManifest, pre.error().message());

  auto name = snapshot_object_name(request.snapshot_id);
  if (!name) return stop(Stage::Snapshot, "snapshot object name");
  SnapshotContainer container;
  container.snapshot_id = request.snapshot_id;
  container.snapshot_watermark = request.snapshot_watermark;
  container.snapshot_header_value = request.snapshot_watermark;
  container.database_id = request.database_id;
  container.codec_id = request.codec_id;
  // The sections move into the container and go once encoded: the row
  // payload is the bulk of a snapshot, and only the encoded bytes are
  // needed from here on (the read-back checks them where they lie).
  container.sections = std::move(request.sections);
  auto bytes = encode_snapshot_container(container);
  // Swapping with a temporary releases the memory here; clear() would keep the vector's capacity
  // until the container goes out of scope.
  std::vector<SnapshotSection>().swap(container.sections);
  if (!bytes) return stop(Stage::Snapshot, bytes.error().message(), *name);
  // Decoding before the publish means that bytes which cannot be read back never reach the
  // backend.
  if (auto back = decode_checked_snapshot_view(*bytes, request.snapshot_id); !back) {
    return stop(Stage::SnapshotReadBack, back.error().message(), *name);
  }
  auto published = publish_object_durably(writer.backend(), *name, *bytes, PublishMode::Create);
  if (!published) return stop(Stage::SnapshotPublish, published.error().message(), *name);
  // This must pass before the final manifest is written, so that the manifest does not come to
  // name an object whose stored metadata disagrees with the bytes sent. On a mismatch the object
  // stays behind, and its name and size go into the failure.
  if (auto checked = verify_object_metadata(*name, bytes->size(), *published); !checked) {
    return stop(Stage::SnapshotMetadata, std::string(checked.error().field), *name, bytes->size());
  }

  // This write is what makes the snapshot reachable. Until it succeeds the manifest still names
  // the previous snapshot, so it has to stay the last step.
  auto final_manifest = record_snapshot_recovery_pair(writer, request.snapshot_id, request.snapshot_watermark,
                                                      false, request.snapshot_watermark);
  if (!final_manifest) {
    // The two stages call for different handling. After a certain failure the snapshot is an
    // unreferenced leftover, but after an uncertain one the manifest may already name it, and
    // deleting it could remove the current checkpoint.
    const Stage stage = publish_visibility_uncertain(final_manifest.error()) ? Stage::FinalManifestUncertain
                                                                             : Stage::FinalManifestFailed;
    return stop(stage, final_manifest.error().message(), *name, bytes->size());
  }
  return CheckpointPublication{*name, bytes->size(), std::move(final_manifest->manifest)};
}

// --- timeline segments -----------------------------------------------------------

std::expected<StoredTimelineSegmentRef, LifecycleError> publish_timeline_segment(
    ObjectBackend& backend, std::uint64_t sealing_snapshot_id, std::uint64_t ordinal,
    const std::vector<TimelineSegmentEntry>& entries) {
  // Checked before anything is written: a reference names its segment by a
  // 32-bit ordinal and counts its entries in 32 bits, and an empty segment
  // would have no first or last commit version to reference.
  if (entries.empty()) {
    return std::unexpected(L{L::CheckpointPublicationFailed{"timeline segment must hold at least one entry"}});
  }
  if (entries.size() > UINT32_MAX) {
    return std::unexpected(L{L::CheckpointPublicationFailed{"timeline segment entry count must fit in u32"}});
  }
  // The largest ordinal accepted is 4294967295. This check and the one on the entry count are what
  // make the narrowing casts into the reference lossless.
  if (ordinal > UINT32_MAX) {
    return std::unexpected(L{L::CheckpointPublicationFailed{"timeline segment ordinal overflow"}});
  }
  auto name = timeline_segment_object_name(sealing_snapshot_id, ordinal);
  if (!name) return service_failed("timeline segment publish failed");
  auto bytes = encode_timeline_segment(entries);
  if (!bytes) return service_failed("timeline segment publish failed");
  // Read back in place: a segment of a full run is 1.5 MiB, and a decoded
  // copy of its entries would only be thrown away.
  auto decoded = check_timeline_segment_bytes(*bytes);
  if (!decoded) return service_failed("timeline segment publish failed");
  // The name comes from the snapshot id and ordinal alone, so a checkpoint tried again under the
  // same id can meet a segment that an earlier stop left unreferenced. Replace lets the new bytes
  // take its place.
  auto published = publish_object_durably(backend, *name, *bytes, PublishMode::Replace);
  if (!published) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "timeline segment publish failed", published.error()));
  }
  if (auto checked = verify_object_metadata(*name, bytes->size(), *published); !checked) {
    return service_failed("published timeline segment does not match its prepared reference");
  }
  StoredTimelineSegmentRef ref;
  ref.sealing_snapshot_id = sealing_snapshot_id;
  ref.ordinal = static_cast<std::uint32_t>(ordinal);
  ref.entry_count = static_cast<std::uint32_t>(entries.size());
  // The reference takes its range from the two ends of the run, so the entries have to be in
  // ascending commit order.
  ref.first_commit_version = entries.front().commit_version;
  ref.last_commit_version = entries.back().commit_version;
  // The checksum comes from checking the encoded bytes, and it ties the reference to this exact
  // content when the segment is loaded.
  ref.segment_crc = decoded->segment_crc;
  return ref;
}

std::expected<LoadedTimelineSegment, LifecycleError> load_timeline_segment(const ObjectBackend& backend,
                                                                           const StoredTimelineSegmentRef& ref) {
  auto name = timeline_segment_object_name(ref.sealing_snapshot_id, ref.ordinal);
  if (!name) return std::unexpected(L{L::RecoveryFailed{"timeline segment reference has an invalid name"}});
  auto bytes = backend.read_object(*name);
  if (!bytes) {
    // A reference promises that its segment exists, so a missing object is reported as corruption,
    // while other read errors are passed on as service failures.
    if (bytes.error().kind() == BackendErrorKind::NotFound) {
      return std::unexpected(L{L::RecoveryCorruption{"referenced timeline segment is missing", {}}});
    }
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "timeline segment read failed", bytes.error()));
  }
  auto checked = check_timeline_segment_bytes(*bytes);
  if (!checked) {
    return std::unexpected(lifecycle_lower_layer(
        LowerLayerKind::Service, "timeline segment decode failed",
        SnapshotStoreError{SnapshotStoreError::Decode{*name, ref.sealing_snapshot_id, std::move(checked.error())}}));
  }
  // The check above only shows that the bytes form a valid segment. This one compares them with
  // the reference, so that a valid segment with other contents is refused as well.
  if (auto matches = check_timeline_segment_ref(*name, ref, ref.ordinal, *checked); !matches) {
    return std::unexpected(
        lifecycle_lower_layer(LowerLayerKind::Service, "timeline segment decode failed", matches.error()));
  }
  const CheckedTimelineSegment facts = *checked;
  return LoadedTimelineSegment{std::move(*bytes), facts};
}

std::expected<std::vector<ListedTimelineSegment>, LifecycleError> list_timeline_segment_objects(
    const ObjectBackend& backend) {
  auto prefix = family_prefix(ObjectFamily::Timeline);
  if (!prefix) return service_failed("timeline segment listing failed");
  auto names = backend.list_prefix(*prefix);
  if (!names) {
    // A prefix that is not found means that no segment has been written yet, which is an empty
    // list and not a failure.
    if (names.error().kind() == BackendErrorKind::NotFound) return std::vector<ListedTimelineSegment>{};
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "timeline segment listing failed", names.error()));
  }
  std::vector<ListedTimelineSegment> out;
  for (const ObjectName& name : *names) {
    auto parsed = parse_timeline_segment_object_name(name.view());
    // A malformed name fails the whole listing, whereas a name that parses to no value is skipped
    // on the next line.
    if (!parsed) return service_failed("listed timeline segment object has a malformed name");
    if (!*parsed) continue;
    out.push_back(ListedTimelineSegment{(*parsed)->sealing_snapshot_id, (*parsed)->ordinal, name});
  }
  // Orders by snapshot id first and by ordinal within it, so (5, 9) comes before (6, 0).
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::pair(a.sealing_snapshot_id, a.ordinal) < std::pair(b.sealing_snapshot_id, b.ordinal);
  });
  return out;
}

std::expected<std::vector<std::uint64_t>, LifecycleError> list_snapshot_ids(const ObjectBackend& backend) {
  auto prefix = family_prefix(ObjectFamily::Snapshots);
  if (!prefix) return service_failed("snapshot listing failed");
  auto names = backend.list_prefix(*prefix);
  if (!names) {
    if (names.error().kind() == BackendErrorKind::NotFound) return std::vector<std::uint64_t>{};
    return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "snapshot listing failed", names.error()));
  }
  std::vector<std::uint64_t> ids;
  for (const ObjectName& name : *names) {
    auto parsed = parse_snapshot_object_name(name.view());
    // More lenient than the segment listing: malformed names and names that are no snapshot are
    // both passed over, and the listing goes on.
    if (parsed && *parsed) ids.push_back(**parsed);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::expected<CheckpointObjectFigures, LifecycleError> checkpoint_object_figures(const ObjectBackend& backend) {
  CheckpointObjectFigures figures;
  // An object whose metadata cannot be read counts as 0 bytes but is still counted as an object.
  // Snapshots of 100 and 200 bytes plus one unreadable give 3 objects and 300 bytes, so the byte
  // totals can be too low.
  auto size_of = [&](const ObjectName& name) -> std::uint64_t {
    auto meta = backend.object_metadata(name);
    return meta ? meta->size_bytes : 0;
  };
  auto ids = list_snapshot_ids(backend);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The listing yields ids only, so each name is built again to ask for the object's size.
  for (std::uint64_t id : *ids) {
    auto name = snapshot_object_name(id);
    if (!name) continue;
    figures.snapshot_objects += 1;
    figures.snapshot_bytes += size_of(*name);
  }
  auto segments = list_timeline_segment_objects(backend);
  if (!segments) return std::unexpected(std::move(segments.error()));
  for (const ListedTimelineSegment& segment : *segments) {
    figures.timeline_segment_objects += 1;
    figures.timeline_segment_bytes += size_of(segment.object);
  }
  return figures;
}

// --- WAL ------------------------------------------------------------------------------

namespace {

std::expected<WalTruncationReport, LifecycleError> truncation_outcome(
    std::expected<WalTruncationReport, WalServiceError> report) {
  if (!report) return std::unexpected(lifecycle_lower_layer(LowerLayerKind::Service, "WAL service failed", report.error()));
  return std::move(*report);
}

}  // namespace

std::expected<WalTruncationReport, LifecycleError> truncate_wal_to_retention_proof(WalService& service,
                                                                                  std::uint64_t proof) {
  // A proof of 0 covers no commit, so it is refused as incomplete instead of running a truncation
  // that could remove nothing.
  if (proof == 0) return std::unexpected(L{L::WalRetentionProofIncomplete{"WAL retention proof must be nonzero"}});
  auto report = truncate_wal_segments(service, proof);
  // Dropped before the result is looked at, because a truncation that ends in an error may already
  // have deleted some segments.
  service.inventory_cache.reset();  // listed again on the next inventory
  return truncation_outcome(std::move(report));
}

std::expected<WalTruncationReport, LifecycleError> truncate_sealed_wal_to_retention_proof(const WalSealedSegments& log,
                                                                                         std::uint64_t proof) {
  if (proof == 0) return std::unexpected(L{L::WalRetentionProofIncomplete{"WAL retention proof must be nonzero"}});
  // Works only on the copied segment facts. There is no service here, so a cached inventory stays
  // as it was.
  return truncation_outcome(truncate_sealed_wal_segments(log, proof));
}

MaintenancePassReport wal_truncation_outcome(const WalTruncationReport& report) {
  const std::uint64_t removed = report.deleted.size();
  // Only a sidecar result holding a DeleteError counts as left behind; other results raise no
  // error.
  const bool sidecar_left = std::any_of(report.sidecars.begin(), report.sidecars.end(), [](const WalSidecarDeletion& s) {
    return std::holds_alternative<DeleteError>(s.result);
  });
  MaintenancePassReport out;
  // Failed segments take precedence: when some could not be deleted, a leftover sidecar is not
  // mentioned in the report.
  if (!report.failed.empty()) {
    out = failed_pass_report(L{L::MaintenanceTaskFailed{"WAL truncation failed to delete one or more covered segments"}});
    out.failure_message = StaticText("WAL truncation failed for one or more segments");
    out.incomplete = true;
  } else {
    out = pass_report(removed == 0 ? MaintenanceOutcome::Nothing : MaintenanceOutcome::Reclaimed);
    if (sidecar_left) out.error = L{L::MaintenanceTaskFailed{"WAL truncation left an orphan segment metadata sidecar"}};
  }
  // Set after both branches, since each of them assigns a fresh report. Removals count even in a
  // failed pass: 3 segments deleted and 1 failed gives a failed, incomplete pass with 3 objects
  // affected.
  out.objects_affected = removed;
  out.state_changes = removed;
  return out;
}

WalGrowthTrigger wal_growth_trigger(const WalGrowthPolicyConfig& policy, const WalInventoryFacts& facts,
                                    std::uint64_t commits_since_checkpoint) {
  // The limits are tested in a fixed order, bytes, then segments, then commits, and the first one
  // exceeded is the answer even when several are. With a limit of 100 bytes, 100 retained bytes do
  // not trigger and 101 do.
  if (facts.retained_bytes > policy.max_retained_wal_bytes) return WalGrowthTrigger::RetainedBytes;
  if (facts.retained_segments > policy.max_retained_wal_segments) return WalGrowthTrigger::RetainedSegments;
  // The commit limit is optional; when it is absent, no number of commits triggers maintenance.
  if (policy.max_commits_since_checkpoint && commits_since_checkpoint > *policy.max_commits_since_checkpoint) {
    return WalGrowthTrigger::CommitsSinceCheckpoint;
  }
  return WalGrowthTrigger::None;
}

// --- helpers -----------------------------------------------------------------------------

bool commit_range_covered(std::span<const CommitRange> a, std::span<const CommitRange> b, std::uint64_t floor,
                          std::uint64_t ceiling) {
  // Besides answering for an empty span, this keeps floor + 1 from overflowing below, since floor
  // is now less than ceiling.
  if (floor >= ceiling) return true;
  std::vector<CommitRange> meeting;
  for (auto list : {a, b}) {
    for (const CommitRange& r : list) {
      // Keeps only well-formed ranges that touch floor+1..=ceiling. An inverted range with first
      // above last covers nothing and is dropped.
      if (r.first <= r.last && r.last >= floor + 1 && r.first <= ceiling) meeting.push_back(r);
    }
  }
  // With the ranges sorted by their start, one pass is enough: once a range starts beyond the next
  // uncovered version, no later range can fill the gap.
  std::sort(meeting.begin(), meeting.end(), [](const CommitRange& x, const CommitRange& y) { return x.first < y.first; });
  std::uint64_t next = floor + 1;  // the first version not yet covered
  for (const CommitRange& r : meeting) {
    // With floor 10 and ceiling 20, the ranges [5, 14] and [15, 20] move next from 11 to 15 and
    // then reach the ceiling. If the second range were [16, 20], version 15 would be missing and
    // the answer false.
    if (r.first > next) return false;
    // Returning here also keeps r.last + 1 from overflowing, because past this line r.last is
    // below the ceiling.
    if (r.last >= ceiling) return true;
    // The maximum matters for nested ranges: after [11, 18] next is 19, and a following [12, 13]
    // must not pull it back to 14.
    next = std::max(next, r.last + 1);
  }
  // The ranges ran out before the ceiling was reached, which includes the case where none met the
  // span at all.
  return false;
}

}  // namespace velmor::storage
