#pragma once
// One command: its kind and the record of that kind's fields.
//
// Each kind's record is a struct deriving from CommandBody, named after the
// kind in CamelCase inside namespace velmor::executor::cmd (cmd::KvPut for
// "kv_put"). Handlers receive the body already cast to their kind's record.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velmor::executor {

enum class CommandKind : std::uint8_t {
#define VELMOR_COMMAND(index, tag, camel) camel = index,
#include "executor/command/command_kinds.def"
#undef VELMOR_COMMAND
};

inline constexpr std::size_t kCommandKindCount = 139;

// The tag of a kind ("kv_put").
std::string_view command_tag(CommandKind kind);
// Exact, case-sensitive match of a tag text; only texts of 4 to 26 bytes can match.
std::optional<CommandKind> command_kind_from_tag(std::string_view tag);

struct CommandBody {
  virtual ~CommandBody() = default;
};

struct Command {
  CommandKind kind{};
  std::unique_ptr<CommandBody> body;  // never null once read

  template <class T>
  const T& as() const { return static_cast<const T&>(*body); }
  template <class T>
  T& as() { return static_cast<T&>(*body); }
};

}  // namespace velmor::executor
