/*
 * Opens the log in two independent steps. One check tells a caller whether an existing database
 * has lost its whole segment listing. The other builds the service: arguments and capabilities are
 * tested before the first listing, so a refused configuration reads and writes no object. The
 * listing then picks the segment to resume, and the writer, watermark and seal state are gathered
 * for that one id.
 */
#include "storage/wal/wal_open.h"

#include <algorithm>

#include "storage/errors/lifecycle_conversions.h"
#include "storage/names/object_layout.h"
#include "storage/wal/wal_scan.h"
#include "storage/wal/wal_seal.h"
#include "storage/wal/wal_watermark.h"

namespace velmor::storage {

std::expected<bool, LifecycleError> wal_segments_missing(bool existed, const ObjectBackend* backend) {
  // A null backend also answers false, so false does not prove that segments exist.
  if (!existed || backend == nullptr) return false;
  auto listing = list_wal_segments(*backend);
  if (!listing) return std::unexpected(lifecycle_error_from_wal_open_error(std::move(listing.error())));
  return listing->empty();
}

std::expected<WalService, WalServiceError> open_wal_service(BackendHandle backend, const DatabaseId& database_id,
                                                            std::uint64_t manifest_active_segment,
                                                            const WalSettings& settings) {
  if (settings.segment_size < kMinWalSegmentSize) {
    return std::unexpected(WalServiceError(WalServiceError::InvalidConfig{"segment_size"}));
  }
  if (settings.codec_id != kWalIdentityCodec) {
    return std::unexpected(WalServiceError(WalServiceError::InvalidConfig{"codec_id"}));
  }
  // Ids start at 1; the listing parser refuses a segment named 0 as well.
  if (manifest_active_segment == 0) return std::unexpected(WalServiceError(WalServiceError::InvalidSegmentId{0}));
  for (BackendCapability capability : kWalRequiredCapabilities) {
    if (!has_capability(backend->capabilities(), capability)) {
      return std::unexpected(WalServiceError(WalServiceError::UnsupportedCapability{capability}));
    }
  }
  auto listing = list_wal_segments(*backend);
  if (!listing) return std::unexpected(listing.error());
  std::uint64_t resume = manifest_active_segment;
  // The listing is sorted by id, so its last entry is the highest: manifest 3 with segments 3, 4
  // and 5 resumes 5, while an empty listing keeps 3.
  if (!listing->empty()) resume = std::max(resume, listing->back().segment_id);
  const WalTailRules rules{settings.reserve_chunk_bytes != 0 && backend->reserves_append_space(), settings.segment_size};
  auto writer = open_wal_writer(*backend, database_id, resume, settings.codec_id, rules);
  if (!writer) return std::unexpected(writer.error());
  auto watermark = load_wal_watermark(*backend);
  if (!watermark) return std::unexpected(watermark.error());
  // A seal placeholder of the resumed segment (a preparation ran before the
  // last close or crash) must be sealed by its rotation.
  auto placeholder = load_wal_seal(*backend, resume);
  if (!placeholder) return std::unexpected(placeholder.error());
  // The backend handle is moved away here, so every load through it has to come earlier.
  WalService service = new_wal_service(std::move(backend), database_id, settings, resume, std::move(*writer), *watermark);
  service.seal_placeholder_possible = placeholder->kind != WalSealKind::Absent;
  return service;
}

}  // namespace velmor::storage
