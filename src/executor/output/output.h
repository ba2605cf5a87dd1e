#pragma once
// One command result: its kind and its payload. Payload records derive from
// OutputPayload and write their own JSON value; the envelope writer adds
// {"type":<tag>,"data":<payload>} around it in one pass.
//
// A payload need not derive from OutputPayload: Output::make accepts any
// value write_json() can write (a record with a `write(std::string&)` member,
// a bool, an integer, a text, an optional...), and boxes it. payload_as<P>()
// gives the payload back for callers that read results in memory.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "executor/output/payload_writer.h"
#include "executor/output/writer_error.h"

namespace velmor::executor {

enum class OutputKind : std::uint8_t {
#define VELMOR_OUTPUT(index, tag, camel) camel = index,
#include "executor/output/output_kinds.def"
#undef VELMOR_OUTPUT
};

inline constexpr std::size_t kOutputKindCount = 115;

std::string_view output_tag(OutputKind kind);

// Appends `{"type":"<tag>","data":`; the payload and the closing brace follow.
void write_envelope_head(std::string& buffer, OutputKind kind);

struct OutputPayload {
  virtual ~OutputPayload() = default;
  // Appends the payload's JSON value to `out`.
  virtual std::expected<void, WriterError> write(std::string& out) const = 0;
};

// Holds a payload that is not itself an OutputPayload.
template <class P>
struct PayloadBox final : OutputPayload {
  explicit PayloadBox(P v) : value(std::move(v)) {}
  std::expected<void, WriterError> write(std::string& out) const override {
    return write_json(out, value);
  }
  P value;
};

struct Output {
  OutputKind kind{};
  std::unique_ptr<const OutputPayload> payload;

  template <class P>
  static Output make(OutputKind kind, P payload) {
    if constexpr (std::is_base_of_v<OutputPayload, P>) {
      return Output{kind, std::make_unique<const P>(std::move(payload))};
    } else {
      return Output{kind, std::make_unique<const PayloadBox<P>>(std::move(payload))};
    }
  }

  // The payload as the type it was made with, or null for another type.
  template <class P>
  const P* payload_as() const {
    if constexpr (std::is_base_of_v<OutputPayload, P>) {
      return dynamic_cast<const P*>(payload.get());
    } else {
      const auto* box = dynamic_cast<const PayloadBox<P>*>(payload.get());
      return box ? &box->value : nullptr;
    }
  }

  // Appends the envelope to `buffer`; on error whatever was appended stays.
  std::expected<void, WriterError> serialize(std::string& buffer) const;
  // The envelope as text (buffer starts with room for 128 bytes).
  std::expected<std::string, WriterError> to_json_string() const;
};

}  // namespace velmor::executor
