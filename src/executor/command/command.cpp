#include "executor/command/command.h"

namespace velmor::executor {

namespace {
constexpr std::array<std::string_view, kCommandKindCount> kTags = {
#define VELMOR_COMMAND(index, tag, camel) #tag,
#include "executor/command/command_kinds.def"
#undef VELMOR_COMMAND
};
}  // namespace

std::string_view command_tag(CommandKind kind) { return kTags[static_cast<std::size_t>(kind)]; }

std::optional<CommandKind> command_kind_from_tag(std::string_view tag) {
  if (tag.size() < 4 || tag.size() > 26) return std::nullopt;
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i].size() == tag.size() && kTags[i] == tag) return static_cast<CommandKind>(i);
  }
  return std::nullopt;
}

}  // namespace velmor::executor
