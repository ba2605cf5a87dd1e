#pragma once
// What a JsonPath does to a document value: read the value it names, store a
// value there (creating missing object members on the way), remove it, and
// the set step of one batch entry.
//
// Documents are dynamic values whose objects keep their members sorted by key
// with no key repeated (json::normalize_dynamic); every operation here keeps
// that order, so a changed document writes out exactly as it reads back.
//
// Failures ("invalid_argument.engine.json_path_type" "JSON path expected
// object|array", "invalid_argument.engine.json_path_not_found" "JSON path not
// found") leave the document as far as the walk got: members created and
// nulls turned into objects before the failing step stay. Callers work on a
// copy they drop on failure.

#include <expected>
#include <optional>
#include <span>

#include "core/json/value.h"
#include "engine/error/engine_error.h"
#include "engine/data/json/json_path.h"

namespace velmor::engine {

// The value the path names, or null when a step finds nothing (missing
// member, index at or past the end, a step on a value of the wrong kind).
const json::Value* find_at_path(const json::Value& document, const JsonPath& path);

// Stores `value` at the path. No steps replaces the whole document. A key
// step below a null turns the null into an object; a missing member on the
// way is created as an empty object; a set never appends to an array.
std::expected<void, EngineError> set_at_path(json::Value& document, std::span<const JsonPathSegment> segments,
                                             json::Value value);

// The last step of a set: `target` is the container the step applies to.
std::expected<void, EngineError> insert_at_path(json::Value& target, const JsonPathSegment& last, json::Value value);

// Removes the value at the path; false when there was nothing there (and for
// the root, which is the caller's business). After a removal the document is
// checked against the document limits.
std::expected<bool, EngineError> remove_at_path(json::Value& document, const JsonPath& path);

// One json_batch_set entry on a working document: the root replaces it, any
// other path goes through set_at_path; then the document limits.
std::expected<void, EngineError> apply_json_set_entry(json::Value& document, const JsonPath& path, json::Value value);

}  // namespace velmor::engine
