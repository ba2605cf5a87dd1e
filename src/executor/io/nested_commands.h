#pragma once
// Running one command inside import or export: built in memory, run through
// Executor::execute, its answer checked against the kind it must have.

#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "executor/executor.h"
#include "executor/io/arrow_errors.h"

namespace velmor::executor::io {

template <class Body>
Command make_command(CommandKind kind, Body body) {
  return Command{kind, std::make_unique<Body>(std::move(body))};
}

// The command's error unchanged, or its output when it is of `expected`
// kind and holds a `Payload`; any other answer is an unexpected output.
template <class Payload>
struct NestedAnswer {
  Output output;
  const Payload& payload() const { return *output.payload_as<Payload>(); }
};

template <class Payload>
std::expected<NestedAnswer<Payload>, ExecutorError> run_nested(Executor& executor, Command command,
                                                               OutputKind expected) {
  const std::string_view name = command_tag(command.kind);
  auto answer = executor.execute(std::move(command));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->kind != expected || answer->payload_as<Payload>() == nullptr) {
    return std::unexpected(unexpected_output_error(name));
  }
  return NestedAnswer<Payload>{std::move(*answer)};
}

}  // namespace velmor::executor::io
