// The vector collection commands. Each checks its arguments, binds its scope
// and calls one engine operation; create, stats and model updates answer a
// listing of the one collection so it reads like an entry of a full listing.

#include <utility>

#include "engine/data/vector/vector_service.h"
#include "engine/validation/argument_checks.h"
#include "executor/command/records/vector_commands.h"
#include "executor/executor.h"
#include "executor/handlers/vector_support.h"
#include "executor/output/scalar_payloads.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor {

namespace {

// Shared by the full listing and by one_collection, so every command here that describes
// collections answers with the same output kind.
Output collection_list(std::vector<VectorCollectionItem> items) {
  return Output::make(OutputKind::VectorCollectionList, VectorCollectionList::last(std::move(items)));
}

// Create, stats and model updates end here: the single info goes through the same item conversion
// as the full listing, giving a list of exactly one entry.
Output one_collection(engine::VectorCollectionInfo info) {
  std::vector<VectorCollectionItem> items;
  items.push_back(collection_item_from_info(std::move(info)));
  return collection_list(std::move(items));
}

// Callers must use the returned string, not the one they passed in, because the argument is moved
// into the engine's check. An engine refusal comes back already converted to an executor error.
std::expected<std::string, ExecutorError> checked_model(std::string model) {
  auto checked = engine::validate_embedding_model_arg(std::move(model));
  if (!checked) return std::unexpected(convert_engine_error(std::move(checked.error())));
  return std::move(*checked);
}

// Repeats the code and message that resolve_vector_batch_target uses for the batch commands.
// Change both together, or the same condition will read differently from one command to another.
ExecutorError collection_missing() {
  return ExecutorError::new_error("not_found.engine.vector_collection", "vector collection does not exist");
}

}  // namespace

// Name, dimension, metric and model are settled before the scope is resolved, so a request with
// both a bad name and an unknown branch reports the name. Creation comes last, so an earlier
// refusal leaves nothing behind.
CommandResult Executor::vector_create_collection(Command& command) {
  auto& request = command.as<cmd::VectorCreateCollection>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // The cast carries the metric over by its numeric value, and collection_item_from_info casts it
  // back the same way. The two enums must therefore keep equal values for equal metrics.
  auto config = engine::check_collection_dimension(request.dimension, static_cast<engine::VectorMetric>(request.metric));
  if (!config) return std::unexpected(convert_engine_error(std::move(config.error())));
  if (request.embedding_model) {
    auto model = checked_model(std::move(*request.embedding_model));
    if (!model) return std::unexpected(std::move(model.error()));
    *config = engine::with_embedding_model(std::move(*config), std::move(*model));
  }
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto info = engine::create_vector_collection(*scope, *collection, std::move(*config));
  if (!info) return std::unexpected(convert_engine_error(std::move(info.error())));
  return one_collection(std::move(*info));
}

CommandResult Executor::vector_delete_collection(Command& command) {
  auto& request = command.as<cmd::VectorDeleteCollection>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The engine's flag is the answer itself: false travels as a successful Bool result, not as an
  // error.
  auto deleted = engine::delete_vector_collection(*scope, *collection, request.force);
  if (!deleted) return std::unexpected(convert_engine_error(std::move(deleted.error())));
  return Output::make(OutputKind::Bool, BoolPayload{*deleted});
}

CommandResult Executor::vector_list_collections(Command& command) {
  auto& request = command.as<cmd::VectorListCollections>();
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto infos = engine::list_vector_collections(*scope);
  if (!infos) return std::unexpected(convert_engine_error(std::move(infos.error())));
  std::vector<VectorCollectionItem> items;
  items.reserve(infos->size());
  // Items keep the engine's order, and an engine answer without collections gives an empty list
  // rather than an error. Each info is moved from, so infos is spent after this loop.
  for (auto& info : *infos) items.push_back(collection_item_from_info(std::move(info)));
  return collection_list(std::move(items));
}

CommandResult Executor::vector_collection_stats(Command& command) {
  auto& request = command.as<cmd::VectorCollectionStats>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto info = engine::get_vector_collection(*scope, *collection);
  if (!info) return std::unexpected(convert_engine_error(std::move(info.error())));
  // The result has two layers: the line above handles a failed lookup, this one a lookup that
  // worked but found no collection. The order matters, since dereferencing a failed std::expected
  // is undefined.
  if (!*info) return std::unexpected(collection_missing());
  return one_collection(std::move(**info));
}

CommandResult Executor::vector_set_embedding_model(Command& command) {
  auto& request = command.as<cmd::VectorSetEmbeddingModel>();
  auto collection = checked_vector_collection(std::move(request.collection));
  if (!collection) return std::unexpected(std::move(collection.error()));
  // Both arguments are checked before the scope is resolved, so a refused model name never reaches
  // the engine's update.
  auto model = checked_model(std::move(request.model));
  if (!model) return std::unexpected(std::move(model.error()));
  auto scope = resolve_vector_scope(*this, request.branch, request.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto info = engine::set_collection_embedding_model(*scope, *collection, std::move(*model));
  if (!info) return std::unexpected(convert_engine_error(std::move(info.error())));
  return one_collection(std::move(*info));
}

}  // namespace velmor::executor
