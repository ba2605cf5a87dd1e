#include "engine/data/json/document_limits.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/validation/payload_limits.h"

namespace velmor::engine {

std::expected<json::Value, EngineError> check_json_document_limits(json::Value value) {
  if (auto checked = validate_json_document_limits(value); !checked) return std::unexpected(std::move(checked.error()));
  return value;
}

std::uint64_t max_array_length(const json::Value& value) {
  // An explicit stack: this also runs on values whose depth was not checked.
  std::uint64_t largest = 0;
  std::vector<const json::Value*> stack{&value};
  while (!stack.empty()) {
    const json::Value* current = stack.back();
    stack.pop_back();
    if (current->is_array()) {
      largest = std::max<std::uint64_t>(largest, current->as_array().size());
      for (const auto& element : current->as_array()) stack.push_back(&element);
    } else if (current->is_object()) {
      for (const auto& member : current->as_object()) stack.push_back(&member.second);
    }
  }
  return largest;
}

}  // namespace velmor::engine
