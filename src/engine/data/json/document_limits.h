#pragma once
// The limits every JSON document value the engine accepts or stores must
// keep: no array or object nested 100 deep or deeper (the document itself is
// at depth 0), at most 16 MiB as compact JSON text, no array of more than
// 1000000 elements; checked in that order (validate_json_document_limits).

#include <cstdint>
#include <expected>

#include "core/json/value.h"
#include "engine/error/engine_error.h"

namespace velmor::engine {

// The value back unchanged when it keeps the limits; otherwise the first
// failure (the value is dropped).
std::expected<json::Value, EngineError> check_json_document_limits(json::Value value);

}  // namespace velmor::engine
