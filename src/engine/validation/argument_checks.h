#pragma once
// The checks a command handler applies to its arguments before it binds its
// scope to the database: the same rules as the engine's validators, with the
// same checks, order, messages, codes and details, so a bad argument is
// refused before the open check, the branch lookup or any read or write.
//
// Every check returns the accepted value or the EngineError of the refusal;
// the handler converts that error into its executor error (which keeps the
// engine code, message and details) and returns at once.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error/engine_error.h"
#include "engine/validation/graph_binding_target.h"
#include "storage/base/bytes.h"

namespace velmor::engine {

// Space rule ("_system_" and every other leading "_" reserved).
std::expected<std::string, EngineError> validate_product_space_arg(std::string_view space);
// JSON document id rule.
std::expected<std::string, EngineError> validate_json_document_id_arg(std::string_view id);
// Graph name rule, then the reserved leading "_", then the slash.
std::expected<std::string, EngineError> validate_graph_name_arg(std::string name);
// Vector collection name rule.
std::expected<std::string, EngineError> validate_vector_collection_name_arg(std::string name);
// JSON index name rule.
std::expected<std::string, EngineError> validate_json_index_name_arg(std::string name);
// KV key rule: not empty.
std::expected<storage::Bytes, EngineError> validate_kv_key_arg(storage::Bytes key);
// Graph edge type rule.
std::expected<std::string, EngineError> validate_graph_edge_type_arg(std::string edge_type);
// Graph binding key rule on the key; branch and space were checked already.
std::expected<GraphBindingTarget, EngineError> validate_graph_binding_key_arg(PrimitiveKind primitive,
                                                                              std::optional<std::string> branch,
                                                                              std::string space, std::string key);
// Embedding model rule.
std::expected<std::string, EngineError> validate_embedding_model_arg(std::string model);
// Event type rule.
std::expected<std::string, EngineError> validate_event_type_arg(std::string event_type);

// One vector filter condition: the field through the metadata field rule, then
// a number value must be finite ("vector metadata filter number must be
// finite"). `number` is the condition's value when that value is a number;
// null, bool and string values are not checked.
std::expected<void, EngineError> validate_vector_filter(std::string_view field, std::optional<double> number);

// JSON document id rule, for the commands that name one document.
std::expected<std::string, EngineError> check_json_document_id(std::string id);
// A listing prefix: absent or empty means no prefix (the empty prefix is
// dropped, not refused); any other prefix goes through the id rule.
std::expected<std::optional<std::string>, EngineError> check_json_prefix(std::optional<std::string> prefix);
// A start id (cursor or scan start): absent gives none; a present one goes
// through the id rule, so an empty start id is refused.
std::expected<std::optional<std::string>, EngineError> check_json_start_key(std::optional<std::string> start);

}  // namespace velmor::engine
