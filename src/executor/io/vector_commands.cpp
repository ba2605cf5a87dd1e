#include "executor/io/vector_commands.h"

#include "engine/data/vector/vector_service.h"
#include "executor/command/records/vector_commands.h"
#include "executor/handlers/vector_support.h"
#include "executor/io/nested_commands.h"
#include "executor/output/vector_outputs.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor::io {

// The collection's name is checked and the collection found as
// vector_collection_stats checks and finds it, with the same errors; its
// vectors are not counted, since only the dimension is wanted.
std::expected<std::uint64_t, ExecutorError> CommandVectorStore::dimension() {
  auto collection = checked_vector_collection(collection_);
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto target = resolve_vector_batch_target(executor_, branch_, space_, *collection);
  if (!target) return std::unexpected(std::move(target.error()));
  return target->dimension;
}

std::expected<std::vector<VectorRecordRow>, ExecutorError> CommandVectorStore::scan(
    const std::optional<std::string>& after, std::uint64_t limit) {
  if (!scan_target_) {
    auto collection = checked_vector_collection(collection_);
    if (!collection) return std::unexpected(std::move(collection.error()));
    auto prefix = checked_optional_vector_key(prefix_);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    auto scope = resolve_vector_scope(executor_, branch_, space_);
    if (!scope) return std::unexpected(std::move(scope.error()));
    scan_target_.emplace(ScanTarget{std::move(*scope), std::move(*collection), prefix->value_or(std::string())});
  }
  const auto& target = *scan_target_;
  // Keys hold no NUL byte, so the key plus one NUL is the first key after it.
  std::optional<std::string> start;
  if (after) {
    start = *after + '\0';
  } else if (!target.prefix.empty()) {
    start = target.prefix;
  }
  auto entries = engine::scan_vectors(target.scope, target.collection, start, limit);
  if (!entries) return std::unexpected(convert_engine_error(std::move(entries.error())));
  std::vector<VectorRecordRow> rows;
  rows.reserve(entries->size());
  for (auto& entry : *entries) {
    // Keys sort by their bytes: the first one outside the prefix ends it.
    if (!entry.key.starts_with(target.prefix)) break;
    rows.push_back(VectorRecordRow{std::move(entry.key), std::move(entry.embedding), std::move(entry.metadata),
                                   entry.version, entry.timestamp, entry.vector_revision});
  }
  return rows;
}

std::expected<bool, ExecutorError> CommandVectorStore::collection_listed(const std::string& collection) {
  cmd::VectorListCollections list;
  list.branch = branch_;
  list.space = space_;
  auto answer = run_nested<VectorCollectionList>(
      executor_, make_command(CommandKind::VectorListCollections, std::move(list)), OutputKind::VectorCollectionList);
  if (!answer) return std::unexpected(std::move(answer.error()));
  for (const auto& item : answer->payload().items) {
    if (item.name == collection) return true;
  }
  return false;
}

std::expected<std::vector<bool>, ExecutorError> CommandVectorStore::upsert(const std::string& collection,
                                                                           std::vector<VectorImportEntry> entries) {
  cmd::VectorBatchUpsert upsert;
  upsert.branch = branch_;
  upsert.space = space_;
  upsert.collection = collection;
  upsert.entries.reserve(entries.size());
  for (auto& entry : entries) {
    upsert.entries.push_back(BatchVectorEntry{std::move(entry.key), std::move(entry.vector), std::move(entry.metadata)});
  }
  auto answer = run_nested<VectorRevisionBatchResult>(
      executor_, make_command(CommandKind::VectorBatchUpsert, std::move(upsert)), OutputKind::VectorBatchUpsertResults);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<bool> written;
  for (const auto& item : answer->payload().items) written.push_back(!item.error && item.applied);
  return written;
}

}  // namespace velmor::executor::io
