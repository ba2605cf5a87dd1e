#pragma once
// Names the calling thread for the operating system. Linux keeps at most 15
// bytes of a thread name, so longer names are cut there; logs use the full
// name.

#include <string>
#include <string_view>

namespace velmor::storage {

inline constexpr std::size_t kOsThreadNameBytes = 15;

// The name as the operating system will show it.
std::string os_thread_name(std::string_view name);
void name_current_thread(std::string_view name);

}  // namespace velmor::storage
