#include "executor/io/export_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <arrow/api.h>
#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/properties.h>

#include "executor/io/arrow_errors.h"
#include "executor/io/text_formats.h"

namespace velmor::executor::io {

// Named rather than anonymous: the open file's state, declared in the
// header, holds these.
namespace export_file_detail {

using WriteResult = std::expected<void, ExecutorError>;

// Text output is gathered into blocks of about this size before each write.
constexpr std::size_t kTextBlockBytes = 64 * 1024;

std::string os_error(int error) { return std::strerror(error); }

// What an existing entry at `path` is, when it is not a regular file an
// export may replace: a symbolic link (replacing it would drop the link,
// following it would write wherever it points), a directory, a device, a
// FIFO or a socket. None when the path is free or a regular file.
std::optional<std::string_view> unreplaceable_kind(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  if (S_ISREG(status.st_mode)) return std::nullopt;
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (S_ISDIR(status.st_mode)) return "a directory";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device";
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  return "not a regular file";
}

// Exports write regular files only: anything else at the destination is
// refused and left as it is.
WriteResult check_destination(const std::string& path) {
  if (const auto kind = unreplaceable_kind(path)) {
    return std::unexpected(arrow_io_error("failed to create file '" + path + "': ",
                                          "the destination exists and is " + std::string(*kind) +
                                              ", not a regular file; it was left unchanged"));
  }
  return {};
}

// The temporary file an export writes before it is renamed over the target.
// Removed on destruction unless committed.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty() && !committed_) ::unlink(name_.c_str());
  }

  // Creates a new file beside `path`, named after it.
  WriteResult create(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path target(path);
    const std::filesystem::path dir = target.parent_path();
    const std::string base = target.filename().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = "." + base + ".velmor-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)) + ".tmp";
      const std::string candidate = dir.empty() ? name : (dir / name).string();
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        name_ = candidate;
        return {};
      }
      if (errno != EEXIST) break;
    }
    return std::unexpected(arrow_io_error("failed to create file '" + path + "': ", os_error(errno)));
  }

  int fd() const { return fd_; }
  // The descriptor passes to a stream that closes it.
  int release_fd() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  WriteResult close(std::string_view context) {
    if (fd_ < 0) return {};
    const int fd = release_fd();
    if (::close(fd) != 0) return std::unexpected(arrow_io_error(context, "IOError: " + os_error(errno)));
    return {};
  }
  WriteResult commit(const std::string& path) {
    // Checked again at the rename: the entry may have appeared meanwhile.
    if (auto checked = check_destination(path); !checked) return checked;
    if (::rename(name_.c_str(), path.c_str()) != 0) {
      return std::unexpected(arrow_io_error("failed to create file '" + path + "': ", os_error(errno)));
    }
    committed_ = true;
    return {};
  }

 private:
  int fd_ = -1;
  std::string name_;
  bool committed_ = false;
};

// Buffered text output whose every write is checked.
class TextSink {
 public:
  TextSink(int fd, std::string_view context) : fd_(fd), context_(context) { buffer_.reserve(kTextBlockBytes + 4096); }

  std::string& buffer() { return buffer_; }
  WriteResult maybe_flush() { return buffer_.size() >= kTextBlockBytes ? flush() : WriteResult{}; }
  WriteResult flush() {
    const char* data = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(arrow_io_error(context_, "IOError: " + os_error(errno)));
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    buffer_.clear();
    return {};
  }

 private:
  int fd_;
  std::string_view context_;
  std::string buffer_;
};

constexpr std::string_view kCsvContext = "failed to write CSV batch: ";
constexpr std::string_view kJsonlContext = "failed to write JSONL batch: ";

}  // namespace export_file_detail

using namespace export_file_detail;

// One open export file: the temporary file and the writer of its format.
struct StreamedExport::State {
  TemporaryFile file;
  std::shared_ptr<arrow::Schema> schema;
  std::optional<TextSink> text;
  std::shared_ptr<arrow::io::OutputStream> sink;
  std::unique_ptr<parquet::arrow::FileWriter> parquet;
  std::int64_t parquet_group_rows = 0;
  // A Parquet file's first batch, held until the file is finished or a
  // second batch arrives (see write_parquet_batch).
  std::shared_ptr<arrow::RecordBatch> parquet_held;
  bool parquet_buffered = false;
};

namespace {

// Whether most of the cells sampled across a text column are distinct, so
// that a dictionary of the column would mostly hold each cell once more. Too
// few cells to tell keep the writer's dictionary, which costs little there.
bool mostly_distinct(const arrow::Array& column) {
  constexpr std::int64_t kSampleCells = 1024, kFewestCells = 64;
  if (column.type_id() != arrow::Type::STRING) return false;
  const auto& text = static_cast<const arrow::StringArray&>(column);
  const std::int64_t length = text.length();
  const std::int64_t sample = std::min(length, kSampleCells);
  if (sample < kFewestCells) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(static_cast<std::size_t>(sample));
  std::int64_t present = 0;
  for (std::int64_t i = 0; i < sample; ++i) {
    const std::int64_t row = i * length / sample;  // spread over the column, not its first rows alone
    if (text.IsNull(row)) continue;
    ++present;
    seen.insert(text.GetView(row));
  }
  return static_cast<std::int64_t>(seen.size()) * 2 > present;
}

// Cells the writer hands its encoders at a time. With its own default, 1024,
// a sixteenth of its work on a file of documents went round that loop
// (levels, page checks, statistics merges) rather than into the cells. A
// page is still closed once it passes its size, after the batch that took it
// there, and never holds more rows than the writer's bound for a page.
constexpr std::int64_t kParquetWriteBatchCells = 16384;

WriteResult open_parquet(StreamedExport::State& state, const ParquetColumnHints& hints,
                         const arrow::RecordBatch* first) {
  auto raw = arrow::io::FileOutputStream::Open(state.file.release_fd());
  if (!raw.ok()) return std::unexpected(arrow_io_error("failed to create Parquet writer: ", raw.status().ToString()));
  auto sink = arrow::io::BufferedOutputStream::Create(1 << 20, arrow::default_memory_pool(), *raw);
  if (!sink.ok()) return std::unexpected(arrow_io_error("failed to create Parquet writer: ", sink.status().ToString()));
  state.sink = *sink;
  parquet::WriterProperties::Builder builder;
  builder.compression(parquet::Compression::SNAPPY);
  builder.write_batch_size(kParquetWriteBatchCells);
  // A dictionary of cells that never repeat is every cell again: the writer
  // hashed each one into it until the dictionary passed its page size (a
  // megabyte), then wrote those pages with it and the rest without.
  for (const std::string& column : hints.distinct) {
    if (state.schema->GetFieldIndex(column) >= 0) builder.disable_dictionary(column);
  }
  for (const std::string& column : hints.documents) {
    const int index = state.schema->GetFieldIndex(column);
    if (index < 0) continue;
    builder.disable_statistics(column);
    if (first != nullptr && mostly_distinct(*first->column(index))) builder.disable_dictionary(column);
  }
  auto properties = builder.build();
  auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  try {
    auto writer = parquet::arrow::FileWriter::Open(*state.schema, arrow::default_memory_pool(), state.sink,
                                                   properties, arrow_properties);
    if (!writer.ok()) {
      return std::unexpected(arrow_io_error("failed to create Parquet writer: ", writer.status().ToString()));
    }
    state.parquet = std::move(*writer);
    state.parquet_group_rows = properties->max_row_group_length();
  } catch (const std::exception& e) {
    return std::unexpected(arrow_io_error("failed to write Parquet batch: ", e.what()));
  }
  return {};
}

WriteResult write_buffered_parquet_batch(StreamedExport::State& state, const arrow::RecordBatch& batch) {
  try {
    if (auto written = state.parquet->WriteRecordBatch(batch); !written.ok()) {
      return std::unexpected(arrow_io_error("failed to write Parquet batch: ", written.ToString()));
    }
  } catch (const std::exception& e) {
    return std::unexpected(arrow_io_error("failed to write Parquet batch: ", e.what()));
  }
  return {};
}

// The batches of a Parquet file gather into row groups of at most the
// writer's row-group length. Every export hands its file one batch, which
// is written column by column straight to the file: through the writer's
// buffered row group it went first into an in-memory copy of the whole row
// group (grown as the pages came), then into the file, for the same bytes.
// The first batch is therefore held until the file is finished; a second
// batch sends both through the buffered row group, which fills a row group
// across batches.
WriteResult write_parquet_batch(StreamedExport::State& state, const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (!state.parquet_buffered && !state.parquet_held) {
    state.parquet_held = batch;
    return {};
  }
  if (state.parquet_held) {
    auto held = std::move(state.parquet_held);
    state.parquet_held.reset();
    state.parquet_buffered = true;
    if (auto written = write_buffered_parquet_batch(state, *held); !written) return written;
  }
  return write_buffered_parquet_batch(state, *batch);
}

// The held batch as the file's only one: its rows cut into row groups as
// the buffered row group cuts them, each column written whole; a batch with
// no rows makes no row group, as there.
WriteResult write_held_parquet_batch(StreamedExport::State& state) {
  if (!state.parquet_held) return {};
  auto held = std::move(state.parquet_held);
  state.parquet_held.reset();
  try {
    const std::int64_t rows = held->num_rows();
    const std::int64_t group_rows = state.parquet_group_rows;
    for (std::int64_t offset = 0; offset < rows; offset += group_rows) {
      const std::int64_t size = std::min(group_rows, rows - offset);
      if (auto started = state.parquet->NewRowGroup(); !started.ok()) {
        return std::unexpected(arrow_io_error("failed to write Parquet batch: ", started.ToString()));
      }
      for (int column = 0; column < held->num_columns(); ++column) {
        const auto slice = held->column(column)->Slice(offset, size);
        if (auto written = state.parquet->WriteColumnChunk(*slice); !written.ok()) {
          return std::unexpected(arrow_io_error("failed to write Parquet batch: ", written.ToString()));
        }
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(arrow_io_error("failed to write Parquet batch: ", e.what()));
  }
  return {};
}

WriteResult close_parquet(StreamedExport::State& state) {
  if (auto written = write_held_parquet_batch(state); !written) return written;
  try {
    if (auto closed = state.parquet->Close(); !closed.ok()) {
      return std::unexpected(arrow_io_error("failed to finalize Parquet file: ", closed.ToString()));
    }
  } catch (const std::exception& e) {
    return std::unexpected(arrow_io_error("failed to write Parquet batch: ", e.what()));
  }
  if (auto closed = state.sink->Close(); !closed.ok()) {
    return std::unexpected(arrow_io_error("failed to finalize Parquet file: ", closed.ToString()));
  }
  return {};
}

WriteResult write_csv_batch(TextSink& sink, const arrow::RecordBatch& batch) {
  if (auto checked = check_csv_columns(*batch.schema()); !checked.ok()) {
    return std::unexpected(arrow_io_error(kCsvContext, checked.ToString()));
  }
  const BatchColumns columns(batch);
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    append_csv_row(sink.buffer(), columns, row);
    if (auto flushed = sink.maybe_flush(); !flushed) return flushed;
  }
  return {};
}

WriteResult write_jsonl_batch(TextSink& sink, const arrow::RecordBatch& batch) {
  const BatchColumns columns(batch);
  for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
    append_jsonl_row(sink.buffer(), columns, row);
    if (auto flushed = sink.maybe_flush(); !flushed) return flushed;
  }
  return {};
}

// Creates the parent directory chain of `path` when it has a parent; the
// directories it made, deepest first, go into `made`.
WriteResult create_export_dir(const std::string& path, std::vector<std::filesystem::path>& made) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  for (std::filesystem::path dir = parent; !dir.empty() && !std::filesystem::exists(dir, error);
       dir = dir.parent_path()) {
    if (error || dir == dir.parent_path()) break;
    made.push_back(dir);
  }
  std::filesystem::create_directories(parent, error);
  if (error) {
    return std::unexpected(
        arrow_io_error("failed to create output directory '" + parent.string() + "': ", error.message()));
  }
  return {};
}

}  // namespace

StreamedExport::StreamedExport(std::string path, ArrowFormat format, ParquetColumnHints hints)
    : path_(std::move(path)), format_(format), hints_(std::move(hints)) {}

StreamedExport::~StreamedExport() { abandon(); }

// A failed export leaves no trace: the temporary file goes with the state,
// and the directories the export made go while they are still empty.
void StreamedExport::abandon() {
  state_.reset();
  std::error_code ignored;
  for (const auto& dir : made_dirs_) std::filesystem::remove(dir, ignored);
  made_dirs_.clear();
}

std::unexpected<ExecutorError> StreamedExport::fail(ExecutorError error) {
  failed_ = true;
  abandon();
  return std::unexpected(std::move(error));
}

// The output directory, the temporary file, then what the format writes
// before any row (a Parquet writer opened, a CSV header).
std::expected<void, ExecutorError> StreamedExport::start(const std::shared_ptr<arrow::Schema>& schema,
                                                         const arrow::RecordBatch* first) {
  if (auto checked = check_destination(path_); !checked) return std::unexpected(std::move(checked.error()));
  if (auto made = create_export_dir(path_, made_dirs_); !made) return std::unexpected(std::move(made.error()));
  auto state = std::make_unique<State>();
  if (auto created = state->file.create(path_); !created) return std::unexpected(std::move(created.error()));
  state->schema = schema;
  state_ = std::move(state);
  switch (format_) {
    case ArrowFormat::Parquet:
      if (auto opened = open_parquet(*state_, hints_, first); !opened) {
        return std::unexpected(std::move(opened.error()));
      }
      break;
    case ArrowFormat::Csv:
      state_->text.emplace(state_->file.fd(), kCsvContext);
      append_csv_header(state_->text->buffer(), *state_->schema);
      break;
    case ArrowFormat::Jsonl:
      state_->text.emplace(state_->file.fd(), kJsonlContext);
      break;
  }
  return {};
}

std::expected<void, ExecutorError> StreamedExport::write(const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (failed_) return std::unexpected(arrow_internal_error("export file already failed"));
  if (!state_) {
    if (auto started = start(batch->schema(), batch.get()); !started) return fail(std::move(started.error()));
  } else if (batch->schema() != state_->schema && !batch->schema()->Equals(*state_->schema, /*check_metadata=*/true)) {
    return fail(arrow_internal_error("cannot write Arrow batches with different schemas"));
  }
  WriteResult written;
  switch (format_) {
    case ArrowFormat::Parquet: written = write_parquet_batch(*state_, batch); break;
    case ArrowFormat::Csv: written = write_csv_batch(*state_->text, *batch); break;
    case ArrowFormat::Jsonl: written = write_jsonl_batch(*state_->text, *batch); break;
  }
  if (!written) return fail(std::move(written.error()));
  return {};
}

std::expected<void, ExecutorError> StreamedExport::write_lines(const std::shared_ptr<arrow::Schema>& schema,
                                                               std::string_view lines) {
  if (format_ == ArrowFormat::Parquet) {
    return std::unexpected(arrow_internal_error("lines are only written to a CSV or JSON Lines file"));
  }
  if (failed_) return std::unexpected(arrow_internal_error("export file already failed"));
  if (!state_) {
    if (auto started = start(schema, nullptr); !started) return fail(std::move(started.error()));
  }
  state_->text->buffer().append(lines);
  if (auto flushed = state_->text->maybe_flush(); !flushed) return fail(std::move(flushed.error()));
  return {};
}

std::expected<std::uint64_t, ExecutorError> StreamedExport::finish() {
  if (failed_ || !state_) return std::unexpected(arrow_internal_error("export file has no batch to finish"));
  WriteResult closed;
  if (format_ == ArrowFormat::Parquet) {
    closed = close_parquet(*state_);
  } else {
    closed = state_->text->flush();
    if (closed) closed = state_->file.close(format_ == ArrowFormat::Csv ? kCsvContext : kJsonlContext);
  }
  if (!closed) return fail(std::move(closed.error()));
  if (auto committed = state_->file.commit(path_); !committed) return fail(std::move(committed.error()));
  state_.reset();
  made_dirs_.clear();  // the file is in place: its directories stay
  failed_ = true;      // finished: nothing more is written
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0) {
    return std::unexpected(arrow_io_error("failed to stat '" + path_ + "': ", os_error(errno)));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

std::expected<void, ExecutorError> check_export_destination(const std::string& path) {
  return check_destination(path);
}

std::expected<std::uint64_t, ExecutorError> write_arrow_batches(const std::string& path, ArrowFormat format,
                                                                const RecordBatches& batches) {
  if (batches.empty()) {
    return std::unexpected(
        ExecutorError::new_error("invalid_argument.executor.arrow_empty_export", "no Arrow batches to write"));
  }
  const auto& schema = batches.front()->schema();
  for (const auto& batch : batches) {
    if (batch->schema() != schema && !batch->schema()->Equals(*schema, /*check_metadata=*/true)) {
      return std::unexpected(arrow_internal_error("cannot write Arrow batches with different schemas"));
    }
  }
  StreamedExport file(path, format);
  for (const auto& batch : batches) {
    if (auto written = file.write(batch); !written) return std::unexpected(std::move(written.error()));
  }
  return file.finish();
}

}  // namespace velmor::executor::io
