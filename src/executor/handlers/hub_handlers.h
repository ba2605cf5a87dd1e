#pragma once
// The entry of the module function hub_clone: the clone command with a
// progress hook that receives each "hub_clone_progress" output.

#include <functional>
#include <optional>
#include <string>

#include "executor/executor.h"

namespace velmor::executor {

using HubProgressHook = std::function<void(Output)>;

CommandResult hub_clone_from_binding(Executor& executor, std::string dataset, std::optional<std::string> branch,
                                     std::string dest, std::optional<std::string> hub_url,
                                     const HubProgressHook& progress);

}  // namespace velmor::executor
