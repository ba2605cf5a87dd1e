#pragma once
// Opening the log of a durable database: noticing an existing database
// without segments, and building the WalService (settings and backend
// capabilities checked, the active segment resumed or created, the
// watermark loaded). Runs on the opening thread under the writer lock.

#include <cstdint>
#include <expected>

#include "storage/errors/lifecycle_error.h"
#include "storage/wal/wal_service.h"

namespace velmor::storage {

// The capabilities the log needs, tested in this order.
inline constexpr BackendCapability kWalRequiredCapabilities[] = {
    BackendCapability::ReadObject,   BackendCapability::ReadRange,      BackendCapability::ListPrefix,
    BackendCapability::ObjectMetadata, BackendCapability::AppendObject, BackendCapability::DurablePublish,
    BackendCapability::DurableSync,
};

// False without touching the backend when the manifest was just created;
// otherwise true exactly when the listing holds no segment.
std::expected<bool, LifecycleError> wal_segments_missing(bool existed, const ObjectBackend* backend);

// Resumes the larger of `manifest_active_segment` and the highest listed id.
std::expected<WalService, WalServiceError> open_wal_service(BackendHandle backend, const DatabaseId& database_id,
                                                            std::uint64_t manifest_active_segment,
                                                            const WalSettings& settings);

}  // namespace velmor::storage
