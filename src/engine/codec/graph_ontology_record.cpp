/*
 * Turns a graph ontology into its stored record and back. Encoding walks the object types and link
 * types and writes them as nested objects keyed by name, with one shared helper for the property
 * maps of both. Decoding runs in two passes: the record is first read into plain local strings and
 * maps, then each part is checked and moved into the result. Nothing reaches the caller until
 * every check has passed, and a check that fails after reading gives a fixed message under the
 * ontology record kind.
 */
#include "engine/codec/graph_ontology_record.h"

#include <array>
#include <utility>
#include <vector>

#include "engine/codec/record_envelope.h"
#include "engine/codec/record_kinds.h"
#include "engine/codec/record_reader.h"
#include "engine/codec/record_writer.h"
#include "engine/validation/link_type_definition.h"
#include "engine/validation/name_rules.h"

namespace velmor::engine {
namespace {

// A link type as read from the record, before any check. The name is kept outside, as the key of
// the map that holds it.
struct StoredLink {
  std::string source;
  std::string target;
  std::optional<std::string> cardinality;
  GraphPropertyMap properties;
};

// Writes the "properties" member into an object the caller still has open. Each entry is finished
// before the next one starts, and the caller finishes the parent.
void write_properties(RecordObjectWriter& parent, const GraphPropertyMap& properties) {
  auto object = parent.object("properties");
  for (const auto& [name, definition] : properties) {
    auto entry = object.object(name);
    entry.optional_text("value_type", definition.value_type);
    entry.boolean("required", definition.required);
    entry.finish();
  }
  object.finish();
}

// Counterpart of write_properties, used for object types and link types alike. It only fills the
// map; the value types and definitions are checked after the whole record has been read.
ReadResult read_properties(RecordReader& reader, int depth, GraphPropertyMap& properties) {
  return reader.read_map(
      [&](RecordReader& r, std::string name, int d) -> ReadResult {
        GraphPropertyDef definition;
        const std::array<RecordField, 2> fields = {optional_text_field("value_type", definition.value_type),
                                                   bool_field("required", definition.required)};
        if (auto read = r.read_record("StoredPropertyDef", fields, d); !read) return read;
        // Runs only once the entry has been read in full, so a failed read leaves no partial
        // definition behind. Should a name come twice, the later definition replaces the earlier
        // one.
        properties.insert_or_assign(std::move(name), std::move(definition));
        return {};
      },
      depth);
}

// The detail completes a sentence: "contains an unknown status" becomes "stored graph ontology
// contains an unknown status".
EngineError ontology_error(std::string_view detail) {
  return record_check_error(kGraphOntologyRecord, "stored graph ontology " + std::string(detail));
}

// Gives the validators the list form they take. The map is taken by value, so its definitions can
// be moved out, while the names are copied because map keys are const.
std::vector<std::pair<std::string, GraphPropertyDef>> as_list(GraphPropertyMap properties) {
  std::vector<std::pair<std::string, GraphPropertyDef>> list;
  for (auto& entry : properties) list.emplace_back(entry.first, std::move(entry.second));
  return list;
}

// Checks the value type of each property, stopping at the first bad one. An empty map passes.
bool hints_valid(const GraphPropertyMap& properties) {
  for (const auto& [name, definition] : properties) {
    if (!validate_property_value_type(definition.value_type)) return false;
  }
  return true;
}

}  // namespace

storage::Bytes encode_stored_graph_ontology(const GraphOntology& ontology) {
  RecordWriter writer;
  auto object = writer.object();
  object.text("graph", ontology.graph);
  // Any status other than Frozen is written as "draft"; the decoder accepts exactly these two
  // words.
  object.text("status", ontology.status == GraphOntologyStatus::Frozen ? "frozen" : "draft");
  auto objects = object.object("object_types");
  for (const auto& [name, type] : ontology.object_types) {
    // The type's name is stored only as the member key. The decoder puts it back into both the map
    // key and the type itself.
    auto entry = objects.object(name);
    write_properties(entry, type.properties);
    entry.finish();
  }
  objects.finish();
  auto links = object.object("link_types");
  for (const auto& [name, type] : ontology.link_types) {
    auto entry = links.object(name);
    entry.text("source", type.source);
    entry.text("target", type.target);
    entry.optional_text("cardinality", type.cardinality);
    write_properties(entry, type.properties);
    entry.finish();
  }
  links.finish();
  object.finish();
  return std::move(writer).finish_or_panic(kGraphOntologyRecord);
}

// `graph` is the name taken from the row key. The record repeats it, and the two must agree.
std::expected<GraphOntology, EngineError> decode_stored_graph_ontology(std::string_view graph,
                                                                       storage::BytesView value) {
  std::string stored_graph;
  std::string status;
  std::map<std::string, GraphPropertyMap> objects;
  std::map<std::string, StoredLink> links;
  auto read_objects = [&](RecordReader& reader, int depth) {
    return reader.read_map(
        [&](RecordReader& r, std::string name, int d) -> ReadResult {
          GraphPropertyMap properties;
          // Named rather than passed inline, so the callable lives as long as the field table that
          // refers to it. It captures this entry's own `properties`, which starts empty for each
          // type.
          auto read_props = [&](RecordReader& rr, int dd) { return read_properties(rr, dd, properties); };
          const std::array<RecordField, 1> fields = {custom_field("properties", read_props)};
          if (auto read = r.read_record("StoredObjectType", fields, d); !read) return read;
          objects.insert_or_assign(std::move(name), std::move(properties));
          return {};
        },
        depth);
  };
  auto read_links = [&](RecordReader& reader, int depth) {
    return reader.read_map(
        [&](RecordReader& r, std::string name, int d) -> ReadResult {
          StoredLink link;
          auto read_props = [&](RecordReader& rr, int dd) { return read_properties(rr, dd, link.properties); };
          const std::array<RecordField, 4> fields = {
              text_field("source", link.source), text_field("target", link.target),
              optional_text_field("cardinality", link.cardinality), custom_field("properties", read_props)};
          if (auto read = r.read_record("StoredLinkType", fields, d); !read) return read;
          links.insert_or_assign(std::move(name), std::move(link));
          return {};
        },
        depth);
  };
  const std::array<RecordField, 4> fields = {
      text_field("graph", stored_graph),
      text_field("status", status),
      custom_field("object_types", read_objects),
      custom_field("link_types", read_links),
  };
  // Format version 1 is the only one accepted here. The field table above points at the locals, so
  // they hold the stored data once this call succeeds.
  auto decoded = decode_record_value(kGraphOntologyRecord, value, std::array<std::uint8_t, 1>{kRecordFormatV1},
                                     [&](RecordReader& reader) {
                                       return reader.read_record("StoredGraphOntology", fields, 0);
                                     });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!validate_graph_name_str(stored_graph)) return std::unexpected(ontology_error("contains an invalid graph name"));
  // A row for graph "a" whose record says "b" is refused here, even though "b" is a valid name by
  // itself.
  if (stored_graph != graph) return std::unexpected(ontology_error("identity does not match its row key"));
  GraphOntology ontology;
  ontology.graph = std::move(stored_graph);
  if (status == "draft") {
    ontology.status = GraphOntologyStatus::Draft;
  } else if (status == "frozen") {
    ontology.status = GraphOntologyStatus::Frozen;
  } else {
    return std::unexpected(ontology_error("contains an unknown status"));
  }
  for (auto& [name, properties] : objects) {
    if (!validate_type_name_str(name)) return std::unexpected(ontology_error("contains an invalid type name"));
    // Must come before the next step, which moves the definitions out of the map.
    if (!hints_valid(properties)) return std::unexpected(ontology_error("contains an invalid property definition"));
    // The validator's own error is dropped, and the ontology keeps the definitions it returns
    // rather than the ones read.
    auto checked = validate_property_definitions(as_list(std::move(properties)));
    if (!checked) return std::unexpected(ontology_error("contains an invalid object type"));
    ontology.object_types.emplace(name, OntologyObjectType{name, std::move(*checked)});
  }
  for (auto& [name, link] : links) {
    if (!validate_type_name_str(name)) return std::unexpected(ontology_error("contains an invalid type name"));
    // Only the form of the endpoint names is checked here; whether the source and target appear
    // among the object types is not looked up in this function.
    if (!validate_type_name_str(link.source)) return std::unexpected(ontology_error("contains an invalid link source"));
    if (!validate_type_name_str(link.target)) return std::unexpected(ontology_error("contains an invalid link target"));
    if (!hints_valid(link.properties)) {
      return std::unexpected(ontology_error("contains an invalid property definition"));
    }
    // The link's parts are moved into the validator, so from here on only `checked` holds them.
    // The name is passed without a move, as it is needed again below for the key and the type.
    auto checked = validate_link_type_definition(name, std::move(link.source), std::move(link.target),
                                                 std::move(link.cardinality), as_list(std::move(link.properties)));
    if (!checked) return std::unexpected(ontology_error("contains an invalid link type"));
    ontology.link_types.emplace(name, OntologyLinkType{name, std::move(checked->source), std::move(checked->target),
                                                       std::move(checked->cardinality),
                                                       std::move(checked->properties)});
  }
  return ontology;
}

}  // namespace velmor::engine
