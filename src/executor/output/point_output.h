#pragma once
// The answer of a single-key kv command run without a Command (see
// read_point_command): the same envelope an Output of that kind and payload
// writes, with the payload held in place rather than boxed.

#include <expected>
#include <string>
#include <variant>

#include "executor/output/kv_outputs.h"
#include "executor/output/lookup.h"
#include "executor/output/output.h"
#include "executor/output/scalar_payloads.h"

namespace velmor::executor {

struct PointOutput {
  OutputKind kind{};
  std::variant<KvWriteResult, Lookup<VersionedBytes>, KvDeleteResult, BoolPayload> payload;

  // Appends the envelope to `buffer`, as Output::serialize does.
  std::expected<void, WriterError> serialize(std::string& buffer) const;
};

}  // namespace velmor::executor
