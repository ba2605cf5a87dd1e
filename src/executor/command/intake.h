#pragma once
// Reading one command text into a Command.
//
// The text holds one JSON object whose "type" member names the kind, or one
// JSON array whose first element does. The tag is matched here; the other
// entries (object form) or the elements after the tag (array form) are
// buffered in text order and handed to the kind's reader
// (read_command_fields), whose result is the result.
//
// Failures found while reading the text end with " at line L column C";
// failures of the kind's reader carry no position. The integer range scan
// (number_check.h) is expected to have run on the text first, or to run
// where read_command_text asks for it.

#include <expected>
#include <string>
#include <string_view>

#include "executor/command/command.h"

namespace velmor::executor {

std::expected<Command, std::string> deserialize_command(std::string_view text);

// What read_command_text found.
struct CommandReading {
  std::expected<Command, std::string> command;
  // When true the integer range scan (number_check.h) must run over the text
  // and, if it fails, its refusal replaces `command`. When false the text is
  // known to pass it: it was read whole and held no integer beyond the
  // 64-bit ranges.
  bool needs_number_scan = true;
};

// deserialize_command with the integer range scan run only where it can
// change the outcome; texts of the commonest shape take a shorter road
// (plain_intake.h) to the same record.
CommandReading read_command_text(std::string_view text);

// The kind a tag names (exact, case-sensitive), or "unknown variant `T`,
// expected one of `ping`, `info`, ..." listing every tag in kind order.
std::expected<CommandKind, std::string> visit_command_tag(std::string_view tag);

}  // namespace velmor::executor
