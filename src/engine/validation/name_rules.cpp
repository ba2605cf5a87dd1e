/*
 * Holds the naming rules for JSON, graph, vector, event and KV arguments. The *_rule functions
 * only judge a view, and most validate_* functions wrap one of them and return an owned value: the
 * plain form moves its argument through, the _str form copies a view. A rule runs its general text
 * check first and then its own extra tests, stopping at the first refusal, so the order decides
 * which error a caller sees. Nothing is trimmed or rewritten, so an accepted name is the exact
 * text that was given. The functions share no mutable state.
 */
#include "engine/validation/name_rules.h"

#include <array>
#include <utility>

#include "engine/validation/text_rules.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {
namespace {

EngineError error(std::string_view code, std::string_view message) {
  return EngineError::new_error(code, std::string(message));
}

// The empty test must come first, because front() on an empty view is undefined.
bool has_leading_underscore(std::string_view text) { return !text.empty() && text.front() == '_'; }
bool has_slash(std::string_view text) { return text.find('/') != std::string_view::npos; }

// Hands back an owned input once its check passed.
template <class Value>
std::expected<Value, EngineError> accept(std::expected<void, EngineError> checked, Value value) {
  // On refusal the value is dropped and only the error travels on. On success the by-value
  // parameter is moved out, so an owned string is not copied again.
  if (!checked) return std::unexpected(std::move(checked.error()));
  return value;
}

}  // namespace

std::expected<void, EngineError> json_index_name_rule(std::string_view name) {
  if (auto r = validate_json_identifier(name, kMaxJsonIndexNameBytes, "invalid_argument.engine.json_index_name",
                                        "JSON index name");
      !r) {
    return r;
  }
  // The reserved prefix has a code of its own, so callers can tell a reserved name from a
  // malformed one.
  if (has_leading_underscore(name)) {
    return std::unexpected(error("invalid_argument.engine.json_index_name_reserved",
                                 "JSON index name is reserved for engine internals"));
  }
  return {};
}

std::expected<void, EngineError> graph_name_rule(std::string_view name) {
  constexpr std::string_view code = "invalid_argument.engine.graph_name";
  if (auto r = validate_graph_identifier(name, kMaxGraphNameBytes, code, "graph name"); !r) return r;
  // This runs before the slash test, so a name such as "_a/b" that passed the identifier check is
  // reported as reserved, not as containing a slash.
  if (has_leading_underscore(name)) {
    return std::unexpected(
        error("invalid_argument.engine.graph_name_reserved", "graph name is reserved for engine internals"));
  }
  // The slash refusal shares its code with the identifier check above; only the message differs.
  if (has_slash(name)) return std::unexpected(error(code, "graph name must not contain `/`"));
  return {};
}

// Unlike graph names, node ids get no underscore or slash test here, so whatever the identifier
// check accepts is accepted.
std::expected<void, EngineError> node_id_rule(std::string_view id) {
  return validate_graph_identifier(id, kMaxGraphNodeIdBytes, "invalid_argument.engine.graph_node_id",
                                   "graph node id");
}

std::expected<void, EngineError> graph_edge_type_rule(std::string_view edge_type) {
  if (auto r = validate_graph_identifier(edge_type, kMaxGraphEdgeTypeBytes,
                                         "invalid_argument.engine.graph_edge_type", "graph edge type");
      !r) {
    return r;
  }
  // Edge types have the reserved-prefix test of graph names but not their slash test.
  if (has_leading_underscore(edge_type)) {
    return std::unexpected(error("invalid_argument.engine.graph_edge_type_reserved",
                                 "graph edge type is reserved for engine internals"));
  }
  return {};
}

// The key belongs to a record of another primitive, and neither the reserved-prefix test nor the
// slash test of graph names is applied to it here.
std::expected<void, EngineError> graph_binding_key_rule(std::string_view key) {
  return validate_graph_identifier(key, kMaxGraphBindingKeyBytes, "invalid_argument.engine.graph_binding",
                                   "graph binding key");
}

// As with edge types, a leading "_" is refused after the identifier check, and no slash test is
// added here.
std::expected<void, EngineError> type_name_rule(std::string_view name) {
  if (auto r = validate_graph_identifier(name, kMaxGraphTypeNameBytes, "invalid_argument.engine.graph_type_name",
                                         "graph type name");
      !r) {
    return r;
  }
  if (has_leading_underscore(name)) {
    return std::unexpected(error("invalid_argument.engine.graph_type_name_reserved",
                                 "graph type name is reserved for engine internals"));
  }
  return {};
}

std::expected<void, EngineError> vector_collection_name_rule(std::string_view name) {
  constexpr std::string_view code = "invalid_argument.engine.vector_collection";
  if (auto r = validate_bounded_text(name, kMaxVectorCollectionNameBytes, false, code, "vector collection name");
      !r) {
    return r;
  }
  // The order is the same as for graph names: text check, reserved prefix, then slash. A name with
  // both faults gets the reserved code.
  if (has_leading_underscore(name)) {
    return std::unexpected(error("invalid_argument.engine.vector_collection_reserved",
                                 "vector collection name is reserved for engine internals"));
  }
  if (has_slash(name)) return std::unexpected(error(code, "vector collection name must not contain `/`"));
  return {};
}

// No test follows the bounded text check, so the reserved prefix and slash refusals of collection
// names are not applied to keys here.
std::expected<void, EngineError> vector_key_rule(std::string_view key) {
  return validate_bounded_text(key, kMaxVectorKeyBytes, true, "invalid_argument.engine.vector_key", "vector key");
}

// The three tests are written out here, and all refusals share one code. A leading "_" is not
// tested, so "_audit" is not refused for it.
std::expected<void, EngineError> event_type_rule(std::string_view event_type) {
  constexpr std::string_view code = "invalid_argument.engine.event_type";
  if (is_blank_text(event_type)) return std::unexpected(error(code, "event type must not be empty"));
  // The length is counted in bytes, not characters, and a type of exactly the maximum is accepted.
  // The error carries both the actual size and the limit.
  if (event_type.size() > kMaxEventTypeBytes) {
    return std::unexpected(EngineError::size_limit(code, "event type exceeds the maximum length", event_type.size(),
                                                   kMaxEventTypeBytes));
  }
  // The search covers the view's whole length, so a zero byte in the middle or at the end is found
  // too.
  if (event_type.find('\0') != std::string_view::npos) {
    return std::unexpected(error(code, "event type contains an unsupported control byte"));
  }
  return {};
}

std::expected<void, EngineError> json_document_id_rule(std::string_view id) {
  return validate_json_identifier(id, kMaxJsonDocumentIdBytes, "invalid_argument.engine.json_document_id",
                                  "JSON document id");
}

// Being non-empty is the only condition: no length or content is tested, and a key of one zero
// byte passes. The bytes are copied only after the test.
std::expected<storage::Bytes, EngineError> validate_kv_key(storage::BytesView key) {
  if (key.empty()) return std::unexpected(error("invalid_argument.engine.kv_key", "KV key must not be empty"));
  return storage::Bytes(key.begin(), key.end());
}

// Same rule, code and message as validate_kv_key, which must be kept in step by hand. This form
// takes ownership and returns the key without another copy.
std::expected<storage::Bytes, EngineError> validate_kv_key_copy(storage::Bytes key) {
  if (key.empty()) return std::unexpected(error("invalid_argument.engine.kv_key", "KV key must not be empty"));
  return key;
}

std::expected<std::string, EngineError> validate_json_document_id(std::string_view id) {
  // The rule and the copy both only read id, so it does not matter which argument is evaluated
  // first.
  return accept(json_document_id_rule(id), std::string(id));
}

std::expected<std::string, EngineError> validate_json_index_name(std::string name) {
  // The rule needs a statement of its own. Inside the accept call its view and the move of name
  // would be unsequenced relative to each other in order, and the rule could read a string already
  // moved from. The other owned forms below follow the same pattern.
  auto checked = json_index_name_rule(name);
  return accept(std::move(checked), std::move(name));
}
std::expected<std::string, EngineError> validate_json_index_name_str(std::string_view name) {
  return accept(json_index_name_rule(name), std::string(name));
}

// This gives a verdict only, so the caller keeps using its own key text.
std::expected<void, EngineError> validate_json_path_key(std::string_view key) {
  return validate_json_identifier(key, kMaxJsonPathKeyBytes, "invalid_argument.engine.json_path", "JSON path key");
}

std::expected<std::string, EngineError> validate_graph_name(std::string name) {
  auto checked = graph_name_rule(name);
  return accept(std::move(checked), std::move(name));
}
std::expected<std::string, EngineError> validate_graph_name_str(std::string_view name) {
  return accept(graph_name_rule(name), std::string(name));
}

std::expected<std::string, EngineError> validate_node_id(std::string id) {
  auto checked = node_id_rule(id);
  return accept(std::move(checked), std::move(id));
}
std::expected<std::string, EngineError> validate_node_id_str(std::string_view id) {
  return accept(node_id_rule(id), std::string(id));
}

std::expected<std::string, EngineError> validate_graph_edge_type(std::string edge_type) {
  auto checked = graph_edge_type_rule(edge_type);
  return accept(std::move(checked), std::move(edge_type));
}
std::expected<std::string, EngineError> validate_graph_edge_type_str(std::string_view edge_type) {
  return accept(graph_edge_type_rule(edge_type), std::string(edge_type));
}

std::expected<GraphBindingTarget, EngineError> validate_graph_binding_key(PrimitiveKind primitive,
                                                                          std::optional<std::string> branch,
                                                                          std::string space, std::string key) {
  // The key is judged while the function still owns it, before the moves below. Branch and space
  // go into the target unchecked, so they must have been validated by the caller.
  if (auto checked = graph_binding_key_rule(key); !checked) return std::unexpected(std::move(checked.error()));
  return GraphBindingTarget{primitive, std::move(branch), std::move(space), std::move(key)};
}

std::expected<GraphBindingTarget, EngineError> validate_graph_binding_key_str(PrimitiveKind primitive,
                                                                              std::optional<std::string_view> branch,
                                                                              std::string_view space,
                                                                              std::string_view key) {
  if (auto checked = graph_binding_key_rule(key); !checked) return std::unexpected(std::move(checked.error()));
  // An absent branch stays absent, while a present but empty one becomes a present empty string.
  // The target owns its text and does not depend on the caller's views afterwards.
  std::optional<std::string> owned_branch;
  if (branch) owned_branch.emplace(*branch);
  return GraphBindingTarget{primitive, std::move(owned_branch), std::string(space), std::string(key)};
}

std::expected<std::string, EngineError> validate_type_name(std::string name) {
  auto checked = type_name_rule(name);
  return accept(std::move(checked), std::move(name));
}
std::expected<std::string, EngineError> validate_type_name_str(std::string_view name) {
  return accept(type_name_rule(name), std::string(name));
}

// validate_property_definitions calls this for each property name. No reserved-prefix or slash
// test is added here.
std::expected<void, EngineError> validate_graph_property_name(std::string_view name) {
  return validate_graph_identifier(name, kMaxGraphPropertyNameBytes, "invalid_argument.engine.graph_property_name",
                                   "graph property name");
}

std::expected<void, EngineError> validate_link_cardinality_hint(std::string_view hint) {
  constexpr std::string_view code = "invalid_argument.engine.graph_type_hint";
  // The identifier check comes first, so a hint it refuses gets that check's message and not the
  // list of accepted values. Both refusals use the same code.
  if (auto r = validate_graph_identifier(hint, kMaxLinkCardinalityBytes, code, "graph link cardinality hint"); !r) {
    return r;
  }
  constexpr std::array<std::string_view, 4> kAccepted = {"one-to-one", "one-to-many", "many-to-one",
                                                         "many-to-many"};
  // The comparison is exact: "one-to-many" passes, while "One-To-Many" and "one_to_many" do not.
  for (auto accepted : kAccepted) {
    if (hint == accepted) return {};
  }
  return std::unexpected(
      error(code, "graph link cardinality must be one of one-to-one, one-to-many, many-to-one, many-to-many"));
}

std::expected<std::string, EngineError> validate_vector_collection_name(std::string name) {
  auto checked = vector_collection_name_rule(name);
  return accept(std::move(checked), std::move(name));
}
std::expected<std::string, EngineError> validate_vector_collection_name_str(std::string_view name) {
  return accept(vector_collection_name_rule(name), std::string(name));
}

std::expected<std::string, EngineError> validate_vector_key(std::string key) {
  auto checked = vector_key_rule(key);
  return accept(std::move(checked), std::move(key));
}
std::expected<std::string, EngineError> validate_vector_key_str(std::string_view key) {
  return accept(vector_key_rule(key), std::string(key));
}

std::expected<void, EngineError> validate_metadata_field_name(std::string_view field) {
  constexpr std::string_view code = "invalid_argument.engine.vector_metadata_field";
  if (auto r = validate_bounded_text(field, kMaxVectorMetadataFieldBytes, false, code, "vector metadata field"); !r) {
    return r;
  }
  // A dot or slash would read as a path into nested metadata, so "a.b" and "a/b" are refused. A
  // leading "_" is not tested here.
  if (field.find('.') != std::string_view::npos || has_slash(field)) {
    return std::unexpected(error(code, "vector metadata field must be a top-level field name"));
  }
  return {};
}

std::expected<std::string, EngineError> validate_embedding_model(std::string model) {
  // The rule has no separate function. As in the other owned forms, the check finishes before the
  // model string is moved.
  auto checked = validate_json_identifier(model, kMaxEmbeddingModelBytes, "invalid_argument.engine.embedding_model",
                                          "embedding model");
  return accept(std::move(checked), std::move(model));
}

std::expected<std::string, EngineError> validate_event_type(std::string event_type) {
  auto checked = event_type_rule(event_type);
  return accept(std::move(checked), std::move(event_type));
}
std::expected<std::string, EngineError> validate_event_type_str(std::string_view event_type) {
  return accept(event_type_rule(event_type), std::string(event_type));
}

std::expected<std::string, EngineError> validate_artifact_identity_component(std::string component) {
  // An empty, oversized or zero-byte component gets the same code and message, so the error does
  // not tell which test failed. The size is in bytes, and exactly the maximum passes.
  if (component.empty() || component.size() > kMaxArtifactComponentBytes ||
      component.find('\0') != std::string::npos) {
    return std::unexpected(error("invalid_argument.engine.vector_artifact",
                                 "artifact source id is not a valid vector artifact identity component"));
  }
  return component;
}

}  // namespace velmor::engine
