/*
 * Pulls Arrow record batches through a callback, turns each row into a key, an embedding and
 * optional metadata, and passes the result to a sink. The overload taking a list only wraps it in
 * such a callback, so both entry points share one loop. Because embeddings can be passed as views
 * into Arrow memory, the loop and the sink share a lifetime rule: a batch stays referenced until
 * the sink reports that it holds nothing. Errors in reading or converting go through one exit that
 * flushes the sink first.
 */
#include "executor/io/store_imports.h"

#include <arrow/api.h>

#include "engine/codec/canonical_json.h"
#include "executor/io/cell_conversion.h"

namespace velmor::executor::io {

namespace {

// The row's metadata cell when it holds the text of an object in stored
// form: arrow_row_metadata would parse it into a tree that passes the
// metadata checks and writes back as the same text.
std::optional<std::string_view> stored_form_metadata(const arrow::StringArray* cells, std::int64_t row,
                                                     std::string& scratch) {
  // A null `cells` means there is no metadata column or it is not of type STRING; the caller then
  // falls back to arrow_row_metadata.
  if (cells == nullptr || cells->IsNull(row)) return std::nullopt;
  const std::string_view text = cells->GetView(row);
  // The brace test is cheap and comes first; it also keeps out arrays and scalars, which are valid
  // JSON but not objects.
  if (!text.starts_with('{') || !engine::is_stored_form_json(text, scratch)) return std::nullopt;
  return text;
}

}  // namespace

std::expected<ImportCounts, ExecutorError> import_vector_rows(VectorImportSink& sink, const std::string& collection,
                                                              const Batches& batches, const ArrowColumnMapping& mapping) {
  std::uint64_t rows = 0;
  // Here the bound is the exact sum: batches of 3 and 5 rows announce 8.
  for (const auto& batch : batches) rows += static_cast<std::uint64_t>(batch->num_rows());
  std::size_t at = 0;
  auto next = [&]() -> std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> {
    if (at == batches.size()) return nullptr;
    return batches[at++];
  };
  return import_vector_rows(sink, collection, NextBatch(next), rows, mapping);
}

std::expected<ImportCounts, ExecutorError> import_vector_rows(VectorImportSink& sink, const std::string& collection,
                                                              const NextBatch& next, std::uint64_t rows,
                                                              const ArrowColumnMapping& mapping) {
  auto listed = sink.collection_listed(collection);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // A failure ends the import at its batch: what the sink holds of the
  // batches before it is written first.
  auto fail = [&](ExecutorError error) -> std::expected<ImportCounts, ExecutorError> {
    // A flush error replaces the one passed in, since it concerns earlier rows. Entries gathered
    // from the current batch are dropped: if row 5 of the third batch fails, its rows 0 to 4 never
    // reach the sink.
    if (auto flushed = sink.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    return std::unexpected(std::move(error));
  };
  sink.expect_rows(rows);
  ImportCounts counts;
  std::string scratch;
  // The batches whose embeddings the sink may still hold as views.
  Batches held;
  while (true) {
    auto read = next();
    if (!read) return fail(std::move(read.error()));
    if (!*read) break;
    const std::shared_ptr<arrow::RecordBatch> batch = std::move(*read);
    std::vector<VectorImportEntry> entries;
    entries.reserve(static_cast<std::size_t>(batch->num_rows()));
    // The columns are looked up once per batch: a record batch hands out a
    // counted reference to a column at each look-up.
    const std::shared_ptr<arrow::Array> key_column = batch->column(mapping.key_index);
    // The direct path needs a plain STRING column and no key encoding column; otherwise
    // arrow_row_text_key reads each key.
    const auto* text_keys = !mapping.key_encoding_index && key_column->type_id() == arrow::Type::STRING
                                ? static_cast<const arrow::StringArray*>(key_column.get())
                                : nullptr;
    const std::shared_ptr<arrow::Array> embedding_column =
        mapping.value_index ? batch->column(*mapping.value_index) : nullptr;
    const std::shared_ptr<arrow::Array> metadata_column =
        mapping.metadata_index ? batch->column(*mapping.metadata_index) : nullptr;
    const auto* metadata_texts = metadata_column && metadata_column->type_id() == arrow::Type::STRING
                                     ? static_cast<const arrow::StringArray*>(metadata_column.get())
                                     : nullptr;
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      static constexpr std::string_view kKeyCode = "invalid_argument.executor.arrow_vector_key";
      static constexpr std::string_view kKeyWhat = "vector import key is not valid UTF-8: ";
      // Starts as a value holding an empty optional, so a null cell on the direct path matches
      // neither branch below and counts as skipped, not as an error.
      std::expected<std::optional<std::string>, ExecutorError> key;
      if (text_keys == nullptr) {
        key = arrow_row_text_key(*batch, mapping, row, kKeyCode, kKeyWhat);
      } else if (!text_keys->IsNull(row)) {
        auto text = checked_text_key(text_keys->GetView(row), kKeyCode, kKeyWhat);
        if (text) {
          key = std::optional<std::string>(std::move(*text));
        } else {
          key = std::unexpected(std::move(text.error()));
        }
      }
      if (!key) return fail(std::move(key.error()));
      // Float32 items stay where the batch holds them: the batches outlive
      // the sink's writes.
      auto embedding =
          *key && embedding_column ? arrow_cell_embedding_in_place(*embedding_column, row) : std::nullopt;
      if (!embedding) {
        ++counts.skipped;
        continue;
      }
      // Tested after the skip, so an import without a single usable row succeeds even when the
      // collection is missing.
      if (!*listed) {
        return fail(ExecutorError::from_message(
            "not_found.engine.vector_collection",
            "vector collection `" + collection +
                "` does not exist; create it with the desired distance metric before importing (Arrow import does "
                "not create vector collections)"));
      }
      // The text is copied into the entry, so only the embedding may still point into the batch.
      if (auto text = stored_form_metadata(metadata_texts, row, scratch)) {
        entries.push_back(VectorImportEntry{std::move(**key), std::move(embedding->narrowed), std::nullopt,
                                            std::string(*text), embedding->in_place});
        continue;
      }
      auto metadata = arrow_row_metadata(*batch, mapping, row);
      if (!metadata) return fail(std::move(metadata.error()));
      entries.push_back(VectorImportEntry{std::move(**key), std::move(embedding->narrowed), std::move(*metadata), {},
                                          embedding->in_place});
    }
    if (!entries.empty()) {
      // Must come before the upsert, which may keep views into this batch after `batch` goes out
      // of scope.
      held.push_back(batch);
      auto written = sink.upsert(collection, std::move(entries));
      if (!written) return std::unexpected(std::move(written.error()));
      // Refused entries join the rows skipped above: 10 entries with 2 false flags add 8 to
      // imported and 2 to skipped.
      for (bool ok : *written) ++(ok ? counts.imported : counts.skipped);
      if (!sink.holding()) held.clear();
    }
    // Counts batches that gave no entries too.
    ++counts.batches;
  }
  // `held` is still alive here, so views the sink kept stay readable during this last write.
  if (auto flushed = sink.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
  return counts;
}

}  // namespace velmor::executor::io
