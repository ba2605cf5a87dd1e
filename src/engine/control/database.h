#pragma once
// The engine's handle on one opened database.
//
// This first form holds only what the command path needs today: the default
// branch name and the open flag. The control plane (branch catalog, spaces)
// and the storage runtime beneath it replace it as they land.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/control/engine_error.h"

namespace velmor::engine {

enum class Durability : std::uint8_t { Standard, Always };

inline constexpr const char* kEngineVersion = "1.2.7";

class Database {
 public:
  static std::expected<Database, EngineError> open_cache(std::optional<std::uint64_t> memory_budget,
                                                         std::optional<std::string> default_branch);
  static std::expected<Database, EngineError> open_durable(const std::string& path, Durability durability,
                                                           std::optional<std::uint64_t> memory_budget);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  const std::string& default_branch_name() const { return default_branch_; }
  bool is_open() const { return open_; }
  // Fails with "failed_precondition.engine.runtime_closed" once closed.
  std::expected<void, EngineError> ensure_open() const;
  std::expected<void, EngineError> close();

 private:
  Database(std::string default_branch) : default_branch_(std::move(default_branch)) {}

  std::string default_branch_;
  bool open_ = true;
};

}  // namespace velmor::engine
