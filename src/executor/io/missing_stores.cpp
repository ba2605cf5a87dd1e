/*
 * Resolves the branch and space before answering that no vector collection exists, so a bad scope
 * is reported ahead of the missing collection, for import and export alike.
 */
#include "executor/io/missing_stores.h"

#include "core/panic.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor::io {

namespace {

ExecutorError scope_or(Executor& executor, const std::optional<std::string>& branch,
                       const std::optional<std::string>& space, std::string_view code, std::string_view message) {
  // Resolved only for its error: the resolved scope itself is dropped, and success leads to the
  // caller's code and message.
  auto scope = resolve_command_scope(executor, branch, space);
  if (!scope) return std::move(scope.error());
  return ExecutorError::new_error(code, message);
}

}  // namespace

std::expected<bool, ExecutorError> AbsentVectorStore::collection_listed(const std::string&) {
  auto scope = resolve_command_scope(executor_, branch_, space_);
  if (!scope) return std::unexpected(std::move(scope.error()));
  return false;
}

std::expected<std::vector<bool>, ExecutorError> AbsentVectorStore::upsert(const std::string&,
                                                                          std::vector<VectorImportEntry>) {
  // collection_listed answers false or an error, so an import that asks it first has no collection
  // to write to and stops before this point.
  panic("vector rows reached an upsert although no collection is listed");
}

ExecutorError vector_collection_for_export(Executor& executor, const std::optional<std::string>& branch,
                                           const std::optional<std::string>& space) {
  return scope_or(executor, branch, space, "not_found.engine.vector_collection", "vector collection does not exist");
}



}  // namespace velmor::executor::io
