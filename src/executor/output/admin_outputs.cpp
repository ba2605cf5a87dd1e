#include "executor/output/admin_outputs.h"

#include "core/json/writer.h"

namespace velmor::executor {

std::expected<void, WriterError> Pong::write(std::string& out) const {
  json::ObjectWriter object(out);
  json::write_string(object.key("version"), version);
  object.finish();
  return {};
}

}  // namespace velmor::executor
