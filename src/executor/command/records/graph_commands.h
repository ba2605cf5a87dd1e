/*
 * Holds the arguments of the commands that manage graphs, their nodes and edges, and their
 * ontology, as plain data without checks. None of the writing commands has an as_of pair, while
 * the reads have one, except GraphSample. Commands with identical arguments derive from a common
 * record and add nothing, which keeps them distinct types with one list of members. Listing
 * commands carry an optional cursor and limit for reading in pages.
 */
#pragma once
// Records of the graph commands other than the analytics, the bulk insert
// and the delete policy (graph_analytics_commands.h). Absent optional fields
// are left to the handlers (default branch and space, page sizes, counts).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "executor/command/command.h"
#include "executor/command/records/enums.h"
#include "executor/command/records/graph_records.h"

namespace velmor::executor::cmd {

struct GraphCreate : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
};

struct GraphDelete : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  // Stays false unless the command asks for it, so a forced delete is always an explicit request.
  bool force = false;
};

// Has no graph member, since it lists the graphs of a branch and space.
struct GraphList : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// graph_get_meta, graph_get_ontology and graph_ontology_summary.
struct GraphAsOfRead : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};
// The three types share their members but not their identity, so each command can have its own
// handling. A member added to GraphAsOfRead appears in all of them, and one meant for a single
// command belongs in its derived struct.
struct GraphGetMeta : GraphAsOfRead {};
struct GraphGetOntology : GraphAsOfRead {};
struct GraphOntologySummary : GraphAsOfRead {};

struct GraphAddNode : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string node_id;
  // There are two kinds of nothing here: no value in the optional, and a value that is JSON null.
  // Test the optional first, then the JSON.
  std::optional<json::Value> properties;
  std::optional<GraphEntityBinding> binding;
  std::optional<std::string> object_type;
};

struct GraphGetNode : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string node_id;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

struct GraphRemoveNode : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string node_id;
};

struct GraphListNodes : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  // prefix narrows the listing and cursor marks a place in it; they are separate members, so a
  // command may carry either, both or neither.
  std::optional<std::string> prefix;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// Has no as_of pair and no cursor: a sample is not read in pages or for an earlier state.
struct GraphSample : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::optional<std::uint64_t> count;
};

// An edge is named by src, edge_type and dst together, and the get and remove records repeat the
// same three. Two nodes can thus be joined by edges of different types, such as a-knows-b and
// a-likes-b, each addressed on its own. All three are strings, so the compiler does not notice
// swapped ends.
struct GraphAddEdge : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string src;
  std::string edge_type;
  std::string dst;
  // An absent weight differs from a weight of 0.0.
  std::optional<double> weight;
  std::optional<json::Value> properties;
};

struct GraphGetEdge : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string src;
  std::string edge_type;
  std::string dst;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// edge_type is a plain string here too: the record names one edge and has no form for "all edges
// between src and dst".
struct GraphRemoveEdge : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string src;
  std::string edge_type;
  std::string dst;
};

struct GraphNeighbors : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string node_id;
  // A plain value, unlike the optional direction of the analytics records, so a command without a
  // direction looks the same as one that says outgoing.
  GraphDirection direction = GraphDirection::Outgoing;
  // Holds a single type, whereas GraphBfs and GraphSssp take a list.
  std::optional<std::string> edge_type;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// Searches from the bound entity towards the graphs, so it has a target in place of a graph name.
struct GraphBindingsForEntity : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  GraphBindingTarget target;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

// All operations apply to the one graph named here. The vector keeps the order given, so an upsert
// of a node can stand before the upsert of an edge that uses it.
struct GraphBatchWrite : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::vector<GraphBatchOperation> operations;
};

// Ordered by property name, bytewise.
using GraphPropertyDefs = std::map<std::string, GraphPropertyDef>;

struct GraphDefineObjectType : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string name;
  // A map, so a property name has one definition at most. An empty map does not tell "no
  // properties" from "not given".
  GraphPropertyDefs properties;
};

struct GraphDefineLinkType : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string name;
  std::string source;
  std::string target;
  // Free text and not an enumeration, so the type itself limits it to no set of words.
  std::optional<std::string> cardinality;
  GraphPropertyDefs properties;
};

// graph_delete_object_type and graph_delete_link_type.
struct GraphNamedType : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string name;
};
// Separate empty types keep the deletion of an object type apart from that of a link type,
// although both carry just a graph and a name.
struct GraphDeleteObjectType : GraphNamedType {};
struct GraphDeleteLinkType : GraphNamedType {};

struct GraphFreezeOntology : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
};

// object_type is a plain string because the command has no meaning without it, while in
// GraphAddNode it is optional and a node may be added without a type.
struct GraphNodesByType : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string graph;
  std::string object_type;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> as_of;
  std::optional<std::uint64_t> as_of_time;
};

}  // namespace velmor::executor::cmd
