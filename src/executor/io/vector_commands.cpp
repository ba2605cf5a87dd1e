#include "executor/io/vector_commands.h"

#include <algorithm>

#include "engine/data/vector/vector_service.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"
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

std::expected<const CommandVectorStore::ScanTarget*, ExecutorError> CommandVectorStore::scan_target() {
  if (!scan_target_) {
    auto collection = checked_vector_collection(collection_);
    if (!collection) return std::unexpected(std::move(collection.error()));
    auto prefix = checked_optional_vector_key(prefix_);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    auto scope = resolve_vector_scope(executor_, branch_, space_);
    if (!scope) return std::unexpected(std::move(scope.error()));
    scan_target_.emplace(ScanTarget{std::move(*scope), std::move(*collection), prefix->value_or(std::string())});
  }
  return &*scan_target_;
}

std::expected<bool, ExecutorError> CommandVectorStore::visit_current(
    FunctionRef<bool(const engine::StoredVectorView&)> visit) {
  auto target = scan_target();
  if (!target) return std::unexpected(std::move(target.error()));
  auto visited = engine::visit_current_vectors((*target)->scope, (*target)->collection, (*target)->prefix, visit);
  if (!visited) return std::unexpected(convert_engine_error(std::move(visited.error())));
  return *visited;
}

std::expected<std::vector<VectorRecordRow>, ExecutorError> CommandVectorStore::scan(
    const std::optional<std::string>& after, std::uint64_t limit) {
  auto resolved = scan_target();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto& target = **resolved;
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

namespace {

// What a group of held batches may come to before it is written: about what
// an active table takes (64 MiB as the memory budget counts rows), as a kv
// import groups its batches. A row counts its key, its embedding as the
// record's text holds it (about ten bytes a number) and about 180 bytes more.
constexpr std::uint64_t kVectorGroupBytes = 64ull << 20;
constexpr std::uint64_t kVectorRowCharge = 180;
constexpr std::uint64_t kEmbeddingTextBytes = 10;

}  // namespace

// What vector_batch_upsert does with the same entries, without the command:
// the collection checked and found, each entry checked (a refused one is not
// written), the remaining keys unique, then one engine write of them, held
// for a group. The embeddings stay 32-bit floats all the way: widening them
// for the command and narrowing them back gave the same values.
std::expected<std::vector<bool>, ExecutorError> CommandVectorStore::upsert(const std::string& collection,
                                                                           std::vector<VectorImportEntry> entries) {
  // An error here comes after the held batches are written, as it came
  // after their writes one by one.
  auto fail = [&](ExecutorError error) -> std::expected<std::vector<bool>, ExecutorError> {
    if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    return std::unexpected(std::move(error));
  };
  auto checked_collection = checked_vector_collection(collection);
  if (!checked_collection) return fail(std::move(checked_collection.error()));
  auto target = resolve_vector_batch_target(executor_, branch_, space_, *checked_collection);
  if (!target) return fail(std::move(target.error()));
  std::vector<bool> written(entries.size(), false);
  std::vector<engine::VectorUpsertEntry> prepared;
  prepared.reserve(entries.size());
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    VectorImportEntry& entry = entries[i];
    auto key = engine::validate_vector_key(std::move(entry.key));
    if (!key) continue;
    const std::span<const float> embedding = entry.embedding();
    if (!engine::validate_embedding_values(embedding)) continue;
    // Metadata text in stored form is within the metadata rule already.
    std::optional<json::Value> metadata;
    if (entry.metadata) {
      auto checked = engine::validate_vector_metadata(std::move(*entry.metadata));
      if (!checked) continue;
      metadata = std::move(*checked);
    }
    if (embedding.size() != target->dimension) continue;
    written[i] = true;
    bytes += key->size() + kEmbeddingTextBytes * embedding.size() + kVectorRowCharge;
    std::string metadata_text = metadata ? std::string() : std::move(entry.metadata_text);
    prepared.push_back(engine::VectorUpsertEntry{std::move(*key), std::move(entry.vector), std::move(metadata),
                                                 std::move(metadata_text), entry.vector_view});
  }
  if (prepared.empty()) return written;
  std::vector<std::string_view> keys;
  keys.reserve(prepared.size());
  for (const auto& entry : prepared) keys.push_back(entry.key);
  // An exported collection comes back in key order: checking that costs one
  // comparison a key, a sort of sorted keys a dozen or more.
  if (!std::ranges::is_sorted(keys)) std::ranges::sort(keys);
  if (std::ranges::adjacent_find(keys) != keys.end()) {
    return fail(ExecutorError::new_error("invalid_argument.executor.vector_batch_duplicate_key",
                                         "vector batch contains duplicate keys"));
  }
  // A batch joins the held ones only when its keys all follow theirs, so no
  // key is written twice in one group; otherwise they go first.
  if (pending_ && (pending_->collection != *checked_collection || keys.front() <= pending_->last_key)) {
    if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  }
  if (!pending_) pending_.emplace(PendingWrite{std::move(target->scope), std::move(*checked_collection), {}, {}, 0});
  pending_->last_key = std::string(keys.back());
  pending_->bytes += bytes;
  pending_->batches.push_back(std::move(prepared));
  if (pending_->bytes >= kVectorGroupBytes) {
    if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  }
  return written;
}

std::expected<void, ExecutorError> CommandVectorStore::flush() {
  if (!pending_) return {};
  PendingWrite write = std::move(*pending_);
  pending_.reset();
  std::uint64_t rows = 0;
  for (const auto& batch : write.batches) rows += batch.size();
  const std::uint64_t to_come = std::max(rows_to_come_, rows);
  rows_to_come_ = to_come - rows;
  auto outcome = engine::upsert_vector_batches(write.scope, write.collection, write.batches,
                                               static_cast<std::size_t>(to_come));
  if (!outcome) return std::unexpected(convert_engine_error(std::move(outcome.error())));
  return {};
}

}  // namespace velmor::executor::io
