#pragma once
// The model-availability report that travels with availability refusals and
// becomes the details of the executor's error record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inference/provider_kind.h"

namespace velmor::inference {

enum class AvailabilityKind : std::uint8_t {
  Ready,
  NotInCatalog,
  PathMissing,
  TaskNotSupported,
  LocalExecutionNotBuilt,
  ProviderNotBuilt,
  NetworkDisabled,
  KeyMissing,
  NotDownloaded,
};

// "ready", "not_in_catalog", ..., "not_downloaded".
std::string_view availability_name(AvailabilityKind kind);
inline std::string_view wire_name(AvailabilityKind kind) { return availability_name(kind); }

struct AvailabilityDetails {
  std::string model;
  ProviderKind provider{};
  AvailabilityKind availability{};
  std::optional<std::string> pull_spec;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> key_env_var;
  std::optional<std::string> config_key;
  std::optional<std::string> collection;

  friend bool operator==(const AvailabilityDetails&, const AvailabilityDetails&) = default;
};

}  // namespace velmor::inference
