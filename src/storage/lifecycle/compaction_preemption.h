#pragma once
// Single steps shared by the maintenance queue and the cache compaction runner.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::storage {

// The reason a compaction reports when it gave way to flush pressure.
inline constexpr std::string_view kFlushPressurePreemptedCompaction = "flush pressure preempted compaction";

// True exactly when the compaction completed (flag byte 1), gave the flush
// pressure reason, and carried no error: the preempting flush must run next.
bool compaction_preempted_by_flush(std::uint8_t completed, std::optional<std::string_view> reason, bool has_error);

}  // namespace velmor::storage
