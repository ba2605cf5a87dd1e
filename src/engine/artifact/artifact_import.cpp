/*
 * Turns the decoded steps of a bundle into ordinary service calls on a database.
 * import_artifact_bundle drives the run: it decodes all branches, settles one clock, prepares
 * branches and spaces under an import timestamp window, then merges the steps of all branches into
 * one sorted list. import_artifact_records takes one step, sets the timestamp for the next commit
 * and dispatches on the step's type to a replay function. Those functions own the step, parse the
 * JSON it carries, validate names and values, and hand the result to the service for that kind of
 * data. Errors travel back as EngineError values, and the first one ends the import.
 */
#include "engine/artifact/artifact_import.h"

#include <algorithm>

#include "core/json/normalize.h"
#include "core/json/reader.h"
#include "core/text/utf8.h"
#include "engine/artifact/branch_export.h"
#include "engine/branch/branch_operations.h"
#include "engine/codec/graph_records.h"
#include "engine/control/database.h"
#include "engine/data/event/event_service.h"
#include "engine/data/graph/graph_service.h"
#include "engine/data/json/document_limits.h"
#include "engine/data/json/json_service.h"
#include "engine/data/kv/kv_service.h"
#include "engine/validation/property_definition.h"
#include "engine/data/vector/vector_service.h"
#include "engine/space/product_spaces.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"
#include "engine/validation/link_type_definition.h"
#include "engine/validation/text_rules.h"

namespace velmor::engine {

namespace {

// Holds the same text as the code behind payload_malformed, so a caller sees one code whether the
// framing, the embedded JSON or the event order of a payload is at fault.
constexpr std::string_view kImportPayloadCode = "corruption.engine.artifact_payload";

// A JSON text carried by a record: one value, whitespace after it, at most
// 128 levels; objects as ordered maps, like every stored dynamic value.
std::expected<json::Value, EngineError> read_record_json(std::string_view text) {
  // The section reader passes JSON fields on without looking at their encoding, so this is where
  // those bytes are checked, before the parser sees them.
  if (!is_valid_utf8(text)) return std::unexpected(payload_json_error("invalid unicode code point"));
  auto value = json::parse(text);
  if (!value) return std::unexpected(payload_json_error(value.error().message));
  json::normalize_dynamic(*value);
  return std::move(*value);
}

// All pairs of a batch share one timestamp. Every key is validated before the scope is opened, so
// one refused key leaves the whole run unwritten.
std::expected<void, EngineError> replay_kv(Database& db, const std::string& branch, const std::string& space,
                                           ImportKvBatch batch) {
  std::vector<KvEntry> entries;
  entries.reserve(batch.pairs.size());
  for (auto& [key, value] : batch.pairs) {
    // The batch is owned by value, so key and value are moved out of it; the pair is not read
    // again afterwards.
    auto checked = validate_kv_key_copy(std::move(key));
    if (!checked) return std::unexpected(std::move(checked.error()));
    entries.push_back(KvEntry{std::move(*checked), std::move(value)});
  }
  auto scope = db.data_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // One commit for the whole run; duplicate keys refuse the batch before
  // anything is written.
  auto put = kv_batch_put(*scope, std::move(entries));
  if (!put) return std::unexpected(std::move(put.error()));
  return {};
}

// The document text is parsed before scope and id are looked at, so a record with several faults
// reports the JSON one first. The write comes last, after id and document limits have passed.
std::expected<void, EngineError> replay_json(Database& db, const std::string& branch, const std::string& space,
                                             ImportJsonDocument doc) {
  auto value = read_record_json(doc.document);
  if (!value) return std::unexpected(std::move(value.error()));
  auto scope = db.data_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (auto id = validate_json_identifier(doc.document_id, 65535, "invalid_argument.engine.json_document_id",
                                         "JSON document id");
      !id) {
    return std::unexpected(std::move(id.error()));
  }
  // The limits are checked on the parsed and normalized value, and the value they hand back is the
  // one stored.
  auto limited = check_json_document_limits(std::move(*value));
  if (!limited) return std::unexpected(std::move(limited.error()));
  auto set = json_set_document(*scope, doc.document_id, JsonPath(), std::move(*limited));
  if (!set) return std::unexpected(std::move(set.error()));
  return {};
}

// Appends one event and keeps the sequence dense. The timestamp travels inside the replayed event,
// in addition to the commit timestamp that import_artifact_records has already set.
std::expected<void, EngineError> replay_event(Database& db, const std::string& branch, const std::string& space,
                                              ImportEvent event, std::uint64_t timestamp) {
  auto payload = read_record_json(event.payload);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto scope = db.data_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto count = event_count(*scope);
  if (!count) return std::unexpected(std::move(count.error()));
  // Sequences count from zero, so the next event must carry exactly the number already stored.
  // With three events in the space only sequence 3 is accepted; 5 is refused with "expected 3,
  // artifact carries 5", and a repeated 2 is refused as well. This also means that events must
  // reach this function in sequence order.
  if (*count != event.sequence) {
    return std::unexpected(EngineError::new_error(kImportPayloadCode, "event sequence gap: expected " +
                                                                            std::to_string(*count) +
                                                                            ", artifact carries " +
                                                                            std::to_string(event.sequence)));
  }
  auto type = validate_event_type(std::move(event.event_type));
  if (!type) return std::unexpected(std::move(type.error()));
  auto checked = validate_event_payload(std::move(*payload));
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The import call takes a list, here always of one event, because each event is a step of its
  // own with its own timestamp.
  std::vector<ReplayedEvent> events;
  events.push_back(ReplayedEvent{std::move(*type), std::move(*checked), timestamp});
  return import_event_record(*scope, std::move(events));
}

// Rebuilds a collection from its config text. Only the dimension and the metric are read from it;
// other members are ignored.
std::expected<void, EngineError> replay_collection(Database& db, const std::string& branch, const std::string& space,
                                                   ImportVectorCollection record) {
  auto config = read_record_json(record.config);
  if (!config) return std::unexpected(std::move(config.error()));
  // These defaults stand when the config is not an object or a member is absent or of another JSON
  // type. A dimension of 0 is not judged here but goes to check_collection_dimension like any
  // other number.
  std::uint64_t dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;
  if (config->is_object()) {
    if (const json::Value* d = config->find("dimension"); d != nullptr && d->is_u64()) dimension = d->as_u64();
    // Names match exactly and in lower case. A string that matches none of the three is an error
    // rather than a fall back to cosine, since a wrong metric would change what distances mean.
    if (const json::Value* m = config->find("metric"); m != nullptr && m->is_string()) {
      const std::string& name = m->as_string();
      if (name == "cosine") {
        metric = VectorMetric::Cosine;
      } else if (name == "euclidean") {
        metric = VectorMetric::Euclidean;
      } else if (name == "dot_product") {
        metric = VectorMetric::DotProduct;
      } else {
        return std::unexpected(payload_malformed("unknown vector metric `" + name + "`"));
      }
    }
  }
  auto scope = db.vector_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto name = validate_vector_collection_name(std::move(record.collection));
  if (!name) return std::unexpected(std::move(name.error()));
  // Dimension and metric are checked together before creation, and the checked result is what the
  // collection is created from.
  auto checked = check_collection_dimension(dimension, metric);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto created = create_vector_collection(*scope, *name, std::move(*checked));
  if (!created) return std::unexpected(std::move(created.error()));
  return {};
}

// Writes one vector into its collection. All parts are validated before the upsert, so a refused
// record leaves nothing behind.
std::expected<void, EngineError> replay_vector(Database& db, const std::string& branch, const std::string& space,
                                               ImportVector record) {
  // Stays empty when the record carries no metadata. That differs from metadata whose text is the
  // JSON value null, which is parsed and put to the validator.
  std::optional<json::Value> metadata;
  if (record.metadata) {
    auto value = read_record_json(*record.metadata);
    if (!value) return std::unexpected(std::move(value.error()));
    auto checked = validate_vector_metadata(std::move(*value));
    if (!checked) return std::unexpected(std::move(checked.error()));
    metadata = std::move(*checked);
  }
  auto scope = db.vector_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto collection = validate_vector_collection_name(std::move(record.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto key = validate_vector_key(std::move(record.key));
  if (!key) return std::unexpected(std::move(key.error()));
  auto embedding = validate_vector_embedding(std::move(record.embedding));
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  auto upserted = upsert_vector(*scope, *collection, std::move(*key), std::move(*embedding), std::move(metadata));
  if (!upserted) return std::unexpected(std::move(upserted.error()));
  return {};
}

// ---- graphs ----------------------------------------------------------------

const json::Value* member(const json::Value& object, std::string_view key) {
  // Treats a value that is not an object as one without members, so callers can probe nested JSON
  // without checking its type first. The pointer leads into the given object and is good only
  // while that object lives unchanged.
  return object.is_object() ? object.find(key) : nullptr;
}

// A missing member and one that is not a string both come back as an empty string; the type name
// validators that receive it decide whether that is acceptable.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// {<name>: {"value_type"?, "required"?}}; anything but an object defines none.
std::expected<GraphPropertyMap, EngineError> read_ontology_property_definitions(const json::Value* value) {
  // Collected as a list first, because validate_property_definitions takes pairs and returns the
  // map.
  std::vector<std::pair<std::string, GraphPropertyDef>> definitions;
  if (value != nullptr && value->is_object()) {
    for (const auto& [name, definition] : value->as_object()) {
      std::optional<std::string> value_type;
      if (const json::Value* t = member(definition, "value_type"); t != nullptr && t->is_string()) {
        value_type = t->as_string();
      }
      const json::Value* required = member(definition, "required");
      // Only the JSON value true makes a property required. An absent member, the number 1 or the
      // string "true" all leave it optional.
      auto built = build_property_definition(std::move(value_type), required != nullptr && required->is_bool() &&
                                                                         required->as_bool());
      if (!built) return std::unexpected(std::move(built.error()));
      definitions.emplace_back(name, std::move(*built));
    }
  }
  return validate_property_definitions(std::move(definitions));
}

// Rebuilds a graph's ontology through the ordinary ontology operations: every
// object type, then every link type, then the freeze, each its own commit at
// the graph record's timestamp.
std::expected<void, EngineError> import_graph_ontology(Database& db, const std::string& branch,
                                                       const std::string& space, const std::string& graph,
                                                       std::uint64_t timestamp, std::string_view text) {
  // The parsed value must outlive both loops, since the object and link type pointers below lead
  // into it.
  auto ontology = read_record_json(text);
  if (!ontology) return std::unexpected(std::move(ontology.error()));
  const json::Value* objects = member(*ontology, "object_types");
  // The conditional yields a temporary array that the range-for keeps alive for the whole loop. A
  // missing or non-array member gives an empty array, so the loop simply does not run.
  for (const json::Value& element : objects != nullptr && objects->is_array() ? objects->as_array() : json::Array{}) {
    auto name = validate_type_name(text_member(element, "name"));
    if (!name) return std::unexpected(std::move(name.error()));
    auto properties = read_ontology_property_definitions(member(element, "properties"));
    if (!properties) return std::unexpected(std::move(properties.error()));
    // A set timestamp serves the next commit only, so it is set again before every definition.
    // Without this, just the first commit after the step began would be dated by the artifact. It
    // comes after validation, when only opening the scope still stands before the write.
    db.set_next_commit_timestamp(timestamp);
    auto scope = db.data_scope(branch, space);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto defined = define_graph_object_type(*scope, graph, OntologyObjectType{std::move(*name), std::move(*properties)});
    if (!defined) return std::unexpected(std::move(defined.error()));
  }
  // Link types name their source and target object types, so they come second, when the object
  // types listed in this ontology are already defined.
  const json::Value* links = member(*ontology, "link_types");
  for (const json::Value& element : links != nullptr && links->is_array() ? links->as_array() : json::Array{}) {
    auto name = validate_type_name(text_member(element, "name"));
    if (!name) return std::unexpected(std::move(name.error()));
    auto source = validate_type_name(text_member(element, "source"));
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = validate_type_name(text_member(element, "target"));
    if (!target) return std::unexpected(std::move(target.error()));
    // Stays empty when the member is missing or not a string, which leaves the choice to
    // validate_link_type_definition.
    std::optional<std::string> cardinality;
    if (const json::Value* c = member(element, "cardinality"); c != nullptr && c->is_string()) {
      cardinality = c->as_string();
    }
    auto properties = read_ontology_property_definitions(member(element, "properties"));
    if (!properties) return std::unexpected(std::move(properties.error()));
    // The link validator takes a list of pairs, so the validated map is copied back into one.
    std::vector<std::pair<std::string, GraphPropertyDef>> listed(properties->begin(), properties->end());
    auto link = validate_link_type_definition(std::move(*name), std::move(*source), std::move(*target),
                                              std::move(cardinality), std::move(listed));
    if (!link) return std::unexpected(std::move(link.error()));
    db.set_next_commit_timestamp(timestamp);
    auto scope = db.data_scope(branch, space);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto defined = define_graph_link_type(*scope, graph,
                                          OntologyLinkType{std::move(link->name), std::move(link->source),
                                                           std::move(link->target), std::move(link->cardinality),
                                                           std::move(link->properties)});
    if (!defined) return std::unexpected(std::move(defined.error()));
  }
  // Only the exact text "Frozen" freezes; "frozen", any other status or none leaves the ontology
  // open. The freeze must stay last, so that the definitions above are made while the ontology can
  // still be changed.
  if (const json::Value* status = member(*ontology, "status");
      status != nullptr && status->is_string() && status->as_string() == "Frozen") {
    db.set_next_commit_timestamp(timestamp);
    auto scope = db.data_scope(branch, space);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto frozen = freeze_graph_ontology(*scope, graph);
    if (!frozen) return std::unexpected(std::move(frozen.error()));
  }
  return {};
}

// Creates the graph, then its ontology if the record has one. The creation uses the commit
// timestamp that import_artifact_records has set; the parameter is there for the further commits
// of the ontology.
std::expected<void, EngineError> replay_graph(Database& db, const std::string& branch, const std::string& space,
                                              ImportGraph record, std::uint64_t timestamp) {
  auto graph = validate_graph_name(std::move(record.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto scope = db.data_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto created = create_graph(*scope, *graph);
  if (!created) return std::unexpected(std::move(created.error()));
  // A graph without an ontology is complete after its creation.
  if (!record.ontology) return {};
  return import_graph_ontology(db, branch, space, *graph, timestamp, *record.ontology);
}

// A node's data is read by the node-data record rules, which hold its values
// to their rules while reading; any refusal is a malformed payload.
std::expected<GraphNodeData, EngineError> read_node_data(std::string_view text) {
  auto data = decode_graph_node_data(text);
  // The decoder's own error code is dropped and only its message is kept, so a bad node reports
  // the payload code like other unreadable JSON.
  if (!data) return std::unexpected(payload_json_error(data.error().message));
  return std::move(*data);
}

// Relies on the graph record having been replayed earlier. The payload decoder arranges that by
// giving the graph the smallest timestamp of its section and an ordinal ahead of all its records.
std::expected<void, EngineError> replay_graph_node(Database& db, const std::string& branch, const std::string& space,
                                                   ImportGraphNode record) {
  auto data = read_node_data(record.data);
  if (!data) return std::unexpected(std::move(data.error()));
  auto scope = db.data_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto graph = validate_graph_name(std::move(record.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto node = validate_node_id(std::move(record.node_id));
  if (!node) return std::unexpected(std::move(node.error()));
  auto added = add_graph_node(*scope, *graph, *node, std::move(*data));
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

// Builds the edge data member by member. Names and weight are checked after the JSON, and the edge
// is added only when all of them pass.
std::expected<void, EngineError> replay_graph_edge(Database& db, const std::string& branch, const std::string& space,
                                                   ImportGraphEdge record) {
  auto value = read_record_json(record.data);
  if (!value) return std::unexpected(std::move(value.error()));
  GraphEdgeData data;
  // Without a numeric weight the edge keeps the default that GraphEdgeData starts with.
  if (const json::Value* w = member(*value, "weight"); w != nullptr && w->is_number()) {
    // A JSON number is held as a double, an unsigned or a signed integer, and has to be read as
    // the kind it is. 0.5 is taken as it stands, 3 becomes 3.0, and -2 goes through the signed
    // branch. Integers beyond 2^53 may be rounded.
    data.weight = w->is_f64() ? w->as_f64() : w->is_u64() ? static_cast<double>(w->as_u64())
                                                          : static_cast<double>(w->as_i64());
  }
  // Any value under this key goes to the validator, whatever its JSON type; only a missing member
  // skips the check.
  if (const json::Value* p = member(*value, "properties"); p != nullptr) {
    auto checked = validate_graph_properties(*p);
    // The validator's code moves into the message text, because the error itself carries the
    // payload code.
    if (!checked) return std::unexpected(payload_json_error(checked.error().code() + ": " + checked.error().message()));
    data.properties = std::move(*checked);
  }
  auto scope = db.data_scope(branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto graph = validate_graph_name(std::move(record.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto src = validate_node_id(std::move(record.src));
  if (!src) return std::unexpected(std::move(src.error()));
  auto edge_type = validate_graph_edge_type(std::move(record.edge_type));
  if (!edge_type) return std::unexpected(std::move(edge_type.error()));
  auto dst = validate_node_id(std::move(record.dst));
  if (!dst) return std::unexpected(std::move(dst.error()));
  if (auto weight = validate_graph_edge_weight(data.weight, json::Value(json::Object{})); !weight) {
    return std::unexpected(std::move(weight.error()));
  }
  auto added = add_graph_edge(*scope, *graph, *src, *edge_type, *dst, std::move(data));
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

}  // namespace

// Opens with the same words as payload_malformed, so messages about framing and about JSON read
// alike.
EngineError payload_json_error(std::string_view reader_message) {
  return EngineError::new_error(kImportPayloadCode,
                                "artifact payload section is malformed: payload JSON decode failed: " +
                                    std::string(reader_message));
}

std::expected<void, EngineError> import_artifact_records(Database& database, const std::string& branch,
                                                         ArtifactImportRecord record) {
  // Set before the dispatch, so the first commit made by any replay function picks it up. Steps
  // that commit more than once, such as a graph with an ontology, have to set it again themselves.
  database.set_next_commit_timestamp(record.timestamp);
  // This reference stays valid through the visit, because only record.step is moved from; space
  // and timestamp are left untouched.
  const std::string& space = record.space;
  return std::visit(
      [&](auto&& step) -> std::expected<void, EngineError> {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, ImportKvBatch>) {
          return replay_kv(database, branch, space, std::move(step));
        } else if constexpr (std::is_same_v<T, ImportJsonDocument>) {
          return replay_json(database, branch, space, std::move(step));
        } else if constexpr (std::is_same_v<T, ImportEvent>) {
          return replay_event(database, branch, space, std::move(step), record.timestamp);
        } else if constexpr (std::is_same_v<T, ImportVectorCollection>) {
          return replay_collection(database, branch, space, std::move(step));
        } else if constexpr (std::is_same_v<T, ImportVector>) {
          return replay_vector(database, branch, space, std::move(step));
        } else if constexpr (std::is_same_v<T, ImportGraph>) {
          return replay_graph(database, branch, space, std::move(step), record.timestamp);
        } else if constexpr (std::is_same_v<T, ImportGraphNode>) {
          return replay_graph_node(database, branch, space, std::move(step));
        } else {
          // The last branch takes whatever the tests above did not name, which is ImportGraphEdge.
          // A new kind of step needs a test of its own, or it ends up here.
          return replay_graph_edge(database, branch, space, std::move(step));
        }
      },
      std::move(record.step));
}

// The steps below depend on their order. Checks that can refuse the bundle come as early as they
// can: a payload that does not decode is refused while the database is still untouched.
std::expected<std::vector<BranchImportSummary>, EngineError> import_artifact_bundle(
    Database& database, const std::vector<BranchArtifact>& branches) {
  // 1. Decode everything before anything is written.
  auto decoded = read_artifact_payload(branches);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  // 2. The import clock: the earliest record timestamp of the bundle, raised
  // to the database's timestamp floor (its own creation commits come first).
  // A graph section holding only its header has no timestamp of its own; it
  // takes the clock, and alone it does not set it.
  std::optional<std::uint64_t> earliest;
  // Kept apart from earliest, because a bundle may hold steps of which none is dated, such as a
  // single graph header. Such a bundle still needs a clock, which is then the floor.
  bool any_step = false;
  for (const auto& steps : *decoded) {
    for (const auto& step : steps) {
      any_step = true;
      const auto* graph = std::get_if<ImportGraph>(&step.step);
      // A header-only graph carries 0 as a placeholder. Counting it would pull the earliest
      // timestamp down to 0.
      if (graph != nullptr && graph->header_only) continue;
      earliest = std::min(earliest.value_or(step.timestamp), step.timestamp);
      break;  // steps are sorted: the first dated step is the branch's earliest
    }
  }
  std::optional<std::uint64_t> clock;
  if (any_step) {
    const std::uint64_t floor = commit_timestamp_floor(database.storage());
    // With an earliest record at 500 and a floor of 700 the clock is 700; with an earliest record
    // at 900 it is 900. Without any step the clock stays empty.
    clock = std::max(earliest.value_or(floor), floor);
  }
  for (auto& steps : *decoded) {
    for (auto& step : steps) {
      const auto* graph = std::get_if<ImportGraph>(&step.step);
      // The clock is set here, since a header-only step is itself a step. The new timestamp can
      // leave the branch's list out of order; the global sort below puts that right.
      if (graph != nullptr && graph->header_only) step.timestamp = *clock;
    }
  }

  auto& slots = database.storage().timestamp_slots();
  // The window covers only the creation of branches and spaces. Replay runs after it has been
  // cleared and dates its commits one by one. An empty clock leaves the window unset.
  slots.set_import_timestamp_window(clock);
  // Written as a lambda so that every early return inside leads to the single line that clears the
  // window. A return placed directly in the outer function would skip it.
  auto prepare = [&]() -> std::expected<void, EngineError> {
    // 3. Target branches: new, or existing without any content.
    for (const BranchArtifact& branch : branches) {
      // The branches are listed anew in each round, after the creations of earlier rounds.
      auto ops = database.branch_ops();
      if (!ops) return std::unexpected(std::move(ops.error()));
      auto listed = list_branches(*ops);
      if (!listed) return std::unexpected(std::move(listed.error()));
      const bool exists = std::any_of(listed->begin(), listed->end(),
                                      [&](const BranchInfo& info) { return info.name == branch.name; });
      if (exists) {
        // The exporter decides what counts as content: an existing branch is accepted when its
        // export has no sections.
        auto probe = export_branch_artifact(database, branch.name);
        if (!probe) return std::unexpected(std::move(probe.error()));
        if (!probe->sections.empty()) {
          return std::unexpected(
              EngineError::new_error("conflict.engine.artifact_import", "import target branch already holds content"));
        }
        continue;
      }
      auto created = create_branch(*ops, branch.name);
      if (!created) return std::unexpected(std::move(created.error()));
    }
    // 4. Spaces, each created at the clock (an existing one commits nothing).
    for (const BranchArtifact& branch : branches) {
      // Runs after all target branches have passed, so a conflict on a later branch is found
      // before any space is made. Branches created before that conflict remain.
      for (const std::string& space : branch.spaces) {
        // Needed for each space, since every creation may be a commit of its own. Without a clock
        // no timestamp is requested.
        if (clock) database.set_next_commit_timestamp(*clock);
        auto scope = database.branch_scope(branch.name);
        if (!scope) return std::unexpected(std::move(scope.error()));
        auto made = create_space(*scope, space);
        if (!made) return std::unexpected(std::move(made.error()));
      }
    }
    return {};
  };
  auto prepared = prepare();
  // 5. The window never stays set, whatever happened.
  slots.set_import_timestamp_window(std::nullopt);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  // 6. One global order: timestamp, bundle branch, section, record.
  struct Tagged {
    // Position in the bundle. It is the second sort key and also the way back to the branch name,
    // once the steps of all branches are mixed.
    std::size_t branch;
    ArtifactImportRecord record;
  };
  std::vector<Tagged> all;
  for (std::size_t b = 0; b < decoded->size(); ++b) {
    // Empties the decoded steps by moving them, so decoded must not be read for its records from
    // here on.
    for (auto& step : (*decoded)[b]) all.push_back(Tagged{b, std::move(step)});
  }
  // A record at 100 in the second branch runs before one at 120 in the first; if both are at 100,
  // the first branch goes first. A graph's ordinal of -1 puts its creation ahead of the nodes and
  // edges that share its timestamp.
  std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
    if (a.record.timestamp != b.record.timestamp) return a.record.timestamp < b.record.timestamp;
    if (a.branch != b.branch) return a.branch < b.branch;
    if (a.record.section_ordinal != b.record.section_ordinal) return a.record.section_ordinal < b.record.section_ordinal;
    return a.record.record_ordinal < b.record.record_ordinal;
  });

  // 7. Replay.
  for (Tagged& tagged : all) {
    // The index fits because read_artifact_payload returns one list per branch, in the order of
    // the branches.
    if (auto r = import_artifact_records(database, branches[tagged.branch].name, std::move(tagged.record)); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  // 8. Summary.
  std::vector<BranchImportSummary> summary;
  // One entry per bundle branch, in bundle order, including branches without sections. The counts
  // come from the bundle and not from the steps replayed: three KV pairs joined in one batch still
  // count as three records.
  for (const BranchArtifact& branch : branches) {
    BranchImportSummary s;
    s.section_count = branch.sections.size();
    for (const auto& section : branch.sections) s.record_count += section.record_count;
    summary.push_back(s);
  }
  return summary;
}

}  // namespace velmor::engine
