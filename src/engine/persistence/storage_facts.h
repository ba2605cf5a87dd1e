#pragma once
// What storage knows that the layers above the engine need: the memory this
// host can give the process, and the quoted debug form storage's messages
// give a text. The layers above reach storage only through the engine, so
// these are handed up here unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::engine {

// The memory this host can give the process: the smaller of what is
// available and the process's limit, when either is known.
std::optional<std::uint64_t> host_memory_bytes();

// Appends `text` quoted, with quotes, backslashes and control bytes escaped
// (the form storage's debug messages use).
void append_quoted_debug(std::string& out, std::string_view text);

}  // namespace velmor::engine
