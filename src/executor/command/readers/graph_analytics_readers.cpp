// Readers of the six graph analytics commands. They fill in no default:
// every optional field left out or null stays absent for the engine to decide.

#include "executor/command/readers/command_reader_macro.h"
#include "executor/command/readers/graph_analytics_readers.h"
#include "executor/command/readers/nested_records.h"
#include "executor/command/records/graph_analytics_commands.h"

namespace velmor::executor::readers {

namespace {

// Both limits may be missing, so {} is a budget that is present but sets nothing, whereas a
// missing budget leaves the command's member empty. In the array form position decides: [100, 500]
// means max_nodes 100 and max_edges 500.
constexpr FieldDef kBudgetFields[] = {
    field<&GraphAnalyticsBudget::max_nodes, opt_u64>("max_nodes", Presence::Optional),
    field<&GraphAnalyticsBudget::max_edges, opt_u64>("max_edges", Presence::Optional),
};
// Refusing unknown keys turns a misspelt limit such as "max_node" into an error; skipped, it would
// leave the run without the limit its sender meant to set.
constexpr RecordSpec kBudgetSpec = nested_spec("GraphAnalyticsBudget", kBudgetFields, UnknownKeys::Refuse);

template <class R>
constexpr FieldDef analytics_graph_field() {
  return field<&R::graph, &read_text>("graph", Presence::Required);
}
// null never reaches the record reader: read_optional turns it into an absent budget. Anything
// else must pass read_graph_analytics_budget, whose error fails the whole command.
template <class R>
constexpr FieldDef budget_field() {
  return field<&R::budget, &read_optional<&read_graph_analytics_budget>>("budget", Presence::Optional);
}
// Unlike the direction of the event ranges, this one may be left out or null, and the member then
// stays empty instead of taking one of the enum's words.
template <class R>
constexpr FieldDef analytics_direction_field() {
  return field<&R::direction, &read_optional<&read_enum<GraphDirection>>>("direction", Presence::Optional);
}
// An empty list is kept as a given value, so [] and a missing edge_types stay distinguishable.
template <class R>
constexpr FieldDef edge_types_field() {
  return field<&R::edge_types, &read_optional<text_list>>("edge_types", Presence::Optional);
}
template <class R>
constexpr FieldDef max_iterations_field() {
  return field<&R::max_iterations, opt_u64>("max_iterations", Presence::Optional);
}

// A template because each entry holds a pointer to a member of R, so one array could not serve two
// records. graph_wcc and graph_lcc each get their own copy, and an entry added here appears in
// both.
template <class R>
constexpr FieldDef kWholeGraphFields[] = {
    branch_field<R>(), space_field<R>(),   analytics_graph_field<R>(),
    budget_field<R>(), as_of_field<R>(), as_of_time_field<R>(),
};

using Sssp = cmd::GraphSssp;
// source is the one required field besides the shared ones, since the other settings can be left
// to the engine.
constexpr FieldDef kSsspFields[] = {
    branch_field<Sssp>(),
    space_field<Sssp>(),
    analytics_graph_field<Sssp>(),
    field<&Sssp::source, &read_text>("source", Presence::Required),
    analytics_direction_field<Sssp>(),
    edge_types_field<Sssp>(),
    budget_field<Sssp>(),
    as_of_field<Sssp>(),
    as_of_time_field<Sssp>(),
};

using Pagerank = cmd::GraphPagerank;
// The entries fix the types but state no ranges for damping, tolerance or the iteration count.
// personalization is an object from text to number, read whole by read_f64_map.
constexpr FieldDef kPagerankFields[] = {
    branch_field<Pagerank>(),
    space_field<Pagerank>(),
    analytics_graph_field<Pagerank>(),
    field<&Pagerank::damping, opt_f64>("damping", Presence::Optional),
    max_iterations_field<Pagerank>(),
    field<&Pagerank::tolerance, opt_f64>("tolerance", Presence::Optional),
    field<&Pagerank::personalization, &read_optional<&read_f64_map>>("personalization", Presence::Optional),
    budget_field<Pagerank>(),
    as_of_field<Pagerank>(),
    as_of_time_field<Pagerank>(),
};

using Cdlp = cmd::GraphCdlp;
constexpr FieldDef kCdlpFields[] = {
    branch_field<Cdlp>(),        space_field<Cdlp>(),  analytics_graph_field<Cdlp>(),
    max_iterations_field<Cdlp>(), analytics_direction_field<Cdlp>(), budget_field<Cdlp>(),
    as_of_field<Cdlp>(),          as_of_time_field<Cdlp>(),
};

using Bfs = cmd::GraphBfs;
// max_nodes here is a member of the command and separate from the one inside budget. {"max_nodes":
// 10, "budget": {"max_nodes": 100}} fills both, and nothing in the table lets one override the
// other.
constexpr FieldDef kBfsFields[] = {
    branch_field<Bfs>(),
    space_field<Bfs>(),
    analytics_graph_field<Bfs>(),
    field<&Bfs::start, &read_text>("start", Presence::Required),
    field<&Bfs::max_depth, opt_u64>("max_depth", Presence::Optional),
    field<&Bfs::max_nodes, opt_u64>("max_nodes", Presence::Optional),
    edge_types_field<Bfs>(),
    analytics_direction_field<Bfs>(),
    budget_field<Bfs>(),
    as_of_field<Bfs>(),
    as_of_time_field<Bfs>(),
};

}  // namespace

ReadResult<GraphAnalyticsBudget> read_graph_analytics_budget(json::Value& v) {
  return read_record<GraphAnalyticsBudget>(kBudgetSpec, v);
}

VELMOR_COMMAND_READER(graph_wcc, GraphWcc, kWholeGraphFields<cmd::GraphWcc>)
VELMOR_COMMAND_READER(graph_lcc, GraphLcc, kWholeGraphFields<cmd::GraphLcc>)
VELMOR_COMMAND_READER(graph_sssp, GraphSssp, kSsspFields)
VELMOR_COMMAND_READER(graph_pagerank, GraphPagerank, kPagerankFields)
VELMOR_COMMAND_READER(graph_cdlp, GraphCdlp, kCdlpFields)
VELMOR_COMMAND_READER(graph_bfs, GraphBfs, kBfsFields)

NestedRecords graph_analytics_nested_records() {
  // Lists the same spec object that the reader passes to read_record, so the reference shows
  // exactly the budget fields that are accepted.
  static constexpr const RecordSpec* kRecords[] = {&kBudgetSpec};
  return kRecords;
}

}  // namespace velmor::executor::readers
