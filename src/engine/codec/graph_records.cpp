/*
 * Turns stored graph rows (metadata, nodes, bindings, edges and type index entries) into JSON
 * record bytes and back. The encode functions lay members out in a fixed order through
 * RecordWriter, while the two value writer classes build the same layout by hand from a head
 * prepared once per graph and a scratch string reused between calls. The stored-row decoders parse
 * into a local value, then hold its names to their rules, then compare it with the names from the
 * row key, so a caller gets a fully checked value or an error. Node data from outside takes
 * another path, where the rules run during parsing and a refusal carries the reading position.
 */
#include "engine/codec/graph_records.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "core/json/normalize.h"
#include "core/json/plain_run.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/panic.h"
#include "engine/codec/record_envelope.h"
#include "engine/codec/record_kinds.h"
#include "engine/codec/record_reader.h"
#include "engine/codec/record_writer.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/names.h"
#include "engine/validation/payload_limits.h"
#include "engine/validation/utf8_text.h"

namespace velmor::engine {

using namespace std::string_view_literals;
namespace {

// This is 16,777,216 bytes, measured on the compact JSON text of the properties and not on their
// size in memory. A value of exactly this size still passes.
constexpr std::size_t kMaxGraphPropertiesBytes = 16 * 1024 * 1024;

// Node-shaped records (nodes and binding rows) share one reader.
struct NodeShape {
  // The names are filled as read; decode_node_shape applies no name rule to them, so each caller
  // must check them before use.
  std::string graph;
  std::string node_id;
  std::optional<json::Value> properties;
  std::optional<GraphEntityBinding> binding;
  std::optional<std::string> object_type;
};

// The target is assigned only after the whole value has been read, so a failed read leaves it as
// it was.
ReadResult read_optional_dynamic(RecordReader& reader, int depth, std::optional<json::Value>& target) {
  auto value = reader.read_dynamic(depth);
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// Fills the target in place, member by member, so after an error it may be partly written and must
// be dropped. The primitive needs its own reader because the text is matched to an index first and
// then cast to the enum.
ReadResult read_binding_target(RecordReader& reader, int depth, GraphBindingTarget& target) {
  auto read_primitive = [&](RecordReader& r, int d) -> ReadResult {
    auto index = r.read_unit_enum("PrimitiveKind", kPrimitiveKindTexts, d);
    if (!index) return std::unexpected(std::move(index.error()));
    // The cast holds only while kPrimitiveKindTexts lists its texts in the order of the
    // PrimitiveKind values; reordering one without the other would read stored rows as a different
    // kind.
    target.primitive = static_cast<PrimitiveKind>(*index);
    return {};
  };
  const std::array<RecordField, 4> fields = {
      custom_field("primitive", read_primitive),
      optional_text_field("branch", target.branch),
      text_field("space", target.space),
      text_field("key", target.key),
  };
  return reader.read_record("StoredGraphBindingTarget", fields, depth);
}

ReadResult read_binding(RecordReader& reader, int depth, GraphEntityBinding& binding) {
  auto read_target = [&](RecordReader& r, int d) { return read_binding_target(r, d, binding.target); };
  const std::array<RecordField, 1> fields = {custom_field("target", read_target)};
  return reader.read_record("StoredGraphBinding", fields, depth);
}

// Reads the members shared by node rows and binding rows. It only gathers them: whether a binding
// must be present, or which limits apply, is left to the decoder of each row kind.
ReadResult read_node_shape(RecordReader& reader, NodeShape& node) {
  auto read_properties = [&](RecordReader& r, int d) { return read_optional_dynamic(r, d, node.properties); };
  auto read_node_binding = [&](RecordReader& r, int d) -> ReadResult {
    // The binding is built in a local and moved over once whole, so node.binding is never set to a
    // half-read target.
    GraphEntityBinding binding;
    if (auto read = read_binding(r, d, binding); !read) return read;
    node.binding = std::move(binding);
    return {};
  };
  // Properties, binding and object type may be missing, which matches write_node_shape: it leaves
  // the object type out when there is none. The graph and node id carry no such mark.
  const std::array<RecordField, 5> fields = {
      text_field("graph", node.graph),
      text_field("node_id", node.node_id),
      custom_field("properties", read_properties, /*optional=*/true),
      custom_field("binding", read_node_binding, /*optional=*/true),
      optional_text_field("object_type", node.object_type),
  };
  return reader.read_record("StoredGraphNode", fields, 0);
}

// The kind tells the two row kinds apart, since the body is read the same way for both. Only
// kRecordFormatV1 is accepted as the leading format byte.
std::expected<NodeShape, EngineError> decode_node_shape(const RecordKind& kind, storage::BytesView value) {
  NodeShape node;
  auto decoded = decode_record_value(kind, value, std::array<std::uint8_t, 1>{kRecordFormatV1},
                                     [&](RecordReader& reader) { return read_node_shape(reader, node); });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return node;
}

void write_binding(RecordObjectWriter& parent, const GraphEntityBinding& binding) {
  auto object = parent.object("binding");
  auto target = object.object("target");
  target.text("primitive", primitive_kind_text(binding.target.primitive));
  target.optional_text("branch", binding.target.branch);
  target.text("space", binding.target.space);
  target.text("key", binding.target.key);
  // The target is closed before the object around it, because its text lies inside that object.
  target.finish();
  object.finish();
}

// The member order and the explicit nulls are part of a contract: GraphNodeValueWriter writes the
// same layout by hand and decode_plain_graph_node compares rows with it byte by byte. A change
// here has to be made in those places too.
storage::Bytes write_node_shape(const RecordKind& kind, std::string_view graph, std::string_view node_id,
                                const std::optional<json::Value>& properties,
                                const std::optional<GraphEntityBinding>& binding,
                                const std::optional<std::string>& object_type) {
  RecordWriter writer;
  auto object = writer.object();
  object.text("graph", graph);
  object.text("node_id", node_id);
  if (properties) {
    object.dynamic("properties", *properties);
  } else {
    object.null("properties");
  }
  if (binding) {
    write_binding(object, *binding);
  } else {
    object.null("binding");
  }
  // Unlike properties and binding, a missing object type writes no member at all. An untyped,
  // unbound node therefore ends in `,"binding":null}`, the tail decode_plain_graph_node looks for;
  // a typed node ends differently and takes the general decoder.
  if (object_type) object.text("object_type", *object_type);
  object.finish();
  return std::move(writer).finish_or_panic(kind);
}

// `out` as `pieces` laid end to end, sized once.
std::string_view assign_joined(std::string& out, std::span<const std::string_view> pieces) {
  // The pieces must not point into `out`, whose buffer may be moved or overwritten below. The
  // returned view refers to `out` and holds until that string next changes.
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  // resize_and_overwrite skips filling the new bytes with zeros first. The callback has to write
  // all `size` bytes before it returns that length, which the copy loop does because `size` is the
  // sum of the same pieces.
  out.resize_and_overwrite(size, [&](char* at, std::size_t) {
    for (const std::string_view piece : pieces) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    return size;
  });
  return out;
}

}  // namespace

// Properties that are not an object are refused whatever their size, and so is a value for which
// compact_json_size yields no size.
bool graph_properties_within_limits(const json::Value& properties) {
  if (!properties.is_object()) return false;
  auto size = compact_json_size(properties);
  return size && *size <= kMaxGraphPropertiesBytes;
}

// Absent parts are left out rather than written as null, so metadata with only a name becomes a
// record with the single member `graph`.
storage::Bytes encode_stored_graph_metadata(const StoredGraphMetadata& metadata) {
  RecordWriter writer;
  auto object = writer.object();
  object.text("graph", metadata.graph);
  if (metadata.created) {
    auto created = object.object("created");
    created.u64("version", metadata.created->version);
    created.u64("timestamp", metadata.created->timestamp);
    created.finish();
  }
  if (metadata.counts) {
    auto counts = object.object("counts");
    counts.u64("nodes", metadata.counts->nodes);
    counts.u64("edges", metadata.counts->edges);
    counts.finish();
  }
  // A flag is written only when true. decode_stored_graph_metadata reads a missing flag as false,
  // so the value survives the round trip.
  if (metadata.deleting) object.boolean("deleting", true);
  if (metadata.importing) object.boolean("importing", true);
  object.finish();
  return std::move(writer).finish_or_panic(kGraphMetadataRecord);
}

storage::Bytes encode_stored_graph_node(const StoredGraphNode& node) {
  return encode_stored_graph_node(node.graph, node.node_id, node.data);
}

// Takes the names apart from the data, so a caller holding them as views need not build a
// StoredGraphNode first.
storage::Bytes encode_stored_graph_node(std::string_view graph, std::string_view node_id, const GraphNodeData& data) {
  return write_node_shape(kGraphNodeRecord, graph, node_id, data.properties, data.binding, data.object_type);
}

// A binding row is a node-shaped record with null properties and no object type, which is why
// decode_stored_graph_binding can use the node reader.
storage::Bytes encode_stored_graph_binding(std::string_view graph, std::string_view node_id,
                                           const GraphEntityBinding& binding) {
  return write_node_shape(kGraphBindingRecord, graph, node_id, std::nullopt, binding, std::nullopt);
}

// The general form of an edge row, with or without properties. GraphEdgeValueWriter covers the
// case without them and repeats this member order by hand, so the two must be changed together.
storage::Bytes encode_stored_graph_edge(const StoredGraphEdge& edge) {
  RecordWriter writer;
  auto object = writer.object();
  object.text("graph", edge.graph);
  object.text("src", edge.src);
  object.text("edge_type", edge.edge_type);
  object.text("dst", edge.dst);
  object.f64("weight", edge.weight);
  if (edge.properties) {
    object.dynamic("properties", *edge.properties);
  } else {
    object.null("properties");
  }
  object.finish();
  return std::move(writer).finish_or_panic(kGraphEdgeRecord);
}

GraphEdgeValueWriter::GraphEdgeValueWriter(std::string_view graph) : graph_(graph) {
  // The members before the first per-edge text, as RecordWriter writes them.
  head_.push_back(static_cast<char>(kRecordFormatV1));
  head_ += "{\"graph\":";
  json::write_string(head_, graph);
  // The head stops at the colon, before the opening quote of the source: write_string adds its own
  // quotes, and the joined path supplies the quote as a separate piece. For graph `g` the text
  // after the format byte is `{"graph":"g","src":`.
  head_ += ",\"src\":";
}

// Copies the text out of the scratch string, so the result stays valid across later calls, unlike
// the view that write returns.
storage::Bytes GraphEdgeValueWriter::encode(std::string_view src, std::string_view edge_type, std::string_view dst,
                                            double weight) {
  const std::string_view text = write(src, edge_type, dst, weight);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return storage::Bytes(bytes, bytes + text.size());
}

// The returned view points into scratch_, so the next call to write or encode on this writer
// overwrites it. Take a copy, or use encode, to keep a value longer.
std::string_view GraphEdgeValueWriter::write(std::string_view src, std::string_view edge_type, std::string_view dst,
                                             double weight) {
  // This comes before the weight cache, so text for a NaN or infinity is never stored there. It is
  // a panic and not an error, so callers must rule such weights out beforehand.
  if (!std::isfinite(weight)) {
    panic(std::string(kGraphEdgeRecord.writer_words) + ": `weight` holds a NaN or infinite number, which has no JSON form");
  }
  // The text of the last weight is reused while the weight stays the same: weights 1, 1, 2 are
  // formatted twice, not three times. Bits are compared because 0.0 == -0.0 holds although their
  // texts may differ. The empty test covers the first call, when weight_bits_ describes no text
  // yet.
  if (const auto bits = std::bit_cast<std::uint64_t>(weight); weight_text_.empty() || bits != weight_bits_) {
    weight_text_.clear();
    json::write_f64(weight_text_, weight);
    weight_bits_ = bits;
  }
  // A run as long as the whole text means that nothing in it needs escaping. One name that does
  // need it sends the whole value down the slower path below.
  if (json::plain_run(src) == src.size() && json::plain_run(edge_type) == edge_type.size() &&
      json::plain_run(dst) == dst.size()) {
    // Names with nothing to escape (nearly all): the value's pieces laid
    // end to end in one write, sized once.
    constexpr std::string_view kType = "\",\"edge_type\":\"";
    constexpr std::string_view kDst = "\",\"dst\":\"";
    constexpr std::string_view kWeight = "\",\"weight\":";
    constexpr std::string_view kEnd = ",\"properties\":null}";
    // Each constant starts with the quote that closes the name before it. With source `a`, type
    // `t` and destination `b`, the pieces after the head give
    // `"a","edge_type":"t","dst":"b","weight":`, then the weight text and the null properties.
    const std::string_view pieces[] = {head_, "\"", src, kType, edge_type, kDst, dst, kWeight, weight_text_, kEnd};
    return assign_joined(scratch_, pieces);
  }
  // The same members in the same order as the joined path, with write_string doing the quoting and
  // escaping. Both paths must produce the same layout, or the form of a row would depend on the
  // characters in its names.
  scratch_.assign(head_);
  json::write_string(scratch_, src);
  scratch_ += ",\"edge_type\":"sv;
  json::write_string(scratch_, edge_type);
  scratch_ += ",\"dst\":"sv;
  json::write_string(scratch_, dst);
  scratch_ += ",\"weight\":"sv;
  scratch_ += weight_text_;
  scratch_ += ",\"properties\":null}"sv;
  return scratch_;
}

GraphNodeValueWriter::GraphNodeValueWriter(std::string_view graph) {
  // The members before the first per-node text, as RecordWriter writes them.
  head_.push_back(static_cast<char>(kRecordFormatV1));
  head_ += "{\"graph\":";
  json::write_string(head_, graph);
  head_ += ",\"node_id\":";
}

// Covers nodes with neither binding nor object type, the shape decode_plain_graph_node recognises.
// The view points into scratch_ and is overwritten by the next write or write_text.
std::string_view GraphNodeValueWriter::write(std::string_view node_id, const std::optional<json::Value>& properties) {
  // The whole properties value is searched before any text is built, since a non-finite number
  // anywhere inside it could not be written as JSON.
  if (properties && holds_non_finite(*properties)) {
    panic(std::string(kGraphNodeRecord.writer_words) +
          ": `properties` holds a NaN or infinite number, which has no JSON form");
  }
  scratch_.assign(head_);
  json::write_string(scratch_, node_id);
  scratch_ += ",\"properties\":"sv;
  if (properties) {
    // Sorting the keys makes the bytes depend on the content of the properties and not on the
    // order in which members were added.
    json::write_value(scratch_, *properties, /*sort_keys=*/true);
  } else {
    json::write_null(scratch_);
  }
  scratch_ += ",\"binding\":null}"sv;
  return scratch_;
}

// Places properties_text in the record exactly as given, so it must already be one complete JSON
// value, or `null` for a node without properties. It must not be a view into scratch_, which is
// rewritten here.
std::string_view GraphNodeValueWriter::write_text(std::string_view node_id, std::string_view properties_text) {
  if (json::plain_run(node_id) == node_id.size()) {
    constexpr std::string_view kProperties = "\",\"properties\":";
    constexpr std::string_view kEnd = ",\"binding\":null}";
    const std::string_view pieces[] = {head_, "\"", node_id, kProperties, properties_text, kEnd};
    return assign_joined(scratch_, pieces);
  }
  scratch_.assign(head_);
  json::write_string(scratch_, node_id);
  scratch_ += ",\"properties\":"sv;
  scratch_ += properties_text;
  scratch_ += ",\"binding\":null}"sv;
  return scratch_;
}

// The row holds nothing beyond its identity: decode_stored_graph_type_index compares all three
// members with the row key.
storage::Bytes encode_stored_graph_type_index(const StoredGraphTypeIndex& index) {
  RecordWriter writer;
  auto object = writer.object();
  object.text("graph", index.graph);
  object.text("object_type", index.object_type);
  object.text("node_id", index.node_id);
  object.finish();
  return std::move(writer).finish_or_panic(kGraphTypeIndexRecord);
}

std::expected<StoredGraphMetadata, EngineError> decode_stored_graph_metadata(std::string_view graph,
                                                                             storage::BytesView value) {
  StoredGraphMetadata metadata;
  // These start out empty so that a missing flag can be told from a stored one while reading; the
  // plain bools in the metadata are set from them after parsing succeeds.
  std::optional<bool> deleting;
  std::optional<bool> importing;
  auto read_created = [&](RecordReader& reader, int depth) -> ReadResult {
    StoredCommitPoint point;
    const std::array<RecordField, 2> fields = {u64_field("version", point.version),
                                               u64_field("timestamp", point.timestamp)};
    // The point is copied into the metadata only after its record was read without error, so
    // `created` is either absent or complete. The counts below work the same way.
    if (auto read = reader.read_record("StoredCommitPoint", fields, depth); !read) return read;
    metadata.created = point;
    return {};
  };
  auto read_counts = [&](RecordReader& reader, int depth) -> ReadResult {
    StoredGraphCounts counts;
    const std::array<RecordField, 2> fields = {u64_field("nodes", counts.nodes), u64_field("edges", counts.edges)};
    if (auto read = reader.read_record("StoredGraphCounts", fields, depth); !read) return read;
    metadata.counts = counts;
    return {};
  };
  const std::array<RecordField, 5> fields = {
      text_field("graph", metadata.graph),
      custom_field("created", read_created, /*optional=*/true),
      custom_field("counts", read_counts, /*optional=*/true),
      optional_bool_field("deleting", deleting),
      optional_bool_field("importing", importing),
  };
  auto decoded = decode_record_value(kGraphMetadataRecord, value, std::array<std::uint8_t, 1>{kRecordFormatV1},
                                     [&](RecordReader& reader) {
                                       return reader.read_record("StoredGraphMetadata", fields, 0);
                                     });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  metadata.deleting = deleting.value_or(false);
  metadata.importing = importing.value_or(false);
  // The name rule comes before the comparison with the row key, so a malformed stored name is
  // reported as such and not as a mismatch.
  if (!validate_graph_name_str(metadata.graph)) {
    return std::unexpected(record_check_error(kGraphMetadataRecord, "stored graph name is invalid"));
  }
  if (metadata.graph != graph) {
    return std::unexpected(
        record_check_error(kGraphMetadataRecord, "stored graph metadata identity does not match its row key"));
  }
  return metadata;
}

// Errors are always labelled with the binding record kind, also when the target came from a node
// row. decode_stored_graph_node therefore replaces them with its own message, while
// decode_stored_graph_binding passes them on.
std::expected<void, EngineError> validate_stored_binding_target(const GraphBindingTarget& target) {
  if (target.branch && !validate_branch_name(*target.branch)) {
    return std::unexpected(record_check_error(kGraphBindingRecord, "stored graph binding branch is invalid"));
  }
  // Only the verdict is used here and the returned space is dropped, so a stored target keeps its
  // text as read. read_checked_binding_target stores the returned space instead.
  if (!validate_product_space(target.space)) {
    return std::unexpected(record_check_error(kGraphBindingRecord, "stored graph binding space is invalid"));
  }
  if (!graph_binding_key_rule(target.key)) {
    return std::unexpected(record_check_error(kGraphBindingRecord, "stored graph binding target is invalid"));
  }
  return {};
}

// The graph and node id arguments are what the row key says. A row whose own names are valid but
// differ from them is refused, so a value filed under the wrong key is not returned as that node.
std::expected<StoredGraphNode, EngineError> decode_stored_graph_node(std::string_view graph,
                                                                     std::string_view node_id,
                                                                     storage::BytesView value) {
  auto node = decode_node_shape(kGraphNodeRecord, value);
  if (!node) return std::unexpected(std::move(node.error()));
  auto fail = [](std::string_view message) {
    return std::unexpected(record_check_error(kGraphNodeRecord, message));
  };
  if (!validate_graph_name_str(node->graph)) return fail("stored graph node record graph name is invalid");
  if (!node_id_rule(node->node_id)) return fail("stored graph node record node id is invalid");
  if (node->graph != graph || node->node_id != node_id) {
    return fail("stored graph node identity does not match its row key");
  }
  if (node->properties && !graph_properties_within_limits(*node->properties)) {
    return fail("stored graph node properties violate engine limits");
  }
  // The detailed error from the target check is dropped, so the failure is reported under the node
  // record kind.
  if (node->binding && !validate_stored_binding_target(node->binding->target)) {
    return fail("stored graph node binding is invalid");
  }
  if (node->object_type && !validate_type_name_str(*node->object_type)) {
    return fail("stored graph node object type is invalid");
  }
  return StoredGraphNode{std::move(node->graph), std::move(node->node_id),
                         GraphNodeData{std::move(node->properties), std::move(node->binding),
                                       std::move(node->object_type)}};
}

// A shortcut for rows written with no binding and no object type. An empty result means only that
// the shortcut does not apply and carries no reason; decode_stored_graph_node gives the full
// answer. The names are matched by writing the expected head and comparing bytes, so they need no
// parsing.
std::optional<StoredGraphNode> decode_plain_graph_node(std::string_view graph, std::string_view node_id,
                                                       storage::BytesView value) {
  constexpr std::string_view kTail = ",\"binding\":null}";
  const std::string_view text = storage::text_of(value);
  std::string head;
  // The fixed text, format byte and four quotes take 39 bytes, so 48 leaves 9 spare for escapes.
  // Names needing more only make the string grow.
  head.reserve(48 + graph.size() + node_id.size());
  head.push_back(static_cast<char>(kRecordFormatV1));
  head += "{\"graph\":";
  json::write_string(head, graph);
  head += ",\"node_id\":";
  json::write_string(head, node_id);
  head += ",\"properties\":";
  // The length test keeps head and tail from overlapping, so the subtraction below cannot wrap
  // around. A different member order, extra spacing or an object type after the binding fails
  // these comparisons.
  if (text.size() < head.size() + kTail.size() || !text.starts_with(head) || !text.ends_with(kTail)) {
    return std::nullopt;
  }
  // The first byte is the format byte and not part of the JSON text, so the check starts after it.
  if (first_invalid_utf8(text.substr(1)) != std::string_view::npos) return std::nullopt;
  // For graph `g` and node `n` the head is 41 bytes and the tail 16, so a row of 59 bytes leaves 2
  // for the properties, such as `{}`.
  const std::string_view properties = text.substr(head.size(), text.size() - head.size() - kTail.size());
  StoredGraphNode node{std::string(graph), std::string(node_id), {}};
  if (properties == "null") return node;
  // One level fewer than the record's reader allows here: there the
  // properties sit inside the record's own object.
  auto parsed = json::parse(properties, json::kDefaultDepthLimit - 1);
  if (!parsed) return std::nullopt;
  // Normalizing comes before the limit test, so the size measured is that of the value actually
  // returned.
  json::normalize_dynamic(*parsed);
  // This also turns away a slice that parses as JSON but is not an object, such as a number or a
  // list.
  if (!graph_properties_within_limits(*parsed)) return std::nullopt;
  node.data.properties = std::move(*parsed);
  return node;
}

namespace {

// A rule's refusal while node data is read becomes a reading error: the
// rule's own code and message, then where the reader stood.
json::ParseError rule_reading_error(const RecordReader& reader, const EngineError& error) {
  return reader.error_after_value(error.code() + ": " + error.message());
}

// The binding target of node data that came from outside the database: its
// branch and space are held to their rules as they are read, its key once the
// target is whole. A stored binding row's target is read without them.
ReadResult read_checked_binding_target(RecordReader& reader, int depth, GraphBindingTarget& target) {
  auto read_primitive = [&](RecordReader& r, int d) -> ReadResult {
    auto index = r.read_unit_enum("PrimitiveKind", kPrimitiveKindTexts, d);
    if (!index) return std::unexpected(std::move(index.error()));
    target.primitive = static_cast<PrimitiveKind>(*index);
    return {};
  };
  auto read_branch = [&](RecordReader& r, int) -> ReadResult {
    auto text = r.read_text();
    if (!text) return std::unexpected(std::move(text.error()));
    // The rule is applied while the reader still stands just after this text, so the error points
    // at the branch and not at the end of the target.
    if (auto valid = validate_branch_name(*text); !valid) return std::unexpected(rule_reading_error(r, valid.error()));
    target.branch = std::move(*text);
    return {};
  };
  auto read_space = [&](RecordReader& r, int) -> ReadResult {
    auto text = r.read_text();
    if (!text) return std::unexpected(std::move(text.error()));
    auto space = validate_product_space(*text);
    if (!space) return std::unexpected(rule_reading_error(r, space.error()));
    target.space = std::move(*space);
    return {};
  };
  const std::array<RecordField, 4> fields = {
      custom_field("primitive", read_primitive),
      custom_field("branch", read_branch, /*optional=*/true),
      custom_field("space", read_space),
      text_field("key", target.key),
  };
  // The key rule takes the primitive, branch and space as well, so it has to wait until the whole
  // record has been read.
  if (auto read = reader.read_record("StoredTarget", fields, depth); !read) return read;
  // The branch, space and key are moved out for the check and come back in its result. After a
  // refusal the target holds moved-from strings and must not be used.
  auto checked = validate_graph_binding_key(target.primitive, std::move(target.branch), std::move(target.space),
                                            std::move(target.key));
  if (!checked) return std::unexpected(rule_reading_error(reader, checked.error()));
  target = std::move(*checked);
  return {};
}

}  // namespace

// Reads a bare JSON body, without the format byte or record kind of a stored row and without graph
// or node names. All three members are optional. Errors are ParseErrors, so the caller learns
// where in the text a rule failed.
std::expected<GraphNodeData, json::ParseError> decode_graph_node_data(std::string_view text) {
  GraphNodeData data;
  auto read_properties = [&](RecordReader& r, int d) -> ReadResult {
    auto value = r.read_dynamic(d);
    if (!value) return std::unexpected(std::move(value.error()));
    // The value that the check returns is the one kept, not the one read. The object type below is
    // handled in the same way.
    auto checked = validate_graph_properties(std::move(*value));
    if (!checked) return std::unexpected(rule_reading_error(r, checked.error()));
    data.properties = std::move(*checked);
    return {};
  };
  auto read_node_binding = [&](RecordReader& r, int d) -> ReadResult {
    GraphEntityBinding binding;
    auto read_target = [&](RecordReader& inner, int depth) {
      return read_checked_binding_target(inner, depth, binding.target);
    };
    const std::array<RecordField, 1> fields = {custom_field("target", read_target)};
    if (auto read = r.read_record("GraphEntityBinding", fields, d); !read) return read;
    // The binding is handed over only after its target has passed the branch, space and key rules.
    data.binding = std::move(binding);
    return {};
  };
  auto read_object_type = [&](RecordReader& r, int) -> ReadResult {
    auto text = r.read_text();
    if (!text) return std::unexpected(std::move(text.error()));
    auto checked = validate_type_name(std::move(*text));
    if (!checked) return std::unexpected(rule_reading_error(r, checked.error()));
    data.object_type = std::move(*checked);
    return {};
  };
  const std::array<RecordField, 3> fields = {
      custom_field("properties", read_properties, /*optional=*/true),
      custom_field("binding", read_node_binding, /*optional=*/true),
      custom_field("object_type", read_object_type, /*optional=*/true),
  };
  auto parsed = parse_record_body(text, [&](RecordReader& reader) {
    return reader.read_record("GraphNodeData", fields, 0);
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return data;
}

std::expected<StoredGraphEdge, EngineError> decode_stored_graph_edge(std::string_view graph, std::string_view src,
                                                                     std::string_view edge_type,
                                                                     std::string_view dst, storage::BytesView value) {
  StoredGraphEdge edge;
  auto read_properties = [&](RecordReader& r, int d) { return read_optional_dynamic(r, d, edge.properties); };
  const std::array<RecordField, 6> fields = {
      text_field("graph", edge.graph),
      text_field("src", edge.src),
      text_field("edge_type", edge.edge_type),
      text_field("dst", edge.dst),
      f64_field("weight", edge.weight),
      custom_field("properties", read_properties, /*optional=*/true),
  };
  auto decoded = decode_record_value(kGraphEdgeRecord, value, std::array<std::uint8_t, 1>{kRecordFormatV1},
                                     [&](RecordReader& reader) {
                                       return reader.read_record("StoredGraphEdge", fields, 0);
                                     });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Ties every message below to the edge record kind, so each check has to supply only its own
  // words.
  auto fail = [](std::string_view message) {
    return std::unexpected(record_check_error(kGraphEdgeRecord, message));
  };
  if (!validate_graph_name_str(edge.graph)) return fail("stored graph edge record graph name is invalid");
  if (!node_id_rule(edge.src)) return fail("stored graph edge record source id is invalid");
  if (!validate_graph_edge_type_str(edge.edge_type)) return fail("stored graph edge record type is invalid");
  if (!node_id_rule(edge.dst)) return fail("stored graph edge record destination id is invalid");
  // All four names make up the identity of an edge, so a difference in any one of them, the type
  // included, refuses the row.
  if (edge.graph != graph || edge.src != src || edge.edge_type != edge_type || edge.dst != dst) {
    return fail("stored graph edge identity does not match its row key");
  }
  if (edge.properties && !graph_properties_within_limits(*edge.properties)) {
    return fail("stored graph edge properties violate engine limits");
  }
  // The counterpart of the panic in GraphEdgeValueWriter::write: on reading, a non-finite weight
  // is an error returned to the caller.
  if (!std::isfinite(edge.weight)) return fail("stored graph edge weight violates engine limits");
  return edge;
}

std::expected<StoredGraphTypeIndex, EngineError> decode_stored_graph_type_index(std::string_view graph,
                                                                                std::string_view object_type,
                                                                                std::string_view node_id,
                                                                                storage::BytesView value) {
  StoredGraphTypeIndex index;
  const std::array<RecordField, 3> fields = {
      text_field("graph", index.graph),
      text_field("object_type", index.object_type),
      text_field("node_id", index.node_id),
  };
  auto decoded = decode_record_value(kGraphTypeIndexRecord, value, std::array<std::uint8_t, 1>{kRecordFormatV1},
                                     [&](RecordReader& reader) {
                                       return reader.read_record("StoredGraphTypeIndex", fields, 0);
                                     });
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto fail = [](std::string_view message) {
    return std::unexpected(record_check_error(kGraphTypeIndexRecord, message));
  };
  if (!validate_graph_name_str(index.graph)) return fail("stored graph type index record contains an invalid graph name");
  if (!validate_type_name_str(index.object_type)) {
    return fail("stored graph type index record contains an invalid object type");
  }
  if (!node_id_rule(index.node_id)) return fail("stored graph type index record contains an invalid node id");
  // The object type is compared too, so an entry filed under one type but naming another is
  // refused even when graph and node agree.
  if (index.graph != graph || index.object_type != object_type || index.node_id != node_id) {
    return fail("stored graph type index record identity does not match its row key");
  }
  return index;
}

// Returns only the target, since the caller already holds the graph and node id. Properties and
// object type are read along with the shared shape but play no part in the result.
std::expected<GraphBindingTarget, EngineError> decode_stored_graph_binding(std::string_view graph,
                                                                           std::string_view node_id,
                                                                           storage::BytesView value) {
  auto node = decode_node_shape(kGraphBindingRecord, value);
  if (!node) return std::unexpected(std::move(node.error()));
  auto fail = [](std::string_view message) {
    return std::unexpected(record_check_error(kGraphBindingRecord, message));
  };
  if (!validate_graph_name_str(node->graph)) return fail("stored graph binding graph name is invalid");
  if (!node_id_rule(node->node_id)) return fail("stored graph binding node id is invalid");
  if (node->graph != graph || node->node_id != node_id) {
    return fail("stored graph binding identity does not match its row key");
  }
  // The shared reader lets the binding be missing, as it may be for a node. A binding row without
  // one has no meaning, and the lines below use the binding without testing it again.
  if (!node->binding) return fail("stored graph binding record is missing binding data");
  if (auto valid = validate_stored_binding_target(node->binding->target); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The explicit move is needed because a member of a local object is not moved automatically on
  // return and would be copied.
  return std::move(node->binding->target);
}

// Builds the error and leaves comparing the counts to the caller. With `nodes` the message reads
// "stored graph metadata counts fewer nodes than this commit removes".
EngineError graph_metadata_counts_error(std::string_view count_name) {
  return EngineError::new_error("data_loss.engine.graph_metadata",
                                "stored graph metadata counts fewer " + std::string(count_name) +
                                    " than this commit removes");
}

}  // namespace velmor::engine
