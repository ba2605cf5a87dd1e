// The graph batch write, bulk insert and delete policy commands.

#include <utility>

#include "executor/batch/batch_slots.h"
#include "executor/batch/write_outcomes.h"
#include "executor/output/result_builders.h"
#include "executor/command/records/graph_analytics_commands.h"
#include "executor/command/records/graph_commands.h"
#include "executor/executor.h"
#include "executor/handlers/graph_conversions.h"
#include "executor/scope/command_scope.h"
#include "executor/validation/graph_input.h"
#include "executor/validation/request_lists.h"

namespace velmor::executor {

namespace {

// The effect of one batch operation: an upsert created or updated its
// target, a delete deleted it or found nothing.
WriteEffect batch_item_effect(const engine::GraphBatchOpResult& outcome) {
  // The presence of created, not its value, marks an upsert. With created = false the operation is
  // an update and must not fall through to the delete branch. If neither field is set, the result
  // is a delete that found nothing.
  if (outcome.created) return stored_effect(*outcome.created);
  return delete_effect(outcome.deleted.value_or(false));
}

}  // namespace

CommandResult Executor::graph_batch_write(Command& command) {
  auto& request = command.as<cmd::GraphBatchWrite>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  // The kind words are saved now because the operations are moved into the check below and then
  // into the engine, while the results need a word for each operation. Position i here is the
  // operation's index in the request.
  std::vector<std::string> labels;
  labels.reserve(request.operations.size());
  for (const GraphBatchOperation& operation : request.operations) {
    labels.emplace_back(enum_word(operation.kind));
  }
  // Applies check_graph_batch_operation to the list and yields the engine's form of it. A failure
  // returns before the scope is resolved, so nothing of the batch has been written.
  auto operations = check_request_list(std::move(request.operations), check_graph_batch_operation);
  if (!operations) return std::unexpected(std::move(operations.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto applied = engine::apply_graph_batch(*scope, *graph, std::move(*operations));
  if (!applied) return std::unexpected(convert_engine_error(std::move(applied.error())));

  std::optional<CommitInfo> commit;
  // The batch has at most one receipt, converted once and then copied to the items that took
  // effect.
  if (applied->commit) commit = commit_info_from_receipt(*applied->commit);
  std::vector<BatchItemResult<GraphBatchOpResult>> items;
  items.reserve(applied->items.size());
  for (const engine::GraphBatchOpResult& outcome : applied->items) {
    BatchItemResult<GraphBatchOpResult> item;
    item.index = outcome.index;
    // Ok holds for each item because a failed batch has already returned above. A delete that
    // found nothing is still Ok, and its effect carries the difference.
    item.status = BatchItemStatus::Ok;
    item.effect = batch_item_effect(outcome);
    item.applied = item.effect->applied;
    // An item that changed nothing keeps an empty commit, even when other items in the batch were
    // committed.
    if (item.applied) item.commit = commit;
    // The engine's index looks up the saved word, and the bound protects that lookup. With 3
    // operations, index 2 reads labels[2], while index 3 would give "unknown".
    item.result = GraphBatchOpResult{outcome.index,
                                     outcome.index < labels.size() ? labels[outcome.index] : std::string("unknown"),
                                     outcome.created, outcome.deleted};
    items.push_back(std::move(item));
  }
  return Output::make(OutputKind::GraphBatchWriteResult,
                      GraphBatchWriteResult{std::move(applied->graph),
                                            build_batch_result(BatchMode::Atomic, std::move(items))});
}

CommandResult Executor::graph_bulk_insert(Command& command) {
  auto& request = command.as<cmd::GraphBulkInsert>();
  auto graph = validate_graph_name(std::move(request.graph));
  if (!graph) return std::unexpected(std::move(graph.error()));
  // The lambda takes each node by value so that its strings can be moved into the checks. The id
  // is checked before the node's data, and nodes are checked before edges, which decides the error
  // a request with several mistakes gets.
  auto nodes = check_request_list(
      std::move(request.nodes), [](GraphBulkNode node) -> std::expected<engine::GraphBulkNode, ExecutorError> {
        auto node_id = validate_graph_node_id(std::move(node.node_id));
        if (!node_id) return std::unexpected(std::move(node_id.error()));
        auto data = check_graph_node_input(std::move(node.properties), std::move(node.binding),
                                           std::move(node.object_type));
        if (!data) return std::unexpected(std::move(data.error()));
        return engine::GraphBulkNode{std::move(*node_id), std::move(*data), std::nullopt};
      });
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto edges = check_graph_bulk_edges(std::move(request.edges));
  if (!edges) return std::unexpected(std::move(edges.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Both lists have passed their checks before this call, so a bad edge can't leave the nodes
  // inserted without it. The chunk size goes to the engine as given.
  auto inserted = engine::bulk_insert_graph(*scope, *graph, std::move(*nodes), std::move(*edges), request.chunk_size);
  if (!inserted) return std::unexpected(convert_engine_error(std::move(inserted.error())));
  GraphBulkInsertResult result{std::move(inserted->graph), inserted->nodes_inserted, inserted->edges_inserted,
                               inserted->commits, std::nullopt};
  // The result has both a number of commits and one optional commit record. The record is filled
  // only when the engine returned a receipt.
  if (inserted->commit) result.commit = commit_info_from_receipt(*inserted->commit);
  return Output::make(OutputKind::GraphBulkInsertResult, std::move(result));
}

CommandResult Executor::graph_apply_delete_policy(Command& command) {
  auto& request = command.as<cmd::GraphApplyDeletePolicy>();
  auto target = validate_binding_target(std::move(request.target));
  if (!target) return std::unexpected(std::move(target.error()));
  auto scope = resolve_command_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The cast carries over the number, not the name, so the two policy enums must keep matching
  // values. Reordering one alone would apply a different policy than the one requested.
  auto applied = engine::apply_graph_delete_policy(*scope, *target,
                                                   static_cast<engine::GraphDeletePolicy>(request.policy));
  if (!applied) return std::unexpected(convert_engine_error(std::move(applied.error())));

  GraphDeletePolicyResult result;
  result.policy = std::string(enum_word(request.policy));
  result.effect.applied = applied->receipt.has_value();
  // The receipt is tested first, so a run that committed nothing is Unchanged whatever the policy.
  // With a receipt, Cascade gives Deleted and the other policies give Updated.
  result.effect.kind = !applied->receipt                                  ? WriteEffectKind::Unchanged
                       : applied->policy == engine::GraphDeletePolicy::Cascade ? WriteEffectKind::Deleted
                                                                               : WriteEffectKind::Updated;
  // Matched comes from the node count and applied from the receipt, so the two are set
  // independently. With 3 affected nodes, matched is true and affected_count is 3.
  result.effect.matched = applied->affected_nodes != 0;
  result.effect.affected_count = applied->affected_nodes;
  if (applied->receipt) result.commit = commit_info_from_receipt(*applied->receipt);
  return Output::make(OutputKind::GraphDeletePolicyResult, std::move(result));
}

}  // namespace velmor::executor
