#pragma once
// The payloads of the graph commands (the analytics have their own). Every
// record writes its members in a fixed order; members marked "left out" are
// omitted when absent or empty rather than written as null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "executor/output/batch_result.h"
#include "executor/output/commit_info.h"
#include "executor/output/lookup.h"
#include "executor/output/page.h"
#include "executor/output/payload_writer.h"
#include "executor/output/write_effect.h"

namespace velmor::executor {

struct GraphInfoView {
  std::string graph;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::uint64_t created_version = 0;
  std::uint64_t created_timestamp = 0;
  std::uint64_t updated_version = 0;
  std::uint64_t updated_timestamp = 0;
  bool import_pending = false;

  WriterResult write(std::string& out) const;
};

struct GraphCreateResult {
  GraphInfoView info;
  WriteEffect effect;
  CommitInfo commit;

  WriterResult write(std::string& out) const;
};

// {"target": {"primitive", "branch" (left out when absent), "space", "key"}}.
struct GraphBindingView {
  std::string primitive;
  std::optional<std::string> branch;
  std::string space;
  std::string key;

  WriterResult write(std::string& out) const;
};

struct GraphNodeView {
  std::string graph;
  std::string node_id;
  std::optional<json::Value> properties;  // left out when absent
  std::optional<GraphBindingView> binding;  // left out when absent
  std::optional<std::string> object_type;   // left out when absent
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  WriterResult write(std::string& out) const;
};

struct GraphEdgeView {
  std::string graph;
  std::string src;
  std::string edge_type;
  std::string dst;
  double weight = 1.0;
  std::optional<json::Value> properties;  // left out when absent
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  WriterResult write(std::string& out) const;
};

struct GraphNeighborView {
  std::string graph;
  std::string node_id;
  std::string src;
  std::string edge_type;
  std::string dst;
  std::string direction;
  GraphNodeView node;
  GraphEdgeView edge;
  std::optional<std::string> target_status;  // left out when absent

  WriterResult write(std::string& out) const;
};

struct GraphBindingItem {
  std::string graph;
  std::string node_id;
  GraphBindingView binding;
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  WriterResult write(std::string& out) const;
};

using GraphNodeLookup = Lookup<GraphNodeView>;
using GraphEdgeLookup = Lookup<GraphEdgeView>;
using GraphNodePageView = Page<GraphNodeView, std::string>;
using GraphNeighborPageView = Page<GraphNeighborView, std::string>;
using GraphBindingPageView = Page<GraphBindingItem, std::string>;
using GraphSamplePageView = SamplePage<GraphNodeView, std::string>;

struct GraphNodeWriteResult {
  std::string graph;
  std::string node_id;
  WriteEffect effect;
  CommitInfo commit;

  WriterResult write(std::string& out) const;
};

struct GraphEdgeWriteResult {
  std::string graph;
  std::string src;
  std::string edge_type;
  std::string dst;
  WriteEffect effect;
  CommitInfo commit;

  WriterResult write(std::string& out) const;
};

// The removal of a graph, a node (node_id) or an edge (src, edge_type, dst).
struct GraphDeleteResult {
  std::string graph;
  std::optional<std::string> node_id;
  std::optional<std::string> src;
  std::optional<std::string> edge_type;
  std::optional<std::string> dst;
  WriteEffect effect;
  std::optional<CommitInfo> commit;

  WriterResult write(std::string& out) const;
};

struct GraphBulkInsertResult {
  std::string graph;
  std::uint64_t nodes_inserted = 0;
  std::uint64_t edges_inserted = 0;
  std::uint64_t commits = 0;
  std::optional<CommitInfo> commit;

  WriterResult write(std::string& out) const;
};

struct GraphBatchOpResult {
  std::uint64_t operation_index = 0;
  std::string operation;
  std::optional<bool> created;  // left out when absent
  std::optional<bool> deleted;  // left out when absent

  WriterResult write(std::string& out) const;
};

// The graph name, then the members of the batch result, in one object.
struct GraphBatchWriteResult {
  std::string graph;
  BatchResult<GraphBatchOpResult> batch;

  WriterResult write(std::string& out) const;
};

struct GraphPropertyDefView {
  std::optional<std::string> value_type;  // left out when absent
  bool required = false;

  WriterResult write(std::string& out) const;
};

using GraphPropertyDefViews = std::map<std::string, GraphPropertyDefView>;

// An object type; the summary adds its node count.
struct GraphObjectTypeView {
  std::string name;
  GraphPropertyDefViews properties;       // left out when empty
  std::optional<std::uint64_t> node_count;  // summaries only

  WriterResult write(std::string& out) const;
};

// A link type; the summary adds its edge count.
struct GraphLinkTypeView {
  std::string name;
  std::string source;
  std::string target;
  std::optional<std::string> cardinality;  // left out when absent
  GraphPropertyDefViews properties;        // left out when empty
  std::optional<std::uint64_t> edge_count;  // summaries only

  WriterResult write(std::string& out) const;
};

// The ontology and its summary share one shape.
struct GraphOntologyView {
  std::string graph;
  std::string status;
  std::vector<GraphObjectTypeView> object_types;  // left out when empty
  std::vector<GraphLinkTypeView> link_types;      // left out when empty
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;

  WriterResult write(std::string& out) const;
};

struct GraphOntologyWriteResult {
  std::string graph;
  std::string kind;  // "object" or "link"
  std::string type_name;
  WriteEffect effect;
  std::optional<CommitInfo> commit;  // always present for a define

  WriterResult write(std::string& out) const;
};

struct GraphOntologyFreezeResult {
  std::string graph;
  std::uint64_t object_types = 0;
  std::uint64_t link_types = 0;
  CommitInfo commit;

  WriterResult write(std::string& out) const;
};

struct GraphDeletePolicyResult {
  std::string policy;
  WriteEffect effect;
  std::optional<CommitInfo> commit;

  WriterResult write(std::string& out) const;
};

}  // namespace velmor::executor
