#include "executor/io/missing_stores.h"

#include "executor/scope/command_scope.h"

namespace velmor::executor::io {

namespace {

ExecutorError scope_or(Executor& executor, const std::optional<std::string>& branch,
                       const std::optional<std::string>& space, std::string_view code, std::string_view message) {
  auto scope = resolve_command_scope(executor, branch, space);
  if (!scope) return std::move(scope.error());
  return ExecutorError::new_error(code, message);
}

}  // namespace

std::expected<bool, ExecutorError> vector_collection_listed(Executor& executor, const std::optional<std::string>& branch,
                                                            const std::optional<std::string>& space,
                                                            const std::string&) {
  auto scope = resolve_command_scope(executor, branch, space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return false;
}

ExecutorError missing_vector_collection_for_import(const std::string& collection) {
  return ExecutorError::from_message("not_found.engine.vector_collection",
                                     "vector collection `" + collection +
                                         "` does not exist; create it with the desired distance metric before "
                                         "importing (Arrow import does not create vector collections)");
}

ExecutorError vector_collection_for_export(Executor& executor, const std::optional<std::string>& branch,
                                           const std::optional<std::string>& space) {
  return scope_or(executor, branch, space, "not_found.engine.vector_collection", "vector collection does not exist");
}

std::expected<std::uint64_t, ExecutorError> write_graph_rows(Executor& executor,
                                                             const std::optional<std::string>& branch,
                                                             const std::optional<std::string>& space,
                                                             const std::string&, std::vector<GraphBulkNode>,
                                                             std::vector<GraphBulkEdge>) {
  return std::unexpected(scope_or(executor, branch, space, "not_found.engine.graph", "graph does not exist"));
}

ExecutorError graph_for_export(Executor& executor, const std::optional<std::string>& branch,
                               const std::optional<std::string>& space) {
  return scope_or(executor, branch, space, "not_found.engine.graph", "graph does not exist");
}

}  // namespace velmor::executor::io
