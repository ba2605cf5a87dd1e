#pragma once
// Limits shared by the listing and sampling handlers.

#include <cstdint>
#include <limits>

namespace velmor::executor {

// A listing without a limit.
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
// Items a sample returns when the command names no count.
inline constexpr std::uint64_t kDefaultSampleCount = 10;

}  // namespace velmor::executor
