#pragma once
// The recovery health of a runtime: healthy, degraded with the faults that
// recovery tolerated, or failed with the one fault that stopped it. A cache
// runtime has nothing to recover and is always healthy.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/errors/static_text.h"

namespace velmor::storage {

struct RecoveryFault {
  StaticText message;
  std::string detail;
  std::uint8_t flag = 0;
  std::uint8_t kind = 0;

  friend bool operator==(const RecoveryFault&, const RecoveryFault&) = default;
};

struct RecoveryHealth {
  enum class Kind : std::uint8_t { Healthy = 0, Degraded = 1, Failed = 2 };
  Kind kind = Kind::Healthy;
  std::uint8_t level = 0;
  std::uint8_t extra = 0;
  std::vector<RecoveryFault> faults;

  friend bool operator==(const RecoveryHealth&, const RecoveryHealth&) = default;
};

}  // namespace velmor::storage
