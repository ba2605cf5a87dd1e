#pragma once
// The wait that acknowledges "always" commits a caller made inside a
// DeferredSyncScope (storage/sync/deferred_sync.h).
//
// At the end of a command, still in its turn, the caller asks for the
// pending point: the WAL position of the latest commit the runtime made
// visible before its sync, or none when everything visible is synced (and
// always none for "standard" and in-memory runtimes). After it has let the
// next command start, it waits for the point; only then does it answer. The
// point holds the runtime's open parts, so the wait is safe whatever runs
// meanwhile.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "storage/errors/storage_api_error.h"

namespace velmor::storage {

class StorageRuntime;
struct RuntimeShell;

struct DurabilityPoint {
  std::shared_ptr<const RuntimeShell> shell;
  std::uint64_t position = 0;
};

std::optional<DurabilityPoint> pending_durability(const StorageRuntime& runtime);

// Returns once a sync covers the point (syncing the log itself when no sync
// in flight or done already does). A failed sync is DurableUncertain: the
// commits it should have covered are visible but may be lost, and the log
// refuses every later append until the database is reopened.
std::expected<void, StorageApiError> await_durability(const DurabilityPoint& point);

}  // namespace velmor::storage
