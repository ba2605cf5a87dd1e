#pragma once
// The graph store as import and export reach it: graph_list_nodes and one
// scan of the outgoing edge rows for the export, graph_batch_write or
// graph_bulk_insert for the import, the commands run through
// Executor::execute.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "executor/command/records/graph_records.h"
#include "executor/executor.h"
#include "executor/io/graph_cells.h"
#include "executor/io/store_exports.h"

namespace velmor::executor::io {

class CommandGraphSource final : public GraphExportSource {
 public:
  CommandGraphSource(Executor& executor, const std::optional<std::string>& branch,
                     const std::optional<std::string>& space, const std::string& graph)
      : executor_(executor), branch_(branch), space_(space), graph_(graph) {}

  std::expected<ListingPage<GraphNodeEntry>, ExecutorError> list_nodes(const std::optional<std::string>& prefix,
                                                                        const std::optional<std::string>& cursor,
                                                                        std::uint64_t limit) override;
  std::expected<bool, ExecutorError> visit_all_nodes(FunctionRef<void(const GraphNodeRow&)> visit) override;
  std::expected<void, ExecutorError> visit_edges(FunctionRef<void(const engine::GraphEdgeRowView&)> visit) override;

 private:
  Executor& executor_;
  const std::optional<std::string>& branch_;
  const std::optional<std::string>& space_;
  const std::string& graph_;
};

// The most node and edge rows one import writes in a single
// graph_batch_write: with a node's binding and type rows and an edge's two
// adjacency rows, that many always fit one storage commit.
inline constexpr std::uint64_t kGraphImportOneWriteRows = 512;

// All nodes, then all edges, in one graph_batch_write, which writes all or
// nothing; the count of operations written. Past kGraphImportOneWriteRows
// rows one write would pass the storage's commit limits, so the rows go
// through graph_bulk_insert instead: the whole request is checked first,
// then nodes and edges are written in chunks, one commit each, and chunks
// committed before a failure stay.
std::expected<std::uint64_t, ExecutorError> write_graph_rows(Executor& executor,
                                                             const std::optional<std::string>& branch,
                                                             const std::optional<std::string>& space,
                                                             const std::string& graph, std::vector<GraphBulkNode> nodes,
                                                             std::vector<GraphBulkEdge> edges);

// Rows checked by checked_graph_rows written as graph_bulk_insert writes its
// request once checked: the scope resolved, then the nodes and the edges in
// chunks, one commit each (chunks committed before a failure stay). The
// count of rows written.
std::expected<std::uint64_t, ExecutorError> insert_checked_graph_rows(Executor& executor,
                                                                      const std::optional<std::string>& branch,
                                                                      const std::optional<std::string>& space,
                                                                      CheckedGraphRows rows);

}  // namespace velmor::executor::io
