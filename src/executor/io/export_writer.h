#pragma once
// Writing record batches as one Parquet, CSV or JSON Lines file.
//
// The file is written under a temporary name beside `path` and renamed over
// it once complete, so a failed export leaves whatever was at `path` before
// and no partial file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "executor/command/records/enums.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor::io {

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Writes the file at `path` (used as given; missing parent directories are
// created) and returns its size in bytes. All batches must share the first
// batch's schema.
// Refuses a destination an export may not replace: an existing entry that
// is a symbolic link or not a regular file (directory, device, FIFO,
// socket). Every export checks its file when it starts and at its rename.
std::expected<void, ExecutorError> check_export_destination(const std::string& path);

std::expected<std::uint64_t, ExecutorError> write_arrow_batches(const std::string& path, ArrowFormat format,
                                                                const RecordBatches& batches);

// What an exporter knows of some of its text columns, by name, for the
// layout of a Parquet file; the values read back are the same either way.
struct ParquetColumnHints {
  // Cells that never repeat within the file (an export's key column):
  // written without a dictionary, which for such cells only holds every
  // cell a second time until the writer gives it up.
  std::vector<std::string> distinct;
  // Whole JSON documents: seldom repeated, so a dictionary is tried only
  // when sampled cells of the first batch repeat; and written without
  // minimum and maximum statistics, which cost a comparison of every cell
  // with both, where no reader skips pages or row groups by the byte order
  // of whole documents.
  std::vector<std::string> documents;
};

// The same file written batch by batch as an exporter fills them, so an
// export need not hold every row at once. The file is created at the first
// batch. CSV and JSON Lines text does not depend on where batches end; a
// Parquet file does (page and dictionary cuts), so the same bytes need the
// same batches.
class StreamedExport {
 public:
  StreamedExport(std::string path, ArrowFormat format, ParquetColumnHints hints = {});
  StreamedExport(const StreamedExport&) = delete;
  StreamedExport& operator=(const StreamedExport&) = delete;
  ~StreamedExport();

  // Writes one batch; every batch must share the first batch's schema.
  std::expected<void, ExecutorError> write(const std::shared_ptr<arrow::RecordBatch>& batch);
  // Whole CSV or JSON Lines lines written as they stand, as the rows of a
  // batch of `schema` would be written: the file is created at the first
  // call (an empty text then makes a file of the CSV header alone, or an
  // empty one). Not for a Parquet file, and not mixed with write().
  std::expected<void, ExecutorError> write_lines(const std::shared_ptr<arrow::Schema>& schema, std::string_view lines);
  // Whether any batch has been written.
  bool started() const { return state_ != nullptr; }
  // Completes the file and renames it over `path`; its size in bytes. At
  // least one batch must have been written. An export dropped unfinished
  // (its read failed part way, say) leaves no file and removes the output
  // directories it made, as an export that fails before writing does.
  std::expected<std::uint64_t, ExecutorError> finish();

  struct State;

 private:
  void abandon();
  // Creates the file for batches of `schema` and opens its format's writer;
  // `first` is the first batch, when the file is written batch by batch.
  std::expected<void, ExecutorError> start(const std::shared_ptr<arrow::Schema>& schema,
                                           const arrow::RecordBatch* first);
  // Marks the export failed and drops what it made; `error` back.
  std::unexpected<ExecutorError> fail(ExecutorError error);

  std::string path_;
  ArrowFormat format_;
  ParquetColumnHints hints_;
  std::unique_ptr<State> state_;
  std::vector<std::filesystem::path> made_dirs_;
  bool failed_ = false;
};

// Rows an exporter gathers before handing a text file's batch to a
// StreamedExport.
inline constexpr std::int64_t kStreamedBatchRows = 65536;

}  // namespace velmor::executor::io
