#pragma once
// One command result: its kind and its payload. Payload records derive from
// OutputPayload and write their own JSON value; the envelope writer adds
// {"type":<tag>,"data":<payload>} around it in one pass.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velmor::executor {

enum class OutputKind : std::uint8_t {
#define VELMOR_OUTPUT(index, tag, camel) camel = index,
#include "executor/output/output_kinds.def"
#undef VELMOR_OUTPUT
};

inline constexpr std::size_t kOutputKindCount = 115;

std::string_view output_tag(OutputKind kind);

struct WriterError {
  std::string message;
};

struct OutputPayload {
  virtual ~OutputPayload() = default;
  // Appends the payload's JSON value to `out`.
  virtual std::expected<void, WriterError> write(std::string& out) const = 0;
};

struct Output {
  OutputKind kind{};
  std::unique_ptr<const OutputPayload> payload;

  template <class P>
  static Output make(OutputKind kind, P payload) {
    return Output{kind, std::make_unique<const P>(std::move(payload))};
  }

  // Appends the envelope to `buffer`; on error whatever was appended stays.
  std::expected<void, WriterError> serialize(std::string& buffer) const;
  // The envelope as text (buffer starts with room for 128 bytes).
  std::expected<std::string, WriterError> to_json_string() const;
};

}  // namespace velmor::executor
