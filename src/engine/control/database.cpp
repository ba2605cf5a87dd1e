#include "engine/control/database.h"

namespace velmor::engine {

std::expected<Database, EngineError> Database::open_cache(std::optional<std::uint64_t> /*memory_budget*/,
                                                          std::optional<std::string> default_branch) {
  return Database(default_branch.value_or("default"));
}

std::expected<Database, EngineError> Database::open_durable(const std::string& /*path*/, Durability /*durability*/,
                                                            std::optional<std::uint64_t> /*memory_budget*/) {
  return std::unexpected(EngineError::make("unsupported.engine.persistence_capability",
                                           "durable databases are not available in this build"));
}

std::expected<void, EngineError> Database::ensure_open() const {
  if (open_) return {};
  return std::unexpected(EngineError::make("failed_precondition.engine.runtime_closed",
                                           "database handle is closed and cannot accept operations"));
}

std::expected<void, EngineError> Database::close() {
  open_ = false;
  return {};
}

}  // namespace velmor::engine
