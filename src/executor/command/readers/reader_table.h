#pragma once
// The kind readers, by command kind: given the buffered content of a command
// (a json::Value::Object of the entries other than "type", in text order, or
// a json::Value::Array of the elements after the tag) they build the record of
// that kind or return the reader's message, which carries no text position.

#include <expected>
#include <string>

#include "core/json/value.h"
#include "executor/command/command.h"

namespace velmor::executor {

std::expected<Command, std::string> read_command_fields(CommandKind kind, json::Value&& content);

}  // namespace velmor::executor
