#pragma once
// The wall clock that stamps JSON documents (updated_at_micros). It is taken
// when a document changes in memory, independent of the commit timestamp.

#include <chrono>
#include <cstdint>

namespace velmor::engine {

// Microseconds since 1970-01-01T00:00:00Z as seconds * 1000000 plus
// nanoseconds / 1000; 0 for an instant before the epoch, 2^64-1 when the
// count does not fit.
std::uint64_t micros_since_epoch(std::chrono::system_clock::time_point instant);

// micros_since_epoch of the system clock's now.
std::uint64_t json_now_micros();

}  // namespace velmor::engine
