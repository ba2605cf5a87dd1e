#pragma once
// CommitLimits: the per-commit bounds both runtimes open with (4096
// mutations, 8192 validation facts, 8192 stamped rows per batch).

#include <cstdint>
#include <expected>
#include <optional>

#include "storage/errors/commit_runtime_error.h"

namespace velmor::storage {

struct CommitLimits {
  std::optional<std::uint64_t> under_pressure_mutations;
  std::optional<std::uint64_t> under_pressure_bytes;
  std::optional<std::uint64_t> maintenance_mutations;
  std::optional<std::uint64_t> maintenance_bytes;
  std::uint64_t max_mutations_per_batch = 4096;
  std::uint64_t max_validation_facts_per_batch = 8192;
  std::uint64_t max_commit_rows_per_batch = 8192;
};

// InvalidConfig {field, reason}: a zero maximum ("must be nonzero"), rows
// below mutations ("must be greater than or equal to max_mutations_per_batch"),
// a configured optional limit of zero ("must be nonzero when configured").
std::expected<void, CommitRuntimeError> validate_commit_limits(const CommitLimits& limits);

}  // namespace velmor::storage
