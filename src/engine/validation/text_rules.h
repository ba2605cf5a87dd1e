#pragma once
// The three parameterised rules that carry most kinds of name. Each takes the
// text, a maximum length in bytes, the error code and the subject (the kind's
// name in words, which opens every message). The checks run in a fixed order
// and the first failure is the result; nothing is trimmed or normalised.

#include <cstddef>
#include <expected>
#include <string_view>

#include "engine/error/engine_error.h"

namespace velmor::engine {

// Identifier rule: empty -> "<subject> must not be empty"; longer than `max`
// bytes -> size-limit error "<subject> is too long"; a NUL or LF byte ->
// "<subject> contains an unsupported control byte". Whitespace-only texts and
// every other control character pass.
std::expected<void, EngineError> validate_json_identifier(std::string_view text, std::size_t max,
                                                          std::string_view code,
                                                          std::string_view subject);

// Graph name rule: empty or only White_Space characters -> "<subject> must not
// be empty"; longer than `max` bytes -> size-limit error "<subject> exceeds the
// maximum length"; any C0, DEL or C1 character -> "<subject> contains an
// unsupported control byte".
std::expected<void, EngineError> validate_graph_identifier(std::string_view text, std::size_t max,
                                                           std::string_view code,
                                                           std::string_view subject);

// Bounded text rule: empty (unless `allow_empty`) -> "<subject> must not be
// empty"; longer than `max` bytes -> size-limit error "<subject> is too long";
// a NUL byte -> "<subject> contains an unsupported control byte". Line feed
// and all other characters pass.
std::expected<void, EngineError> validate_bounded_text(std::string_view text, std::size_t max,
                                                       bool allow_empty, std::string_view code,
                                                       std::string_view subject);

// "<subject><suffix>" as an owned message.
std::string subject_message(std::string_view subject, std::string_view suffix);

}  // namespace velmor::engine
