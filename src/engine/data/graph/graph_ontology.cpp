// The ontology of a graph: define, delete, freeze, read, summarise, and the
// write-time checks once it is frozen; and the nodes listed by object type.

#include <limits>
#include <utility>

#include "engine/control/database.h"
#include "engine/data/graph/graph_ontology_checks.h"
#include "engine/data/graph/graph_rows.h"
#include "engine/persistence/ordered_scan.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/row_key_decoding.h"

namespace velmor::engine {

namespace {

// Means no limit in list_nodes_by_type. It needs a case of its own there, since adding 1 to it
// would wrap round to 0.
constexpr std::uint64_t kNoOntologyLimit = std::numeric_limits<std::uint64_t>::max();

// The key is made of the space and the graph alone, so one row holds the whole ontology and every
// change rewrites that row.
StorageRowKey ontology_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph) {
  return graph_storage_row(branch, EngineStorageSpace::GraphOntologyRows, graph_ontology_row_key(scope.space, graph));
}

EngineError frozen_error() {
  return EngineError::new_error("failed_precondition.engine.graph_ontology_frozen",
                                "graph ontology is frozen and cannot change");
}

// What a change needs once its checks have passed: the branch to write to and the ontology in
// memory. Edits to it have no effect on the stored row until write_graph_ontology is called.
struct Editable {
  BranchRecord branch;
  GraphOntology ontology;
};

// The branch, the graph checked at the head, and its ontology as a draft
// (an empty one when it has none); a frozen ontology refuses any change.
std::expected<Editable, EngineError> require_unfrozen_ontology(const DataScope& scope, std::string_view graph) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, AsOfPoint::latest()); !exists) {
    return std::unexpected(std::move(exists.error()));
  }
  auto stored = read_stored_ontology(scope, *branch, graph, AsOfPoint::latest());
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Define, delete and freeze all come through here, so a second freeze is refused with the same
  // error as a late change.
  if (*stored && (*stored)->status == GraphOntologyStatus::Frozen) return std::unexpected(frozen_error());
  // With no stored row, a define starts from this empty ontology and its write creates the row,
  // while a delete finds no name in it and writes nothing.
  GraphOntology ontology = *stored ? std::move(**stored) : GraphOntology{std::string(graph), {}, {}, {}};
  return Editable{std::move(*branch), std::move(ontology)};
}

// Puts the whole ontology, not a difference, so the caller must pass everything that is to remain,
// not just the type it changed.
std::expected<WriteReceipt, EngineError> write_graph_ontology(const DataScope& scope, const BranchRecord& branch,
                                                              const GraphOntology& ontology) {
  std::vector<RowMutation> writes;
  writes.push_back(
      RowMutation::put(ontology_storage_row(scope, branch, ontology.graph), encode_stored_graph_ontology(ontology)));
  return commit_graph_writes(scope, branch, std::move(writes), 0);
}

// Gives the first reason the ontology cannot be frozen, in name order of the link types, or
// nothing when it can. With object type `a` alone declared, a link from `a` to `b` passes the
// source test and is refused on its target.
std::optional<std::string> freeze_refusal(const GraphOntology& ontology) {
  // Object types without links are enough to freeze. Links without object types get past this test
  // but fail in the loop, as their source cannot be found.
  if (ontology.object_types.empty() && ontology.link_types.empty()) {
    return std::string("ontology declares no object or link types");
  }
  for (const auto& [name, link] : ontology.link_types) {
    if (!ontology.object_types.contains(link.source)) {
      return "link type `" + name + "` source references undeclared object type `" + link.source + "`";
    }
    if (!ontology.object_types.contains(link.target)) {
      return "link type `" + name + "` target references undeclared object type `" + link.target + "`";
    }
  }
  return std::nullopt;
}

// One body for object and link types: the member pointer says which map of the ontology to change.
// A type whose name is already there is replaced whole, without merging its old properties, and
// the outcome's flag is then false.
template <class Type>
std::expected<OntologyWriteOutcome, EngineError> define_type(const DataScope& scope, std::string_view graph, Type type,
                                                             std::map<std::string, Type> GraphOntology::*types) {
  auto editable = require_unfrozen_ontology(scope, graph);
  if (!editable) return std::unexpected(std::move(editable.error()));
  // The key is copied out first because the type, its name included, is moved into the map by the
  // next statement.
  std::string name = type.name;
  const bool created = (editable->ontology.*types).insert_or_assign(std::move(name), std::move(type)).second;
  auto receipt = write_graph_ontology(scope, editable->branch, editable->ontology);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return OntologyWriteOutcome{*receipt, std::string(graph), created};
}

// The counterpart of define_type. A name that is not there is no error: the outcome has no
// receipt, its flag is false, and the stored row is not rewritten.
template <class Type>
std::expected<OntologyDeleteOutcome, EngineError> delete_type(const DataScope& scope, std::string_view graph,
                                                              std::string_view name,
                                                              std::map<std::string, Type> GraphOntology::*types) {
  auto editable = require_unfrozen_ontology(scope, graph);
  if (!editable) return std::unexpected(std::move(editable.error()));
  auto found = (editable->ontology.*types).find(std::string(name));
  if (found == (editable->ontology.*types).end()) return OntologyDeleteOutcome{std::nullopt, std::string(graph), false};
  (editable->ontology.*types).erase(found);
  auto receipt = write_graph_ontology(scope, editable->branch, editable->ontology);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return OntologyDeleteOutcome{*receipt, std::string(graph), true};
}

// Scan pages can hold tombstones, so their size is not the number of live rows: three rows with
// one tombstone count as 2.
std::uint64_t count_live(const std::vector<EngineRow>& rows) {
  std::uint64_t count = 0;
  for (const EngineRow& row : rows) count += row.is_tombstone ? 0 : 1;
  return count;
}

}  // namespace

// Reads the ontology whatever its status, draft or frozen. A row that is absent or deleted at that
// point gives an empty optional; one that is there but cannot be read gives an error. The caller's
// row_out is filled only when an ontology is returned.
std::expected<std::optional<GraphOntology>, EngineError> read_stored_ontology(const DataScope& scope,
                                                                              const BranchRecord& branch,
                                                                              std::string_view graph, AsOfPoint at,
                                                                              EngineRow* row_out) {
  auto row = read_point_row(scope.database.storage(), ontology_storage_row(scope, branch, graph), at);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->is_tombstone) return std::optional<GraphOntology>{};
  // A live row must carry a value. Treating this as no ontology would let the next define write an
  // almost empty one over it.
  if (!(*row)->value) {
    return std::unexpected(EngineError::new_error("data_loss.engine.graph_ontology_record",
                                                  "stored graph ontology row is missing a value"));
  }
  auto ontology = decode_stored_graph_ontology(graph, *(*row)->value);
  if (!ontology) return std::unexpected(std::move(ontology.error()));
  // The row is handed over last, because decoding still reads the value inside it.
  if (row_out) *row_out = std::move(**row);
  return std::optional<GraphOntology>(std::move(*ontology));
}

// The view of the ontology that write checks use: a draft is reported as none, so nothing is
// enforced until it is frozen. Code that has to show or edit a draft calls read_stored_ontology
// instead.
std::expected<std::optional<GraphOntology>, EngineError> read_graph_ontology(const DataScope& scope,
                                                                             const BranchRecord& branch,
                                                                             std::string_view graph, AsOfPoint at) {
  auto stored = read_stored_ontology(scope, branch, graph, at);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A missing ontology does not enter this branch; it is returned below as the empty optional it
  // already is.
  if (*stored && (*stored)->status != GraphOntologyStatus::Frozen) return std::optional<GraphOntology>{};
  return stored;
}

// Expects a frozen ontology, as read_graph_ontology gives it. A node without an object type
// passes. A typed one must name a declared type and have each required property; the values are
// not compared with their definitions, and properties the type does not declare are not refused.
std::expected<void, EngineError> check_node_ontology(const GraphOntology& ontology, const GraphNodeData& node) {
  if (!node.object_type) return {};
  auto type = ontology.object_types.find(*node.object_type);
  if (type == ontology.object_types.end()) {
    return std::unexpected(EngineError::new_error(
        "failed_precondition.engine.graph_ontology_node_type",
        "node object type `" + *node.object_type + "` is not declared in the frozen ontology"));
  }
  for (const auto& [name, definition] : type->second.properties) {
    if (!definition.required) continue;
    // The order of the tests matters: the lookup is reached only when there are properties and
    // they form an object. Otherwise every required property counts as missing, so the first one
    // in name order is reported.
    const bool present = node.properties && node.properties->is_object() && node.properties->find(name) != nullptr;
    if (!present) {
      return std::unexpected(EngineError::new_error(
          "failed_precondition.engine.graph_ontology_required_property",
          "node is missing required property `" + name + "` of object type `" + *node.object_type + "`"));
    }
  }
  return {};
}

// Unlike a node, which may go without a type, an edge must have a declared link type. Its ends are
// then compared with the source and target types of that link.
std::expected<void, EngineError> check_edge_ontology(const GraphOntology& ontology, std::string_view edge_type,
                                                     const GraphNodeData& source, const GraphNodeData& target) {
  auto link = ontology.link_types.find(std::string(edge_type));
  if (link == ontology.link_types.end()) {
    return std::unexpected(EngineError::new_error(
        "failed_precondition.engine.graph_ontology_edge_type",
        "edge type `" + std::string(edge_type) + "` is not a declared link type in the frozen ontology"));
  }
  auto endpoint = [&](const GraphNodeData& node, std::string_view side,
                      const std::string& expected) -> std::expected<void, EngineError> {
    // An end without an object type fits any link. For a link from `a` to `b`, an untyped source
    // and a `b` target pass, while a `b` source is refused.
    if (!node.object_type || *node.object_type == expected) return {};
    return std::unexpected(EngineError::new_error("failed_precondition.engine.graph_ontology_endpoint_type",
                                                  "edge `" + std::string(edge_type) + "` " + std::string(side) +
                                                      " must be `" + expected + "`, node is `" + *node.object_type +
                                                      "`"));
  };
  // The source is checked first, so when both ends are wrong the error names the source.
  if (auto ok = endpoint(source, "source", link->second.source); !ok) return ok;
  return endpoint(target, "target", link->second.target);
}

std::expected<OntologyWriteOutcome, EngineError> define_graph_object_type(const DataScope& scope,
                                                                          std::string_view graph,
                                                                          OntologyObjectType type) {
  return define_type(scope, graph, std::move(type), &GraphOntology::object_types);
}

// The object types at either end need not be declared yet, so types can be defined in any order;
// freeze_graph_ontology checks the references.
std::expected<OntologyWriteOutcome, EngineError> define_graph_link_type(const DataScope& scope, std::string_view graph,
                                                                        OntologyLinkType type) {
  return define_type(scope, graph, std::move(type), &GraphOntology::link_types);
}

// Link types that name this object type are left as they are. Freezing is then refused until they
// are changed or deleted, or the object type is defined again.
std::expected<OntologyDeleteOutcome, EngineError> delete_graph_object_type(const DataScope& scope,
                                                                           std::string_view graph,
                                                                           std::string_view name) {
  return delete_type(scope, graph, name, &GraphOntology::object_types);
}

std::expected<OntologyDeleteOutcome, EngineError> delete_graph_link_type(const DataScope& scope,
                                                                         std::string_view graph,
                                                                         std::string_view name) {
  return delete_type(scope, graph, name, &GraphOntology::link_types);
}

// Turns the draft into the ontology that node and edge writes are checked against. Nothing here
// sets the status back, and the define and delete functions refuse from then on. Nodes and edges
// already stored are not looked at, so some of them may not fit the frozen types.
std::expected<OntologyFreezeOutcome, EngineError> freeze_graph_ontology(const DataScope& scope,
                                                                        std::string_view graph) {
  auto editable = require_unfrozen_ontology(scope, graph);
  if (!editable) return std::unexpected(std::move(editable.error()));
  // Tested before the status changes and before any write, so a refused freeze leaves the stored
  // draft as it was and it can still be edited.
  if (auto refusal = freeze_refusal(editable->ontology)) {
    return std::unexpected(
        EngineError::new_error("failed_precondition.engine.graph_ontology_freeze", "ontology cannot freeze: " + *refusal));
  }
  editable->ontology.status = GraphOntologyStatus::Frozen;
  auto receipt = write_graph_ontology(scope, editable->branch, editable->ontology);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return OntologyFreezeOutcome{*receipt, std::string(graph), editable->ontology.object_types.size(),
                               editable->ontology.link_types.size()};
}

// Returns drafts as well as frozen ontologies, with the status in the view to tell them apart.
// Empty means that the graph existed at that point but had no ontology.
std::expected<std::optional<GraphOntologyView>, EngineError> load_graph_ontology(const DataScope& scope,
                                                                                 std::string_view graph,
                                                                                 AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  EngineRow row;
  auto stored = read_stored_ontology(scope, *branch, graph, at, &row);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<GraphOntologyView>{};
  GraphOntologyView view;
  view.graph = std::move((*stored)->graph);
  view.status = (*stored)->status;
  // The maps are flattened into lists in name order. Dropping the keys loses nothing, as
  // define_type uses each type's own name as its key.
  for (auto& [name, type] : (*stored)->object_types) view.object_types.push_back(std::move(type));
  for (auto& [name, type] : (*stored)->link_types) view.link_types.push_back(std::move(type));
  // Version and time are those of the ontology row, so they tell when its definitions or status
  // last changed, not when a node or edge was last written.
  view.version = row.commit_version;
  view.timestamp = row.timestamp;
  return std::optional<GraphOntologyView>(std::move(view));
}

// Adds to the ontology the number of live nodes per object type and live edges per link type, all
// read at the same point. It costs one index scan for each object type and, when there are link
// types, one scan over all outgoing edges of the graph, so it grows with the graph.
std::expected<std::optional<OntologySummary>, EngineError> summarize_graph_ontology(const DataScope& scope,
                                                                                    std::string_view graph,
                                                                                    AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  EngineRow row;
  auto stored = read_stored_ontology(scope, *branch, graph, at, &row);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<OntologySummary>{};

  OntologySummary summary;
  summary.graph = (*stored)->graph;
  summary.status = (*stored)->status;
  summary.version = row.commit_version;
  summary.timestamp = row.timestamp;
  for (auto& [name, type] : (*stored)->object_types) {
    std::uint64_t nodes = 0;
    // Counts the type's entries in the type index and does not read the node rows. The pages are
    // added up as they arrive, so they need not be held in memory together.
    auto counted = scan_prefix_pages(scope, *branch, EngineStorageSpace::GraphTypeIndexRows,
                                     graph_type_index_type_prefix(scope.space, graph, name), at,
                                     [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
                                       nodes += count_live(rows);
                                       return {};
                                     });
    if (!counted) return std::unexpected(std::move(counted.error()));
    summary.object_types.push_back(ObjectTypeSummary{std::move(type), nodes});
  }
  std::map<std::string, std::uint64_t> edge_counts;
  // Starting each declared type at 0 does two things: a link type without edges still shows up
  // with 0, and the scan can pass over edges of undeclared types. With `a` and `b` declared and
  // edges of types `a`, `a` and `c`, the result is `a` 2 and `b` 0.
  for (const auto& [name, type] : (*stored)->link_types) edge_counts.emplace(name, 0);
  // Without link types there is nothing to count, so the scan over all edges is skipped.
  if (!edge_counts.empty()) {
    auto counted = scan_prefix_pages(
        scope, *branch, EngineStorageSpace::GraphOutEdgeRows, graph_out_edge_prefix(scope.space, graph), at,
        [&](std::vector<EngineRow>& rows) -> std::expected<void, EngineError> {
          for (const EngineRow& edge_row : rows) {
            if (edge_row.is_tombstone) continue;
            // The edge type is part of the key, so the value is not decoded. A key that does not
            // decode ends the whole summary with an error, since leaving it out would give a count
            // that is silently too low.
            auto parts = decode_graph_edge_row_key(scope.space, edge_row.key, RowFamily::GraphOutEdge,
                                                   kGraphEdgeKeyCode, kGraphEdgeKeyNotValid);
            if (!parts) return std::unexpected(std::move(parts.error()));
            if (auto found = edge_counts.find(parts->edge_type); found != edge_counts.end()) found->second += 1;
          }
          return {};
        });
    if (!counted) return std::unexpected(std::move(counted.error()));
  }
  for (auto& [name, type] : (*stored)->link_types) {
    summary.link_types.push_back(LinkTypeSummary{std::move(type), edge_counts[name]});
  }
  return std::optional<OntologySummary>(std::move(summary));
}

// Works in two steps: the type index gives the ids, then each node is read from its own row. Both
// use the same point in time, without which a node changed in between could be listed in one and
// missing in the other. The ontology is not consulted, so a type it does not declare is no error.
std::expected<GraphNodePage, EngineError> list_nodes_by_type(const DataScope& scope, std::string_view graph,
                                                             std::string_view object_type,
                                                             std::optional<std::string_view> cursor,
                                                             std::uint64_t limit, AsOfPoint at) {
  auto branch = resolve_graph_branch(scope);
  if (!branch) return std::unexpected(std::move(branch.error()));
  if (auto exists = require_graph(scope, *branch, graph, at); !exists) return std::unexpected(std::move(exists.error()));
  // Comes after the graph check, so a missing graph is reported even for an empty page. It also
  // keeps the last line of the listing valid: with a limit of 0 there could be more rows but no
  // last node to take the cursor from.
  if (limit == 0) return GraphNodePage{};
  const OrderedScan scan{at, graph_type_index_type_prefix(scope.space, graph, object_type), scope.database.storage(),
                         kGraphTypeIndexKeyCode, branch->storage_branch_id, EngineStorageSpace::GraphTypeIndexRows};
  // Asks for one row more than the page holds, to learn whether another page follows. With a limit
  // of 2 it asks for 3 rows: if 3 come back, 2 are kept and has_more is set; if 2 come back, this
  // is the last page.
  auto rows = scan_ordered_rows(scan, cursor, std::nullopt, limit == kNoOntologyLimit ? kNoOntologyLimit : limit + 1);
  if (!rows) return std::unexpected(std::move(rows.error()));

  std::vector<std::string> ids;
  for (const EngineRow& row : *rows) {
    auto parts = decode_graph_type_index_row_key(scope.space, row.key);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (!row.value) {
      return std::unexpected(EngineError::new_error("data_loss.engine.graph_type_index_record",
                                                    "stored graph type index row is missing a value"));
    }
    // The decoded value is not used beyond its error: the id comes from the key, and the value is
    // read to confirm that the row is intact.
    auto index = decode_stored_graph_type_index(parts->graph, parts->object_type, parts->node_id, *row.value);
    if (!index) return std::unexpected(std::move(index.error()));
    ids.push_back(std::move(parts->node_id));
  }
  GraphNodePage page;
  if (ids.size() > limit) {
    ids.resize(static_cast<std::size_t>(limit));
    page.has_more = true;
  }
  for (const std::string& id : ids) {
    auto row = read_point_row(scope.database.storage(), node_storage_row(scope, *branch, graph, id), at);
    if (!row) return std::unexpected(std::move(row.error()));
    // An index entry without its node means the two disagree, so it is an error. Skipping it would
    // give a short page and hide the damage.
    if (!*row || (*row)->is_tombstone) {
      return std::unexpected(
          EngineError::new_error("data_loss.engine.graph_index", "graph type index names a node with no visible row"));
    }
    auto entry = read_graph_node_entry(scope, **row);
    if (!entry) return std::unexpected(std::move(entry.error()));
    page.nodes.push_back(std::move(*entry));
  }
  // The cursor is the last id on this page, not the extra one that was cut off. With ids 1, 2 and
  // 3 and a limit of 2, it is 2, and 3 is still to be listed.
  if (page.has_more) page.next_cursor = page.nodes.back().node_id;
  return page;
}

}  // namespace velmor::engine
