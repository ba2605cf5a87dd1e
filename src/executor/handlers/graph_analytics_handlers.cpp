// The six graph analytics commands: BFS, weakly connected components, local
// clustering coefficient, single-source shortest paths, PageRank and label
// propagation.
//
// Each checks its own inputs first (graph name, start or source id, edge
// types; PageRank also its damping and tolerance, so those are refused even
// for a graph that does not exist), then the time-travel selector, then the
// branch and space, then takes the graph's snapshot (kept from an earlier
// command that read the same state, or loaded now) under the budget, runs one
// algorithm and names every node of the result by its id. The
// personalization keys of PageRank are checked after the load, in ascending
// key order. Nothing is written.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/interrupt.h"
#include "engine/data/graph/analytics/graph_components.h"
#include "engine/data/graph/analytics/graph_traversal.h"
#include "engine/data/graph/analytics/label_propagation.h"
#include "engine/data/graph/analytics/pagerank.h"
#include "engine/data/graph/analytics/shortest_paths.h"
#include "engine/data/graph/analytics/snapshot_loader.h"
#include "executor/command/records/graph_analytics_commands.h"
#include "executor/executor.h"
#include "executor/output/graph_analytics_outputs.h"
#include "executor/scope/command_scope.h"
#include "executor/validation/graph_input.h"
#include "executor/validation/request_lists.h"

namespace velmor::executor {

namespace {

constexpr std::uint64_t kDefaultBfsMaxDepth = 100;
constexpr std::uint64_t kDefaultBfsMaxNodes = 10'000;
constexpr double kDefaultDamping = 0.85;
constexpr std::uint64_t kDefaultPagerankIterations = 20;
constexpr double kDefaultTolerance = 1e-6;
constexpr std::uint64_t kDefaultCdlpIterations = 10;

template <class T>
std::expected<T, ExecutorError> engine_result(std::expected<T, engine::EngineError> result) {
  if (!result) return std::unexpected(convert_engine_error(std::move(result.error())));
  return std::move(*result);
}

std::expected<std::optional<std::vector<std::string>>, ExecutorError> checked_edge_types(
    std::optional<std::vector<std::string>> edge_types) {
  if (!edge_types) return std::optional<std::vector<std::string>>{};
  auto checked = validate_edge_type_list(std::move(*edge_types));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<std::vector<std::string>>(std::move(*checked));
}

// Each budget field falls back to its own default.
engine::GraphAnalyticsBudget resolve_budget(const std::optional<GraphAnalyticsBudget>& budget) {
  engine::GraphAnalyticsBudget limits;
  if (budget && budget->max_nodes) limits.max_nodes = *budget->max_nodes;
  if (budget && budget->max_edges) limits.max_edges = *budget->max_edges;
  return limits;
}

// The one road from a command to its graph: time-travel selector (before the
// names are looked at), branch and space, then the load.
template <class Request>
std::expected<engine::SharedAnalyticsSnapshot, ExecutorError> load_command_analytics_snapshot(
    Executor& executor, const Request& request, const std::string& graph) {
  const engine::GraphAnalyticsBudget limits = resolve_budget(request.budget);
  auto as_of = resolve_as_of(executor, request.branch, request.as_of, request.as_of_time);
  if (!as_of) return std::unexpected(std::move(as_of.error()));
  auto scope = resolve_command_scope(executor, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const engine::AsOfPoint at = *as_of ? engine::AsOfPoint::at_timestamp(**as_of) : engine::AsOfPoint::latest();
  return engine_result(engine::load_kept_analytics_snapshot(*scope, graph, limits, at));
}

// An iterative algorithm stops early when an interrupt (Ctrl-C) is pending;
// its partial result is never returned as if it had finished.
ExecutorError interrupted_error(OutputKind kind) {
  const std::string_view command = kind == OutputKind::GraphPagerankResult ? "graph_pagerank"
                                   : kind == OutputKind::GraphCdlpResult   ? "graph_cdlp"
                                                                           : "graph analytics";
  return ExecutorError::from_message("unavailable.executor.interrupted",
                                     std::string(command) + " was interrupted before it finished");
}

// The analytics that take the whole graph and cannot fail once it loaded:
// graph name, then the load, then `run` builds the output record.
template <class Request, class Run>
CommandResult whole_graph_analytic(Executor& executor, Request& request, OutputKind kind, Run run) {
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto snapshot = load_command_analytics_snapshot(executor, request, *graph);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto output = run(**snapshot);
  if (interrupt_pending()) return std::unexpected(interrupted_error(kind));
  return Output::make(kind, std::move(output));
}

}  // namespace

CommandResult Executor::graph_bfs(Command& command) {
  auto& request = command.as<cmd::GraphBfs>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto start = validate_graph_node_id(std::move(request.start));
  if (!start) return std::unexpected(std::move(start.error()));
  auto edge_types = checked_edge_types(std::move(request.edge_types));
  if (!edge_types) return std::unexpected(std::move(edge_types.error()));
  const engine::BfsOptions options{request.max_depth.value_or(kDefaultBfsMaxDepth),
                                   request.max_nodes.value_or(kDefaultBfsMaxNodes), std::move(*edge_types),
                                   engine_direction(request.direction.value_or(GraphDirection::Outgoing))};
  auto snapshot = load_command_analytics_snapshot(*this, request, *graph);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto outcome = engine_result(engine::run_bfs(**snapshot, *start, options));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return Output::make(OutputKind::GraphBfsResult, graph_bfs_output(std::move(*snapshot), std::move(*start), *outcome));
}

CommandResult Executor::graph_wcc(Command& command) {
  return whole_graph_analytic(*this, command.as<cmd::GraphWcc>(), OutputKind::GraphWccResult,
                              [](const engine::AnalyticsSnapshot& s) { return graph_wcc_output(s, engine::run_wcc(s)); });
}

CommandResult Executor::graph_lcc(Command& command) {
  return whole_graph_analytic(*this, command.as<cmd::GraphLcc>(), OutputKind::GraphLccResult,
                              [](const engine::AnalyticsSnapshot& s) { return graph_lcc_output(s, engine::run_lcc(s)); });
}

CommandResult Executor::graph_sssp(Command& command) {
  auto& request = command.as<cmd::GraphSssp>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto source = validate_graph_node_id(std::move(request.source));
  if (!source) return std::unexpected(std::move(source.error()));
  const GraphDirection direction = request.direction.value_or(GraphDirection::Outgoing);
  auto edge_types = checked_edge_types(std::move(request.edge_types));
  if (!edge_types) return std::unexpected(std::move(edge_types.error()));
  const engine::SsspOptions options{std::move(*edge_types), engine_direction(direction)};
  auto snapshot = load_command_analytics_snapshot(*this, request, *graph);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto tree = engine_result(engine::run_sssp(**snapshot, *source, options));
  if (!tree) return std::unexpected(std::move(tree.error()));
  return Output::make(OutputKind::GraphSsspResult, graph_sssp_output(**snapshot, direction, *tree));
}

CommandResult Executor::graph_pagerank(Command& command) {
  auto& request = command.as<cmd::GraphPagerank>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  auto options = engine_result(engine::check_pagerank_options(request.damping.value_or(kDefaultDamping),
                                                              request.max_iterations.value_or(kDefaultPagerankIterations),
                                                              request.tolerance.value_or(kDefaultTolerance)));
  if (!options) return std::unexpected(std::move(options.error()));
  auto snapshot = load_command_analytics_snapshot(*this, request, *graph);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (!request.personalization) {
    auto scores = engine::run_pagerank(**snapshot, *options);
    if (interrupt_pending()) return std::unexpected(interrupted_error(OutputKind::GraphPagerankResult));
    return Output::make(OutputKind::GraphPagerankResult, graph_pagerank_output(**snapshot, scores, false));
  }
  // The command's map is ordered by key, so the first bad key reported is
  // the smallest.
  engine::Personalization personalization;
  personalization.reserve(request.personalization->size());
  for (auto& [node_id, weight] : *request.personalization) {
    auto checked = validate_graph_node_id(node_id);
    if (!checked) return std::unexpected(std::move(checked.error()));
    personalization.emplace_back(std::move(*checked), weight);
  }
  auto scores = engine_result(engine::run_personalized_pagerank(**snapshot, *options, personalization));
  if (!scores) return std::unexpected(std::move(scores.error()));
  if (interrupt_pending()) return std::unexpected(interrupted_error(OutputKind::GraphPagerankResult));
  return Output::make(OutputKind::GraphPagerankResult, graph_pagerank_output(**snapshot, *scores, true));
}

CommandResult Executor::graph_cdlp(Command& command) {
  auto& request = command.as<cmd::GraphCdlp>();
  const engine::CdlpOptions options{request.max_iterations.value_or(kDefaultCdlpIterations),
                                    engine_direction(request.direction.value_or(GraphDirection::Both))};
  return whole_graph_analytic(*this, request, OutputKind::GraphCdlpResult, [&](const engine::AnalyticsSnapshot& s) {
    return graph_cdlp_output(s, engine::run_cdlp(s, options));
  });
}

}  // namespace velmor::executor
