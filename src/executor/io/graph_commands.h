#pragma once
// The graph store as import and export reach it: graph_list_nodes and
// graph_neighbors for the export, one graph_batch_write for the import, each
// run through Executor::execute.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "executor/command/records/graph_records.h"
#include "executor/executor.h"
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
  std::expected<ListingPage<GraphEdgeView>, ExecutorError> outgoing_edges(const std::string& node_id,
                                                                           const std::optional<std::string>& cursor,
                                                                           std::uint64_t limit) override;

 private:
  Executor& executor_;
  const std::optional<std::string>& branch_;
  const std::optional<std::string>& space_;
  const std::string& graph_;
};

// All nodes, then all edges, in one graph_batch_write; the count of
// operations written.
std::expected<std::uint64_t, ExecutorError> write_graph_rows(Executor& executor,
                                                             const std::optional<std::string>& branch,
                                                             const std::optional<std::string>& space,
                                                             const std::string& graph, std::vector<GraphBulkNode> nodes,
                                                             std::vector<GraphBulkEdge> edges);

}  // namespace velmor::executor::io
