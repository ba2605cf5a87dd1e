#pragma once
// Records of the system and administration commands. An absent branch or
// space means the session's default.

#include <optional>
#include <string>

#include "executor/command/command.h"

namespace velmor::executor::cmd {

struct Ping : CommandBody {};
struct ConfigGet : CommandBody {};
struct IpcStatus : CommandBody {};
struct IpcStop : CommandBody {};
struct RemoteGet : CommandBody {};

struct Info : CommandBody {
  std::optional<std::string> branch;
};

struct Health : CommandBody {
  std::optional<std::string> branch;
};

struct Metrics : CommandBody {
  std::optional<std::string> branch;
};

struct Storage : CommandBody {
  std::optional<std::string> branch;
  bool audit = false;  // include the maintenance and reclamation audit
};

struct Describe : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
};

struct ConfigureGetKey : CommandBody {
  std::string key;
};

}  // namespace velmor::executor::cmd
