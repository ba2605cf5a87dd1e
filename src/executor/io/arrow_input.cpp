#include "executor/io/arrow_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_set>
#include <vector>

#include <arrow/api.h>
#include <arrow/csv/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/json/api.h>
#include <arrow/util/io_util.h>
#include <arrow/util/bit_util.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "engine/validation/payload_limits.h"
#include "executor/io/arrow_errors.h"
#include "executor/io/export_memory.h"
#include "executor/io/flat_jsonl.h"

namespace velmor::executor::io {

namespace {

using InputResult = std::expected<ArrowInput, ExecutorError>;

constexpr std::string_view kFormatCode = "invalid_argument.executor.arrow_format";
static_assert(kMaxImportNesting == engine::kMaxJsonDocumentDepth);

// Opens an existing regular file for reading only; the caller's ReadableFile
// owns the descriptor from then on. The open does not block (a FIFO would
// wait for a writer forever) and anything but a regular file is refused.
std::expected<std::shared_ptr<arrow::io::ReadableFile>, ExecutorError> open_arrow_input_file(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(arrow_io_error("failed to open file '" + path + "': ", std::strerror(errno)));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    const std::string reason = S_ISREG(status.st_mode) ? std::strerror(errno) : "not a file";
    ::close(fd);
    return std::unexpected(arrow_io_error("failed to open file '" + path + "': ", reason));
  }
  auto file = arrow::io::ReadableFile::Open(fd, reader_memory_pool());
  if (!file.ok()) {
    ::close(fd);
    return std::unexpected(arrow_io_error("failed to open file '" + path + "': ", file.status().ToString()));
  }
  return *file;
}

// Reads the file front to back in bounded pieces, handing each to `scan`;
// `scan` returns false to stop early. The positional reads leave the file
// unpositioned: a sequential reader that follows must seek first.
template <class Scan>
arrow::Status scan_file(arrow::io::ReadableFile& file, Scan scan) {
  constexpr std::int64_t kPiece = 1 << 20;
  std::int64_t offset = 0;
  while (true) {
    ARROW_ASSIGN_OR_RAISE(auto piece, file.ReadAt(offset, kPiece));
    if (piece->size() == 0) break;
    const std::string_view bytes(reinterpret_cast<const char*>(piece->data()), static_cast<std::size_t>(piece->size()));
    if (!scan(bytes)) break;
    offset += piece->size();
  }
  return arrow::Status::OK();
}

// The CSV header's field count, counted as the reader splits it (commas
// outside double quotes, up to the first line break), without reading more
// of the file than the header.
arrow::Result<std::size_t> csv_header_columns(arrow::io::ReadableFile& file) {
  std::size_t columns = 1;
  bool quoted = false;
  ARROW_RETURN_NOT_OK(scan_file(file, [&](std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && c == ',') {
        ++columns;
      } else if (c == '\n' || c == '\r') {
        return false;
      }
      if (columns > kMaxImportColumns) return false;
    }
    return true;
  }));
  ARROW_RETURN_NOT_OK(file.Seek(0));
  return columns;
}

// What a JSON Lines text holds past the import's limits, found by a linear
// scan of its bytes before the library parses any of it, so no recursion in
// the library or the engine ever sees a value nested past the engine's
// document depth, and no row set names more columns than a CSV header may.
struct JsonlLimits {
  std::size_t too_deep_line = 0;  // 1-based; 0 when no line nests too deep
  bool too_many_columns = false;
  bool empty = true;  // no byte at all: what the file system says its size is does not count
};

// Byte classes of the scan: bytes that end a run inside a string, and the
// bytes that matter outside one. Everything else is skipped a run at a time.
struct JsonlByteClasses {
  bool in_string[256] = {};
  bool outside[256] = {};
  constexpr JsonlByteClasses() {
    for (const unsigned char c : {'"', '\\', '\n'}) in_string[c] = true;
    for (const unsigned char c : {'"', ':', ',', '[', '{', ']', '}', '\n'}) outside[c] = true;
  }
};
constexpr JsonlByteClasses kJsonlClasses;

std::size_t skip_run(std::string_view bytes, std::size_t i, const bool (&stops)[256]) {
  while (i < bytes.size() && !stops[static_cast<unsigned char>(bytes[i])]) ++i;
  return i;
}

arrow::Result<JsonlLimits> check_jsonl_limits(arrow::io::ReadableFile& file, std::size_t depth_limit) {
  // Member names of row objects count the columns; a name is kept to its
  // first bytes (escapes as written), enough to tell real column names
  // apart. Rows mostly repeat the names of the row before in the same order,
  // so each name is first compared with the name at its position in that
  // row, where it stands in the file's bytes: it is copied only when it is
  // new there or runs past the end of the piece being read.
  constexpr std::size_t kNameBytes = 256;
  JsonlLimits limits;
  std::unordered_set<std::string> names;
  std::vector<std::string> previous_row;
  std::size_t member = 0;
  std::string spanning;         // the start of a name cut by the end of a piece
  bool name_spans = false;      // the name being read began in an earlier piece
  std::size_t name_start = 0;   // where the name being read begins in this piece
  std::string_view name;        // the last name read, valid while `name_pending`
  bool name_pending = false;    // a name was read and its colon not yet seen
  std::size_t depth = 0;
  std::size_t line = 1;
  bool in_string = false;
  bool escaped = false;
  bool expect_name = false;   // at depth 1, after the row's opening brace or a comma
  bool reading_name = false;  // the string being read is a member name of the row
  auto keep_name_part = [&](std::string_view part) {
    if (spanning.size() < kNameBytes) spanning.append(part.substr(0, kNameBytes - spanning.size()));
  };
  ARROW_RETURN_NOT_OK(scan_file(file, [&](std::string_view bytes) {
    limits.empty = false;
    for (std::size_t i = 0; i < bytes.size();) {
      // A line break ends every value, inside a string too (the reader
      // takes no line breaks in values), so one bad line cannot hide the
      // lines after it.
      if (in_string) {
        // The run up to the next quote, backslash or line break is taken
        // whole; an escaped byte belongs to the run.
        std::size_t end = i;
        if (escaped && bytes[end] != '\n') {
          escaped = false;
          ++end;
        }
        i = skip_run(bytes, end, kJsonlClasses.in_string);
        if (i == bytes.size()) break;
        if (bytes[i] == '"') {
          in_string = false;
          if (reading_name) {
            reading_name = false;
            name_pending = true;
            if (name_spans) {
              keep_name_part(bytes.substr(0, i));
              name = spanning;
            } else {
              name = bytes.substr(name_start, std::min(i - name_start, kNameBytes));
            }
          }
          ++i;
          continue;
        }
        if (bytes[i] == '\\') {
          escaped = true;
          ++i;
          continue;
        }
        // A line break: handled below.
      } else {
        i = skip_run(bytes, i, kJsonlClasses.outside);
        if (i == bytes.size()) break;
      }
      const char c = bytes[i++];
      switch (c) {
        case '"':
          in_string = true;
          reading_name = depth == 1 && expect_name;
          if (reading_name) {
            name_start = i;
            name_spans = false;
            name_pending = false;
          }
          break;
        case ':':
          if (depth == 1) {
            expect_name = false;
            const std::string_view read = name_pending ? name : std::string_view();
            name_pending = false;
            // Most rows repeat names already seen: look before copying one in.
            const bool as_before = member < previous_row.size() && previous_row[member] == read;
            if (!as_before) {
              std::string copy(read);
              if (!names.contains(copy) && names.insert(copy).second && names.size() > kMaxImportColumns) {
                limits.too_many_columns = true;
                return false;
              }
              if (member < previous_row.size()) {
                previous_row[member] = std::move(copy);
              } else if (previous_row.size() < kMaxImportColumns) {
                previous_row.push_back(std::move(copy));
              }
            }
            ++member;
          }
          break;
        case ',':
          if (depth == 1) expect_name = true;
          break;
        case '[':
        case '{':
          if (++depth > depth_limit) {
            limits.too_deep_line = line;
            return false;
          }
          if (depth == 1) expect_name = c == '{';
          break;
        case ']':
        case '}':
          if (depth > 0) --depth;
          break;
        case '\n':
          ++line;
          depth = 0;
          member = 0;
          in_string = escaped = expect_name = reading_name = name_pending = false;
          break;
        default: break;
      }
    }
    // The next piece replaces these bytes: a name still being read, or read
    // and waiting for its colon, is kept in its own text.
    if (reading_name) {
      if (!name_spans) {
        spanning.clear();
        keep_name_part(bytes.substr(name_start));
        name_spans = true;
      } else {
        keep_name_part(bytes);
      }
    } else if (name_pending && name.data() != spanning.data()) {
      spanning.assign(name);
      name = spanning;
    }
    return true;
  }));
  return limits;
}

// Whole-file readers keep one block so that type inference sees every row.
std::int32_t whole_file_block_size(const std::shared_ptr<arrow::io::ReadableFile>& file) {
  auto size = file->GetSize();
  const std::int64_t bytes = size.ok() ? *size : 0;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(bytes + 1, 1 << 20, INT32_MAX));
}

// Rows the Parquet reader decodes at a time; a multiple of kImportBatchRows.
constexpr std::int64_t kParquetReadRows = kImportBatchRows * 64;

// Slices of at most kImportBatchRows rows over the table's rows, the same
// whatever chunks the reader made: a slice inside one chunk of every column
// is taken in place, and only one that runs across a chunk's end is copied.
InputResult slice_table(const std::shared_ptr<arrow::Table>& table, std::string_view batch_context) {
  ArrowInput input;
  input.schema = table->schema();
  if (table->num_rows() == 0) return input;
  for (std::int64_t offset = 0; offset < table->num_rows(); offset += kImportBatchRows) {
    const auto rows = table->Slice(offset, std::min(kImportBatchRows, table->num_rows() - offset));
    const bool in_place =
        std::ranges::all_of(rows->columns(), [](const auto& column) { return column->num_chunks() == 1; });
    if (in_place) {
      arrow::ArrayVector columns;
      columns.reserve(static_cast<std::size_t>(rows->num_columns()));
      for (const auto& column : rows->columns()) columns.push_back(column->chunk(0));
      input.batches.push_back(arrow::RecordBatch::Make(rows->schema(), rows->num_rows(), std::move(columns)));
      continue;
    }
    auto combined = rows->CombineChunksToBatch();
    if (!combined.ok()) return std::unexpected(arrow_io_error(batch_context, combined.status().ToString()));
    input.batches.push_back(std::move(*combined));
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

// The columns of a flat file that read as Text or Binary (in `dense`, the
// schema a plain read gives) and whose every row group holds them in
// dictionary-encoded data pages only: read as dictionaries, their cells are
// the dictionary's index, not a copy of the bytes each.
std::vector<int> wholly_dictionary_text_columns(const parquet::FileMetaData& metadata, const arrow::Schema& dense) {
  std::vector<int> columns;
  if (dense.num_fields() != metadata.num_columns() || metadata.num_row_groups() == 0) return columns;
  for (int c = 0; c < metadata.num_columns(); ++c) {
    const auto type = dense.field(c)->type()->id();
    if (type != arrow::Type::STRING && type != arrow::Type::BINARY) continue;
    if (metadata.schema()->Column(c)->max_repetition_level() != 0) continue;
    bool wholly = true;
    for (int g = 0; g < metadata.num_row_groups() && wholly; ++g) {
      const auto chunk = metadata.RowGroup(g)->ColumnChunk(c);
      const auto& pages = chunk->encoding_stats();
      wholly = chunk->has_dictionary_page() && !pages.empty();
      for (const auto& page : pages) {
        const bool data = page.page_type == parquet::PageType::DATA_PAGE || page.page_type == parquet::PageType::DATA_PAGE_V2;
        if (data && page.encoding != parquet::Encoding::RLE_DICTIONARY &&
            page.encoding != parquet::Encoding::PLAIN_DICTIONARY) {
          wholly = false;
        }
      }
    }
    if (wholly) columns.push_back(c);
  }
  return columns;
}

InputResult read_parquet(const std::string& path, ArrowTextColumns text, const ArrowColumnPick& pick = nullptr);

// The record batches a dense read cuts from the same rows: kImportBatchRows
// rows each, running on across `runs`. A batch inside one run is a slice of
// it, its dictionaries kept; one across runs is put together from its parts
// decoded dense.
InputResult cut_runs(const std::vector<std::shared_ptr<arrow::RecordBatch>>& runs, std::shared_ptr<arrow::Schema> schema) {
  ArrowInput input;
  input.schema = std::move(schema);
  std::size_t run = 0;
  std::int64_t offset = 0;  // in runs[run]
  auto skip_spent = [&] {
    while (run < runs.size() && offset == runs[run]->num_rows()) {
      ++run;
      offset = 0;
    }
  };
  for (skip_spent(); run < runs.size(); skip_spent()) {
    const std::int64_t left = runs[run]->num_rows() - offset;
    if (left >= kImportBatchRows || run + 1 == runs.size()) {
      const std::int64_t rows = std::min(kImportBatchRows, left);
      input.batches.push_back(runs[run]->Slice(offset, rows));
      offset += rows;
      continue;
    }
    std::vector<std::shared_ptr<arrow::RecordBatch>> parts;
    for (std::int64_t wanted = kImportBatchRows; wanted > 0 && run < runs.size(); skip_spent()) {
      const std::int64_t rows = std::min(wanted, runs[run]->num_rows() - offset);
      auto part = dense_batch(runs[run]->Slice(offset, rows), *input.schema);
      if (!part) return std::unexpected(std::move(part.error()));
      parts.push_back(std::move(*part));
      offset += rows;
      wanted -= rows;
    }
    auto table = arrow::Table::FromRecordBatches(input.schema, parts);
    if (!table.ok()) return std::unexpected(arrow_io_error("failed to read Parquet batch: ", table.status().ToString()));
    auto combined = (*table)->CombineChunksToBatch();
    if (!combined.ok()) return std::unexpected(arrow_io_error("failed to read Parquet batch: ", combined.status().ToString()));
    input.batches.push_back(std::move(*combined));
  }
  return input;
}

// Whether every index cell that is not null lies inside a dictionary of
// `words` words. Without nulls the cells are taken in one pass over the
// values, the largest compared once (a negative index reads as past every
// dictionary's end).
bool indices_within(const arrow::Int32Array& indices, std::int64_t words) {
  const std::int32_t* values = indices.raw_values();
  const std::int64_t length = indices.length();
  if (indices.null_count() == 0) {
    std::uint32_t largest = 0;
    for (std::int64_t row = 0; row < length; ++row) largest = std::max(largest, static_cast<std::uint32_t>(values[row]));
    return length == 0 || static_cast<std::int64_t>(largest) < words;
  }
  for (std::int64_t row = 0; row < length; ++row) {
    if (indices.IsValid(row) && (values[row] < 0 || values[row] >= words)) return false;
  }
  return true;
}

// A read that kept dictionaries gives the batches a dense read gives but for
// the columns it kept; anything else (a library that typed them otherwise,
// an index outside its dictionary, any failure at all) is left to the dense
// read, which answers as it always has.
InputResult read_parquet_dictionaries(const std::string& path) {
  InputResult input = read_parquet(path, ArrowTextColumns::DictionariesKept);
  if (!input) return read_parquet(path, ArrowTextColumns::Dense);
  // Batches cut from one read share its dictionary: each is checked once.
  std::vector<const arrow::Array*> checked(static_cast<std::size_t>(input->schema->num_fields()), nullptr);
  for (const auto& batch : input->batches) {
    for (int c = 0; c < batch->num_columns(); ++c) {
      const auto& column = batch->column(c);
      const auto& own = input->schema->field(c)->type();
      if (column->type_id() != arrow::Type::DICTIONARY || own->id() == arrow::Type::DICTIONARY) continue;
      const auto& cells = static_cast<const arrow::DictionaryArray&>(*column);
      const auto& type = static_cast<const arrow::DictionaryType&>(*column->type());
      bool sound = own->Equals(type.value_type()) && type.index_type()->id() == arrow::Type::INT32;
      if (sound && checked[static_cast<std::size_t>(c)] != cells.dictionary().get()) {
        sound = cells.dictionary()->Validate().ok();
        checked[static_cast<std::size_t>(c)] = cells.dictionary().get();
      }
      if (sound) {
        sound = indices_within(static_cast<const arrow::Int32Array&>(*cells.indices()), cells.dictionary()->length());
      }
      if (!sound) {
        input->batches.clear();
        return read_parquet(path, ArrowTextColumns::Dense);
      }
    }
  }
  return input;
}

// An open Parquet file's reader of runs: the schema its batches are read
// in, and, set when some column is read as a dictionary, the schema a dense
// read gives.
struct ParquetRuns {
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<arrow::Schema> dense;
  std::unique_ptr<parquet::arrow::FileReader> reader;
  std::unique_ptr<arrow::RecordBatchReader> runs;
  std::uint64_t rows = 0;  // of the whole file, as its footer counts them
  // The file's leaf columns the batches' columns are, in their order, when
  // every field read is a flat column of its own; else empty.
  std::vector<int> leaves;

  // The next run, null past the last.
  std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> next() {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status status;
    try {
      status = runs->ReadNext(&batch);
    } catch (const std::exception& e) {
      status = arrow::Status::IOError(e.what());
    }
    if (!status.ok()) return std::unexpected(arrow_io_error("failed to read Parquet batch: ", status.ToString()));
    return batch;
  }
};

std::expected<ParquetRuns, ExecutorError> open_parquet_runs(const std::string& path, ArrowTextColumns text,
                                                            const ArrowColumnPick& pick) {
  auto file = open_arrow_input_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The decoded columns grow page by page: in the remapping pool a growing
  // buffer keeps its written pages where they are instead of being copied
  // into freshly cleared ones at every doubling, which was most of the
  // time of a first large read.
  arrow::MemoryPool* const pool = reader_memory_pool();
  std::unique_ptr<parquet::ParquetFileReader> file_reader;
  try {
    // Column chunks are read a buffered piece at a time, not whole: a file
    // of one large row group would otherwise hold every chunk it decodes.
    parquet::ReaderProperties reader_properties(pool);
    reader_properties.enable_buffered_stream();
    file_reader = parquet::ParquetFileReader::Open(*file, reader_properties);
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
  // The library decodes runs of kParquetReadRows rows (or the whole file),
  // running on across row groups, which are then cut into record batches of
  // kImportBatchRows: the same batches as reading kImportBatchRows at a time,
  // since one is a multiple of the other, without a fresh set of column
  // buffers to grow and copy for every small batch.
  properties.set_batch_size(std::max<std::int64_t>(1, std::min(kParquetReadRows, total_rows)));
  properties.set_use_threads(false);
  ParquetRuns out;
  out.rows = static_cast<std::uint64_t>(std::max<std::int64_t>(0, total_rows));
  if (text == ArrowTextColumns::DictionariesKept) {
    std::shared_ptr<arrow::Schema> own;
    if (!parquet::arrow::FromParquetSchema(metadata->schema(), properties, metadata->key_value_metadata(), &own).ok()) {
      return std::unexpected(arrow_internal_error("no schema to keep dictionaries by"));
    }
    for (const int c : wholly_dictionary_text_columns(*metadata, *own)) {
      properties.set_read_dictionary(c, true);
      out.dense = own;
    }
  }
  auto reader = parquet::arrow::FileReader::Make(pool, std::move(file_reader), properties);
  if (!reader.ok()) return std::unexpected(arrow_io_error("failed to open Parquet file: ", reader.status().ToString()));
  out.reader = std::move(*reader);
  if (auto schema = out.reader->GetSchema(&out.schema); !schema.ok()) {
    return std::unexpected(arrow_io_error("failed to open Parquet file: ", schema.ToString()));
  }
  // The batches carry the dictionary types; the input's schema the columns' own.
  if (out.dense) out.schema = out.dense;
  // Columns no one reads are not decoded: where every field is a column of
  // its own, not nested, the field indices are the reader's column indices.
  std::optional<std::vector<int>> picked;
  const bool flat = out.schema->num_fields() == metadata->num_columns() &&
                    std::ranges::all_of(out.schema->fields(), [](const auto& field) { return field->type()->num_fields() == 0; });
  // A read that keeps dictionaries picks the same columns: its dense schema
  // is the one a plain read gives, cut the same way, and each kept column
  // still lies at its own index in it.
  if (pick && flat) picked = pick(*out.schema);
  if (flat) {
    out.leaves.resize(static_cast<std::size_t>(out.schema->num_fields()));
    std::iota(out.leaves.begin(), out.leaves.end(), 0);
    if (picked) out.leaves = *picked;
  }
  if (picked) {
    arrow::FieldVector fields;
    for (const int c : *picked) fields.push_back(out.schema->field(c));
    out.schema = arrow::schema(std::move(fields), out.schema->metadata());
    if (out.dense) out.dense = out.schema;
  }
  // Runs read with dictionaries end where a row group's dictionary does.
  std::vector<int> row_groups(static_cast<std::size_t>(metadata->num_row_groups()));
  std::iota(row_groups.begin(), row_groups.end(), 0);
  auto batches = picked ? out.reader->GetRecordBatchReader(row_groups, *picked) : out.reader->GetRecordBatchReader();
  if (!batches.ok()) return std::unexpected(arrow_io_error("failed to build Parquet reader: ", batches.status().ToString()));
  out.runs = std::move(*batches);
  return out;
}

InputResult read_parquet(const std::string& path, ArrowTextColumns text, const ArrowColumnPick& pick) {
  auto opened = open_parquet_runs(path, text, pick);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ArrowInput input;
  input.schema = opened->schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> runs;
  while (true) {
    auto batch = opened->next();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (!*batch) break;
    if (opened->dense) {
      runs.push_back(std::move(*batch));
      continue;
    }
    for (std::int64_t offset = 0; offset < (*batch)->num_rows(); offset += kImportBatchRows) {
      input.batches.push_back((*batch)->Slice(offset, std::min(kImportBatchRows, (*batch)->num_rows() - offset)));
    }
  }
  if (opened->dense) return cut_runs(runs, std::move(input.schema));
  return input;
}

// Whether a run read with dictionaries kept holds what a dense read would:
// each kept column of the column's own type, Int32 indices inside its
// dictionary. `checked` holds the dictionary last found sound per column.
bool sound_dictionary_run(const arrow::RecordBatch& run, const arrow::Schema& schema,
                          std::vector<const arrow::Array*>& checked) {
  for (int c = 0; c < run.num_columns(); ++c) {
    const auto& column = run.column(c);
    const auto& own = schema.field(c)->type();
    if (column->type_id() != arrow::Type::DICTIONARY || own->id() == arrow::Type::DICTIONARY) continue;
    const auto& cells = static_cast<const arrow::DictionaryArray&>(*column);
    const auto& type = static_cast<const arrow::DictionaryType&>(*column->type());
    if (!own->Equals(type.value_type()) || type.index_type()->id() != arrow::Type::INT32) return false;
    if (checked[static_cast<std::size_t>(c)] != cells.dictionary().get()) {
      if (!cells.dictionary()->Validate().ok()) return false;
      checked[static_cast<std::size_t>(c)] = cells.dictionary().get();
    }
    if (!indices_within(static_cast<const arrow::Int32Array&>(*cells.indices()), cells.dictionary()->length())) {
      return false;
    }
  }
  return true;
}

// A Parquet file's record batches, a run of kParquetReadRows rows decoded at
// a time and handed out in slices of kImportBatchRows: the batches a whole
// read gives, in the same order and of the same rows, while only the run
// being cut (and the batches the caller still holds) stays in memory. A run
// read with dictionaries kept that is not sound, or fails, makes the stream
// go on with a dense read from the first row not yet handed out, as the whole
// read starts over dense.
class ParquetStream final : public ArrowBatchStream {
 public:
  ParquetStream(std::string path, ArrowTextColumns text, ArrowColumnPick pick, ParquetRuns runs)
      : path_(std::move(path)), text_(text), pick_(std::move(pick)), runs_(std::move(runs)) {
    schema_ = runs_.schema;
    checked_.assign(static_cast<std::size_t>(schema_->num_fields()), nullptr);
  }

  const std::shared_ptr<arrow::Schema>& schema() const override { return schema_; }
  std::uint64_t total_rows() const override { return runs_.rows; }

  BatchResult next() override {
    auto batch = cut();
    if (!batch && runs_.dense) {
      // Whatever failed in the read that kept dictionaries, a dense read
      // answers from where it stopped, as it always has.
      if (auto dense = go_dense(); !dense) return std::unexpected(std::move(dense.error()));
      batch = cut();
    }
    if (batch && *batch) delivered_ += (*batch)->num_rows();
    return batch;
  }

  // Goes on from row `rows` of the file, the rows before it taken as handed
  // out; `runs_` must not have been read from yet.
  std::expected<void, ExecutorError> resume_at(std::int64_t rows) {
    delivered_ = rows;
    return skip_delivered();
  }

 private:
  // The next run with rows in `pending_`, read ahead as needed; false past the last.
  std::expected<bool, ExecutorError> fill(std::size_t wanted) {
    while (pending_.size() < wanted && !ended_) {
      auto run = runs_.next();
      if (!run) return std::unexpected(std::move(run.error()));
      if (!*run) {
        ended_ = true;
        break;
      }
      if ((*run)->num_rows() == 0) continue;
      if (runs_.dense && !sound_dictionary_run(**run, *runs_.dense, checked_)) {
        return std::unexpected(arrow_internal_error("a dictionary run does not read as its column"));
      }
      pending_.push_back(std::move(*run));
    }
    return pending_.size() >= wanted;
  }

  BatchResult cut() {
    auto any = fill(1);
    if (!any) return std::unexpected(std::move(any.error()));
    if (!*any) return nullptr;
    const std::int64_t left = pending_.front()->num_rows() - offset_;
    if (!runs_.dense || left >= kImportBatchRows) {
      auto batch = pending_.front()->Slice(offset_, std::min(kImportBatchRows, left));
      advance(batch->num_rows());
      return batch;
    }
    auto more = fill(2);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      auto batch = pending_.front()->Slice(offset_, left);
      advance(left);
      return batch;
    }
    // A batch across runs: put together from its parts decoded dense.
    std::vector<std::shared_ptr<arrow::RecordBatch>> parts;
    for (std::int64_t wanted = kImportBatchRows; wanted > 0;) {
      auto have = fill(1);
      if (!have) return std::unexpected(std::move(have.error()));
      if (!*have) break;
      const std::int64_t rows = std::min(wanted, pending_.front()->num_rows() - offset_);
      auto part = dense_batch(pending_.front()->Slice(offset_, rows), *schema_);
      if (!part) return std::unexpected(std::move(part.error()));
      parts.push_back(std::move(*part));
      advance(rows);
      wanted -= rows;
    }
    auto table = arrow::Table::FromRecordBatches(schema_, parts);
    if (!table.ok()) return std::unexpected(arrow_io_error("failed to read Parquet batch: ", table.status().ToString()));
    auto combined = (*table)->CombineChunksToBatch();
    if (!combined.ok()) return std::unexpected(arrow_io_error("failed to read Parquet batch: ", combined.status().ToString()));
    return std::move(*combined);
  }

  void advance(std::int64_t rows) {
    offset_ += rows;
    if (offset_ == pending_.front()->num_rows()) {
      pending_.pop_front();
      offset_ = 0;
    }
  }

  // A dense read in place of this one, its first `delivered_` rows skipped.
  std::expected<void, ExecutorError> go_dense() {
    auto dense = open_parquet_runs(path_, ArrowTextColumns::Dense, pick_);
    if (!dense) return std::unexpected(std::move(dense.error()));
    runs_ = std::move(*dense);
    return skip_delivered();
  }

  // Reads past the first `delivered_` rows of a fresh read in `runs_`.
  std::expected<void, ExecutorError> skip_delivered() {
    pending_.clear();
    offset_ = 0;
    ended_ = false;
    for (std::int64_t skip = delivered_; skip > 0;) {
      auto run = runs_.next();
      if (!run) return std::unexpected(std::move(run.error()));
      if (!*run) break;
      if ((*run)->num_rows() <= skip) {
        skip -= (*run)->num_rows();
        continue;
      }
      pending_.push_back(std::move(*run));
      offset_ = skip;
      skip = 0;
    }
    return {};
  }

  std::string path_;
  ArrowTextColumns text_;
  ArrowColumnPick pick_;
  ParquetRuns runs_;
  std::shared_ptr<arrow::Schema> schema_;
  std::deque<std::shared_ptr<arrow::RecordBatch>> pending_;
  std::int64_t offset_ = 0;  // in pending_.front()
  std::int64_t delivered_ = 0;
  bool ended_ = false;
  std::vector<const arrow::Array*> checked_;
};

// One flat text column of a Parquet file (BYTE_ARRAY cells, at most one
// definition level), read through the library's own column reader: each
// value it hands out points into the decompressed page (or the dictionary)
// and is copied once, straight into the array's value buffer, instead of
// being walked through the general reader's record layout and builder.
// The views live only until the next read from the same reader, so every
// read's values are copied before the next one.
class TextLeafReader {
 public:
  TextLeafReader(parquet::ParquetFileReader& file, int leaf, bool optional)
      : file_(file), leaf_(leaf), optional_(optional) {}

  // The next `rows` cells as a text array, a null cell as an empty slot
  // with its validity bit clear, as the general reader builds it. Throws
  // what the library throws; an error when the chunks end too soon or the
  // bytes outgrow one array.
  std::expected<std::shared_ptr<arrow::Array>, std::string> read(std::int64_t rows, arrow::MemoryPool* pool) {
    auto offsets_made = reused(spare_offsets_, (rows + 1) * std::int64_t{sizeof(std::int32_t)}, pool);
    if (!offsets_made) return std::unexpected(std::move(offsets_made.error()));
    std::shared_ptr<arrow::ResizableBuffer> offsets_buffer = std::move(*offsets_made);
    auto* offsets = reinterpret_cast<std::int32_t*>(offsets_buffer->mutable_data());
    // The last run's bytes a row sizes this one; the buffer grows in place.
    const std::int64_t guess = std::max<std::int64_t>(1024, rows * (bytes_per_row_ + 1));
    auto values_made = reused(spare_values_, guess, pool);
    if (!values_made) return std::unexpected(std::move(values_made.error()));
    std::shared_ptr<arrow::ResizableBuffer> values_buffer = std::move(*values_made);
    std::shared_ptr<arrow::Buffer> validity;
    std::int64_t nulls = 0;
    std::int64_t size = 0;
    std::int64_t capacity = values_buffer->capacity();
    std::uint8_t* bytes = values_buffer->mutable_data();
    std::int64_t got = 0;
    offsets[0] = 0;
    const std::int64_t chunk = std::min<std::int64_t>(rows, kImportBatchRows);
    values_.resize(static_cast<std::size_t>(chunk));
    if (optional_) levels_.resize(static_cast<std::size_t>(chunk));
    while (got < rows) {
      if (left_ == 0) {
        if (++group_ >= file_.metadata()->num_row_groups()) return std::unexpected("the column ends before its rows");
        auto column = file_.RowGroup(group_)->Column(leaf_);
        reader_ = std::static_pointer_cast<parquet::ByteArrayReader>(std::move(column));
        left_ = file_.metadata()->RowGroup(group_)->num_rows();
        continue;
      }
      const std::int64_t want = std::min({rows - got, left_, chunk});
      std::int64_t values_read = 0;
      const std::int64_t levels =
          reader_->ReadBatch(want, optional_ ? levels_.data() : nullptr, nullptr, values_.data(), &values_read);
      if (levels <= 0 || levels > want || values_read > levels) {
        return std::unexpected("the column chunk ends before its rows");
      }
      // Room for every value read now, taken before any is copied.
      std::int64_t more = 0;
      for (std::int64_t v = 0; v < values_read; ++v) more += values_[static_cast<std::size_t>(v)].len;
      if (size + more > std::numeric_limits<std::int32_t>::max()) return std::unexpected("the cells outgrow one array");
      if (size + more > capacity) {
        if (auto grown = values_buffer->Reserve(std::max(size + more, capacity * 2)); !grown.ok()) {
          return std::unexpected(grown.ToString());
        }
        capacity = values_buffer->capacity();
        bytes = values_buffer->mutable_data();
      }
      std::int64_t v = 0;
      for (std::int64_t l = 0; l < levels; ++l) {
        const std::int64_t row = got + l;
        if (optional_ && levels_[static_cast<std::size_t>(l)] == 0) {
          if (!validity) {
            auto made = arrow::AllocateBitmap(rows, pool);
            if (!made.ok()) return std::unexpected(made.status().ToString());
            validity = std::move(*made);
            arrow::bit_util::SetBitsTo(validity->mutable_data(), 0, rows, true);
          }
          arrow::bit_util::ClearBit(validity->mutable_data(), row);
          ++nulls;
        } else {
          if (v == values_read) return std::unexpected("the column chunk holds fewer values than levels");
          const parquet::ByteArray& value = values_[static_cast<std::size_t>(v++)];
          if (value.len != 0) std::memcpy(bytes + size, value.ptr, value.len);
          size += value.len;
        }
        offsets[row + 1] = static_cast<std::int32_t>(size);
      }
      if (v != values_read) return std::unexpected("the column chunk holds more values than levels");
      got += levels;
      left_ -= levels;
      // A chunk whose pages claim more values than its group has rows is
      // one the general reader refuses.
      if (left_ == 0 && reader_->HasNext()) return std::unexpected("the column chunk holds more values than rows");
    }
    // Room left over past a sixteenth of the bytes is given back.
    if (auto fit = values_buffer->Resize(size, values_buffer->capacity() - size > size / 16); !fit.ok()) {
      return std::unexpected(fit.ToString());
    }
    bytes_per_row_ = rows == 0 ? 0 : size / rows;
    return std::make_shared<arrow::StringArray>(rows, std::move(offsets_buffer), std::move(values_buffer),
                                                std::move(validity), nulls);
  }

 private:
  // Buffers of earlier runs kept for their pages: one that nothing else
  // holds any more (a run's offsets once its batches are gone, its ids once
  // their group is written) is taken again, `size` bytes long, so that the
  // run is written into pages already touched instead of fresh ones. A
  // buffer something else keeps (texts a table holds) goes from the list
  // as newer ones come.
  static constexpr std::size_t kSpares = 4;
  using Spares = std::vector<std::shared_ptr<arrow::ResizableBuffer>>;
  static std::expected<std::shared_ptr<arrow::ResizableBuffer>, std::string> reused(Spares& spares, std::int64_t size,
                                                                                   arrow::MemoryPool* pool) {
    for (const auto& spare : spares) {
      if (spare.use_count() == 1 && spare->Resize(size, false).ok()) return spare;
    }
    auto made = arrow::AllocateResizableBuffer(size, pool);
    if (!made.ok()) return std::unexpected(made.status().ToString());
    std::shared_ptr<arrow::ResizableBuffer> buffer = std::move(*made);
    if (spares.size() == kSpares) spares.erase(spares.begin());
    spares.push_back(buffer);
    return buffer;
  }

  parquet::ParquetFileReader& file_;
  int leaf_;
  bool optional_;
  int group_ = -1;
  std::int64_t left_ = 0;  // rows of the current row group not read yet
  std::shared_ptr<parquet::ByteArrayReader> reader_;
  std::vector<parquet::ByteArray> values_;
  std::vector<std::int16_t> levels_;
  std::int64_t bytes_per_row_ = 0;
  Spares spare_offsets_;
  Spares spare_values_;
};

// Whether every column `runs` reads is a flat text column TextLeafReader
// reads as the general reader would: typed Text in the schema, BYTE_ARRAY
// cells of the String type, not repeated, at most nullable, and as many
// cells in each row group's chunk as the group has rows, whose rows add up
// to the file's.
bool text_leaves(const ParquetRuns& runs) {
  if (runs.dense || runs.leaves.empty() || runs.schema->num_fields() != static_cast<int>(runs.leaves.size())) {
    return false;
  }
  const auto metadata = runs.reader->parquet_reader()->metadata();
  std::int64_t rows = 0;
  for (int g = 0; g < metadata->num_row_groups(); ++g) rows += metadata->RowGroup(g)->num_rows();
  if (rows != metadata->num_rows()) return false;
  for (std::size_t i = 0; i < runs.leaves.size(); ++i) {
    const int leaf = runs.leaves[i];
    if (leaf < 0 || leaf >= metadata->num_columns()) return false;
    const auto& field = runs.schema->field(static_cast<int>(i));
    if (field->type()->id() != arrow::Type::STRING) return false;
    const parquet::ColumnDescriptor* column = metadata->schema()->Column(leaf);
    if (column->physical_type() != parquet::Type::BYTE_ARRAY || column->max_repetition_level() != 0 ||
        column->max_definition_level() > 1 || column->path()->ToDotVector().size() != 1 ||
        column->logical_type() == nullptr || !column->logical_type()->is_string()) {
      return false;
    }
    if (field->nullable() != (column->max_definition_level() == 1)) return false;
    for (int g = 0; g < metadata->num_row_groups(); ++g) {
      const auto group = metadata->RowGroup(g);
      if (group->ColumnChunk(leaf)->num_values() != group->num_rows()) return false;
    }
  }
  return true;
}

// A Parquet file of flat text columns, its runs of kParquetReadRows rows
// read with TextLeafReader and cut into slices of kImportBatchRows: the
// batches ParquetStream hands out for the same file, of the same rows,
// cells and nulls, run for run. A run that fails in any way (a library
// error, a chunk that ends early) is read again by ParquetStream from that
// run's first row on, which answers it as it always has.
class ParquetTextStream final : public ArrowBatchStream {
 public:
  ParquetTextStream(std::string path, ArrowColumnPick pick, ParquetRuns runs)
      : path_(std::move(path)), pick_(std::move(pick)), runs_(std::move(runs)), schema_(runs_.schema) {
    parquet::ParquetFileReader& file = *runs_.reader->parquet_reader();
    const auto metadata = file.metadata();
    for (const int leaf : runs_.leaves) {
      columns_.emplace_back(file, leaf, metadata->schema()->Column(leaf)->max_definition_level() == 1);
    }
  }

  const std::shared_ptr<arrow::Schema>& schema() const override { return schema_; }
  std::uint64_t total_rows() const override { return runs_.rows; }

  BatchResult next() override {
    if (general_) return general_->next();
    if (!run_ || offset_ == run_->num_rows()) {
      run_.reset();
      offset_ = 0;
      if (read_ == static_cast<std::int64_t>(runs_.rows)) return nullptr;
      auto run = read_run();
      if (!run) {
        // The run is read again by the general reader, from its first row.
        auto general = open_parquet_runs(path_, ArrowTextColumns::Dense, pick_);
        if (!general) return std::unexpected(std::move(general.error()));
        general_ = std::make_unique<ParquetStream>(path_, ArrowTextColumns::Dense, pick_, std::move(*general));
        if (auto resumed = general_->resume_at(read_); !resumed) return std::unexpected(std::move(resumed.error()));
        return general_->next();
      }
      run_ = std::move(*run);
    }
    const std::int64_t rows = std::min(kImportBatchRows, run_->num_rows() - offset_);
    auto batch = run_->Slice(offset_, rows);
    offset_ += rows;
    return batch;
  }

 private:
  // The next run, read whole; none when any column fails to read it.
  std::optional<std::shared_ptr<arrow::RecordBatch>> read_run() {
    const std::int64_t rows = std::min(kParquetReadRows, static_cast<std::int64_t>(runs_.rows) - read_);
    arrow::ArrayVector arrays;
    arrays.reserve(columns_.size());
    try {
      for (auto& column : columns_) {
        auto cells = column.read(rows, reader_memory_pool());
        if (!cells) return std::nullopt;
        arrays.push_back(std::move(*cells));
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    read_ += rows;
    return arrow::RecordBatch::Make(schema_, rows, std::move(arrays));
  }

  std::string path_;
  ArrowColumnPick pick_;
  ParquetRuns runs_;
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<TextLeafReader> columns_;
  std::shared_ptr<arrow::RecordBatch> run_;
  std::int64_t offset_ = 0;  // in run_
  std::int64_t read_ = 0;    // rows of the file read into runs
  // Set once a run failed: the general reader from there on.
  std::unique_ptr<ParquetStream> general_;
};

// The batches of a file read whole, handed out one at a time and let go of
// as they are: a slice's memory goes once the caller and every other slice
// of its chunk are done with it.
class WholeFileStream final : public ArrowBatchStream {
 public:
  explicit WholeFileStream(ArrowInput input) : schema_(std::move(input.schema)), batches_(std::move(input.batches)) {
    for (const auto& batch : batches_) rows_ += static_cast<std::uint64_t>(batch->num_rows());
  }
  const std::shared_ptr<arrow::Schema>& schema() const override { return schema_; }
  std::uint64_t total_rows() const override { return rows_; }
  BatchResult next() override {
    if (next_ == batches_.size()) return nullptr;
    return std::move(batches_[next_++]);
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::size_t next_ = 0;
  std::uint64_t rows_ = 0;
};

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

constexpr std::int32_t kCsvBlockBytes = std::int32_t{1} << 20;
// The blocks of a streamed read, those of the whole read: a record may span
// two blocks but not three, so the block size bounds a record's length as it
// always did. The reader's read-ahead is held to a few blocks (ReadPace);
// each block costs two hand-offs between threads, which on a busy machine
// wait to be scheduled (blocks of 128 KiB took twice the wall time of 1 MiB
// for 200,000 rows).
constexpr std::int32_t kCsvStreamBlockBytes = kCsvBlockBytes;

InputResult read_csv(const std::string& path) {
  auto file = open_arrow_input_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto columns = csv_header_columns(**file);
  // The header scan is the first read of the inference pass.
  if (!columns.ok()) {
    return std::unexpected(arrow_io_error("failed to infer CSV schema: ", columns.status().ToString()));
  }
  if (*columns > kMaxImportColumns) {
    return std::unexpected(ExecutorError::from_message(
        kFormatCode, "CSV header names more than " + std::to_string(kMaxImportColumns) + " columns"));
  }
  // The file is parsed a block at a time: each block is split into cells
  // and converted while its bytes are still in the processor's cache, where
  // one block of the whole file went through memory at every step. The
  // columns of every block are kept, one chunk each. A quoted value may hold
  // a line break, so the blocks end only where a record does.
  auto read_options = arrow::csv::ReadOptions::Defaults();
  read_options.use_threads = false;
  read_options.block_size = kCsvBlockBytes;
  auto parse_options = arrow::csv::ParseOptions::Defaults();
  parse_options.newlines_in_values = true;
  auto convert_options = arrow::csv::ConvertOptions::Defaults();
  for (const auto& name : csv_text_columns()) convert_options.column_types[name] = arrow::utf8();
  convert_options.strings_can_be_null = true;
  convert_options.quoted_strings_can_be_null = false;
  auto reader = arrow::csv::TableReader::Make(arrow::io::IOContext(reader_memory_pool()), *file, read_options,
                                              parse_options, convert_options);
  if (!reader.ok()) return std::unexpected(arrow_io_error("failed to build CSV reader: ", reader.status().ToString()));
  auto table = (*reader)->Read();
  if (!table.ok()) {
    const std::string_view context =
        csv_structure_failure(table.status()) ? "failed to infer CSV schema: " : "failed to read CSV batch: ";
    return std::unexpected(arrow_io_error(context, table.status().ToString()));
  }
  return slice_table(*table, "failed to read CSV batch: ");
}

// The streaming CSV reader reads its blocks on a thread of its own, up to
// 32 ahead of the block being converted whatever the caller holds. Its file
// is handed to it through PacedFile, which lets a read run at most
// kBlocksAhead blocks ahead of the batches asked for. A read that waited
// kPaceWait goes on anyway, so that no batch can wait for a read that waits
// for the batch (a block that ends no record yields no batch of its own).
struct ReadPace {
  static constexpr std::int64_t kBlocksAhead = 4;
  static constexpr std::chrono::milliseconds kPaceWait{20};
  std::mutex mutex;
  std::condition_variable moved;
  std::int64_t reads = 0;  // blocks the reader has read
  std::int64_t asked = 0;  // batches the stream has asked for
  bool done = false;       // the stream is gone
  // Bytes the reader has read of the file: the blocks handed out and those
  // read ahead of them.
  std::atomic<std::int64_t> bytes{0};

  void before_read() {
    std::unique_lock lock(mutex);
    moved.wait_for(lock, kPaceWait, [&] { return done || reads < asked + kBlocksAhead; });
    ++reads;
  }
  void ask() {
    {
      const std::scoped_lock lock(mutex);
      ++asked;
    }
    moved.notify_all();
  }
  void end() {
    {
      const std::scoped_lock lock(mutex);
      done = true;
    }
    moved.notify_all();
  }
};

class PacedFile final : public arrow::io::InputStream {
 public:
  PacedFile(std::shared_ptr<arrow::io::ReadableFile> file, std::shared_ptr<ReadPace> pace)
      : file_(std::move(file)), pace_(std::move(pace)) {}
  arrow::Status Close() override { return file_->Close(); }
  arrow::Result<std::int64_t> Tell() const override { return file_->Tell(); }
  bool closed() const override { return file_->closed(); }
  arrow::Result<std::int64_t> Read(std::int64_t nbytes, void* out) override {
    pace_->before_read();
    auto read = file_->Read(nbytes, out);
    if (read.ok()) pace_->bytes.fetch_add(*read, std::memory_order_relaxed);
    return read;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(std::int64_t nbytes) override {
    pace_->before_read();
    auto read = file_->Read(nbytes);
    if (read.ok()) pace_->bytes.fetch_add((*read)->size(), std::memory_order_relaxed);
    return read;
  }

 private:
  std::shared_ptr<arrow::io::ReadableFile> file_;
  std::shared_ptr<ReadPace> pace_;
};

// A CSV file's record batches, read a block at a time and cut into batches
// of kImportBatchRows: the batches the whole read gives, the same rows in the
// same order, while only the block being cut (and the batches the caller
// still holds) stays in memory. Every column the stream converts has its type
// settled before the first block: a column the exporters write as text is
// text, any other takes the type the whole file's cells give it (found by a
// first pass that converts that column alone). Columns the pick leaves out are
// not converted at all. A record whose field count differs from the header's
// ends the stream where it stands, the batches before it handed out.
class CsvStream final : public ArrowBatchStream {
 public:
  CsvStream(std::shared_ptr<arrow::csv::StreamingReader> reader, std::shared_ptr<arrow::Schema> schema,
            std::shared_ptr<ReadPace> pace, std::uint64_t file_bytes)
      : reader_(std::move(reader)), schema_(std::move(schema)), pace_(std::move(pace)), file_bytes_(file_bytes) {}
  ~CsvStream() override { pace_->end(); }
  CsvStream(const CsvStream&) = delete;
  CsvStream& operator=(const CsvStream&) = delete;

  const std::shared_ptr<arrow::Schema>& schema() const override { return schema_; }
  // Not known before the last block is read.
  std::uint64_t total_rows() const override { return 0; }
  // The rows of the blocks handed out so far, scaled by the file's bytes to
  // the bytes the reader had converted when the last of them was handed out
  // (not to the bytes read: those count up to kBlocksAhead blocks more, and
  // a file's first groups were then sized from a fifth of its rows, so a
  // file of a few groups was written in twice as many, enough to start a
  // merge of them all as soon as the import ended).
  std::uint64_t estimated_rows() const override {
    const std::int64_t read = converted_bytes_;
    if (read <= 0 || block_rows_ == 0) return 0;
    if (ended_) return block_rows_;
    const long double scale = static_cast<long double>(file_bytes_) / static_cast<long double>(read);
    return std::max<std::uint64_t>(block_rows_, static_cast<std::uint64_t>(static_cast<long double>(block_rows_) * scale));
  }

  BatchResult next() override {
    std::vector<std::shared_ptr<arrow::RecordBatch>> parts;
    for (std::int64_t wanted = kImportBatchRows; wanted > 0;) {
      if (pending_ == nullptr || offset_ == pending_->num_rows()) {
        pending_.reset();
        offset_ = 0;
        if (ended_) break;
        std::shared_ptr<arrow::RecordBatch> block;
        arrow::Status status;
        pace_->ask();
        try {
          status = reader_->ReadNext(&block);
        } catch (const std::exception& e) {
          status = arrow::Status::IOError(e.what());
        }
        if (!status.ok()) {
          ended_ = true;
          const std::string_view context =
              csv_structure_failure(status) ? "failed to infer CSV schema: " : "failed to read CSV batch: ";
          return std::unexpected(arrow_io_error(context, status.ToString()));
        }
        if (block == nullptr) {
          ended_ = true;
          break;
        }
        block_rows_ += static_cast<std::uint64_t>(block->num_rows());
        converted_bytes_ = reader_->bytes_read();
        pending_ = std::move(block);
        continue;
      }
      const std::int64_t rows = std::min(wanted, pending_->num_rows() - offset_);
      parts.push_back(pending_->Slice(offset_, rows));
      offset_ += rows;
      wanted -= rows;
    }
    if (parts.empty()) return nullptr;
    if (parts.size() == 1) return std::move(parts.front());
    // A batch across blocks: its parts put together in one batch of its own.
    auto table = arrow::Table::FromRecordBatches(schema_, parts);
    if (!table.ok()) return std::unexpected(arrow_io_error("failed to read CSV batch: ", table.status().ToString()));
    auto combined = (*table)->CombineChunksToBatch(reader_memory_pool());
    if (!combined.ok()) return std::unexpected(arrow_io_error("failed to read CSV batch: ", combined.status().ToString()));
    return std::move(*combined);
  }

 private:
  std::shared_ptr<arrow::csv::StreamingReader> reader_;
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<ReadPace> pace_;
  std::shared_ptr<arrow::RecordBatch> pending_;
  std::int64_t offset_ = 0;  // in pending_
  bool ended_ = false;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t block_rows_ = 0;  // in the blocks read so far
  std::int64_t converted_bytes_ = 0;  // the reader's bytes_read() at the last block
};

// The options every CSV read of the import shares: one block at a time on
// this thread, quoted values that may hold line breaks, the exporters' text
// columns as text, empty unquoted cells as nulls.
struct CsvOptions {
  arrow::csv::ReadOptions read = arrow::csv::ReadOptions::Defaults();
  arrow::csv::ParseOptions parse = arrow::csv::ParseOptions::Defaults();
  arrow::csv::ConvertOptions convert = arrow::csv::ConvertOptions::Defaults();
  CsvOptions() {
    read.use_threads = false;
    read.block_size = kCsvStreamBlockBytes;
    parse.newlines_in_values = true;
    for (const auto& name : csv_text_columns()) convert.column_types[name] = arrow::utf8();
    convert.strings_can_be_null = true;
    convert.quoted_strings_can_be_null = false;
  }
};

// The CSV header line: the file's bytes up to the first line break outside
// double quotes, that break included; none when the file opens with a line
// break or the line runs past kMaxHeaderBytes.
arrow::Result<std::optional<std::string>> csv_header_line(arrow::io::ReadableFile& file) {
  constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 20;
  std::string line;
  bool quoted = false;
  bool ended = false;
  ARROW_RETURN_NOT_OK(scan_file(file, [&](std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == '\n' || c == '\r')) {
        line.append(bytes.substr(0, i + 1));
        ended = true;
        return false;
      }
    }
    line.append(bytes);
    return line.size() <= kMaxHeaderBytes;
  }));
  if (line.size() > kMaxHeaderBytes || (ended && line.size() == 1)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

// The stream of a CSV file, or none when the file is to be read whole (a
// header naming a column twice, whose columns cannot be told apart by name).
std::expected<std::unique_ptr<ArrowBatchStream>, ExecutorError> open_csv_stream(const std::string& path,
                                                                               const ArrowColumnPick& pick) {
  auto file = open_arrow_input_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto columns = csv_header_columns(**file);
  if (!columns.ok()) {
    return std::unexpected(arrow_io_error("failed to infer CSV schema: ", columns.status().ToString()));
  }
  if (*columns > kMaxImportColumns) {
    return std::unexpected(ExecutorError::from_message(
        kFormatCode, "CSV header names more than " + std::to_string(kMaxImportColumns) + " columns"));
  }
  const CsvOptions options;
  const arrow::io::IOContext context(reader_memory_pool());
  auto infer_failure = [](const arrow::Status& status) {
    const std::string_view where =
        csv_structure_failure(status) ? "failed to infer CSV schema: " : "failed to read CSV batch: ";
    return std::unexpected(arrow_io_error(where, status.ToString()));
  };
  // The header's names, as the reader reads them from the header line alone.
  // A file that opens otherwise (an empty line, a header line past a
  // megabyte), or whose header line does not read, is read whole.
  auto line = csv_header_line(**file);
  if (!line.ok()) return infer_failure(line.status());
  if (!*line) return std::unique_ptr<ArrowBatchStream>();
  std::shared_ptr<arrow::Schema> header;
  {
    auto text = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(std::move(**line)));
    auto names = arrow::csv::TableReader::Make(context, text, options.read, options.parse, options.convert);
    if (!names.ok()) return std::unique_ptr<ArrowBatchStream>();
    auto table = (*names)->Read();
    if (!table.ok() || (*table)->num_rows() != 0) return std::unique_ptr<ArrowBatchStream>();
    header = (*table)->schema();
  }
  std::set<std::string> seen;
  for (const auto& field : header->fields()) {
    if (!seen.insert(field->name()).second) return std::unique_ptr<ArrowBatchStream>();
  }
  // The columns read: those the pick names in a schema of the header's
  // names, or all. The pick looks at names only.
  std::optional<std::vector<int>> picked;
  if (pick) picked = pick(*header);
  std::vector<int> read_columns(static_cast<std::size_t>(header->num_fields()));
  std::iota(read_columns.begin(), read_columns.end(), 0);
  if (picked) read_columns = *picked;
  // The types of the read columns that are not text by name come from a
  // first pass over the whole file that converts those columns alone.
  std::vector<std::string> inferred;
  for (const int c : read_columns) {
    if (!options.convert.column_types.contains(header->field(c)->name())) inferred.push_back(header->field(c)->name());
  }
  auto convert = options.convert;
  if (!inferred.empty()) {
    auto whole = open_arrow_input_file(path);
    if (!whole) return std::unexpected(std::move(whole.error()));
    auto first = convert;
    first.include_columns = inferred;
    auto reader = arrow::csv::TableReader::Make(context, *whole, options.read, options.parse, first);
    if (!reader.ok()) return std::unexpected(arrow_io_error("failed to build CSV reader: ", reader.status().ToString()));
    auto table = (*reader)->Read();
    if (!table.ok()) return infer_failure(table.status());
    for (const auto& field : (*table)->schema()->fields()) convert.column_types[field->name()] = field->type();
  }
  arrow::FieldVector fields;
  for (const int c : read_columns) {
    const auto& name = header->field(c)->name();
    fields.push_back(arrow::field(name, convert.column_types.at(name)));
    convert.include_columns.push_back(name);
  }
  // A reader of its own: a reader's read-ahead may still be reading its file
  // when the reader is gone.
  auto blocks = open_arrow_input_file(path);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  const auto file_bytes = (*blocks)->GetSize();
  auto pace = std::make_shared<ReadPace>();
  auto paced = std::make_shared<PacedFile>(std::move(*blocks), pace);
  auto reader = arrow::csv::StreamingReader::Make(context, std::move(paced), options.read, options.parse, convert);
  if (!reader.ok()) {
    pace->end();
    return infer_failure(reader.status());
  }
  return std::make_unique<CsvStream>(std::move(*reader), arrow::schema(std::move(fields)), std::move(pace),
                                     file_bytes.ok() ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, *file_bytes)) : 0);
}

// Positional reads of `file`, for the quick JSON Lines reader.
auto file_reads(arrow::io::ReadableFile& file) {
  return [&file](std::uint64_t offset, char* into, std::size_t count) -> std::int64_t {
    auto got = file.ReadAt(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(count), into);
    return got.ok() ? *got : -1;
  };
}

// The reader of a file of flat lines (flat_jsonl.h), in the columns `pick`
// names, after its first pass over the file; null for any other file, and
// when the file cannot be read here (the library then reads it and reports
// what fails).
std::unique_ptr<FlatJsonlReader> open_flat_file(arrow::io::ReadableFile& file, const ArrowColumnPick& pick) {
  auto size = file.GetSize();
  if (!size.ok()) return nullptr;
  return FlatJsonlReader::open(file_reads(file), static_cast<std::size_t>(*size), kMaxImportColumns, &pick);
}

// The batches of a file of flat lines, decoded as they are asked for: only
// the batch being cut is held besides those the caller keeps.
class FlatJsonlStream final : public ArrowBatchStream {
 public:
  FlatJsonlStream(std::shared_ptr<arrow::io::ReadableFile> file, std::unique_ptr<FlatJsonlReader> reader)
      : file_(std::move(file)), reader_(std::move(reader)) {}
  const std::shared_ptr<arrow::Schema>& schema() const override { return reader_->schema(); }
  std::uint64_t total_rows() const override { return reader_->rows(); }
  BatchResult next() override {
    if (failed_) return nullptr;
    // Memory that cannot be had for a run's cells refuses the file as the
    // whole read did; an error ends the stream.
    try {
      auto batch = reader_->next(file_reads(*file_));
      if (batch) return *batch;
      failed_ = true;
      return std::unexpected(arrow_io_error("failed to read JSONL batch: ", batch.error()));
    } catch (const std::exception& e) {
      failed_ = true;
      return std::unexpected(arrow_io_error("failed to read JSONL batch: ", e.what()));
    }
  }

 private:
  std::shared_ptr<arrow::io::ReadableFile> file_;
  std::unique_ptr<FlatJsonlReader> reader_;
  bool failed_ = false;
};

// Any JSON Lines file the quick reader declines, read whole by the library
// from its start.
InputResult read_jsonl_with_library(const std::shared_ptr<arrow::io::ReadableFile>& file) {
  if (auto rewind = file->Seek(0); !rewind.ok()) {
    const int err = arrow::internal::ErrnoFromStatus(rewind);
    return std::unexpected(
        arrow_io_error("failed to seek JSONL file: ", err > 0 ? std::strerror(err) : rewind.ToString()));
  }
  // The row object itself is one level above its cells.
  auto limits = check_jsonl_limits(*file, kMaxImportNesting + 1);
  if (!limits.ok()) {
    return std::unexpected(arrow_io_error("failed to infer JSONL schema: ", limits.status().ToString()));
  }
  if (limits->too_deep_line != 0) {
    return std::unexpected(ExecutorError::from_message(
        kFormatCode, "line " + std::to_string(limits->too_deep_line) + " nests values deeper than " +
                         std::to_string(kMaxImportNesting) + " levels"));
  }
  if (limits->too_many_columns) {
    return std::unexpected(ExecutorError::from_message(
        kFormatCode, "JSON Lines rows name more than " + std::to_string(kMaxImportColumns) + " columns"));
  }
  // A JSON Lines file without a line holds no rows (an export of nothing
  // writes one); the library would refuse it as an empty file.
  if (limits->empty) return ArrowInput{arrow::schema(arrow::FieldVector{}), {}};
  // The reader starts from the file's start, after the scan read it through.
  if (auto rewind = file->Seek(0); !rewind.ok()) {
    const int err = arrow::internal::ErrnoFromStatus(rewind);
    return std::unexpected(
        arrow_io_error("failed to seek JSONL file: ", err > 0 ? std::strerror(err) : rewind.ToString()));
  }
  auto read_options = arrow::json::ReadOptions::Defaults();
  read_options.use_threads = false;
  read_options.block_size = whole_file_block_size(file);
  auto reader = arrow::json::TableReader::Make(arrow::default_memory_pool(), file, read_options,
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

InputResult read_jsonl(const std::string& path, const ArrowColumnPick& pick) {
  auto file = open_arrow_input_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // A file of flat lines is within the nesting limit by its shape, and the
  // quick reader declines one naming too many columns. Such a file is read
  // only in the columns `pick` names; any other is read whole.
  if (auto reader = open_flat_file(**file, pick)) {
    FlatJsonlStream stream(*file, std::move(reader));
    ArrowInput input{stream.schema(), {}};
    while (true) {
      auto batch = stream.next();
      if (!batch) return std::unexpected(std::move(batch.error()));
      if (!*batch) return input;
      input.batches.push_back(std::move(*batch));
    }
  }
  return read_jsonl_with_library(*file);
}

std::string_view read_failure_context(ArrowFormat format) {
  switch (format) {
    case ArrowFormat::Parquet: return "failed to read Parquet batch: ";
    case ArrowFormat::Csv: return "failed to read CSV batch: ";
    case ArrowFormat::Jsonl: return "failed to read JSONL batch: ";
  }
  return "failed to read file: ";
}

// The refusal of an input path that names no file, before any reader opens it.
std::optional<ExecutorError> missing_input_file(const std::string& file_path) {
  struct stat status {};
  if (::stat(file_path.c_str(), &status) == 0) return std::nullopt;
  return ExecutorError::from_message("invalid_argument.executor.arrow_input_missing",
                                     "file not found: '" + file_path + "'");
}

}  // namespace

const std::vector<std::string>& csv_text_columns() {
  static const std::vector<std::string> names = {
      "key",      "src",      "dst",       "hash",      "value",      "graph",        "payload",      "node_id",
      "binding",  "document", "metadata",  "edge_type", "event_type", "properties",   "key_encoding", "previous_hash",
      "value_encoding"};
  return names;
}

std::expected<ArrowInput, ExecutorError> open_arrow_reader(const std::string& file_path, ArrowFormat format,
                                                           ArrowTextColumns text, const ArrowColumnPick& pick) {
  if (auto missing = missing_input_file(file_path)) return std::unexpected(std::move(*missing));
  // The libraries report most failures as statuses, but a damaged file can
  // also make them throw; either way the file is refused with an import error.
  InputResult input = std::unexpected(arrow_internal_error("unknown Arrow file format"));
  try {
    switch (format) {
      case ArrowFormat::Parquet:
        input = text == ArrowTextColumns::Dense ? read_parquet(file_path, text, pick) : read_parquet_dictionaries(file_path);
        break;
      case ArrowFormat::Csv: input = read_csv(file_path); break;
      case ArrowFormat::Jsonl: input = read_jsonl(file_path, pick); break;
    }
  } catch (const std::exception& e) {
    return std::unexpected(arrow_io_error(read_failure_context(format), e.what()));
  }
  return input;
}

std::expected<std::unique_ptr<ArrowBatchStream>, ExecutorError> open_arrow_stream(const std::string& file_path,
                                                                                  ArrowFormat format,
                                                                                  ArrowTextColumns text,
                                                                                  const ArrowColumnPick& pick) {
  if (format == ArrowFormat::Csv) {
    if (auto missing = missing_input_file(file_path)) return std::unexpected(std::move(*missing));
    try {
      auto stream = open_csv_stream(file_path, pick);
      if (!stream || *stream) return stream;
    } catch (const std::exception& e) {
      return std::unexpected(arrow_io_error(read_failure_context(format), e.what()));
    }
  }
  if (format == ArrowFormat::Jsonl) {
    if (auto missing = missing_input_file(file_path)) return std::unexpected(std::move(*missing));
    try {
      auto file = open_arrow_input_file(file_path);
      if (!file) return std::unexpected(std::move(file.error()));
      // A file of flat lines is decoded a batch at a time; any other is read
      // whole by the library.
      if (auto reader = open_flat_file(**file, pick)) {
        return std::make_unique<FlatJsonlStream>(std::move(*file), std::move(reader));
      }
      auto input = read_jsonl_with_library(*file);
      if (!input) return std::unexpected(std::move(input.error()));
      return std::make_unique<WholeFileStream>(std::move(*input));
    } catch (const std::exception& e) {
      return std::unexpected(arrow_io_error(read_failure_context(format), e.what()));
    }
  }
  if (format != ArrowFormat::Parquet) {
    auto input = open_arrow_reader(file_path, format, text, pick);
    if (!input) return std::unexpected(std::move(input.error()));
    return std::make_unique<WholeFileStream>(std::move(*input));
  }
  if (auto missing = missing_input_file(file_path)) return std::unexpected(std::move(*missing));
  try {
    // A file that cannot be opened with its dictionaries kept is read dense,
    // the same columns picked.
    auto runs = open_parquet_runs(file_path, text, pick);
    if (!runs && text != ArrowTextColumns::Dense) runs = open_parquet_runs(file_path, ArrowTextColumns::Dense, pick);
    if (!runs) return std::unexpected(std::move(runs.error()));
    if (text_leaves(*runs)) return std::make_unique<ParquetTextStream>(file_path, pick, std::move(*runs));
    return std::make_unique<ParquetStream>(file_path, text, pick, std::move(*runs));
  } catch (const std::exception& e) {
    return std::unexpected(arrow_io_error(read_failure_context(format), e.what()));
  }
}

std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> dense_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const arrow::Schema& schema) {
  std::vector<std::shared_ptr<arrow::Array>> columns = batch->columns();
  bool decoded = false;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& type = schema.field(static_cast<int>(c))->type();
    if (columns[c]->type_id() != arrow::Type::DICTIONARY ||
        (type->id() != arrow::Type::STRING && type->id() != arrow::Type::BINARY)) {
      continue;
    }
    const auto& cells = static_cast<const arrow::DictionaryArray&>(*columns[c]);
    const auto& words = static_cast<const arrow::BinaryArray&>(*cells.dictionary());
    // A StringBuilder types its array as Text; a BinaryBuilder, whatever
    // type it was given, as Binary.
    arrow::StringBuilder text(reader_memory_pool());
    arrow::BinaryBuilder bytes(reader_memory_pool());
    arrow::BinaryBuilder& builder = type->id() == arrow::Type::STRING ? text : bytes;
    arrow::Status status = builder.Reserve(cells.length());
    for (std::int64_t row = 0; row < cells.length() && status.ok(); ++row) {
      status = cells.IsNull(row) ? builder.AppendNull() : builder.Append(words.GetView(cells.GetValueIndex(row)));
    }
    std::shared_ptr<arrow::Array> dense;
    if (status.ok()) status = builder.Finish(&dense);
    if (!status.ok()) return std::unexpected(arrow_internal_error("failed to decode a dictionary column: " + status.ToString()));
    columns[c] = std::move(dense);
    decoded = true;
  }
  if (!decoded) return batch;
  return arrow::RecordBatch::Make(std::make_shared<arrow::Schema>(schema.fields()), batch->num_rows(), std::move(columns));
}

}  // namespace velmor::executor::io
