#include "executor/output/output.h"

#include <iterator>

#include "core/json/text_cursor.h"
#include "core/panic.h"

namespace velmor::executor {
namespace {

constexpr std::string_view kOutputTags[] = {
#define VELMOR_OUTPUT(index, tag, camel) #tag,
#include "executor/output/output_kinds.def"
#undef VELMOR_OUTPUT
};
static_assert(std::size(kOutputTags) == kOutputKindCount);

constexpr bool tags_are_plain() {
  for (std::string_view tag : kOutputTags) {
    for (const char c : tag) {
      const bool identifier = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      if (!identifier) return false;
    }
  }
  return true;
}
static_assert(tags_are_plain(), "output tags are written without escaping");

}  // namespace

std::string_view output_tag(OutputKind kind) {
  return kOutputTags[static_cast<std::size_t>(kind)];
}

void write_envelope_head(std::string& buffer, OutputKind kind) {
  // Tags are identifiers with nothing to escape (checked above while
  // compiling): the envelope's head goes out in pieces without a scan.
  const std::string_view tag = output_tag(kind);
  constexpr std::string_view kHead = R"({"type":"","data":)";
  json::append_bounded(buffer, kHead.size() + tag.size(), [&](json::TextCursor& text) {
    text.literal(R"({"type":")");
    text.raw(tag);
    text.literal(R"(","data":)");
  });
}

std::expected<void, WriterError> Output::serialize(std::string& buffer) const {
  // Every kind carries a payload; an Output without one was built by hand
  // around Output::make and is a defect of its builder.
  if (!payload) panic("output carries no payload");
  write_envelope_head(buffer, kind);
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
