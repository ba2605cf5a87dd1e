#pragma once
// Defines `read_<tag>_command`, the reader of one command kind, from the
// field table `fields` (an array of FieldDef in declaration order).

#include "executor/command/readers/record_reader.h"

#define VELMOR_COMMAND_READER(tag, Camel, fields)                                            \
  CommandReadResult read_##tag##_command(json::Value& content) {                            \
    static constexpr RecordSpec kSpec = command_spec(CommandKind::Camel, fields);          \
    return read_command<cmd::Camel>(CommandKind::Camel, kSpec, content);                    \
  }
