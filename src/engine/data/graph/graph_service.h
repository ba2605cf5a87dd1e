#pragma once
// The engine's graph service: named graphs of nodes and directed, typed,
// weighted edges in one product space of one branch.
//
// A graph is stored as rows of seven families: its metadata row (g, holding
// the node and edge counts), node rows (n), outgoing and reverse edge rows
// (o, r: both rows of an edge hold identical bytes), binding rows (b, keyed by
// the bound entity first), type-index rows (T) and its ontology row (y).
//
// Every operation takes a DataScope the executor resolved, looks its branch
// up again and returns its whole result or one EngineError. Writes read at
// the branch head and commit once; the few that can outgrow one commit
// (deleting a large graph, removing a node with thousands of edges, a delete
// policy, a bulk insert) commit in chunks whose every intermediate state is a
// valid graph with exact counts, and running them again finishes the work.
// Reads take a read point: the latest state or the state as of a commit
// timestamp (AsOfPoint). A graph whose metadata is marked deleting is absent
// to every read.
//
// Names, node ids, edge types and cursors order by their bytes ("B" < "a" <
// "aa" < "b"), never by the stored keys, whose components carry a length
// first. No limit or count sizes an allocation.
//
// The service keeps no state and takes no locks: the executor runs the
// commands of one database one at a time, and the commits carry only the
// branch generation they expect.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/function_ref.h"
#include "core/json/value.h"
#include "engine/codec/graph_ontology_record.h"
#include "engine/codec/graph_records.h"
#include "engine/control/scopes.h"
#include "engine/data/commit_receipt.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

// The result of every graph write: the commit's facts with put and delete
// counts over the metadata, node, outgoing-edge and ontology rows only.
using WriteReceipt = CommitReceipt;

struct GraphInfo {
  std::string graph;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t created_version = 0;
  std::uint64_t created_timestamp = 0;
  std::uint64_t updated_version = 0;
  std::uint64_t updated_timestamp = 0;
  bool import_pending = false;
  friend bool operator==(const GraphInfo&, const GraphInfo&) = default;
};

struct GraphCreation {
  GraphInfo info;
  WriteReceipt receipt;
};

struct GraphDeletion {
  std::optional<WriteReceipt> receipt;  // none when nothing was committed
  std::string graph;
  bool deleted = false;
};

struct GraphNamePage {
  std::vector<std::string> names;
  std::optional<std::string> next_cursor;
  bool has_more = false;
};

// A node as reads return it, with the commit of the row it was read from.
struct GraphNodeEntry {
  std::string graph;
  std::string node_id;
  GraphNodeData data;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const GraphNodeEntry&, const GraphNodeEntry&) = default;
};

// An edge in its own orientation, with the commit of the row it was read from.
struct GraphEdgeEntry {
  std::string graph;
  std::string src;
  std::string edge_type;
  std::string dst;
  std::optional<json::Value> properties;
  double weight = 1.0;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  friend bool operator==(const GraphEdgeEntry&, const GraphEdgeEntry&) = default;
};

struct GraphNodeWrite {
  WriteReceipt receipt;
  std::string graph;
  std::string node_id;
  bool created = false;
};

struct GraphEdgeWrite {
  WriteReceipt receipt;
  std::string graph;
  std::string src;
  std::string edge_type;
  std::string dst;
  bool created = false;
};

struct GraphRemoval {
  std::optional<WriteReceipt> receipt;  // none when nothing was removed
  std::string graph;
  bool removed = false;
};

struct GraphNodePage {
  std::vector<GraphNodeEntry> nodes;
  std::optional<std::string> next_cursor;
  bool has_more = false;
};

struct GraphNodeSample {
  std::uint64_t total_count = 0;
  std::vector<GraphNodeEntry> nodes;
};

enum class GraphDirection : std::uint8_t { Outgoing, Incoming, Both };

// The state of a neighbour's bound entity as seen on the listing's branch.
enum class BindingTargetStatus : std::uint8_t { Present, Deleted, Missing, MalformedTarget, Unsupported };

struct GraphNeighborItem {
  GraphNodeEntry node;  // the node at the other end
  GraphEdgeEntry edge;
  GraphDirection direction = GraphDirection::Outgoing;  // the leg it was found on
  std::optional<BindingTargetStatus> target_status;     // none for an unbound neighbour
};

struct GraphNeighborPage {
  std::vector<GraphNeighborItem> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
};

struct GraphBindingHit {
  std::string graph;
  std::string node_id;
  GraphBindingTarget target;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};

struct GraphBindingPage {
  std::vector<GraphBindingHit> items;
  std::optional<std::string> next_cursor;
  bool has_more = false;
};

// Catalog.

std::expected<GraphCreation, EngineError> create_graph(const DataScope& scope, std::string_view graph);
// Refuses a graph with live nodes unless `force`. From 2048 row deletes on,
// the graph is marked deleting first and its rows go in commits of 2048, the
// metadata row last.
std::expected<GraphDeletion, EngineError> delete_graph(const DataScope& scope, std::string_view graph, bool force);
std::expected<std::optional<GraphInfo>, EngineError> get_graph_meta(const DataScope& scope, std::string_view graph,
                                                                    AsOfPoint at);
std::expected<GraphNamePage, EngineError> list_graphs(const DataScope& scope, std::optional<std::string_view> cursor,
                                                      std::uint64_t limit, AsOfPoint at);

// Nodes and edges.

std::expected<GraphNodeWrite, EngineError> add_graph_node(const DataScope& scope, std::string_view graph,
                                                          std::string_view node_id, GraphNodeData data);
std::expected<GraphEdgeWrite, EngineError> add_graph_edge(const DataScope& scope, std::string_view graph,
                                                          std::string_view src, std::string_view edge_type,
                                                          std::string_view dst, GraphEdgeData data);
// Removes the node with its binding, type-index and edge rows. When that
// does not fit one commit, the edges go first in chunks (each with its count
// change) and the node's rows last.
std::expected<GraphRemoval, EngineError> remove_graph_node(const DataScope& scope, std::string_view graph,
                                                           std::string_view node_id);
std::expected<GraphRemoval, EngineError> remove_graph_edge(const DataScope& scope, std::string_view graph,
                                                           std::string_view src, std::string_view edge_type,
                                                           std::string_view dst);
std::expected<std::optional<GraphNodeEntry>, EngineError> get_graph_node(const DataScope& scope,
                                                                         std::string_view graph,
                                                                         std::string_view node_id, AsOfPoint at);
std::expected<std::optional<GraphEdgeEntry>, EngineError> get_graph_edge(const DataScope& scope,
                                                                         std::string_view graph,
                                                                         std::string_view src,
                                                                         std::string_view edge_type,
                                                                         std::string_view dst, AsOfPoint at);

// Listings.

std::expected<GraphNodePage, EngineError> list_graph_nodes(const DataScope& scope, std::string_view graph,
                                                           std::optional<std::string_view> prefix,
                                                           std::optional<std::string_view> cursor,
                                                           std::uint64_t limit, AsOfPoint at);
std::expected<GraphNodeSample, EngineError> sample_graph_nodes(const DataScope& scope, std::string_view graph,
                                                               std::uint64_t count);
std::expected<GraphNeighborPage, EngineError> list_graph_neighbors(const DataScope& scope, std::string_view graph,
                                                                   std::string_view node_id,
                                                                   GraphDirection direction,
                                                                   std::optional<std::string_view> edge_type,
                                                                   std::optional<std::string_view> cursor,
                                                                   std::uint64_t limit, AsOfPoint at);
std::expected<BindingTargetStatus, EngineError> graph_binding_target_status(const DataScope& scope,
                                                                            const BranchId& branch,
                                                                            const GraphBindingTarget& target,
                                                                            AsOfPoint at);

// Bindings.

std::expected<GraphBindingPage, EngineError> find_bindings_for_entity(const DataScope& scope,
                                                                      const GraphBindingTarget& target,
                                                                      std::optional<std::string_view> cursor,
                                                                      std::uint64_t limit, AsOfPoint at);

// Batch and bulk writes, delete policies.

struct GraphBatchOp {
  enum class Kind : std::uint8_t { UpsertNode, DeleteNode, UpsertEdge, DeleteEdge };
  Kind kind = Kind::UpsertNode;
  std::string node_id;  // the node operations
  GraphNodeData node;   // upsert_node
  std::string src;      // the edge operations
  std::string edge_type;
  std::string dst;
  GraphEdgeData edge;  // upsert_edge
};

struct GraphBatchOpResult {
  std::uint64_t index = 0;
  std::optional<bool> created;  // upserts
  std::optional<bool> deleted;  // deletes
};

struct GraphBatchWriteResult {
  std::optional<WriteReceipt> commit;  // none when the batch wrote nothing
  std::string graph;
  std::vector<GraphBatchOpResult> items;
};

// Every operation in list order, each seeing the ones before it, in one
// commit; any failure writes nothing. A batch whose rows exceed what one
// storage commit takes fails whole with the storage's refusal.
std::expected<GraphBatchWriteResult, EngineError> apply_graph_batch(const DataScope& scope, std::string_view graph,
                                                                    std::vector<GraphBatchOp> operations);

struct GraphBulkNode {
  std::string node_id;
  GraphNodeData data;
  // The properties as stored text (an object in the form
  // is_stored_form_json accepts), when the caller holds them so: written as
  // they stand, and read into data.properties only where a tree is needed.
  // data.properties is then unset.
  std::optional<std::string> properties_text{};
};

struct GraphBulkEdge {
  std::string src;
  std::string edge_type;
  std::string dst;
  GraphEdgeData data;
};

struct GraphBulkInsertResult {
  std::optional<WriteReceipt> commit;  // the last commit made
  std::string graph;
  std::uint64_t nodes_inserted = 0;
  std::uint64_t edges_inserted = 0;
  std::uint64_t commits = 0;
};

inline constexpr std::uint64_t kDefaultBulkChunk = 512;
inline constexpr std::uint64_t kMaxBulkChunk = 800;

// The chunk size a bulk insert uses: 512 when absent, at least 1, at most 800.
std::uint64_t effective_bulk_chunk(std::optional<std::uint64_t> chunk_size);

// Checks the whole request first, then writes all nodes and then all edges,
// one commit per chunk. Until the last chunk commits the graph carries the
// importing mark; chunks committed before a failure stay (rows are upserts,
// so running the insert again completes it). A node id repeated in one chunk
// ends with exactly the rows of its last occurrence.
std::expected<GraphBulkInsertResult, EngineError> bulk_insert_graph(const DataScope& scope, std::string_view graph,
                                                                    std::vector<GraphBulkNode> nodes,
                                                                    std::vector<GraphBulkEdge> edges,
                                                                    std::optional<std::uint64_t> chunk_size);

enum class GraphDeletePolicy : std::uint8_t { Cascade, Detach, KeepDangling };

struct GraphDeletePolicyOutcome {
  std::optional<WriteReceipt> receipt;  // none when nothing was written
  std::uint64_t affected_nodes = 0;     // bound nodes found, whatever the policy
  GraphDeletePolicy policy = GraphDeletePolicy::Cascade;
};

// The nodes of every graph of the space bound to the target: removed with
// their edges (cascade), unbound (detach) or left alone (keep_dangling). One
// commit when the writes fit one; otherwise graph by graph in chunks, each a
// valid graph with exact counts, so that running it again finishes the work.
std::expected<GraphDeletePolicyOutcome, EngineError> apply_graph_delete_policy(const DataScope& scope,
                                                                               const GraphBindingTarget& target,
                                                                               GraphDeletePolicy policy);

// Ontology. Editing works on a draft; a frozen ontology is final and is
// enforced on every later node and edge write of the graph.

struct OntologyWriteOutcome {
  WriteReceipt receipt;
  std::string graph;
  bool created = false;  // no type of that name existed before
};

struct OntologyDeleteOutcome {
  std::optional<WriteReceipt> receipt;  // none when the type did not exist
  std::string graph;
  bool deleted = false;
};

struct OntologyFreezeOutcome {
  WriteReceipt receipt;
  std::string graph;
  std::uint64_t object_type_count = 0;
  std::uint64_t link_type_count = 0;
};

struct GraphOntologyView {
  std::string graph;
  GraphOntologyStatus status = GraphOntologyStatus::Draft;
  std::vector<OntologyObjectType> object_types;  // ascending name order
  std::vector<OntologyLinkType> link_types;      // ascending name order
  std::uint64_t version = 0;                     // the ontology row's commit
  std::uint64_t timestamp = 0;
};

struct ObjectTypeSummary {
  OntologyObjectType type;
  std::uint64_t node_count = 0;
};

struct LinkTypeSummary {
  OntologyLinkType type;
  std::uint64_t edge_count = 0;
};

struct OntologySummary {
  std::string graph;
  GraphOntologyStatus status = GraphOntologyStatus::Draft;
  std::vector<ObjectTypeSummary> object_types;
  std::vector<LinkTypeSummary> link_types;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};

std::expected<OntologyWriteOutcome, EngineError> define_graph_object_type(const DataScope& scope,
                                                                          std::string_view graph,
                                                                          OntologyObjectType type);
std::expected<OntologyWriteOutcome, EngineError> define_graph_link_type(const DataScope& scope, std::string_view graph,
                                                                        OntologyLinkType type);
std::expected<OntologyDeleteOutcome, EngineError> delete_graph_object_type(const DataScope& scope,
                                                                           std::string_view graph,
                                                                           std::string_view name);
std::expected<OntologyDeleteOutcome, EngineError> delete_graph_link_type(const DataScope& scope,
                                                                         std::string_view graph,
                                                                         std::string_view name);
std::expected<OntologyFreezeOutcome, EngineError> freeze_graph_ontology(const DataScope& scope,
                                                                        std::string_view graph);
std::expected<std::optional<GraphOntologyView>, EngineError> load_graph_ontology(const DataScope& scope,
                                                                                 std::string_view graph,
                                                                                 AsOfPoint at);
std::expected<std::optional<OntologySummary>, EngineError> summarize_graph_ontology(const DataScope& scope,
                                                                                    std::string_view graph,
                                                                                    AsOfPoint at);
// Nodes indexed under the object type, in node id byte order, after the
// (exclusive) cursor.
std::expected<GraphNodePage, EngineError> list_nodes_by_type(const DataScope& scope, std::string_view graph,
                                                             std::string_view object_type,
                                                             std::optional<std::string_view> cursor,
                                                             std::uint64_t limit, AsOfPoint at);

// Whole-graph row iteration, for the analytics and anything else that must
// see every node and edge of a graph at one read point.
//
// `for_each_graph_node` calls `on_node(node_id, object_type)` once per live
// node; `for_each_graph_edge` calls `on_edge(src, dst, edge_type, weight)`
// once per live edge (read from its outgoing row), edges of one source
// together. Both walk the rows in stored key order, a fixed order that is
// not the byte order of the ids: sort when an order matters. Both check that
// the graph exists at `at` (the latest state, or as of a commit timestamp)
// first ("not_found.engine.graph"), decode every row (a damaged row fails the
// call with its data_loss error) and stop at the first error a callback
// returns, handing it back. The views passed to the callbacks live only
// during the call. Rows are read in pages of 1024, so memory does not grow
// with the graph.
using GraphNodeVisitor =
    std::function<std::expected<void, EngineError>(std::string_view node_id,
                                                   const std::optional<std::string>& object_type)>;
using GraphEdgeVisitor = std::function<std::expected<void, EngineError>(
    std::string_view src, std::string_view dst, std::string_view edge_type, double weight)>;
std::expected<void, EngineError> for_each_graph_node(const DataScope& scope, std::string_view graph, AsOfPoint at,
                                                     const GraphNodeVisitor& on_node);
std::expected<void, EngineError> for_each_graph_edge(const DataScope& scope, std::string_view graph, AsOfPoint at,
                                                     const GraphEdgeVisitor& on_edge);
// The same walk over the outgoing rows, handing over each live edge whole
// (properties, version and timestamp included) as views that live only
// during the call, read straight from storage without a copy of the row.
struct GraphEdgeRowView {
  std::string_view graph;
  std::string_view src;
  std::string_view edge_type;
  std::string_view dst;
  double weight = 1.0;
  const std::optional<json::Value>* properties = nullptr;  // never null
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};
using GraphEdgeRowVisitor = FunctionRef<std::expected<void, EngineError>(const GraphEdgeRowView& edge)>;
std::expected<void, EngineError> visit_graph_edge_rows(const DataScope& scope, std::string_view graph, AsOfPoint at,
                                                       GraphEdgeRowVisitor on_edge);

}  // namespace velmor::engine
