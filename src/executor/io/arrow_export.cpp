// arrow_export: pages through one primitive with the ordinary read commands,
// gathers every row into one record batch per file and writes the file only
// after the last read has answered.

#include <limits>
#include <span>

#include <arrow/api.h>

#include "core/json/base64.h"
#include "executor/command/records/event_commands.h"
#include "executor/command/records/json_commands.h"
#include "executor/command/records/kv_commands.h"
#include "executor/io/arrow_errors.h"
#include "executor/io/arrow_paths.h"
#include "executor/io/arrow_transfer.h"
#include "executor/io/export_batches.h"
#include "executor/io/export_writer.h"
#include "executor/io/graph_commands.h"
#include "executor/io/nested_commands.h"
#include "executor/io/utf8_check.h"
#include "executor/io/vector_commands.h"
#include "executor/output/arrow_outputs.h"
#include "executor/output/event_outputs.h"
#include "executor/output/json_outputs.h"
#include "executor/output/kv_outputs.h"
#include "executor/output/lookup.h"

namespace velmor::executor::io {

namespace {

using BatchResultOrError = std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError>;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

std::shared_ptr<arrow::Schema> kv_schema() {
  static const auto schema = arrow::schema({
      arrow::field("key", arrow::utf8(), false),
      arrow::field("key_encoding", arrow::utf8(), false),
      arrow::field("value", arrow::utf8(), false),
      arrow::field("value_encoding", arrow::utf8(), false),
      arrow::field("version", arrow::uint64(), true),
      arrow::field("timestamp", arrow::uint64(), true),
  });
  return schema;
}

std::shared_ptr<arrow::Schema> json_schema() {
  static const auto schema = arrow::schema({
      arrow::field("key", arrow::utf8(), false),
      arrow::field("document", arrow::utf8(), false),
      arrow::field("version", arrow::uint64(), true),
      arrow::field("timestamp", arrow::uint64(), true),
      arrow::field("document_version", arrow::uint64(), true),
  });
  return schema;
}

std::shared_ptr<arrow::Schema> event_schema() {
  static const auto schema = arrow::schema({
      arrow::field("sequence", arrow::uint64(), false),
      arrow::field("event_type", arrow::utf8(), false),
      arrow::field("payload", arrow::utf8(), false),
      arrow::field("event_timestamp", arrow::uint64(), false),
      arrow::field("version", arrow::uint64(), false),
      arrow::field("timestamp", arrow::uint64(), false),
      arrow::field("previous_hash", arrow::utf8(), false),
      arrow::field("hash", arrow::utf8(), false),
  });
  return schema;
}

void append_optional(arrow::UInt64Builder& builder, const std::optional<std::uint64_t>& value, AppendCheck& check) {
  check(value ? builder.Append(*value) : builder.AppendNull());
}

// A kv byte string as a cell: valid UTF-8 as itself, anything else as its
// padded standard base64 text.
void append_export_bytes(arrow::StringBuilder& cell, arrow::StringBuilder& encoding, const Bytes& bytes,
                         AppendCheck& check) {
  if (!find_utf8_fault(std::span<const std::uint8_t>(bytes))) {
    check(cell.Append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    check(encoding.Append("utf8"));
  } else {
    check(cell.Append(json::base64_encode(std::span<const std::uint8_t>(bytes))));
    check(encoding.Append("base64"));
  }
}

BatchResultOrError export_kv_batch(Executor& executor, const cmd::ArrowExport& command) {
  arrow::StringBuilder key, key_encoding, value, value_encoding;
  arrow::UInt64Builder version, timestamp;
  AppendCheck check;
  for (auto* builder : {&key, &key_encoding, &value, &value_encoding}) reserve_text_column(*builder, check);
  check(version.Reserve(kExportBuilderCapacity));
  check(timestamp.Reserve(kExportBuilderCapacity));

  const std::uint64_t bound = command.limit.value_or(kNoLimit);
  std::optional<Bytes> prefix;
  if (command.prefix) prefix = Bytes(command.prefix->begin(), command.prefix->end());
  std::optional<Bytes> cursor;
  std::uint64_t rows = 0;
  while (rows < bound) {
    cmd::KvList list;
    list.branch = command.branch;
    list.space = command.space;
    list.prefix = prefix;
    list.cursor = cursor;
    list.limit = std::min(bound - rows, kExportPageSize);
    auto page = run_nested<KeysPage>(executor, make_command(CommandKind::KvList, std::move(list)), OutputKind::KeysPage);
    if (!page) return std::unexpected(std::move(page.error()));
    const auto& keys = page->payload();
    if (keys.items.empty()) break;
    cmd::KvBatchGet get;
    get.branch = command.branch;
    get.space = command.space;
    get.keys = keys.items;
    auto values = run_nested<BatchResult<KvGetItemResult>>(executor, make_command(CommandKind::KvBatchGet, std::move(get)),
                                                            OutputKind::BatchGetResults);
    if (!values) return std::unexpected(std::move(values.error()));
    for (const auto& item : values->payload().items) {
      if (rows >= bound) break;
      if (!item.result || !item.result->found || !item.result->value) continue;
      append_export_bytes(key, key_encoding, item.result->key, check);
      append_export_bytes(value, value_encoding, *item.result->value, check);
      append_optional(version, item.result->version, check);
      append_optional(timestamp, item.result->timestamp, check);
      ++rows;
    }
    if (!check.ok()) return std::unexpected(check.error("KV"));
    if (!keys.continuation.has_more()) break;
    cursor = keys.continuation.cursor();
  }
  return finish_record_batch(kv_schema(), "KV", {&key, &key_encoding, &value, &value_encoding, &version, &timestamp});
}

BatchResultOrError export_json_batch(Executor& executor, const cmd::ArrowExport& command) {
  arrow::StringBuilder key, document;
  arrow::UInt64Builder version, timestamp, document_version;
  AppendCheck check;
  reserve_text_column(key, check);
  reserve_text_column(document, check);
  for (auto* builder : {&version, &timestamp, &document_version}) check(builder->Reserve(kExportBuilderCapacity));

  const std::uint64_t bound = command.limit.value_or(kNoLimit);
  std::optional<std::string> cursor;
  std::uint64_t rows = 0;
  std::string text;
  while (rows < bound) {
    cmd::JsonList list;
    list.branch = command.branch;
    list.space = command.space;
    list.prefix = command.prefix;
    list.cursor = cursor;
    list.limit = std::min(bound - rows, kExportPageSize);
    auto page = run_nested<TextPage>(executor, make_command(CommandKind::JsonList, std::move(list)),
                                     OutputKind::JsonListResult);
    if (!page) return std::unexpected(std::move(page.error()));
    const auto& ids = page->payload();
    if (ids.items.empty()) break;
    for (const auto& id : ids.items) {
      if (rows >= bound) break;
      cmd::JsonGet get;
      get.branch = command.branch;
      get.space = command.space;
      get.key = id;
      get.path = "$";
      auto answer = run_nested<Lookup<VersionedDocument>>(executor, make_command(CommandKind::JsonGet, std::move(get)),
                                                          OutputKind::JsonVersionedValue);
      if (!answer) return std::unexpected(std::move(answer.error()));
      const auto& found = answer->payload();
      if (!found.value) continue;
      text.clear();
      json::write_value(text, found.value->value, /*sort_keys=*/true);
      check(key.Append(id));
      check(document.Append(text));
      check(version.Append(found.value->version));
      check(timestamp.Append(found.value->timestamp));
      check(document_version.Append(found.value->document_version));
      ++rows;
    }
    if (!check.ok()) return std::unexpected(check.error("JSON"));
    if (!ids.continuation.has_more()) break;
    cursor = ids.continuation.cursor();
  }
  return finish_record_batch(json_schema(), "JSON", {&key, &document, &version, &timestamp, &document_version});
}

BatchResultOrError export_event_batch(Executor& executor, const cmd::ArrowExport& command) {
  arrow::UInt64Builder sequence, event_timestamp, version, timestamp;
  arrow::StringBuilder event_type, payload, previous_hash, hash;
  AppendCheck check;
  for (auto* builder : {&event_type, &payload, &previous_hash, &hash}) reserve_text_column(*builder, check);
  for (auto* builder : {&sequence, &event_timestamp, &version, &timestamp}) check(builder->Reserve(kExportBuilderCapacity));

  cmd::EventRange range;
  range.branch = command.branch;
  range.space = command.space;
  range.start_seq = 0;
  range.limit = command.limit;
  range.direction = EventDirection::Forward;
  range.event_type = command.event_type;
  auto page = run_nested<EventPageOutput>(executor, make_command(CommandKind::EventRange, std::move(range)),
                                          OutputKind::EventRangeResult);
  if (!page) return std::unexpected(std::move(page.error()));
  std::string text;
  for (const auto& item : page->payload().items) {
    text.clear();
    json::write_value(text, item.event.payload, /*sort_keys=*/true);
    check(sequence.Append(item.event.sequence));
    check(event_type.Append(item.event.event_type));
    check(payload.Append(text));
    check(event_timestamp.Append(item.event.timestamp));
    check(version.Append(item.version));
    check(timestamp.Append(item.timestamp));
    check(previous_hash.Append(item.event.previous_hash));
    check(hash.Append(item.event.hash));
    if (!check.ok()) return std::unexpected(check.error("event"));
  }
  return finish_record_batch(event_schema(), "event", {&sequence, &event_type, &payload, &event_timestamp, &version, &timestamp, &previous_hash, &hash});
}

CommandResult answer(const cmd::ArrowExport& command, std::vector<std::string> paths, std::uint64_t rows,
                     std::uint64_t size) {
  return Output::make(OutputKind::ArrowExportResult,
                      ArrowExportResult{command.primitive, command.format, std::move(paths), rows, size});
}

}  // namespace

CommandResult run_arrow_export(Executor& executor, cmd::ArrowExport& command) {
  BatchResultOrError batch;
  switch (command.primitive) {
    case ArrowExportPrimitive::Kv: batch = export_kv_batch(executor, command); break;
    case ArrowExportPrimitive::Json: batch = export_json_batch(executor, command); break;
    case ArrowExportPrimitive::Event: batch = export_event_batch(executor, command); break;
    case ArrowExportPrimitive::Vector:
      if (command.format == ArrowFormat::Csv) {
        return std::unexpected(ExecutorError::new_error(
            "invalid_argument.executor.arrow_format",
            "vector export to CSV is not supported: embeddings are nested list columns CSV cannot represent; export "
            "vectors as jsonl or parquet"));
      }
      if (!command.collection) {
        return std::unexpected(ExecutorError::new_error("invalid_argument.executor.arrow_collection",
                                                        "vector Arrow export requires a collection"));
      }
      {
        CommandVectorStore store(executor, command.branch, command.space, *command.collection, command.prefix);
        auto dimension = store.dimension();
        if (!dimension) return std::unexpected(std::move(dimension.error()));
        batch = export_vector_rows(store, *dimension, command.limit);
      }
      break;
    case ArrowExportPrimitive::Graph:
      if (!command.graph) {
        return std::unexpected(
            ExecutorError::new_error("invalid_argument.executor.arrow_graph", "graph Arrow export requires a graph"));
      }
      {
        CommandGraphSource source(executor, command.branch, command.space, *command.graph);
        auto files = export_graph_files(source, command.path, command.format, command.prefix, command.limit);
        if (!files) return std::unexpected(std::move(files.error()));
        return answer(command, std::move(files->paths), files->row_count, files->size_bytes);
      }
  }
  if (!batch) return std::unexpected(std::move(batch.error()));
  const std::uint64_t rows = static_cast<std::uint64_t>((*batch)->num_rows());
  auto size = write_arrow_batches(command.path, command.format, {*batch});
  if (!size) return std::unexpected(std::move(size.error()));
  return answer(command, {command.path}, rows, *size);
}

}  // namespace velmor::executor::io
