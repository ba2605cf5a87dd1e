#include "executor/io/export_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <arrow/api.h>
#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/properties.h>

#include "executor/io/arrow_errors.h"
#include "executor/io/text_formats.h"

namespace velmor::executor::io {

namespace {

using WriteResult = std::expected<void, ExecutorError>;

// Text output is gathered into blocks of about this size before each write.
constexpr std::size_t kTextBlockBytes = 64 * 1024;

std::string os_error(int error) { return std::strerror(error); }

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

WriteResult write_csv(TemporaryFile& file, const RecordBatches& batches) {
  constexpr std::string_view context = "failed to write CSV batch: ";
  TextSink sink(file.fd(), context);
  append_csv_header(sink.buffer(), *batches.front()->schema());
  for (const auto& batch : batches) {
    if (auto checked = check_csv_columns(*batch->schema()); !checked.ok()) {
      return std::unexpected(arrow_io_error(context, checked.ToString()));
    }
    const BatchColumns columns(*batch);
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      append_csv_row(sink.buffer(), columns, row);
      if (auto flushed = sink.maybe_flush(); !flushed) return flushed;
    }
  }
  if (auto flushed = sink.flush(); !flushed) return flushed;
  return file.close(context);
}

WriteResult write_jsonl(TemporaryFile& file, const RecordBatches& batches) {
  constexpr std::string_view context = "failed to write JSONL batch: ";
  TextSink sink(file.fd(), context);
  for (const auto& batch : batches) {
    const BatchColumns columns(*batch);
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      append_jsonl_row(sink.buffer(), columns, row);
      if (auto flushed = sink.maybe_flush(); !flushed) return flushed;
    }
  }
  if (auto flushed = sink.flush(); !flushed) return flushed;
  return file.close(context);
}

WriteResult write_parquet(TemporaryFile& file, const RecordBatches& batches) {
  auto raw = arrow::io::FileOutputStream::Open(file.release_fd());
  if (!raw.ok()) return std::unexpected(arrow_io_error("failed to create Parquet writer: ", raw.status().ToString()));
  auto sink = arrow::io::BufferedOutputStream::Create(1 << 20, arrow::default_memory_pool(), *raw);
  if (!sink.ok()) return std::unexpected(arrow_io_error("failed to create Parquet writer: ", sink.status().ToString()));
  auto properties = parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
  auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  try {
    auto writer = parquet::arrow::FileWriter::Open(*batches.front()->schema(), arrow::default_memory_pool(), *sink,
                                                   properties, arrow_properties);
    if (!writer.ok()) {
      return std::unexpected(arrow_io_error("failed to create Parquet writer: ", writer.status().ToString()));
    }
    for (const auto& batch : batches) {
      if (auto written = (*writer)->WriteRecordBatch(*batch); !written.ok()) {
        return std::unexpected(arrow_io_error("failed to write Parquet batch: ", written.ToString()));
      }
    }
    if (auto closed = (*writer)->Close(); !closed.ok()) {
      return std::unexpected(arrow_io_error("failed to finalize Parquet file: ", closed.ToString()));
    }
  } catch (const std::exception& e) {
    return std::unexpected(arrow_io_error("failed to write Parquet batch: ", e.what()));
  }
  if (auto closed = (*sink)->Close(); !closed.ok()) {
    return std::unexpected(arrow_io_error("failed to finalize Parquet file: ", closed.ToString()));
  }
  return {};
}

// Creates the parent directory chain of `path` when it has a parent.
WriteResult create_export_dir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) {
    return std::unexpected(
        arrow_io_error("failed to create output directory '" + parent.string() + "': ", error.message()));
  }
  return {};
}

}  // namespace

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
  if (auto made = create_export_dir(path); !made) return std::unexpected(std::move(made.error()));
  TemporaryFile file;
  if (auto created = file.create(path); !created) return std::unexpected(std::move(created.error()));
  WriteResult written;
  switch (format) {
    case ArrowFormat::Parquet: written = write_parquet(file, batches); break;
    case ArrowFormat::Csv: written = write_csv(file, batches); break;
    case ArrowFormat::Jsonl: written = write_jsonl(file, batches); break;
  }
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto committed = file.commit(path); !committed) return std::unexpected(std::move(committed.error()));
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::unexpected(arrow_io_error("failed to stat '" + path + "': ", os_error(errno)));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace velmor::executor::io
