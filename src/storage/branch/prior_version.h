#pragma once
// What a one-row commit can tell its caller about the row's key as it stood
// just before the commit: whether the branch head held a live version of it.
// A caller that needs "created" or "updated" gets it from the commit's own
// search instead of a separate read ahead of the commit, and the answer is
// taken under the same exclusive access as the write.

#include <cstdint>

namespace velmor::storage {

enum class PriorVersion : std::uint8_t {
  Unreported = 0,  // not asked for, or not settled by the search that placed the row
  Live = 1,        // the newest version was a row with a value
  NotLive = 2,     // no version, or the newest one was a deletion marker
};

}  // namespace velmor::storage
