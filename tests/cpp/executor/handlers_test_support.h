#pragma once
// Helpers for the handler tests: an executor over a fresh cache database and
// running one command text through it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "executor/command/intake.h"
#include "executor/executor.h"

namespace velmor::executor::testing {

inline Executor cache_executor() {
  auto executor = open_cache_executor();
  if (!executor) {
    ADD_FAILURE() << "cache executor did not open: " << executor.error().display();
    std::abort();
  }
  return std::move(*executor);
}

// The result of one command text (which must read).
inline CommandResult run_command(Executor& executor, std::string_view text) {
  auto command = deserialize_command(text);
  if (!command) {
    ADD_FAILURE() << "test command does not read: " << text << ": " << command.error();
    std::abort();
  }
  return executor.execute(std::move(*command));
}

// The envelope text of a command that must succeed.
inline std::string envelope_of(Executor& executor, std::string_view text) {
  auto result = run_command(executor, text);
  if (!result) {
    ADD_FAILURE() << text << " failed: " << result.error().display();
    return {};
  }
  return result->to_json_string().value();
}

// "<code>: <message>" of a command that must fail, or "<ok>".
inline std::string failure_of(Executor& executor, std::string_view text) {
  auto result = run_command(executor, text);
  if (result) return "<ok>";
  return result.error().display();
}

}  // namespace velmor::executor::testing
