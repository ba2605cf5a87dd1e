#include "executor/output/output.h"

#include <iterator>

#include "core/panic.h"

namespace velmor::executor {
namespace {

constexpr std::string_view kOutputTags[] = {
#define VELMOR_OUTPUT(index, tag, camel) #tag,
#include "executor/output/output_kinds.def"
#undef VELMOR_OUTPUT
};
static_assert(std::size(kOutputTags) == kOutputKindCount);

}  // namespace

std::string_view output_tag(OutputKind kind) {
  return kOutputTags[static_cast<std::size_t>(kind)];
}

std::expected<void, WriterError> Output::serialize(std::string& buffer) const {
  // Every kind carries a payload; an Output without one was built by hand
  // around Output::make and is a defect of its builder.
  if (!payload) panic("output carries no payload");
  buffer += R"({"type":)";
  json::write_string(buffer, output_tag(kind));
  buffer += R"(,"data":)";
  if (auto written = payload->write(buffer); !written) return written;
  buffer.push_back('}');
  return {};
}

std::expected<std::string, WriterError> Output::to_json_string() const {
  std::string buffer;
  // Room for the envelope and a small record (a 100-byte value in base64
  // with its version and timestamp) without growing the buffer.
  buffer.reserve(512);
  if (auto written = serialize(buffer); !written) return std::unexpected(written.error());
  return buffer;
}

}  // namespace velmor::executor
