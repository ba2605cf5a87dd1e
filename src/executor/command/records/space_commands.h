#pragma once
// Records of the space commands. An absent branch means the session's default.

#include <optional>
#include <string>

#include "executor/command/command.h"

namespace velmor::executor::cmd {

struct SpaceList : CommandBody {
  std::optional<std::string> branch;
};

struct SpaceCreate : CommandBody {
  std::optional<std::string> branch;
  std::string space;
};

struct SpaceExists : CommandBody {
  std::optional<std::string> branch;
  std::string space;
};

struct SpaceDelete : CommandBody {
  std::optional<std::string> branch;
  std::string space;
  bool force = false;  // also delete a space that still holds data
};

}  // namespace velmor::executor::cmd
