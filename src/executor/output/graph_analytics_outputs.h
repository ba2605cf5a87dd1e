#pragma once
// The results of the six graph analytics, keyed by node id, and the
// conversions that build them from an analytics snapshot and the engine's
// index-based results.
//
// Every map from node id to a value is written as a JSON object with its keys
// in ascending byte order; a float that is NaN or infinite is written as null.
// A node number the engine gives is turned into the id at that number in the
// snapshot; a number beyond the snapshot's node list becomes an empty text,
// or, for the representative of a component or a community, the node's own
// id, and a predecessor beyond it leaves the node out.

#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/graph/analytics/analytics_snapshot.h"
#include "engine/data/graph/analytics/graph_components.h"
#include "engine/data/graph/analytics/graph_traversal.h"
#include "engine/data/graph/analytics/pagerank.h"
#include "engine/data/graph/analytics/shortest_paths.h"
#include "executor/command/records/enums.h"
#include "executor/output/payload_writer.h"

namespace velmor::executor {

// An ordered map from node id to a value, held as its entries. Written in
// ascending byte order of the ids whatever order the entries are in.
// `Key` is std::string_view only where the result keeps alive what the
// views point into (a traversal's snapshot).
template <class T, class Key = std::string>
struct NodeIdMap {
  std::vector<std::pair<Key, T>> entries;
  // Set when the entries are already in ascending byte order of their ids
  // and no id or text value holds a byte to escape (the ids of a snapshot
  // whose names are plain, in index order): written straight through.
  bool plain_in_order = false;

  WriterResult write(std::string& out) const;
  friend bool operator==(const NodeIdMap&, const NodeIdMap&) = default;
};

// A traversal names up to every node of the graph several times over; its
// visited list and tree edges view the ids and type names of the snapshot,
// which the result keeps alive until it is written.
struct GraphBfsEdge {
  std::string_view src;
  std::string_view dst;
  std::string_view edge_type;
  double weight = 0;

  WriterResult write(std::string& out) const;
  friend bool operator==(const GraphBfsEdge&, const GraphBfsEdge&) = default;
};

struct GraphBfsResult {
  std::string graph;
  std::string start;
  std::vector<std::string_view> visited;  // visiting order
  NodeIdMap<std::uint64_t, std::string_view> depths;
  std::vector<GraphBfsEdge> edges;
  bool truncated = false;
  bool names_plain = false;  // the snapshot's names hold nothing to escape
  std::shared_ptr<const engine::AnalyticsSnapshot> names;  // what the views point into

  WriterResult write(std::string& out) const;
};

struct GraphWccResult {
  std::string graph;
  NodeIdMap<std::string> components;
  std::uint64_t component_count = 0;

  WriterResult write(std::string& out) const;
};

struct GraphLccResult {
  std::string graph;
  NodeIdMap<double> coefficients;

  WriterResult write(std::string& out) const;
};

struct GraphSsspResult {
  std::string graph;
  std::string source;
  GraphDirection direction = GraphDirection::Outgoing;
  NodeIdMap<double> distances;
  NodeIdMap<std::string> predecessors;

  WriterResult write(std::string& out) const;
};

struct GraphPagerankResult {
  std::string graph;
  NodeIdMap<double> ranks;
  std::uint64_t iterations = 0;
  bool personalized = false;

  WriterResult write(std::string& out) const;
};

struct GraphCdlpResult {
  std::string graph;
  NodeIdMap<std::string> labels;

  WriterResult write(std::string& out) const;
};

GraphBfsResult graph_bfs_output(std::shared_ptr<const engine::AnalyticsSnapshot> snapshot, std::string start,
                                const engine::BfsOutcome& outcome);
GraphWccResult graph_wcc_output(const engine::AnalyticsSnapshot& snapshot,
                                const engine::ComponentAssignment& assignment);
GraphLccResult graph_lcc_output(const engine::AnalyticsSnapshot& snapshot, const std::vector<double>& coefficients);
GraphCdlpResult graph_cdlp_output(const engine::AnalyticsSnapshot& snapshot,
                                  const std::vector<engine::NodeIndex>& labels);
GraphPagerankResult graph_pagerank_output(const engine::AnalyticsSnapshot& snapshot,
                                          const engine::PageRankScores& scores, bool personalized);
GraphSsspResult graph_sssp_output(const engine::AnalyticsSnapshot& snapshot, GraphDirection direction,
                                  const engine::ShortestPathTree& tree);

}  // namespace velmor::executor
