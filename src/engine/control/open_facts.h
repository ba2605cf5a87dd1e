#pragma once
// What an open remembers about how the database was opened; the system views
// report it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::engine {

enum class MemoryBudgetSource : std::uint8_t { Explicit = 0, DerivedFromHost = 1, FixedDefault = 2 };

// "explicit", "derived_from_host", "fixed_default".
std::string_view memory_budget_source_name(MemoryBudgetSource source);

struct MemoryBudgetReport {
  std::uint64_t total_bytes = 0;
  MemoryBudgetSource source = MemoryBudgetSource::FixedDefault;
  std::optional<std::uint64_t> usable_host_bytes;  // only for a budget derived from the host

  friend bool operator==(const MemoryBudgetReport&, const MemoryBudgetReport&) = default;
};

// What the database runs on: memory alone, or a durable directory.
enum class DatabaseTarget : std::uint8_t { Cache, DurableLocal };

struct OpenFacts {
  MemoryBudgetReport memory_budget;
  DatabaseTarget target = DatabaseTarget::Cache;
  bool created = false;                // this open created the database
  bool durable = false;                // the storage runtime is the durable one

  friend bool operator==(const OpenFacts&, const OpenFacts&) = default;
};

// "durable_local" for a nonzero target, else "cache".
std::string_view target_name(DatabaseTarget target);

}  // namespace velmor::engine
