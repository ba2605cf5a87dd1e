/*
 * Holds the arguments of six graph algorithms, a bulk insert and a delete policy as plain data
 * without checks. The algorithm records share a frame: a graph name, an optional budget and the
 * as_of pair, with the algorithm's own settings between them. The two writing commands have
 * neither budget nor as_of. Settings are optional so that the code that runs the command can tell
 * a given 0 from a setting left out.
 */
#pragma once
// Records of the graph analytics, bulk insert and delete-policy commands.
// Absent optional fields are left to the executor and the engine (default
// branch and space, damping, iteration limits, direction, budget limits,
// chunk size).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "executor/command/command.h"
#include "executor/command/records/enums.h"
#include "executor/command/records/graph_records.h"

namespace velmor::executor::cmd {

struct GraphWcc : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::optional<GraphAnalyticsBudget> budget;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// Has the same members as GraphWcc but stays a separate type, so the two commands can be told
// apart by type.
struct GraphLcc : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::optional<GraphAnalyticsBudget> budget;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct GraphSssp : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string source;
  std::optional<GraphDirection> direction;
  // Three states are possible: absent, an empty list and a list with names. Code that reads it
  // should not merge the first two without meaning to.
  std::optional<std::vector<std::string>> edge_types;
  std::optional<GraphAnalyticsBudget> budget;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct GraphPagerank : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  // A given 0.0 is a real setting, so test for presence and not for a non-zero value. The type
  // sets no range.
  std::optional<double> damping;
  std::optional<std::uint64_t> max_iterations;
  std::optional<double> tolerance;
  // Weight per node id; a repeated node id keeps its last weight.
  std::optional<std::map<std::string, double>> personalization;
  std::optional<GraphAnalyticsBudget> budget;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// Is bounded by max_iterations and the budget; unlike GraphPagerank it has no tolerance.
struct GraphCdlp : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::optional<std::uint64_t> max_iterations;
  std::optional<GraphDirection> direction;
  std::optional<GraphAnalyticsBudget> budget;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct GraphBfs : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string start;
  // A depth of 0 is a given limit, not the lack of one. max_nodes and the budget are separate
  // limits beside it.
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> max_nodes;
  std::optional<std::vector<std::string>> edge_types;
  std::optional<GraphDirection> direction;
  std::optional<GraphAnalyticsBudget> budget;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// Nodes and edges are plain vectors, so an insert of edges alone simply leaves nodes empty. The
// graph is named once for all rows.
struct GraphBulkInsert : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::vector<GraphBulkNode> nodes;
  std::vector<GraphBulkEdge> edges;
  std::optional<std::uint64_t> chunk_size;
};

// Names no graph; what the policy applies to is given by target alone.
struct GraphApplyDeletePolicy : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  GraphBindingTarget target;
  // The initial value is the cascading policy, so a record whose policy was never filled asks for
  // Cascade.
  GraphDeletePolicy policy = GraphDeletePolicy::Cascade;
};

}  // namespace velmor::executor::cmd
