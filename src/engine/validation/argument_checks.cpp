/*
 * Forwards command arguments to the engine's validators, so a refusal carries the validator's own
 * code and message. Owned strings and keys are moved through, while view arguments come back as a
 * new owned string. The prefix and start checks settle absent input first and pass the rest to
 * check_json_document_id. The vector filter check adds one test of its own, on the number.
 */
#include "engine/validation/argument_checks.h"

#include <cmath>
#include <utility>

#include "engine/validation/name_rules.h"
#include "engine/validation/names.h"

namespace velmor::engine {

std::expected<std::string, EngineError> validate_product_space_arg(std::string_view space) {
  return validate_product_space(space);
}

std::expected<std::string, EngineError> validate_json_document_id_arg(std::string_view id) {
  return validate_json_document_id(id);
}

std::expected<std::string, EngineError> validate_graph_name_arg(std::string name) {
  return validate_graph_name(std::move(name));
}

std::expected<std::string, EngineError> validate_vector_collection_name_arg(std::string name) {
  return validate_vector_collection_name(std::move(name));
}

std::expected<std::string, EngineError> validate_json_index_name_arg(std::string name) {
  return validate_json_index_name(std::move(name));
}

std::expected<storage::Bytes, EngineError> validate_kv_key_arg(storage::Bytes key) {
  return validate_kv_key_copy(std::move(key));
}

std::expected<std::string, EngineError> validate_graph_edge_type_arg(std::string edge_type) {
  return validate_graph_edge_type(std::move(edge_type));
}

std::expected<GraphBindingTarget, EngineError> validate_graph_binding_key_arg(PrimitiveKind primitive,
                                                                              std::optional<std::string> branch,
                                                                              std::string space, std::string key) {
  return validate_graph_binding_key(primitive, std::move(branch), std::move(space), std::move(key));
}

std::expected<std::string, EngineError> validate_embedding_model_arg(std::string model) {
  return validate_embedding_model(std::move(model));
}

std::expected<std::string, EngineError> validate_event_type_arg(std::string event_type) {
  return validate_event_type(std::move(event_type));
}

std::expected<void, EngineError> validate_vector_filter(std::string_view field, std::optional<double> number) {
  // The field goes first, so a condition wrong in both parts reports the field error.
  if (auto checked = validate_metadata_field_name(field); !checked) return checked;
  // An absent number skips this test. Zero and negative numbers pass, while NaN and both
  // infinities are refused.
  if (number && !std::isfinite(*number)) {
    return std::unexpected(
        EngineError::new_error("invalid_argument.engine.vector_filter", "vector metadata filter number must be finite"));
  }
  return {};
}

std::expected<std::string, EngineError> check_json_document_id(std::string id) {
  // The validator reads a view of id and returns its own copy, which serves only as the verdict;
  // the string handed back is the one passed in.
  auto checked = validate_json_document_id(id);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return id;
}

std::expected<std::optional<std::string>, EngineError> check_json_prefix(std::optional<std::string> prefix) {
  // This is a success without a value, so a caller must test the optional before using the prefix.
  if (!prefix || prefix->empty()) return std::optional<std::string>{};
  auto checked = check_json_document_id(std::move(*prefix));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::string>{std::move(*checked)};
}

std::expected<std::optional<std::string>, EngineError> check_json_start_key(std::optional<std::string> start) {
  // Only absence is settled here: a start of "" reaches the id rule, where a prefix of "" does
  // not.
  if (!start) return std::optional<std::string>{};
  auto checked = check_json_document_id(std::move(*start));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::string>{std::move(*checked)};
}

}  // namespace velmor::engine
