#pragma once
// The row layer under every graph operation: the frame (branch, metadata
// row, counts, commit), point readers and decoders of node and edge rows, the
// ordered mutation map, the row sets a node and an edge own, and the
// incident-edge collection. Internal to the graph service.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/codec/graph_records.h"
#include "engine/codec/branch_record.h"
#include "engine/data/graph/graph_service.h"
#include "engine/error/engine_error.h"
#include "engine/persistence/row_key.h"
#include "engine/persistence/storage_access.h"

namespace velmor::engine {

struct GraphRowPuts;  // analytics/snapshot_cache.h

// A storage commit takes at most 4096 row changes; the chunked writes stay
// at half of it so that their bookkeeping rows always fit beside them.
inline constexpr std::size_t kGraphCommitChunk = 2048;

// The frame.

std::expected<BranchRecord, EngineError> resolve_graph_branch(const DataScope& scope);
// The metadata row at `at`; none for no row, a deletion or a graph being
// deleted.
std::expected<std::optional<EngineRow>, EngineError> read_graph_metadata_row(const DataScope& scope,
                                                                             const BranchRecord& branch,
                                                                             std::string_view graph, AsOfPoint at);
std::expected<StoredGraphMetadata, EngineError> decode_graph_metadata_value(std::string_view graph,
                                                                            const EngineRow& row);
// "not_found.engine.graph" "graph does not exist" when the graph is absent at `at`.
std::expected<void, EngineError> require_graph(const DataScope& scope, const BranchRecord& branch,
                                               std::string_view graph, AsOfPoint at);
// The metadata row at the head as a counted write rewrites it: its created
// point and counts always set (the rows recounted when it carries none).
std::expected<StoredGraphMetadata, EngineError> read_counted_graph_metadata(const DataScope& scope,
                                                                           const BranchRecord& branch,
                                                                           std::string_view graph);
// `metadata` (as read_counted_graph_metadata gives it) moved by the deltas,
// and the importing flag set when given; the put of the row it now is. What
// the head holds once that put is committed, so a writer of several commits
// can carry it from one to the next instead of reading it back.
std::expected<RowMutation, EngineError> move_graph_counts(const DataScope& scope, const BranchRecord& branch,
                                                          StoredGraphMetadata& metadata, std::int64_t node_delta,
                                                          std::int64_t edge_delta,
                                                          std::optional<bool> importing = std::nullopt);
// The put of the metadata row with the counts moved by the deltas (and the
// importing flag set, when given). Commits nothing.
std::expected<RowMutation, EngineError> update_graph_counts(const DataScope& scope, const BranchRecord& branch,
                                                            std::string_view graph, std::int64_t node_delta,
                                                            std::int64_t edge_delta,
                                                            std::optional<bool> importing = std::nullopt);
// One commit of the mutations behind the rows that register a new space.
// The receipt counts puts and deletes of the g, n, o and y rows, less
// `bookkeeping_rows` puts (the metadata row of a counted write).
// Kept analytics snapshots follow the commit; with `known_puts`, which must name
// exactly the node and outgoing-edge rows among `mutations` (all puts, of
// the scope's space and one graph, with no row of another graph), they do
// so without reading those rows back.
std::expected<WriteReceipt, EngineError> commit_graph_writes(const DataScope& scope, const BranchRecord& branch,
                                                             std::vector<RowMutation> mutations,
                                                             std::uint64_t bookkeeping_rows,
                                                             const GraphRowPuts* known_puts = nullptr);
// The same commit, counted the same way, leaving kept analytics snapshots to
// a caller that follows them itself (it recorded the rows beside them before
// and finishes them after).
std::expected<WriteReceipt, EngineError> commit_graph_rows(const DataScope& scope, const BranchRecord& branch,
                                                           std::vector<RowMutation> mutations,
                                                           std::uint64_t bookkeeping_rows);
// The head a commit on the branch starts from, when analytics snapshots are
// kept at the branch's head (the caller records its rows beside them there);
// and after the commit, those snapshots moved to the head it left, or
// dropped when it failed.
std::optional<std::uint64_t> kept_snapshot_head(const DataScope& scope, const BranchRecord& branch);
void finish_kept_snapshots(const DataScope& scope, const BranchRecord& branch, std::optional<std::uint64_t> head_before,
                           bool committed);
// Node, edge, count and latest commit point from the rows themselves, for a
// metadata row that carries no counts.
struct GraphRecount {
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  StoredCommitPoint latest;
};
std::expected<GraphRecount, EngineError> recount_graph_rows(const DataScope& scope, const BranchRecord& branch,
                                                            std::string_view graph, AsOfPoint at);
EngineError graph_edge_endpoint_error();
EngineError graph_missing_error();

// Row addresses.

StorageRowKey graph_storage_row(const BranchRecord& branch, EngineStorageSpace space, RowKey key);
StorageRowKey metadata_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph);
StorageRowKey node_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph,
                               std::string_view node_id);
StorageRowKey out_edge_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph,
                                   std::string_view src, std::string_view edge_type, std::string_view dst);
StorageRowKey reverse_edge_storage_row(const DataScope& scope, const BranchRecord& branch, std::string_view graph,
                                       std::string_view src, std::string_view edge_type, std::string_view dst);

// Readers and decoders. The point readers treat a deletion as no row; the
// decoders do not look at the marker (scans skip marked rows first).

std::expected<std::optional<StoredGraphNode>, EngineError> read_graph_node_row(const DataScope& scope,
                                                                               const BranchRecord& branch,
                                                                               std::string_view graph,
                                                                               std::string_view node_id,
                                                                               AsOfPoint at);
std::expected<std::optional<StoredGraphEdge>, EngineError> read_graph_edge_row(const DataScope& scope,
                                                                               const BranchRecord& branch,
                                                                               std::string_view graph,
                                                                               std::string_view src,
                                                                               std::string_view edge_type,
                                                                               std::string_view dst);
std::expected<StoredGraphNode, EngineError> decode_graph_node_row(const DataScope& scope, const EngineRow& row);
std::expected<StoredGraphEdge, EngineError> decode_graph_edge_row(const DataScope& scope, const EngineRow& row);
// The same edge for a scan of the writer's graph: a value in the exact form
// the writer gives an edge without properties is read from the key and its
// weight alone, any other in full (with the same answer or error).
std::expected<StoredGraphEdge, EngineError> decode_graph_edge_row(const DataScope& scope, const EngineRow& row,
                                                                  GraphEdgeValueWriter* writer);
// A reverse row decoded into the edge's own orientation.
std::expected<StoredGraphEdge, EngineError> decode_graph_reverse_edge_row(const DataScope& scope,
                                                                          const EngineRow& row);
std::expected<GraphNodeEntry, EngineError> read_graph_node_entry(const DataScope& scope, const EngineRow& row);
std::expected<std::vector<GraphNodeEntry>, EngineError> collect_graph_node_entries(const DataScope& scope,
                                                                                   const std::vector<EngineRow>& rows);
GraphEdgeEntry build_graph_edge_entry(StoredGraphEdge edge, const EngineRow& row);

// A binding may name no branch, or exactly the scope's branch name.
std::expected<void, EngineError> check_binding_same_branch(std::string_view scope_branch,
                                                           const GraphBindingTarget& target);

// The ordered mutation map: one entry per row, ordered by storage space (in
// the enumeration's order) and then by key bytes; the last write to a row
// wins.
class GraphMutationMap {
 public:
  void put(StorageRowKey row, storage::Bytes value);
  void del(StorageRowKey row);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The entries in key order; the map is left empty.
  std::vector<RowMutation> take();

 private:
  std::map<std::pair<EngineStorageSpace, storage::Bytes>, RowMutation> entries_;
};

// Row sets.

// The rows of a node written with `data` over `previous` (none for a new
// node): the old binding and type-index rows go when they change, the new
// ones and the node row are written.
void stage_node_write(GraphMutationMap& map, const DataScope& scope, const BranchRecord& branch,
                      std::string_view graph, std::string_view node_id, const std::optional<StoredGraphNode>& previous,
                      const GraphNodeData& data);
// Deletes of the node row and of its binding and type-index rows.
void stage_node_delete(GraphMutationMap& map, const DataScope& scope, const BranchRecord& branch,
                       const StoredGraphNode& node);
// Puts of both rows of an edge (identical bytes).
void stage_edge_write(GraphMutationMap& map, const DataScope& scope, const BranchRecord& branch,
                      const StoredGraphEdge& edge);
// Deletes of both rows of an edge.
void stage_edge_delete(GraphMutationMap& map, const DataScope& scope, const BranchRecord& branch,
                       std::string_view graph, std::string_view src, std::string_view edge_type,
                       std::string_view dst);

// Every edge that starts or ends at the node, each once (a self-loop once),
// keyed (src, edge type, dst), at the branch head.
using IncidentEdges = std::map<std::tuple<std::string, std::string, std::string>, StoredGraphEdge>;
std::expected<IncidentEdges, EngineError> collect_incident_edges(const DataScope& scope, const BranchRecord& branch,
                                                                 std::string_view graph, std::string_view node_id);

// Removes a node and all its edges on the branch head. Fits in one commit
// when it can; otherwise commits the edges first, in chunks each carrying its
// own count change, then the node's rows. Returns the last commit's receipt
// with the counts of all commits; none when the node did not exist.
std::expected<std::optional<WriteReceipt>, EngineError> remove_node_with_edges(const DataScope& scope,
                                                                               const BranchRecord& branch,
                                                                               std::string_view graph,
                                                                               const StoredGraphNode& node);

// Rows of a whole family prefix read in pages of `page` rows (deletions
// included), handing each page to `visit`; stops at the first error.
inline constexpr std::uint64_t kGraphScanPage = 1024;
std::expected<void, EngineError> scan_prefix_pages(
    const DataScope& scope, const BranchRecord& branch, EngineStorageSpace space, const RowKey& prefix,
    AsOfPoint at, const std::function<std::expected<void, EngineError>(std::vector<EngineRow>&)>& visit,
    std::uint64_t page = kGraphScanPage);

// Bytewise text order (unsigned bytes), the order of every graph listing.
inline bool text_less(std::string_view a, std::string_view b) { return a < b; }

// Adds two receipts' counts, saturating; keeps the later commit's facts.
WriteReceipt merge_receipts(const WriteReceipt& earlier, const WriteReceipt& later);

}  // namespace velmor::engine
