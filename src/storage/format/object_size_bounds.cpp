/*
 * Maps an object name to its size limit, first by family and then, for families that mix bounded
 * and unbounded objects, by the name itself.
 */
#include "storage/format/object_size_bounds.h"

#include "storage/format/snapshot_container.h"
#include "storage/format/table_manifest.h"
#include "storage/format/timeline_segment.h"
#include "storage/names/object_family.h"

namespace velmor::storage {

// Ties the header's literal figure to the segment format's entry limit, so changing one without
// the other stops the build.
static_assert(kLargestTimelineSegmentBytes == 36 + 24ull * kMaxTimelineSegmentEntries);

namespace {

// A snapshot container: header, codec id, section headers, payload, trailer.
constexpr std::uint64_t kLargestSnapshotBytes = 64 + 255 + 9ull * kMaxSnapshotSections + kMaxSnapshotPayload + 4;

// The length test comes first because a shorter text would wrap the offset and make substr throw.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::uint64_t> largest_object_bytes(std::string_view name) {
  const auto family = object_family_of(name);
  if (!family) return std::nullopt;
  switch (*family) {
    case ObjectFamily::Manifest:
      if (name == "manifest/current") return kLargestDatabaseManifestBytes;
      if (name == "manifest/branch-catalog") return kLargestBranchCatalogBytes;
      if (name == "manifest/pending-releases") return kLargestPendingReleasesBytes;
      return std::nullopt;
    case ObjectFamily::Meta:
      if (name == "meta/wal-watermark") return kLargestWalWatermarkBytes;
      if (name.starts_with("meta/wal/")) return kLargestWalSealBytes;
      return std::nullopt;
    case ObjectFamily::Timeline:
      return kLargestTimelineSegmentBytes;
    case ObjectFamily::Snapshots:
      return kLargestSnapshotBytes;
    // The search starts at 7, just past "tables/", and "/manifest" is 9 long. "tables/ab/manifest"
    // has 18 characters and its next slash at 9 = 18 - 9, so it matches; "tables/a/b/manifest"
    // finds one at 8, not 10, and gets no bound.
    case ObjectFamily::Tables:
      // "tables/<branch>/manifest"; data objects are read in ranges.
      if (ends_with(name, "/manifest") && name.find('/', 7) == name.size() - 9) return kLargestTableManifestBytes;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace velmor::storage
