#pragma once
// Payloads of the administration outputs.

#include <string>

#include "executor/output/output.h"

namespace velmor::executor {

// {"version": <engine version>}
struct Pong final : OutputPayload {
  explicit Pong(std::string v) : version(std::move(v)) {}
  std::string version;
  std::expected<void, WriterError> write(std::string& out) const override;
};

}  // namespace velmor::executor
