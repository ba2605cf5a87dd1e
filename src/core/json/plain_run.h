#pragma once
// The run of "plain" bytes at the start of a text: bytes a JSON string holds
// as they are, both when read and when written. The run ends at the first
// `"`, `\` or control byte (U+0000..U+001F); every other byte, UTF-8
// sequences included, is plain.
//
// Readers and writers copy such a run in one piece instead of byte by byte;
// this is the one place that finds where it ends.

#include <cstddef>
#include <string_view>

namespace velmor::json {

// The number of plain bytes at the start of `text` (text.size() when all are).
std::size_t plain_run(std::string_view text);

}  // namespace velmor::json
