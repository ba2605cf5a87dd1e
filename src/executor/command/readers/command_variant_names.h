#pragma once
// The record name of each command kind ("KvPut" for "kv_put"), by which its
// reader names itself in messages ("struct variant Command::KvPut").

#include <array>
#include <cstddef>
#include <string_view>

#include "executor/command/command.h"

namespace velmor::executor::readers {

inline constexpr std::array<std::string_view, kCommandKindCount> kCommandVariantNames = {
#define VELMOR_COMMAND(index, tag, camel) #camel,
#include "executor/command/command_kinds.def"
#undef VELMOR_COMMAND
};

constexpr std::string_view command_variant_name(CommandKind kind) {
  return kCommandVariantNames[static_cast<std::size_t>(kind)];
}

}  // namespace velmor::executor::readers
