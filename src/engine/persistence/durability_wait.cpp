// The wait that acknowledges a command's deferred "always" commits.

#include "engine/persistence/storage_access.h"
#include "storage/api/durability_point.h"
#include "storage/api/storage_runtime.h"

namespace velmor::engine {

std::optional<storage::DurabilityPoint> pending_durability(EngineStorage& storage) {
  // With no runtime the answer is nullopt, and this test has to come first because the next line
  // calls runtime() without a check of its own.
  if (!storage.has_runtime()) return std::nullopt;
  return storage::pending_durability(storage.runtime());
}

std::expected<void, EngineError> await_durability(const storage::DurabilityPoint& point) {
  auto synced = storage::await_durability(point);
  // The storage error is moved out of the result and converted, so callers handle a single error
  // type.
  if (!synced) return std::unexpected(EngineError::from_storage(std::move(synced.error())));
  return {};
}

}  // namespace velmor::engine
