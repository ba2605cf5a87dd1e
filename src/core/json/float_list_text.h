#pragma once
// The output texts of many 32-bit floats at once, for the places that write
// whole embeddings (kept apart from float_text.h, which nearly every file
// includes through value.h).

#include <span>
#include <string>

namespace velmor::json {

// The output texts (see append_float_output) of the values, separated by
// commas, written in one pass into room sized once for them all: the same
// bytes as appending each value in turn with a comma between.
void append_float_output_list(std::string& out, std::span<const float> values);

}  // namespace velmor::json
