#pragma once
// A short road for the commonest command texts: one flat object whose first
// member is "type", naming a kind listed in plain_intake.cpp (the single-key
// kv commands), and whose other members are all strings of plain bytes (no
// escape, no control byte). Such a text is read straight into its record,
// byte fields decoded from the text itself, without the buffered tree.
//
// Anything else (another kind or member order, a number or null, an escape,
// an unknown or repeated member, a missing required one, a value its field
// refuses, anything after the object) answers nullopt, and the caller reads
// the text the ordinary way, which then gives the same record or the exact
// message. The road never decides an outcome the ordinary reader would
// decide otherwise, and a text it takes holds no number token, so it passes
// the integer range scan.

#include <optional>
#include <string_view>

#include "executor/command/command.h"

namespace velmor::executor {

std::optional<Command> read_plain_command(std::string_view text);

}  // namespace velmor::executor
