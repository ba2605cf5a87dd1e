/*
 * Writes the envelope around whichever alternative the variant holds; when the payload fails, the
 * head already appended stays in the buffer.
 */
#include "executor/output/point_output.h"

namespace velmor::executor {

std::expected<void, WriterError> PointOutput::serialize(std::string& buffer) const {
  write_envelope_head(buffer, kind);
  auto written = std::visit([&](const auto& value) { return write_json(buffer, value); }, payload);
  if (!written) return written;
  buffer.push_back('}');
  return {};
}

}  // namespace velmor::executor
