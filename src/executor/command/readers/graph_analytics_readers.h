#pragma once
// Readers of the six graph analytics commands and of their budget record.

#include "core/json/value.h"
#include "executor/command/readers/record_reader.h"
#include "executor/command/records/graph_records.h"

namespace velmor::executor::readers {

CommandReadResult read_graph_wcc_command(json::Value& content);
CommandReadResult read_graph_lcc_command(json::Value& content);
CommandReadResult read_graph_sssp_command(json::Value& content);
CommandReadResult read_graph_pagerank_command(json::Value& content);
CommandReadResult read_graph_cdlp_command(json::Value& content);
CommandReadResult read_graph_bfs_command(json::Value& content);

// {max_nodes?, max_edges?} or an array of at most two; refuses unknown keys.
ReadResult<GraphAnalyticsBudget> read_graph_analytics_budget(json::Value& v);

}  // namespace velmor::executor::readers
