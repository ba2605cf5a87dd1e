/*
 * Wraps validate_json_document_limits so that a value moves in and comes back out, letting a
 * caller check it within an expression.
 */
#include "engine/data/json/document_limits.h"

#include <utility>

#include "engine/validation/payload_limits.h"

namespace velmor::engine {

std::expected<json::Value, EngineError> check_json_document_limits(json::Value value) {
  if (auto checked = validate_json_document_limits(value); !checked) return std::unexpected(std::move(checked.error()));
  return value;
}

}  // namespace velmor::engine
