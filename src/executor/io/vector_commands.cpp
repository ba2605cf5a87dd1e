#include "executor/io/vector_commands.h"

#include "executor/command/records/vector_commands.h"
#include "executor/io/nested_commands.h"
#include "executor/output/vector_outputs.h"

namespace velmor::executor::io {

std::expected<std::uint64_t, ExecutorError> CommandVectorStore::dimension() {
  cmd::VectorCollectionStats stats;
  stats.branch = branch_;
  stats.space = space_;
  stats.collection = collection_;
  auto answer = run_nested<VectorCollectionList>(
      executor_, make_command(CommandKind::VectorCollectionStats, std::move(stats)), OutputKind::VectorCollectionList);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto& items = answer->payload().items;
  if (items.empty()) {
    return std::unexpected(ExecutorError::new_error("invalid_argument.executor.arrow_collection",
                                                    "vector collection stats returned no collection"));
  }
  return items.back().dimension;
}

std::expected<ListingPage<std::string>, ExecutorError> CommandVectorStore::list_keys(
    const std::optional<std::string>& cursor, std::uint64_t limit) {
  cmd::VectorListKeys list;
  list.branch = branch_;
  list.space = space_;
  list.collection = collection_;
  list.prefix = prefix_;
  list.cursor = cursor;
  list.limit = limit;
  auto answer = run_nested<TextPage>(executor_, make_command(CommandKind::VectorListKeys, std::move(list)),
                                     OutputKind::VectorKeyPage);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto& page = answer->payload();
  return ListingPage<std::string>{page.items, page.continuation.has_more(), page.continuation.cursor()};
}

std::expected<std::vector<std::optional<VectorRecordRow>>, ExecutorError> CommandVectorStore::get(
    const std::vector<std::string>& keys) {
  cmd::VectorBatchGet get;
  get.branch = branch_;
  get.space = space_;
  get.collection = collection_;
  get.keys = keys;
  auto answer = run_nested<VectorLookupBatchResult>(executor_, make_command(CommandKind::VectorBatchGet, std::move(get)),
                                                    OutputKind::VectorBatchGetResults);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<std::optional<VectorRecordRow>> rows;
  for (const auto& item : answer->payload().items) {
    if (!item.result || !item.result->found || !item.result->value) {
      rows.emplace_back();
      continue;
    }
    const auto& value = *item.result->value;
    rows.push_back(VectorRecordRow{value.key, value.data.embedding, value.data.metadata, value.version,
                                   value.timestamp, value.vector_revision});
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
