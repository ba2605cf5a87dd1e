#pragma once
// Bringing storage up when a database opens: filling the storage open options
// from the engine's few inputs (with the memory budget minimum), proving a new
// database's control plane durable, and leaving a README.md notice in a
// database directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/error/engine_error.h"
#include "engine/control/open_facts.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

struct OpenTarget;

struct OpenedStorage {
  std::unique_ptr<EngineStorage> storage;
  MemoryBudgetReport memory_budget;
  bool created = false;  // storage found no earlier state
  bool durable = false;
};

std::expected<OpenedStorage, EngineError> open_storage_runtime(const OpenTarget& target,
                                                               std::optional<std::uint64_t> memory_budget);

// A durable database runs one synchronous checkpoint over the whole database;
// one that was deferred, failed or canceled fails with
// "data_loss.engine.control_plane_missing". A cache database passes at once.
std::expected<void, EngineError> confirm_creation_durability(EngineStorage& storage, bool durable);

// The notice written into a database directory.
const std::string& database_readme_text();
// Writes README.md into the directory unless something of that name exists;
// every failure is ignored.
void write_database_readme(const std::filesystem::path& directory);

}  // namespace velmor::engine
