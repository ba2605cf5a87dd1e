#include "executor/io/arrow_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include <arrow/api.h>
#include <arrow/csv/api.h>
#include <arrow/io/file.h>
#include <arrow/json/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "executor/io/arrow_errors.h"

namespace velmor::executor::io {

namespace {

using InputResult = std::expected<ArrowInput, ExecutorError>;

// Opens an existing file for reading only; the caller's ReadableFile owns
// the descriptor from then on.
std::expected<std::shared_ptr<arrow::io::ReadableFile>, ExecutorError> open_arrow_input_file(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(arrow_io_error("failed to open file '" + path + "': ", std::strerror(errno)));
  }
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return std::unexpected(arrow_io_error("failed to open file '" + path + "': ", file.status().ToString()));
  }
  return *file;
}

// Whole-file readers keep one block so that type inference sees every row.
std::int32_t whole_file_block_size(const std::shared_ptr<arrow::io::ReadableFile>& file) {
  auto size = file->GetSize();
  const std::int64_t bytes = size.ok() ? *size : 0;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(bytes + 1, 1 << 20, INT32_MAX));
}

// Zero-copy slices of at most kImportBatchRows rows over the table's rows.
InputResult slice_table(const std::shared_ptr<arrow::Table>& table, std::string_view batch_context) {
  ArrowInput input;
  input.schema = table->schema();
  if (table->num_rows() == 0) return input;
  auto combined = table->CombineChunksToBatch();
  if (!combined.ok()) return std::unexpected(arrow_io_error(batch_context, combined.status().ToString()));
  const auto& batch = *combined;
  for (std::int64_t offset = 0; offset < batch->num_rows(); offset += kImportBatchRows) {
    input.batches.push_back(batch->Slice(offset, std::min(kImportBatchRows, batch->num_rows() - offset)));
  }
  return input;
}

// Codecs the import does not accept although the library could read them.
std::optional<std::string> refused_codec(const parquet::FileMetaData& metadata) {
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    const auto group = metadata.RowGroup(g);
    for (int c = 0; c < group->num_columns(); ++c) {
      switch (group->ColumnChunk(c)->compression()) {
        case parquet::Compression::GZIP: return "GZIP";
        case parquet::Compression::BROTLI: return "BROTLI";
        case parquet::Compression::LZO: return "LZO";
        default: break;
      }
    }
  }
  return std::nullopt;
}

InputResult read_parquet(const std::string& path) {
  auto file = open_arrow_input_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::unique_ptr<parquet::ParquetFileReader> file_reader;
  try {
    file_reader = parquet::ParquetFileReader::Open(*file);
  } catch (const std::exception& e) {
    return std::unexpected(arrow_io_error("failed to open Parquet file: ", e.what()));
  }
  const auto metadata = file_reader->metadata();
  if (auto codec = refused_codec(*metadata)) {
    return std::unexpected(arrow_io_error(
        "failed to build Parquet reader: ", "NYI: Parquet column chunks compressed with " + *codec + " are not supported"));
  }
  parquet::ArrowReaderProperties properties;
  const std::int64_t total_rows = metadata->num_rows();
  properties.set_batch_size(std::max<std::int64_t>(1, std::min(kImportBatchRows, total_rows)));
  properties.set_use_threads(false);
  auto reader = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file_reader), properties);
  if (!reader.ok()) return std::unexpected(arrow_io_error("failed to open Parquet file: ", reader.status().ToString()));
  ArrowInput input;
  if (auto schema = (*reader)->GetSchema(&input.schema); !schema.ok()) {
    return std::unexpected(arrow_io_error("failed to open Parquet file: ", schema.ToString()));
  }
  auto batches = (*reader)->GetRecordBatchReader();
  if (!batches.ok()) return std::unexpected(arrow_io_error("failed to build Parquet reader: ", batches.status().ToString()));
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status status;
    try {
      status = (*batches)->ReadNext(&batch);
    } catch (const std::exception& e) {
      status = arrow::Status::IOError(e.what());
    }
    if (!status.ok()) return std::unexpected(arrow_io_error("failed to read Parquet batch: ", status.ToString()));
    if (!batch) break;
    if (batch->num_rows() > 0) input.batches.push_back(std::move(batch));
  }
  return input;
}

// The library infers the column types and converts the cells in one pass over
// the whole file. A failure of the file's structure (no header, a record whose
// column count differs from the header's) leaves no schema to infer and is
// reported as such; a cell that does not convert fails the batch.
bool csv_structure_failure(const arrow::Status& status) {
  const std::string& message = status.message();
  return status.IsInvalid() && (message.starts_with("CSV parse error") || message == "Empty CSV file");
}

// For JSON Lines a line that is not valid JSON, or a top-level value that is
// not an object, leaves no schema to infer; a member whose kind changes
// between lines ("Column(/name) changed from ...") fails the batch.
bool jsonl_structure_failure(const arrow::Status& status) {
  const std::string& message = status.message();
  if (!status.IsInvalid() || !message.starts_with("JSON parse error")) return false;
  const std::size_t column = message.find("Column(");
  return column == std::string::npos || message.compare(column, 8, "Column()") == 0;
}

InputResult read_csv(const std::string& path) {
  auto file = open_arrow_input_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto read_options = arrow::csv::ReadOptions::Defaults();
  read_options.use_threads = false;
  read_options.block_size = whole_file_block_size(*file);
  auto convert_options = arrow::csv::ConvertOptions::Defaults();
  for (const auto& name : csv_text_columns()) convert_options.column_types[name] = arrow::utf8();
  convert_options.strings_can_be_null = true;
  convert_options.quoted_strings_can_be_null = false;
  auto reader = arrow::csv::TableReader::Make(arrow::io::IOContext(), *file, read_options,
                                              arrow::csv::ParseOptions::Defaults(), convert_options);
  if (!reader.ok()) return std::unexpected(arrow_io_error("failed to build CSV reader: ", reader.status().ToString()));
  auto table = (*reader)->Read();
  if (!table.ok()) {
    const std::string_view context =
        csv_structure_failure(table.status()) ? "failed to infer CSV schema: " : "failed to read CSV batch: ";
    return std::unexpected(arrow_io_error(context, table.status().ToString()));
  }
  return slice_table(*table, "failed to read CSV batch: ");
}

InputResult read_jsonl(const std::string& path) {
  auto file = open_arrow_input_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // A JSON Lines file without a line holds no rows (an export of nothing
  // writes one); the library would refuse it as an empty file.
  if (auto size = (*file)->GetSize(); size.ok() && *size == 0) {
    return ArrowInput{arrow::schema(arrow::FieldVector{}), {}};
  }
  auto read_options = arrow::json::ReadOptions::Defaults();
  read_options.use_threads = false;
  read_options.block_size = whole_file_block_size(*file);
  auto reader = arrow::json::TableReader::Make(arrow::default_memory_pool(), *file, read_options,
                                               arrow::json::ParseOptions::Defaults());
  if (!reader.ok()) return std::unexpected(arrow_io_error("failed to build JSONL reader: ", reader.status().ToString()));
  auto table = (*reader)->Read();
  if (!table.ok()) {
    const std::string_view context =
        jsonl_structure_failure(table.status()) ? "failed to infer JSONL schema: " : "failed to read JSONL batch: ";
    return std::unexpected(arrow_io_error(context, table.status().ToString()));
  }
  return slice_table(*table, "failed to read JSONL batch: ");
}

}  // namespace

const std::vector<std::string>& csv_text_columns() {
  static const std::vector<std::string> names = {
      "key",      "src",      "dst",       "hash",      "value",      "graph",        "payload",      "node_id",
      "binding",  "document", "metadata",  "edge_type", "event_type", "properties",   "key_encoding", "previous_hash",
      "value_encoding"};
  return names;
}

std::expected<ArrowInput, ExecutorError> open_arrow_reader(const std::string& file_path, ArrowFormat format) {
  struct stat status {};
  if (::stat(file_path.c_str(), &status) != 0) {
    return std::unexpected(ExecutorError::from_message("invalid_argument.executor.arrow_input_missing",
                                                       "file not found: '" + file_path + "'"));
  }
  switch (format) {
    case ArrowFormat::Parquet: return read_parquet(file_path);
    case ArrowFormat::Csv: return read_csv(file_path);
    case ArrowFormat::Jsonl: return read_jsonl(file_path);
  }
  return std::unexpected(arrow_internal_error("unknown Arrow file format"));
}

}  // namespace velmor::executor::io
