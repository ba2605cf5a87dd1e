#pragma once
// Defines `read_<tag>_command`, the reader of one command kind, from the
// field table `fields` (an array of FieldDef in declaration order), and
// `<tag>_command_spec`, the same table for the command reference.

#include "executor/command/readers/record_reader.h"

#define VELMOR_COMMAND_READER(tag, Camel, fields)                                            \
  const RecordSpec& tag##_command_spec() {                                                  \
    static constexpr RecordSpec kSpec = command_spec(CommandKind::Camel, fields);          \
    return kSpec;                                                                           \
  }                                                                                         \
  CommandReadResult read_##tag##_command(json::Value& content) {                            \
    return read_command<cmd::Camel>(CommandKind::Camel, tag##_command_spec(), content);    \
  }
