#pragma once
// Reading one Parquet, CSV or JSON Lines file whole into Arrow record
// batches. Only the import and export sources include this header.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "executor/command/records/enums.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor::io {

// Record batches never hold more rows than this.
inline constexpr std::int64_t kImportBatchRows = 1024;
// A CSV header or the rows of a JSON Lines file naming more columns than
// this are refused before the file is parsed: every column costs the reader
// buffers of its own, so a small file of very many columns would otherwise
// take gigabytes.
inline constexpr std::size_t kMaxImportColumns = 10000;
// Imported values nest lists and objects at most this deep, the depth the
// engine allows a JSON document.
inline constexpr std::size_t kMaxImportNesting = 100;

struct ArrowInput {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;  // in file order; may be empty
};

// How the Text and Binary columns a Parquet file holds wholly
// dictionary-encoded reach the batches: as the schema's type, or kept as
// dictionary arrays of that type (their cells not copied out one by one),
// for a reader that looks for them and takes dense_batch for the rest. The
// schema gives the column's own type either way.
enum class ArrowTextColumns { Dense, DictionariesKept };

// The columns of a file's schema an import reads, in schema order; none
// when it reads them all.
using ArrowColumnPick = std::function<std::optional<std::vector<int>>(const arrow::Schema&)>;

// Reads the whole file at `file_path` (used as given). A failure returns only
// the error: no batch of a half-read file is ever handed out. A Parquet file
// of flat columns, and a JSON Lines file of flat lines (flat_jsonl.h), is
// read only in the columns `pick` names, and the input's schema then holds
// those columns alone; every other file is read whole.
std::expected<ArrowInput, ExecutorError> open_arrow_reader(const std::string& file_path, ArrowFormat format,
                                                           ArrowTextColumns text = ArrowTextColumns::Dense,
                                                           const ArrowColumnPick& pick = nullptr);

// The record batches of one file, handed out one at a time, in file order:
// the same batches open_arrow_reader lists. A Parquet file is decoded as the
// batches are asked for, so only the rows being cut stay in memory besides
// those the caller holds. So are a CSV file and a JSON Lines file of flat
// lines, after a first pass over the whole file that settles their columns'
// types from every row (and, for JSON Lines, checks every line: such a file
// that the quick reader declines is refused or read whole before the first
// batch). Any other file is read whole first and its batches let go of as
// they are handed out. An error ends the stream: the batches handed out
// before it stand.
class ArrowBatchStream {
 public:
  using BatchResult = std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError>;
  virtual ~ArrowBatchStream() = default;
  virtual const std::shared_ptr<arrow::Schema>& schema() const = 0;
  // The next record batch, null past the last.
  virtual BatchResult next() = 0;
  // The rows of the whole file, as its footer or its whole read counts them.
  virtual std::uint64_t total_rows() const = 0;
  // About how many rows the whole file holds, for sizing work, never for
  // bounds: total_rows() where that is known, else a guess from the part
  // read so far (0 before any row is read).
  virtual std::uint64_t estimated_rows() const { return total_rows(); }
};

// Opens `file_path` as open_arrow_reader would read it: the same checks and
// errors up to the first batch, the same schema and batches.
std::expected<std::unique_ptr<ArrowBatchStream>, ExecutorError> open_arrow_stream(
    const std::string& file_path, ArrowFormat format, ArrowTextColumns text = ArrowTextColumns::Dense,
    const ArrowColumnPick& pick = nullptr);

// `batch` with every dictionary column that `schema` gives as Text or Binary
// decoded to that type: the batch a dense read hands out.
std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> dense_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const arrow::Schema& schema);

// The CSV columns read as Utf8 whatever their cells look like (the text
// columns the exporters write); every other column keeps its inferred type.
const std::vector<std::string>& csv_text_columns();

}  // namespace velmor::executor::io
