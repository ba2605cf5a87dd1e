/*
 * Serialises the graph command payloads, each `write` appending one JSON object to the caller's
 * string through a `RecordFields` chain. The order of the calls sets the order of the members, so
 * moving a line changes the payload. Records that hold other records, such as a neighbour holding
 * a node and an edge, nest them as objects under their own key. The `WriterResult` of `finish` is
 * handed back to the caller, so a chain has to end with it.
 */
#include "executor/output/graph_outputs.h"

#include "executor/output/optional_field.h"

namespace velmor::executor {

namespace {

// Writes a map as a JSON object under `key`, or adds nothing when the map is empty, so a reader
// sees a missing member and not `{}`. `std::map` iterates in ascending key order, which makes the
// output the same whatever order the entries were inserted in. The lambda holds the map by
// reference, so the map has to outlive the call that runs it; here it is a member of the record
// being written.
template <class T>
RecordFields& field_if_not_empty_map(RecordFields& fields, std::string_view key, const std::map<std::string, T>& map) {
  if (map.empty()) return fields;
  return fields.custom(key, [&map](std::string& out) -> WriterResult {
    json::ObjectWriter object(out);
    for (const auto& [name, value] : map) {
      // The first value that fails ends the loop and its error is returned. The object is then
      // left without its `finish`, so the text produced so far is not complete JSON.
      if (auto written = write_json(object.key(name), value); !written) return written;
    }
    object.finish();
    return {};
  });
}

}  // namespace

// Zero counts and a false `import_pending` are written like other values; this record leaves
// nothing out.
WriterResult GraphInfoView::write(std::string& out) const {
  return RecordFields(out)
      .field("graph", graph)
      .field("node_count", node_count)
      .field("edge_count", edge_count)
      .field("created_version", created_version)
      .field("created_timestamp", created_timestamp)
      .field("updated_version", updated_version)
      .field("updated_timestamp", updated_timestamp)
      .field("import_pending", import_pending)
      .finish();
}

WriterResult GraphCreateResult::write(std::string& out) const {
  return RecordFields(out).field("info", info).field("effect", effect).field("commit", commit).finish();
}

WriterResult GraphBindingView::write(std::string& out) const {
  RecordFields fields(out);
  // The binding is wrapped in an outer object whose single member is `target`. The inner fields go
  // to the string passed to the lambda, and the inner `finish` ends that object before the outer
  // one is finished below.
  fields.custom("target", [this](std::string& target) -> WriterResult {
    RecordFields inner(target);
    inner.field("primitive", primitive);
    field_if_present(inner, "branch", branch);
    return inner.field("space", space).field("key", key).finish();
  });
  return fields.finish();
}

// The three optional members sit between the identifiers and the version, so a node with none of
// them goes straight from `node_id` to `version`.
WriterResult GraphNodeView::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("graph", graph).field("node_id", node_id);
  field_if_present(fields, "properties", properties);
  field_if_present(fields, "binding", binding);
  field_if_present(fields, "object_type", object_type);
  return fields.field("version", version).field("timestamp", timestamp).finish();
}

WriterResult GraphEdgeView::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("graph", graph).field("src", src).field("edge_type", edge_type).field("dst", dst).field("weight", weight);
  field_if_present(fields, "properties", properties);
  return fields.field("version", version).field("timestamp", timestamp).finish();
}

// `node` and `edge` are written as whole records with their own `graph` member, so the graph name
// appears three times in one neighbour: at the top and once inside each.
WriterResult GraphNeighborView::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("graph", graph)
      .field("node_id", node_id)
      .field("src", src)
      .field("edge_type", edge_type)
      .field("dst", dst)
      .field("direction", direction)
      .field("node", node)
      .field("edge", edge);
  field_if_present(fields, "target_status", target_status);
  return fields.finish();
}

WriterResult GraphBindingItem::write(std::string& out) const {
  return RecordFields(out)
      .field("graph", graph)
      .field("node_id", node_id)
      .field("binding", binding)
      .field("version", version)
      .field("timestamp", timestamp)
      .finish();
}

WriterResult GraphNodeWriteResult::write(std::string& out) const {
  return RecordFields(out)
      .field("graph", graph)
      .field("node_id", node_id)
      .field("effect", effect)
      .field("commit", commit)
      .finish();
}

WriterResult GraphEdgeWriteResult::write(std::string& out) const {
  return RecordFields(out)
      .field("graph", graph)
      .field("src", src)
      .field("edge_type", edge_type)
      .field("dst", dst)
      .field("effect", effect)
      .field("commit", commit)
      .finish();
}

// One shape serves three removals and the optional members tell them apart: a node removal carries
// `node_id`, an edge removal carries `src`, `edge_type` and `dst`, and a graph removal carries
// none of these. Nothing here checks the combination; whatever the caller set is written.
WriterResult GraphDeleteResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("graph", graph);
  field_if_present(fields, "node_id", node_id);
  field_if_present(fields, "src", src);
  field_if_present(fields, "edge_type", edge_type);
  field_if_present(fields, "dst", dst);
  fields.field("effect", effect);
  field_if_present(fields, "commit", commit);
  return fields.finish();
}

// `commits` is a count and is written even at zero, while `commit` is a single commit record that
// is left out when absent.
WriterResult GraphBulkInsertResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("graph", graph)
      .field("nodes_inserted", nodes_inserted)
      .field("edges_inserted", edges_inserted)
      .field("commits", commits);
  field_if_present(fields, "commit", commit);
  return fields.finish();
}

WriterResult GraphBatchOpResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("operation_index", operation_index).field("operation", operation);
  field_if_present(fields, "created", created);
  field_if_present(fields, "deleted", deleted);
  return fields.finish();
}

// The batch members are listed by hand because writing `batch` as a field would nest it in an
// object of its own. A member added to `BatchResult` therefore shows up here once it is listed
// too.
WriterResult GraphBatchWriteResult::write(std::string& out) const {
  return RecordFields(out)
      .field("graph", graph)
      .field("mode", batch.mode)
      .field("status", batch.status)
      .field("applied", batch.applied)
      .field("commit", batch.commit)
      .field("items", batch.items)
      .finish();
}

// `required` is written even when false, so a property without a type still gives
// `{"required":false}` and its name stays visible in the enclosing map.
WriterResult GraphPropertyDefView::write(std::string& out) const {
  RecordFields fields(out);
  field_if_present(fields, "value_type", value_type);
  return fields.field("required", required).finish();
}

WriterResult GraphObjectTypeView::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("name", name);
  field_if_not_empty_map(fields, "properties", properties);
  field_if_present(fields, "node_count", node_count);
  return fields.finish();
}

WriterResult GraphLinkTypeView::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("name", name).field("source", source).field("target", target);
  field_if_present(fields, "cardinality", cardinality);
  field_if_not_empty_map(fields, "properties", properties);
  field_if_present(fields, "edge_count", edge_count);
  return fields.finish();
}

// Nothing here separates the ontology from its summary; the difference lies in the nested types,
// whose counts are filled in for a summary.
WriterResult GraphOntologyView::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("graph", graph).field("status", status);
  field_if_not_empty(fields, "object_types", object_types);
  field_if_not_empty(fields, "link_types", link_types);
  return fields.field("version", version).field("timestamp", timestamp).finish();
}

WriterResult GraphOntologyWriteResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("graph", graph).field("kind", kind).field("type_name", type_name).field("effect", effect);
  field_if_present(fields, "commit", commit);
  return fields.finish();
}

// `object_types` and `link_types` are counts here, whereas the same keys in `GraphOntologyView`
// hold lists.
WriterResult GraphOntologyFreezeResult::write(std::string& out) const {
  return RecordFields(out)
      .field("graph", graph)
      .field("object_types", object_types)
      .field("link_types", link_types)
      .field("commit", commit)
      .finish();
}

WriterResult GraphDeletePolicyResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("policy", policy).field("effect", effect);
  field_if_present(fields, "commit", commit);
  return fields.finish();
}

}  // namespace velmor::executor
