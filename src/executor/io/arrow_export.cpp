// arrow_export: reads one primitive (kv pairs and documents by one ordered
// scan, events by one range read, vectors and graphs through store_exports).
// kv pairs, documents and events go to a CSV or JSON Lines file batch by
// batch as the scan hands them over, so such an export holds one batch rather
// than every row. A Parquet file, and every file of the other primitives, is written
// from one record batch once the last read has answered: the Parquet writer
// cuts its pages and falls back from dictionary encoding at points that
// depend on where its input batches end, so a file written from several
// batches would not hold the same bytes.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include <arrow/api.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/base64.h"
#include "core/json/decimal_digits.h"
#include "core/json/plain_run.h"
#include "core/json/writer.h"
#include "engine/data/event/event_service.h"
#include "engine/data/json/json_service.h"
#include "engine/data/kv/kv_service.h"
#include "engine/persistence/scan_bounds.h"
#include "engine/validation/argument_checks.h"
#include "executor/command/records/event_commands.h"
#include "executor/command/records/json_commands.h"
#include "executor/command/records/kv_commands.h"
#include "executor/io/arrow_errors.h"
#include "executor/io/arrow_paths.h"
#include "executor/io/arrow_transfer.h"
#include "executor/io/export_batches.h"
#include "executor/io/export_columns.h"
#include "executor/io/export_memory.h"
#include "executor/io/export_writer.h"
#include "executor/io/graph_commands.h"
#include "executor/io/nested_commands.h"
#include "executor/io/text_formats.h"
#include "executor/io/utf8_check.h"
#include "executor/io/vector_commands.h"
#include "executor/output/arrow_outputs.h"
#include "executor/output/event_outputs.h"
#include "executor/output/json_outputs.h"
#include "executor/output/kv_outputs.h"
#include "executor/output/lookup.h"
#include "executor/scope/command_scope.h"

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

// A kv byte string as a cell: valid UTF-8 as itself, anything else as its
// padded standard base64 text.
bool is_utf8_cell(storage::BytesView bytes) { return !find_utf8_fault(bytes); }

std::int64_t base64_size(std::size_t bytes) { return static_cast<std::int64_t>((bytes + 2) / 3 * 4); }

std::int64_t cell_size(storage::BytesView bytes, bool utf8) {
  return utf8 ? static_cast<std::int64_t>(bytes.size()) : base64_size(bytes.size());
}

// Appends into room reserved beforehand.
void append_reserved_cell(arrow::StringBuilder& cell, arrow::StringBuilder& encoding, storage::BytesView bytes,
                          bool utf8) {
  if (utf8) {
    // An empty cell's view may carry no pointer, and the builder copies
    // from it whatever its length: it is given an empty text instead.
    const char* data = bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data());
    cell.UnsafeAppend(std::string_view(data, bytes.size()));
    encoding.UnsafeAppend(std::string_view("utf8"));
  } else {
    cell.UnsafeAppend(json::base64_encode(bytes));
    encoding.UnsafeAppend(std::string_view("base64"));
  }
}

// Each cell of a scanned page checked for UTF-8 once (key then value, two
// flags a row, into `utf8`); the bytes its key and value columns take, as
// builders hold them.
std::pair<std::int64_t, std::int64_t> classify_kv_page(std::span<const engine::KvRowView> rows,
                                                       std::vector<std::uint8_t>& utf8) {
  utf8.resize(rows.size() * 2);
  std::int64_t key_bytes = 0, value_bytes = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    utf8[2 * i] = is_utf8_cell(rows[i].key);
    utf8[2 * i + 1] = is_utf8_cell(rows[i].value);
    key_bytes += cell_size(rows[i].key, utf8[2 * i]);
    value_bytes += cell_size(rows[i].value, utf8[2 * i + 1]);
  }
  return {key_bytes, value_bytes};
}

// One scanned page into the kv builders: each cell is checked for UTF-8 once,
// then every column gets room for the whole page and is filled without a
// growth check per cell.
void append_kv_page(std::span<const engine::KvRowView> rows, arrow::StringBuilder& key,
                    arrow::StringBuilder& key_encoding, arrow::StringBuilder& value,
                    arrow::StringBuilder& value_encoding, arrow::UInt64Builder& version,
                    arrow::UInt64Builder& timestamp, std::vector<std::uint8_t>& utf8, AppendCheck& check) {
  const auto count = static_cast<std::int64_t>(rows.size());
  const auto [key_bytes, value_bytes] = classify_kv_page(rows, utf8);
  constexpr std::int64_t kLongestEncoding = 6;  // "base64"
  for (auto* builder : {&key, &key_encoding, &value, &value_encoding}) check(builder->Reserve(count));
  check(key.ReserveData(key_bytes));
  check(value.ReserveData(value_bytes));
  check(key_encoding.ReserveData(kLongestEncoding * count));
  check(value_encoding.ReserveData(kLongestEncoding * count));
  check(version.Reserve(count));
  check(timestamp.Reserve(count));
  if (!check.ok()) return;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    append_reserved_cell(key, key_encoding, rows[i].key, utf8[2 * i]);
    append_reserved_cell(value, value_encoding, rows[i].value, utf8[2 * i + 1]);
    version.UnsafeAppend(rows[i].version);
    timestamp.UnsafeAppend(rows[i].timestamp);
  }
}

std::optional<storage::BytesView> view_of(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return storage::BytesView(*bytes);
}

using RowsOrError = std::expected<std::uint64_t, ExecutorError>;

// An exporter's builders written to the file batch by batch: each full batch
// goes out as it fills and the builders get room again; at the end the last
// rows go, or the only batch of a file with no rows.
struct BatchStream {
  StreamedExport& file;
  AppendCheck& check;
  std::string_view label;
  std::uint64_t rows = 0;
  std::optional<ExecutorError> failure;

  // `make` finishes the builders' `length` rows into a batch; `reserve`
  // makes room in them again. False stops the scan.
  template <class Make, class Reserve>
  bool write(std::int64_t length, Make&& make, Reserve&& reserve) {
    if (!check.ok()) return false;
    rows += static_cast<std::uint64_t>(length);
    auto batch = make();
    if (!batch) {
      failure = std::move(batch.error());
      return false;
    }
    if (auto written = file.write(*batch); !written) {
      failure = std::move(written.error());
      return false;
    }
    reserve();
    return true;
  }

  // The scan's failure, then the builders'.
  std::optional<ExecutorError> scan_failure() {
    if (failure) return std::move(*failure);
    if (!check.ok()) return check.error(label);
    return std::nullopt;
  }

  template <class Write>
  RowsOrError finish(std::int64_t length, Write&& write_batch) {
    if ((length > 0 || !file.started()) && !write_batch()) {
      if (failure) return std::unexpected(std::move(*failure));
      return std::unexpected(check.error(label));
    }
    return rows;
  }
};

// The lines of a CSV or JSON Lines export written straight from a scan,
// without builders: kStreamedBatchRows rows' lines go to the file together,
// as a batch of `schema` would, and each text column's bytes are counted as
// its builder would hold them, so a batch too large for a builder gets the
// builders' own answer.
class LineBatches {
 public:
  LineBatches(StreamedExport& file, std::shared_ptr<arrow::Schema> schema, std::string_view label)
      : file_(file), schema_(std::move(schema)), label_(label) {}

  std::string& lines() { return lines_; }
  // Neither a column past its limit nor a failed write so far.
  bool ok() const { return check_.ok() && !failure_; }

  // Counts `more` bytes into text column `column` (0 or 1) of the batch;
  // false once the column would pass what a builder holds.
  bool hold(std::size_t column, std::int64_t more) {
    const std::int64_t size = column_bytes_[column] + more;
    if (size > arrow::StringBuilder::memory_limit()) {
      check_(arrow::Status::CapacityError("array cannot contain more than ", arrow::StringBuilder::memory_limit(),
                                          " bytes, have ", size));
      return false;
    }
    column_bytes_[column] = size;
    return true;
  }

  // `rows` more rows' lines are in lines(); a full batch is written. False
  // once a write failed.
  bool added(std::int64_t rows) {
    batch_rows_ += rows;
    return batch_rows_ < kStreamedBatchRows || write();
  }

  // After the scan: the rows exported, once the last lines are written (a
  // file with no rows is still made), or what stopped the export.
  RowsOrError finish() {
    if (failure_) return std::unexpected(std::move(*failure_));
    if (!check_.ok()) return std::unexpected(check_.error(label_));
    if ((batch_rows_ > 0 || !file_.started()) && !write()) return std::unexpected(std::move(*failure_));
    return rows_;
  }

 private:
  bool write() {
    rows_ += static_cast<std::uint64_t>(batch_rows_);
    if (auto written = file_.write_lines(schema_, lines_); !written) {
      failure_ = std::move(written.error());
      return false;
    }
    lines_.clear();
    batch_rows_ = 0;
    column_bytes_ = {};
    return true;
  }

  StreamedExport& file_;
  std::shared_ptr<arrow::Schema> schema_;
  std::string_view label_;
  AppendCheck check_;
  std::optional<ExecutorError> failure_;
  std::string lines_;
  std::uint64_t rows_ = 0;
  std::int64_t batch_rows_ = 0;
  std::array<std::int64_t, 2> column_bytes_{};
};

// The rows after which an exporter hands its batch to the file: a text file
// takes rows in batches of any size, a Parquet file all in one.
std::int64_t streamed_rows(ArrowFormat format) {
  return format == ArrowFormat::Parquet ? std::numeric_limits<std::int64_t>::max() : kStreamedBatchRows;
}

RowsOrError export_kv_lines(const engine::DataScope& scope, std::optional<storage::BytesView> prefix,
                            std::optional<storage::BytesView> end, std::uint64_t bound, ArrowFormat format,
                            StreamedExport& file);

RowsOrError export_json_lines(const engine::DataScope& scope, std::string_view prefix, std::uint64_t bound,
                              ArrowFormat format, StreamedExport& file);

// Every live pair under the prefix, read by one ordered range scan at the
// head straight into the builders, each full batch written as it fills; the
// rows exported.
RowsOrError export_kv_file(Executor& executor, const cmd::ArrowExport& command, StreamedExport& file) {
  auto* pool = export_memory_pool();
  arrow::StringBuilder key(pool), key_encoding(pool), value(pool), value_encoding(pool);
  arrow::UInt64Builder version(pool), timestamp(pool);
  AppendCheck check;
  auto reserve = [&] {
    for (auto* builder : {&key, &key_encoding, &value, &value_encoding}) reserve_text_column(*builder, check);
    check(version.Reserve(kExportBuilderCapacity));
    check(timestamp.Reserve(kExportBuilderCapacity));
  };
  reserve();
  BatchStream stream{file, check, "KV", 0, std::nullopt};
  auto write_batch = [&] {
    return stream.write(key.length(), [&] {
      return finish_record_batch(kv_schema(), "KV", {&key, &key_encoding, &value, &value_encoding, &version, &timestamp});
    }, reserve);
  };
  auto finish = [&] { return stream.finish(key.length(), write_batch); };

  const std::uint64_t bound = command.limit.value_or(kNoLimit);
  // A limit of 0 reads nothing, so it checks nothing either.
  if (bound == 0) return finish();
  std::optional<Bytes> prefix;
  if (command.prefix) {
    auto checked = engine::validate_kv_key_arg(Bytes(command.prefix->begin(), command.prefix->end()));
    if (!checked) return std::unexpected(convert_engine_error(std::move(checked.error())));
    prefix = std::move(*checked);
  }
  auto scope = resolve_command_scope(executor, command.branch, command.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // A text prefix holds no 0xFF byte, so its successor bounds every key under it.
  std::optional<Bytes> end;
  if (prefix) end = engine::key_prefix_successor(*prefix);
  if (command.format != ArrowFormat::Parquet) {
    return export_kv_lines(*scope, view_of(prefix), view_of(end), bound, command.format, file);
  }
  const std::int64_t batch_rows = streamed_rows(command.format);
  std::vector<std::uint8_t> utf8;
  auto scanned = engine::kv_scan_visit(*scope, view_of(prefix), view_of(end), bound,
                                       [&](std::span<const engine::KvRowView> page) {
                                         append_kv_page(page, key, key_encoding, value, value_encoding, version,
                                                        timestamp, utf8, check);
                                         if (!check.ok()) return false;
                                         if (key.length() >= batch_rows) return write_batch();
                                         return true;
                                       });
  if (!scanned) return std::unexpected(convert_engine_error(std::move(scanned.error())));
  if (auto failed = stream.scan_failure()) return std::unexpected(std::move(*failed));
  return finish();
}

// The columns of a document export, filled without builders (each row's
// cells take one check of room per buffer, no validity bits).
struct JsonColumns {
  explicit JsonColumns(arrow::MemoryPool* pool)
      : key(pool), document(pool), version(pool), timestamp(pool), document_version(pool) {}

  bool append(const engine::JsonDocumentText& entry, AppendCheck& check) {
    return key.append(entry.id, check) && document.append(entry.value, check) &&
           version.append(entry.version, check) && timestamp.append(entry.timestamp, check) &&
           document_version.append(entry.document_version, check);
  }

  // The rows appended so far as one checked batch.
  std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> finish() {
    std::vector<std::shared_ptr<arrow::Array>> columns;
    columns.reserve(5);
    for (auto* text : {&key, &document}) {
      auto column = text->finish();
      if (!column) return std::unexpected(record_batch_error("JSON", column.error().ToString()));
      columns.push_back(std::move(*column));
    }
    for (auto* number : {&version, &timestamp, &document_version}) {
      auto column = number->finish();
      if (!column) return std::unexpected(record_batch_error("JSON", column.error().ToString()));
      columns.push_back(std::move(*column));
    }
    return build_record_batch(json_schema(), std::move(columns), "JSON");
  }

  TextColumn key, document;
  U64Column version, timestamp, document_version;
};

// Every live document under the prefix in id order, read by one ordered scan
// at the head straight into the columns of one batch; ids sort by their
// bytes, so the scan covers exactly the keys under the prefix. A CSV or JSON
// Lines file is written as the scan goes (export_json_lines).
RowsOrError export_json_file(Executor& executor, const cmd::ArrowExport& command, StreamedExport& file) {
  JsonColumns columns(export_memory_pool());
  // The one batch of the file: the rows read, or none at all.
  auto write_all = [&]() -> RowsOrError {
    const auto rows = static_cast<std::uint64_t>(columns.key.length());
    auto batch = columns.finish();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (auto written = file.write(*batch); !written) return std::unexpected(std::move(written.error()));
    return rows;
  };

  const std::uint64_t bound = command.limit.value_or(kNoLimit);
  if (bound == 0) return write_all();
  auto prefix = engine::check_json_prefix(command.prefix);
  if (!prefix) return std::unexpected(convert_engine_error(std::move(prefix.error())));
  auto scope = resolve_command_scope(executor, command.branch, command.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::string_view wanted = *prefix ? std::string_view(**prefix) : std::string_view{};
  if (command.format != ArrowFormat::Parquet) return export_json_lines(*scope, wanted, bound, command.format, file);
  // Each document is copied as the text its record holds, without a tree.
  AppendCheck check;
  auto scanned = engine::json_scan_texts(*scope, wanted, bound, [&](const engine::JsonDocumentText& entry) {
    return columns.append(entry, check);
  });
  if (!scanned) return std::unexpected(convert_engine_error(std::move(scanned.error())));
  if (!check.ok()) return std::unexpected(check.error("JSON"));
  return write_all();
}

constexpr std::size_t kHashHexChars = 2 * std::tuple_size_v<engine::EventHash>;

// A hash as its lower-case hex text, into `text`.
void write_hash_hex(const engine::EventHash& hash, char* text) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: their high and low nibbles interleaved, each
  // nibble n made '0' + n, plus 'a' - '0' - 10 more past 9.
  const __m128i low_nibble = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i past_nine = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i nibbles) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), past_nine);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero_digit), letters);
  };
  for (std::size_t at = 0; at < hash.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash.data() + at));
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
    const __m128i low = _mm_and_si128(bytes, low_nibble);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2 * at), digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 2 * at + 16), digits(_mm_unpackhi_epi8(high, low)));
  }
#else
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < hash.size(); ++i) {
    text[2 * i] = kDigits[hash[i] >> 4];
    text[2 * i + 1] = kDigits[hash[i] & 0x0f];
  }
#endif
}

// A hash as its lower-case hex text, appended without a text of its own.
void append_hash_hex(arrow::StringBuilder& builder, const engine::EventHash& hash, AppendCheck& check) {
  char text[kHashHexChars];
  write_hash_hex(hash, text);
  append_text_cell(builder, std::string_view(text, sizeof text), check);
}

// The most bytes write_line_text writes for a text of `size` bytes: its
// quotes and six for each byte (\u00XX).
constexpr std::size_t line_text_room(std::size_t size) { return 2 + 6 * size; }

// What json::write_string writes for `text`, written at `w`; the end of
// what it wrote. A payload holds a quote around every name and text, each
// of which would end a plain run of its own: sixteen bytes are copied at a
// time up to the next byte that needs an escape.
char* write_line_text(char* w, std::string_view text) {
  *w++ = '"';
  const char* r = text.data();
  const char* const end = r + text.size();
  const auto put = [&w](char c) {
    const auto byte = static_cast<unsigned char>(c);
    const char escape = json::kEscape[byte];
    if (escape == 0) {
      *w++ = c;
    } else if (escape == 'u') {
      const char escaped[6] = {'\\', 'u', '0', '0', json::kEscapeHexDigits[byte >> 4],
                               json::kEscapeHexDigits[byte & 0xF]};
      std::memcpy(w, escaped, sizeof escaped);
      w += sizeof escaped;
    } else {
      *w++ = '\\';
      *w++ = escape;
    }
  };
#if defined(__SSE2__)
  // Each store has room: at least sixteen bytes are left to read, and the
  // room is six bytes for each.
  while (end - r >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), bytes);
    const unsigned mask = json::plain_stops16(bytes);
    if (mask == 0) {
      r += 16;
      w += 16;
      continue;
    }
    const unsigned first = static_cast<unsigned>(std::countr_zero(mask));
    r += first;
    w += first;
    put(*r++);
  }
#endif
  for (; r != end; ++r) put(*r);
  *w++ = '"';
  return w;
}

// A literal's bytes at `w`; the end of them.
template <std::size_t N>
char* put_literal(char* w, const char (&text)[N]) {
  std::memcpy(w, text, N - 1);
  return w + N - 1;
}

// One event's JSON Lines line, the text the file writer gives for the row
// export_event_file builds for it (every column present, in the schema's
// order), laid out at once in room for its longest form.
void append_event_line(std::string& out, const engine::EventTextRow& row) {
  constexpr std::size_t kLiteralBytes = 128;
  const std::size_t most = kLiteralBytes + 4 * json::kLongestU64 + 2 * kHashHexChars +
                           line_text_room(row.event.event_type.size()) + line_text_room(row.event.payload.size());
  const std::size_t at = out.size();
  // The length comes from the write position, not from the size handed to
  // the callback (the grown capacity when the string reallocates).
  out.resize_and_overwrite(at + most, [&](char* p, std::size_t) {
    char* w = p + at;
    w = json::write_decimal(put_literal(w, "{\"sequence\":"), row.event.sequence);
    w = write_line_text(put_literal(w, ",\"event_type\":"), row.event.event_type);
    w = write_line_text(put_literal(w, ",\"payload\":"), row.event.payload);
    w = json::write_decimal(put_literal(w, ",\"event_timestamp\":"), row.event.timestamp);
    w = json::write_decimal(put_literal(w, ",\"version\":"), row.version);
    w = json::write_decimal(put_literal(w, ",\"timestamp\":"), row.timestamp);
    w = put_literal(w, ",\"previous_hash\":\"");
    write_hash_hex(row.event.previous_hash, w);
    w = put_literal(w + kHashHexChars, "\",\"hash\":\"");
    write_hash_hex(row.event.hash, w);
    w = put_literal(w + kHashHexChars, "\"}\n");
    return static_cast<std::size_t>(w - p);
  });
}

// The rows export_event_file exports to a JSON Lines file, each written as
// its line straight from the record's text rather than through builders and
// their columns: the same lines in the same batches, and the same answer
// where a batch's text column would pass what a builder holds.
RowsOrError export_event_lines(Executor& executor, const cmd::ArrowExport& command, StreamedExport& file,
                               std::optional<std::string> wanted_type) {
  auto scope = resolve_command_scope(executor, command.branch, command.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The type's and the payload's bytes are what a builder would hold.
  LineBatches batches(file, event_schema(), "event");
  auto scanned = engine::event_range_texts(*scope, 0, command.limit, wanted_type, [&](const engine::EventTextRow& row) {
    if (!batches.ok()) return;
    if (!batches.hold(0, static_cast<std::int64_t>(row.event.event_type.size())) ||
        !batches.hold(1, static_cast<std::int64_t>(row.event.payload.size()))) {
      return;
    }
    append_event_line(batches.lines(), row);
    batches.added(1);
  });
  if (!scanned) return std::unexpected(convert_engine_error(std::move(scanned.error())));
  return batches.finish();
}

// A kv cell's text: its bytes when they are UTF-8, else their base64 text,
// made in `scratch`.
std::string_view kv_cell_text(storage::BytesView bytes, bool utf8, std::string& scratch) {
  // An empty cell's view may carry no pointer.
  if (bytes.empty()) return std::string_view("");
  if (utf8) return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  scratch = json::base64_encode(bytes);
  return scratch;
}

std::string_view kv_encoding_name(bool utf8) { return utf8 ? "utf8" : "base64"; }

// One pair's CSV line, the text the file writer gives for the row
// export_kv_file builds for it: an encoding name and a number never need
// quotes.
void append_kv_csv_line(std::string& out, std::string_view key, bool key_utf8, std::string_view value,
                        bool value_utf8, std::uint64_t version, std::uint64_t timestamp) {
  append_csv_text(out, key);
  out.push_back(',');
  out.append(kv_encoding_name(key_utf8));
  out.push_back(',');
  append_csv_text(out, value);
  out.push_back(',');
  out.append(kv_encoding_name(value_utf8));
  char numbers[2 * json::kLongestU64 + 3];
  char* w = numbers;
  *w++ = ',';
  w = json::write_decimal(w, version);
  *w++ = ',';
  w = json::write_decimal(w, timestamp);
  *w++ = '\n';
  out.append(numbers, static_cast<std::size_t>(w - numbers));
}

// One pair's JSON Lines line, the same way, laid out at once in room for its
// longest form.
void append_kv_json_line(std::string& out, std::string_view key, bool key_utf8, std::string_view value,
                         bool value_utf8, std::uint64_t version, std::uint64_t timestamp) {
  // The member names, braces and the two encoding texts.
  constexpr std::size_t kLiteralBytes = 128;
  const std::size_t most = kLiteralBytes + 2 * json::kLongestU64 + line_text_room(key.size()) +
                           line_text_room(value.size());
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* p, std::size_t) {
    char* w = p + at;
    w = write_line_text(put_literal(w, "{\"key\":"), key);
    w = write_line_text(put_literal(w, ",\"key_encoding\":"), kv_encoding_name(key_utf8));
    w = write_line_text(put_literal(w, ",\"value\":"), value);
    w = write_line_text(put_literal(w, ",\"value_encoding\":"), kv_encoding_name(value_utf8));
    w = json::write_decimal(put_literal(w, ",\"version\":"), version);
    w = json::write_decimal(put_literal(w, ",\"timestamp\":"), timestamp);
    w = put_literal(w, "}\n");
    return static_cast<std::size_t>(w - p);
  });
}

// The rows export_kv_file exports to a CSV or JSON Lines file, each written
// as its line straight from the scanned page rather than through builders
// and columns: the same lines in the same batches, and the same answer where
// a batch's key or value column would pass what a builder holds.
RowsOrError export_kv_lines(const engine::DataScope& scope, std::optional<storage::BytesView> prefix,
                            std::optional<storage::BytesView> end, std::uint64_t bound, ArrowFormat format,
                            StreamedExport& file) {
  // A page's keys and values are counted at once, as the builders reserve
  // room for them.
  LineBatches batches(file, kv_schema(), "KV");
  std::string key_scratch, value_scratch;
  std::vector<std::uint8_t> utf8;
  const auto append_line = format == ArrowFormat::Csv ? append_kv_csv_line : append_kv_json_line;
  auto scanned = engine::kv_scan_visit(scope, prefix, end, bound, [&](std::span<const engine::KvRowView> page) {
    const auto [page_key_bytes, page_value_bytes] = classify_kv_page(page, utf8);
    if (!batches.hold(0, page_key_bytes) || !batches.hold(1, page_value_bytes)) return false;
    for (std::size_t i = 0; i < page.size(); ++i) {
      const engine::KvRowView& row = page[i];
      append_line(batches.lines(), kv_cell_text(row.key, utf8[2 * i], key_scratch), utf8[2 * i],
                  kv_cell_text(row.value, utf8[2 * i + 1], value_scratch), utf8[2 * i + 1], row.version,
                  row.timestamp);
    }
    return batches.added(static_cast<std::int64_t>(page.size()));
  });
  if (!scanned) return std::unexpected(convert_engine_error(std::move(scanned.error())));
  return batches.finish();
}

// One document's CSV line, the text the file writer gives for the row
// export_json_file builds for it.
void append_json_csv_line(std::string& out, const engine::JsonDocumentText& entry) {
  append_csv_text(out, entry.id);
  out.push_back(',');
  append_csv_text(out, entry.value);
  char numbers[3 * json::kLongestU64 + 4];
  char* w = numbers;
  for (const std::uint64_t number : {entry.version, entry.timestamp, entry.document_version}) {
    *w++ = ',';
    w = json::write_decimal(w, number);
  }
  *w++ = '\n';
  out.append(numbers, static_cast<std::size_t>(w - numbers));
}

// One document's JSON Lines line, the same way, laid out at once in room for
// its longest form.
void append_json_json_line(std::string& out, const engine::JsonDocumentText& entry) {
  constexpr std::size_t kLiteralBytes = 96;
  const std::size_t most = kLiteralBytes + 3 * json::kLongestU64 + line_text_room(entry.id.size()) +
                           line_text_room(entry.value.size());
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* p, std::size_t) {
    char* w = p + at;
    w = write_line_text(put_literal(w, "{\"key\":"), entry.id);
    w = write_line_text(put_literal(w, ",\"document\":"), entry.value);
    w = json::write_decimal(put_literal(w, ",\"version\":"), entry.version);
    w = json::write_decimal(put_literal(w, ",\"timestamp\":"), entry.timestamp);
    w = json::write_decimal(put_literal(w, ",\"document_version\":"), entry.document_version);
    w = put_literal(w, "}\n");
    return static_cast<std::size_t>(w - p);
  });
}

// The rows export_json_file exports to a CSV or JSON Lines file, each written
// as its line straight from the record's text rather than through builders
// and columns: the same lines in the same batches, and the same answer where
// a batch's key or document column would pass what a builder holds.
RowsOrError export_json_lines(const engine::DataScope& scope, std::string_view prefix, std::uint64_t bound,
                              ArrowFormat format, StreamedExport& file) {
  LineBatches batches(file, json_schema(), "JSON");
  const auto append_line = format == ArrowFormat::Csv ? append_json_csv_line : append_json_json_line;
  auto scanned = engine::json_scan_texts(scope, prefix, bound, [&](const engine::JsonDocumentText& entry) {
    if (!batches.hold(0, static_cast<std::int64_t>(entry.id.size())) ||
        !batches.hold(1, static_cast<std::int64_t>(entry.value.size()))) {
      return false;
    }
    append_line(batches.lines(), entry);
    return batches.added(1);
  });
  if (!scanned) return std::unexpected(convert_engine_error(std::move(scanned.error())));
  return batches.finish();
}

// Every event of the space (of the type, when one is given) in ascending
// sequence order by one range read, as event_range reads it, straight into
// the builders, each full batch written as it fills; the rows exported.
RowsOrError export_event_file(Executor& executor, const cmd::ArrowExport& command, StreamedExport& file) {
  auto* pool = export_memory_pool();
  arrow::UInt64Builder sequence(pool), event_timestamp(pool), version(pool), timestamp(pool);
  arrow::StringBuilder event_type(pool), payload(pool), previous_hash(pool), hash(pool);
  AppendCheck check;
  constexpr std::int64_t kHashHexBytes = kHashHexChars;
  // Rows each batch makes room for up front; raised below to the rows the
  // read will hand over when the log's length bounds them, so that the
  // columns are not copied as they grow.
  std::int64_t room_rows = kExportBuilderCapacity;
  auto reserve = [&] {
    for (auto* builder : {&event_type, &payload, &previous_hash, &hash}) reserve_text_column(*builder, check);
    for (auto* builder : {&event_type, &payload, &previous_hash, &hash}) check(builder->Reserve(room_rows));
    for (auto* builder : {&previous_hash, &hash}) check(builder->ReserveData(room_rows * kHashHexBytes));
    for (auto* builder : {&sequence, &event_timestamp, &version, &timestamp}) check(builder->Reserve(room_rows));
  };
  reserve();
  BatchStream stream{file, check, "event", 0, std::nullopt};
  auto write_batch = [&] {
    return stream.write(sequence.length(), [&] {
      return finish_record_batch(event_schema(), "event", {&sequence, &event_type, &payload, &event_timestamp, &version, &timestamp, &previous_hash, &hash});
    }, reserve);
  };

  std::optional<std::string> wanted_type;
  if (command.event_type) {
    auto checked = engine::validate_event_type_arg(*command.event_type);
    if (!checked) return std::unexpected(convert_engine_error(std::move(checked.error())));
    wanted_type = std::move(*checked);
  }
  if (command.format == ArrowFormat::Jsonl) return export_event_lines(executor, command, file, std::move(wanted_type));
  auto scope = resolve_command_scope(executor, command.branch, command.space);
  if (!scope) return std::unexpected(std::move(scope.error()));
  const std::int64_t batch_rows = streamed_rows(command.format);
  // Without a type asked for, the log's length (the head's next sequence)
  // bounds the rows. A head that does not read is left for the read to
  // report; the room made is capped, so that a length far past the rows
  // stored costs no more than a bounded reservation.
  constexpr std::uint64_t kMostRoomRows = 1 << 20;
  if (!wanted_type) {
    if (auto length = engine::event_count(*scope); length && *length > 0) {
      const std::uint64_t rows = std::min(
          {*length, command.limit.value_or(kNoLimit), static_cast<std::uint64_t>(batch_rows), kMostRoomRows});
      if (rows > static_cast<std::uint64_t>(room_rows)) {
        room_rows = static_cast<std::int64_t>(rows);
        reserve();
      }
    }
  }
  // Each payload is copied as the text its record holds, without a tree. The
  // read runs to its end whatever happens to the file, so that a stored
  // record that does not read is the answer, as when every row was read
  // before the file was opened.
  bool writing = true;
  auto scanned = engine::event_range_texts(*scope, 0, command.limit, wanted_type, [&](const engine::EventTextRow& row) {
    if (!writing || !check.ok()) return;
    append_number_cell(sequence, row.event.sequence, check);
    append_text_cell(event_type, row.event.event_type, check);
    append_text_cell(payload, row.event.payload, check);
    append_number_cell(event_timestamp, row.event.timestamp, check);
    append_number_cell(version, row.version, check);
    append_number_cell(timestamp, row.timestamp, check);
    append_hash_hex(previous_hash, row.event.previous_hash, check);
    append_hash_hex(hash, row.event.hash, check);
    if (check.ok() && sequence.length() >= batch_rows) writing = write_batch();
  });
  if (!scanned) return std::unexpected(convert_engine_error(std::move(scanned.error())));
  if (auto failed = stream.scan_failure()) return std::unexpected(std::move(*failed));
  return stream.finish(sequence.length(), write_batch);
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
    case ArrowExportPrimitive::Kv:
    case ArrowExportPrimitive::Json:
    case ArrowExportPrimitive::Event: {
      // A kv pair's key and a document's id are each the only one of their
      // kind in the file, and a document column holds whole documents; an
      // event's columns are written as they were.
      ParquetColumnHints hints;
      if (command.primitive != ArrowExportPrimitive::Event) hints.distinct.emplace_back("key");
      if (command.primitive == ArrowExportPrimitive::Json) hints.documents.emplace_back("document");
      StreamedExport file(command.path, command.format, std::move(hints));
      auto rows = command.primitive == ArrowExportPrimitive::Kv     ? export_kv_file(executor, command, file)
                  : command.primitive == ArrowExportPrimitive::Json ? export_json_file(executor, command, file)
                                                                    : export_event_file(executor, command, file);
      if (!rows) return std::unexpected(std::move(rows.error()));
      auto size = file.finish();
      if (!size) return std::unexpected(std::move(size.error()));
      return answer(command, {command.path}, *rows, *size);
    }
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
