#pragma once
// The largest file each object family with a bounded format can be.
//
// Control objects (the manifests, the WAL watermark and seals, timeline
// segments, snapshots) are read whole before they are decoded. A damaged
// file, or a sparse one of gigabytes, would otherwise cost its whole length
// in memory and time before the first check ran; a file longer than its
// format allows is damage and is refused before a byte of it is read.
//
// Each bound is worked out from the format's own limits (entry counts, text
// and key lengths); the formats' owners assert that their limits still give
// these figures. Table data objects are read in ranges and are not listed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::storage {

// "manifest/current": 64 bytes and a codec id of at most 256 bytes.
inline constexpr std::uint64_t kLargestDatabaseManifestBytes = 64 + 256;
// "manifest/branch-catalog": header, CRC and 4096 entries of at most 74 bytes.
inline constexpr std::uint64_t kLargestBranchCatalogBytes = 40 + 4096ull * 74;
// "manifest/pending-releases": header, CRC and 4096 entries, each a branch
// id, a count and 4096 identities of at most 256 bytes with their lengths.
inline constexpr std::uint64_t kLargestPendingReleasesBytes = 40 + 4096ull * (16 + 4 + 4096ull * (4 + 256));
// "meta/wal-watermark": exactly 20 bytes.
inline constexpr std::uint64_t kLargestWalWatermarkBytes = 20;
// "meta/wal/<segment id>": the 20-byte placeholder and the 16-byte seal entry.
inline constexpr std::uint64_t kLargestWalSealBytes = 36;
// "timeline/<sealing snapshot id>/<ordinal>": 36 bytes and 65,536 entries of 24.
inline constexpr std::uint64_t kLargestTimelineSegmentBytes = 36 + 24ull * 65'536;
// "wal/<segment id>": a segment never passes its configured size (refused
// above this at open) unless it holds a single record, which a sync mark and
// the header bring to at most 36 + 20 + 67,108,925 bytes.
inline constexpr std::uint64_t kLargestWalSegmentBytes = 1ull << 30;

// The largest file the object `name` can be, or none where its family's
// format sets no bound this check can use (table data objects, WAL segments,
// which their own readers bound, and names of no family).
std::optional<std::uint64_t> largest_object_bytes(std::string_view name);

}  // namespace velmor::storage
