/*
 * Measures JSON values and refuses those that are too large, too deep or not encodable, and checks
 * edge weights, path lengths and embeddings against their own limits. The three object payloads go
 * through one shared check, driven by a table of codes and messages; whole documents add depth and
 * array-length checks around the same size count. Sizes are computed without building the full
 * JSON text, so the count has to agree byte for byte with what the JSON writer produces. Accepted
 * payloads are moved through and handed back unchanged.
 */
#include "engine/validation/payload_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/finite_floats.h"
#include "core/json/plain_run.h"
#include "core/json/writer.h"

namespace velmor::engine {
namespace {

// Callers put their own prefix before this text, as in "event payload cannot be encoded: a NaN or
// infinite number has no JSON form".
constexpr std::string_view kNonFiniteText = "a NaN or infinite number has no JSON form";

// The size of a string as json::write_string writes it: its quotes, plain
// bytes as they are, short escapes in two bytes and \u00XX in six.
std::size_t written_string_size(std::string_view text) {
  // Starts with the two quotes. For the three bytes a"b the count goes 2, then 3 after the plain
  // a, 5 after the escaped quote, and 6 after the plain b.
  std::size_t size = 2;
  while (!text.empty()) {
    const std::size_t plain = json::plain_run(text);
    size += plain;
    // The run reached the end of the text, so there is no byte at text[plain] to look up.
    if (plain == text.size()) break;
    size += json::kEscape[static_cast<unsigned char>(text[plain])] == 'u' ? 6 : 2;
    text.remove_prefix(plain + 1);
  }
  return size;
}

std::size_t written_number_size(auto number) {
  // The longest 64-bit integers take 20 characters (the largest unsigned value, or the smallest
  // signed one with its minus sign), so to_chars cannot run out of room and its error code needs
  // no test.
  char buf[24];
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, number).ptr - buf);
}


// True when some array or object sits at depth kMaxJsonDocumentDepth or deeper.
bool too_deep(const json::Value& root) {
  // Each entry pairs a value with its depth, the root being 0. A hundred arrays nested in one
  // another end at depth 99 and pass; one more sits at depth 100 and is refused, even if empty. A
  // number or string at depth 100 is accepted.
  std::vector<std::pair<const json::Value*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      if (depth >= kMaxJsonDocumentDepth) return true;
      for (const auto& element : v->as_array()) stack.emplace_back(&element, depth + 1);
    } else if (v->is_object()) {
      if (depth >= kMaxJsonDocumentDepth) return true;
      for (const auto& member : v->as_object()) stack.emplace_back(&member.second, depth + 1);
    }
  }
  return false;
}

// The texts that differ between the object payloads. The first code covers both a value that is
// not an object and one that cannot be encoded; only the size refusal has its own.
struct PayloadRule {
  std::string_view code;
  std::string_view too_large_code;
  std::string_view not_object;
  std::string_view cannot_encode;  // followed by the encoder's text
  std::string_view too_large;      // size-limit subject
};

constexpr PayloadRule kEventPayload{"invalid_argument.engine.event_payload",
                                    "invalid_argument.engine.event_payload_too_large",
                                    "event payload must be a JSON object", "event payload cannot be encoded: ",
                                    "event payload exceeds the maximum encoded size"};
constexpr PayloadRule kGraphProperties{"invalid_argument.engine.graph_properties",
                                       "invalid_argument.engine.graph_properties_too_large",
                                       "graph properties must be a JSON object",
                                       "graph properties cannot be encoded: ",
                                       "graph properties exceed the maximum encoded size"};
constexpr PayloadRule kVectorMetadata{"invalid_argument.engine.vector_metadata",
                                      "invalid_argument.engine.vector_metadata_too_large",
                                      "vector metadata must be a JSON object",
                                      "vector metadata cannot be serialized: ",
                                      "vector metadata exceeds the maximum encoded size"};

std::expected<json::Value, EngineError> check_object_payload(const PayloadRule& rule, json::Value value) {
  if (!value.is_object()) return std::unexpected(EngineError::new_error(rule.code, std::string(rule.not_object)));
  auto size = compact_json_size(value);
  if (!size) {
    return std::unexpected(EngineError::new_error(rule.code, std::string(rule.cannot_encode) + size.error()));
  }
  // The limit itself is allowed: 16777216 bytes pass and 16777217 do not.
  if (*size > kMaxPayloadEncodedBytes) {
    return std::unexpected(EngineError::size_limit(rule.too_large_code, rule.too_large, *size, kMaxPayloadEncodedBytes));
  }
  return value;
}

}  // namespace

std::uint64_t max_array_length(const json::Value& value) {
  std::uint64_t largest = 0;
  if (value.is_array()) {
    // Starts from this array's own length, then lets nested ones raise it: [[1,2,3],4] has 2
    // elements outside and 3 inside, so the result is 3.
    largest = value.as_array().size();
    for (const auto& element : value.as_array()) largest = std::max(largest, max_array_length(element));
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) largest = std::max(largest, max_array_length(member.second));
  }
  return largest;
}

std::expected<std::size_t, std::string> compact_json_size(const json::Value& value) {
  // Counted value by value as json::write_value (members in their order)
  // would write them, without writing the text: every write checks a
  // payload this way before the payload is encoded. A float's text is
  // written to find its length. The walk keeps its own stack, so no
  // nesting depth reaches the call stack.
  std::size_t size = 0;
  std::string number;
  // Values come off in a different order than they are written. That is harmless, since the sizes
  // are only added up and every non-finite number gives the same error text.
  std::vector<const json::Value*> stack{&value};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case json::Kind::Null: size += 4; break;
      case json::Kind::Bool: size += v->as_bool() ? 4 : 5; break;
      case json::Kind::U64: size += written_number_size(v->as_u64()); break;
      case json::Kind::I64: size += written_number_size(v->as_i64()); break;
      case json::Kind::F64:
        if (!std::isfinite(v->as_f64())) return std::unexpected(std::string(kNonFiniteText));
        // The buffer is shared by all floats in the walk, so the previous number's text must go
        // before this one is measured.
        number.clear();
        json::write_f64(number, v->as_f64());
        size += number.size();
        break;
      case json::Kind::String: size += written_string_size(v->as_string()); break;
      case json::Kind::Array: {
        const auto& elements = v->as_array();
        // Two brackets plus a comma between neighbours. Without the empty case, 0 - 1 would wrap
        // around and an empty array would count as one byte instead of two.
        size += 2 + (elements.empty() ? 0 : elements.size() - 1);
        for (const auto& element : elements) stack.push_back(&element);
        break;
      }
      case json::Kind::Object: {
        const auto& members = v->as_object();
        size += 2 + (members.empty() ? 0 : members.size() - 1);
        for (const auto& member : members) {
          // The extra byte is the colon. {"a":1} counts 2 for the braces, 3 + 1 for the key, and 1
          // when the value is popped, 7 in all.
          size += written_string_size(member.first) + 1;
          stack.push_back(&member.second);
        }
        break;
      }
    }
  }
  return size;
}

std::expected<json::Value, EngineError> validate_event_payload(json::Value payload) {
  return check_object_payload(kEventPayload, std::move(payload));
}

std::expected<json::Value, EngineError> validate_graph_properties(json::Value properties) {
  return check_object_payload(kGraphProperties, std::move(properties));
}

std::expected<json::Value, EngineError> validate_vector_metadata(json::Value metadata) {
  return check_object_payload(kVectorMetadata, std::move(metadata));
}

std::expected<void, EngineError> validate_json_document_limits(const json::Value& document) {
  // Must stay first: max_array_length below calls itself once per nesting level, and this check
  // bounds how far it can go.
  if (too_deep(document)) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.json_document_too_deep",
                                                  "JSON document exceeds the maximum nesting depth"));
  }
  auto size = compact_json_size(document);
  if (!size) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.json_value", "JSON value cannot be serialized: " + size.error()));
  }
  if (*size > kMaxPayloadEncodedBytes) {
    return std::unexpected(EngineError::size_limit("invalid_argument.engine.json_document_too_large",
                                                   "JSON document exceeds the maximum encoded size", *size,
                                                   kMaxPayloadEncodedBytes));
  }
  // The size limit does not cover this case: an array of 1000001 zeros takes 2 + 1000000 + 1000001
  // = 2000003 bytes, well under 16 MiB, and is refused only here.
  if (max_array_length(document) > kMaxJsonArrayLength) {
    return std::unexpected(EngineError::new_error("invalid_argument.engine.json_array_too_large",
                                                  "JSON document contains an oversized array"));
  }
  return {};
}

std::expected<void, EngineError> check_json_path_segment_count(std::size_t segments) {
  // Exactly 256 segments pass. validate_json_path_limits calls this before it looks at a single
  // key, so an overlong path is refused without reading its segments.
  if (segments > kMaxJsonPathSegments) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.json_path_too_long", "JSON path has too many segments"));
  }
  return {};
}

std::expected<std::pair<double, json::Value>, EngineError> validate_graph_edge_weight(double weight,
                                                                                       json::Value properties) {
  // Negative weights and zero are accepted; just NaN and the infinities are refused. The
  // properties are not examined here.
  if (!std::isfinite(weight)) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.graph_edge_weight", "graph edge weight must be finite"));
  }
  return std::pair<double, json::Value>{weight, std::move(properties)};
}

std::expected<void, EngineError> validate_embedding_values(std::span<const float> values) {
  constexpr std::string_view code = "invalid_argument.engine.vector_embedding";
  // Tested before the scan, so an empty embedding is refused by its count and the scan below never
  // covers more than 32768 values.
  if (values.size() < kMinEmbeddingDimension || values.size() > kMaxEmbeddingDimension) {
    return std::unexpected(EngineError::new_error(code, "vector embedding dimension is outside the supported range"));
  }
  if (!all_finite_f32(values)) {
    return std::unexpected(EngineError::new_error(code, "vector embedding contains a non-finite value"));
  }
  return {};
}

std::expected<std::vector<float>, EngineError> validate_vector_embedding(std::vector<float> values) {
  // The vector is viewed as a span for the check, then moved into the result, so the floats are
  // not copied.
  if (auto checked = validate_embedding_values(values); !checked) return std::unexpected(std::move(checked.error()));
  return values;
}

}  // namespace velmor::engine
