// arrow_import: reads the file a record batch at a time, maps its columns and
// writes its rows: kv pairs and documents straight into one commit per record
// batch (documents in stored form as their text), vectors with the batch
// write command's checks straight into one engine batch write per record
// batch, each batch let go of once written; events, after every row is
// converted, in runs of kImportBatchRows appends; a graph in one batch write.
// There is no rollback of batches already written when a later one fails, or
// when the file fails to read past them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/byte_size.h>

#include "core/json/plain_run.h"
#include "core/json/reader.h"
#include "core/panic.h"
#include "engine/codec/canonical_json.h"
#include "engine/data/event/event_service.h"
#include "engine/data/json/json_service.h"
#include "engine/data/kv/kv_service.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/payload_limits.h"
#include "executor/command/records/event_commands.h"
#include "executor/command/records/json_commands.h"
#include "executor/command/records/kv_commands.h"
#include "executor/io/arrow_errors.h"
#include "executor/io/arrow_input.h"
#include "executor/io/arrow_paths.h"
#include "executor/io/arrow_transfer.h"
#include "executor/io/cell_conversion.h"
#include "executor/io/column_mapping.h"
#include "executor/io/graph_cells.h"
#include "executor/io/graph_commands.h"
#include "executor/io/nested_commands.h"
#include "executor/io/store_imports.h"
#include "executor/io/utf8_check.h"
#include "executor/io/vector_commands.h"
#include "executor/output/arrow_outputs.h"
#include "executor/output/event_outputs.h"
#include "executor/output/json_outputs.h"
#include "executor/output/kv_outputs.h"
#include "executor/scope/command_scope.h"

namespace velmor::executor::io {

namespace {

constexpr std::string_view kKvDuplicateKeyCode = "invalid_argument.executor.kv_batch_duplicate_key";
constexpr std::string_view kJsonDuplicateKeyCode = "invalid_argument.executor.json_batch_duplicate_key";

using CountsResult = std::expected<ImportCounts, ExecutorError>;

// Each answered item counts once: imported when it carries no error (and,
// where `need_applied`, says it was applied), else skipped.
template <class Result>
void count_items(const BatchResult<Result>& result, bool need_applied, ImportCounts& counts) {
  for (const auto& item : result.items) {
    if (!item.error && (!need_applied || item.applied)) {
      ++counts.imported;
    } else {
      ++counts.skipped;
    }
  }
}


// The record batches an import reads, one at a time: those read ahead to
// find the file's first row, then the rest of the file's stream.
class BatchFeed {
 public:
  BatchFeed(ArrowBatchStream& stream, Batches ahead) : stream_(stream), ahead_(std::move(ahead)) {}

  ArrowBatchStream::BatchResult next() {
    if (next_ < ahead_.size()) return std::move(ahead_[next_++]);
    return stream_.next();
  }
  std::uint64_t estimated_rows() const { return stream_.estimated_rows(); }
  // Every batch still to come, read whole: for the imports that convert
  // every row before they write the first.
  std::expected<Batches, ExecutorError> rest() {
    Batches all;
    while (true) {
      auto batch = next();
      if (!batch) return std::unexpected(std::move(batch.error()));
      if (!*batch) return all;
      all.push_back(std::move(*batch));
    }
  }

 private:
  ArrowBatchStream& stream_;
  Batches ahead_;
  std::size_t next_ = 0;
};

// The key and value cells of one kv record batch, read column-wise: the
// arrays are looked up once, and an encoding cell that reads exactly "utf8"
// or "base64" is taken as it stands; every other cell converts as
// arrow_row_key_bytes and arrow_row_value_bytes convert it. Bytes a cell
// holds as they are (Binary or text read as "utf8") are handed out as views
// into the batch; converted bytes are kept in `owned`, whose elements keep
// their buffers while the list grows. A column the reader kept as a
// dictionary (its schema type is Text or Binary) is read through its
// dictionary; the conversions that look at the whole row take the batch
// decoded as a dense read gives it.
class KvBatchCells {
 public:
  KvBatchCells(const std::shared_ptr<arrow::RecordBatch>& batch, const arrow::Schema& schema,
               const ArrowColumnMapping& mapping, std::vector<Bytes>& owned)
      : batch_(batch),
        schema_(schema),
        mapping_(mapping),
        owned_(owned),
        key_(column(mapping.key_index)),
        value_(mapping.value_index ? std::optional<Cells>(column(*mapping.value_index)) : std::nullopt),
        key_encoding_(text_column(mapping.key_encoding_index)),
        value_encoding_(text_column(mapping.value_encoding_index)),
        key_utf8_words_(utf8_words(key_encoding_)),
        value_utf8_words_(utf8_words(value_encoding_)),
        keys_utf8_(all_utf8(key_encoding_, key_utf8_words_)),
        values_utf8_(all_utf8(value_encoding_, value_utf8_words_)) {}

  // None when the key cell is null.
  std::expected<std::optional<storage::BytesView>, ExecutorError> key(std::int64_t row) {
    if (key_.is_null(row)) return std::optional<storage::BytesView>();
    auto bytes = cell_bytes(key_, key_encoding_, key_utf8_words_, keys_utf8_, mapping_.key_encoding_index, row);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::optional<storage::BytesView>(*bytes);
  }
  bool value_is_null(std::int64_t row) const { return value_ && value_->is_null(row); }
  // The array the value cells lie in (a kept dictionary's words), or none
  // when the values are made from the whole row.
  std::shared_ptr<arrow::Array> value_cells() const {
    if (!value_) return nullptr;
    const std::shared_ptr<arrow::Array>& column = batch_->column(*mapping_.value_index);
    if (value_->indices != nullptr) return static_cast<const arrow::DictionaryArray&>(*column).dictionary();
    return column;
  }
  std::expected<storage::BytesView, ExecutorError> value(std::int64_t row) {
    if (!value_) {
      auto dense = dense_batch();
      if (!dense) return std::unexpected(std::move(dense.error()));
      return keep(arrow_row_value_bytes(**dense, mapping_, row));
    }
    return cell_bytes(*value_, value_encoding_, value_utf8_words_, values_utf8_, mapping_.value_encoding_index, row);
  }

 private:
  // A column's cells where they are held: in the column, or for a kept
  // dictionary in its dictionary at the cell's index.
  struct Cells {
    const arrow::Array* column = nullptr;
    const arrow::Array* words = nullptr;
    const arrow::Int32Array* indices = nullptr;
    // The column's validity read without a call per cell (Array::IsNull is
    // out of line): its bitmap, or whether every cell is null (a column of
    // the null type has no bitmap).
    const std::uint8_t* validity = nullptr;
    std::int64_t validity_offset = 0;
    bool all_null = false;
    // Unions and run-end encoded arrays tell their nulls by their children.
    bool logical_nulls = false;
    // Where the cells' bytes lie when they are Binary or Utf8 (one layout):
    // the column's own array, or a kept dictionary's words.
    const arrow::BinaryArray* bytes = nullptr;

    std::pair<const arrow::Array*, std::int64_t> at(std::int64_t row) const {
      if (indices == nullptr) return {column, row};
      return {words, indices->Value(row)};
    }
    bool is_null(std::int64_t row) const {
      if (logical_nulls) return column->IsNull(row);
      if (validity == nullptr) return all_null;
      return !arrow::bit_util::GetBit(validity, validity_offset + row);
    }
    std::string_view view(std::int64_t row) const {
      return bytes->GetView(indices == nullptr ? row : indices->Value(row));
    }
  };

  static const arrow::BinaryArray* binary_layout(const arrow::Array& array) {
    const auto type = array.type_id();
    if (type != arrow::Type::STRING && type != arrow::Type::BINARY) return nullptr;
    return static_cast<const arrow::BinaryArray*>(&array);
  }

  Cells column(int index) const {
    Cells cells{batch_->column(index).get()};
    cells.validity = cells.column->null_bitmap_data();
    cells.validity_offset = cells.column->offset();
    const auto type = cells.column->type_id();
    cells.logical_nulls = type == arrow::Type::SPARSE_UNION || type == arrow::Type::DENSE_UNION ||
                          type == arrow::Type::RUN_END_ENCODED;
    cells.all_null = cells.validity == nullptr && cells.column->null_count() == cells.column->length();
    if (cells.column->type_id() == arrow::Type::DICTIONARY &&
        schema_.field(index)->type()->id() != arrow::Type::DICTIONARY) {
      const auto& kept = static_cast<const arrow::DictionaryArray&>(*cells.column);
      cells.words = kept.dictionary().get();
      cells.indices = static_cast<const arrow::Int32Array*>(kept.indices().get());
      cells.bytes = binary_layout(*cells.words);
    } else {
      cells.bytes = binary_layout(*cells.column);
    }
    return cells;
  }
  // For an encoding column kept as a dictionary: which of its words read
  // exactly "utf8", so that a row's word is looked at once per batch, not
  // once per row.
  static std::vector<bool> utf8_words(const std::optional<Cells>& encodings) {
    std::vector<bool> words;
    if (!encodings || encodings->indices == nullptr) return words;
    const auto& texts = static_cast<const arrow::StringArray&>(*encodings->words);
    words.resize(static_cast<std::size_t>(texts.length()));
    for (std::int64_t w = 0; w < texts.length(); ++w) {
      words[static_cast<std::size_t>(w)] = texts.IsValid(w) && texts.GetView(w) == "utf8";
    }
    return words;
  }
  // Whether every encoding cell of the batch reads exactly "utf8", told
  // once for the batch: a kept dictionary all of whose words are "utf8" and
  // no null cell (its indices were checked to lie within it when read). An
  // exported file's encodings are one such word for all of a batch's rows.
  static bool all_utf8(const std::optional<Cells>& encodings, const std::vector<bool>& words) {
    if (!encodings || encodings->indices == nullptr || words.empty() || encodings->logical_nulls) return false;
    if (!std::ranges::all_of(words, [](bool utf8) { return utf8; })) return false;
    return encodings->column->null_count() == 0;
  }
  // Whether the row's encoding cell reads exactly "utf8".
  static bool reads_utf8(const Cells& encodings, const std::vector<bool>& words, std::int64_t row) {
    if (encodings.is_null(row)) return false;
    if (encodings.indices == nullptr) {
      return static_cast<const arrow::StringArray&>(*encodings.column).GetView(row) == "utf8";
    }
    const std::int32_t word = encodings.indices->Value(row);
    return word >= 0 && static_cast<std::size_t>(word) < words.size() && words[static_cast<std::size_t>(word)];
  }
  std::optional<Cells> text_column(std::optional<int> index) const {
    if (!index) return std::nullopt;
    const auto type = batch_->column(*index)->type_id();
    const bool kept = type == arrow::Type::DICTIONARY && schema_.field(*index)->type()->id() == arrow::Type::STRING;
    if (type != arrow::Type::STRING && !kept) return std::nullopt;
    return column(*index);
  }
  std::expected<const arrow::RecordBatch*, ExecutorError> dense_batch() {
    if (!dense_) {
      auto dense = io::dense_batch(batch_, schema_);
      if (!dense) return std::unexpected(std::move(dense.error()));
      dense_ = std::move(*dense);
    }
    return dense_.get();
  }
  std::expected<storage::BytesView, ExecutorError> cell_bytes(const Cells& cells, const std::optional<Cells>& encodings,
                                                              const std::vector<bool>& utf8_words, bool all_utf8,
                                                              std::optional<int> index, std::int64_t row) {
    // No encoding column, or a cell that reads exactly "utf8": the bytes as
    // the cell holds them, where it holds them; exactly "base64": decoded.
    // Any other encoding cell is read as arrow_cell_encoding reads it.
    if (cells.bytes != nullptr &&
        (!index || (encodings && (all_utf8 || reads_utf8(*encodings, utf8_words, row))))) {
      return storage::view_of(cells.view(row));
    }
    const auto [array, at] = cells.at(row);
    bool as_held = !index;
    if (encodings && !encodings->column->IsNull(row)) {
      const auto [words, word_at] = encodings->at(row);
      const std::string_view word = static_cast<const arrow::StringArray&>(*words).GetView(word_at);
      if (word == "base64") return keep(arrow_cell_to_bytes(*array, at, word));
      as_held = word == "utf8";
    }
    if (as_held) {
      if (auto view = arrow_cell_bytes_view(*array, at)) return storage::view_of(*view);
    }
    auto dense = dense_batch();
    if (!dense) return std::unexpected(std::move(dense.error()));
    const auto word = arrow_cell_encoding(**dense, index, row);
    if (!word || *word == "utf8") {
      if (auto view = arrow_cell_bytes_view(*array, at)) return storage::view_of(*view);
    }
    return keep(arrow_cell_to_bytes(*array, at, word));
  }
  std::expected<storage::BytesView, ExecutorError> keep(std::expected<Bytes, ExecutorError> bytes) {
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    owned_.push_back(std::move(*bytes));
    return storage::BytesView(owned_.back());
  }

  const std::shared_ptr<arrow::RecordBatch>& batch_;
  const arrow::Schema& schema_;
  const ArrowColumnMapping& mapping_;
  std::vector<Bytes>& owned_;
  Cells key_;
  std::optional<Cells> value_;
  std::optional<Cells> key_encoding_, value_encoding_;
  std::vector<bool> key_utf8_words_, value_utf8_words_;
  bool keys_utf8_, values_utf8_;  // all_utf8 of each encoding column
  std::shared_ptr<arrow::RecordBatch> dense_;
};

// The command's scope, resolved at the first record batch that has rows to
// write (as the batch command of that batch would resolve it) and kept for
// the batches after it.
std::expected<void, ExecutorError> resolve_once(std::optional<engine::DataScope>& scope, Executor& executor,
                                                const cmd::ArrowImport& command) {
  if (scope) return {};
  auto resolved = resolve_command_scope(executor, command.branch, command.space);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  scope.emplace(std::move(*resolved));
  return {};
}

bool bytes_less(storage::BytesView a, storage::BytesView b) { return std::ranges::lexicographical_compare(a, b); }
bool same_bytes(storage::BytesView a, storage::BytesView b) { return std::ranges::equal(a, b); }

// Whether two entries of one write share a key. Files written in key order
// (every export) are told apart by one pass; others are sorted.
bool has_repeated_key(std::span<const engine::KvEntryView> entries) {
  const bool ascending =
      std::ranges::adjacent_find(entries, [](const engine::KvEntryView& a, const engine::KvEntryView& b) {
        return !bytes_less(a.key, b.key);
      }) == entries.end();
  if (ascending) return false;
  std::vector<storage::BytesView> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(entry.key);
  std::ranges::sort(keys, bytes_less);
  return std::ranges::adjacent_find(keys, same_bytes) != keys.end();
}

// One commit per record batch, encoded straight from the batch's cells. A
// row without key or value, or with an empty key, is skipped; a key repeated
// within one batch refuses the import there, as the batch write would. The
// answer counts rows, so the head is never read ahead of the commit.
// Record batches go to storage in groups (kv_bulk_put), still one commit
// each; every cell of a batch is read before its group is written, and a
// batch that fails is never written, while the batches before it are.
// A group ends once its rows would fill an active table (64 MiB of rows as
// the memory budget counts them: key, value and about 180 bytes each), so an
// import leaves as many tables as row-by-row commits would: fewer would mean
// less memory per table but a larger group held at once; more, a level-0
// compaction merging them all again (measured: a million rows in groups of
// 64k took half the import's time again in compaction).
constexpr std::uint64_t kBulkGroupBytes = 64ull << 20;
constexpr std::uint64_t kBulkRowCharge = 180;
// An event is two rows (its record and its type index row), the record
// holding two hashes and three numbers beside the type and payload.
constexpr std::uint64_t kBulkEventRowCharge = 2 * kBulkRowCharge + 96;

// A file whose rows would fill less than one group is written in
// kSmallFileGroups groups (of at least kSmallFileGroupBytes) instead: a
// group holds the batches its rows are views of until it is written, so a
// file of one group would be held whole beside the table made of it. Files
// of more than a group keep whole groups, so they leave as many tables as
// before. An import's peak is at its last group: every table made before it,
// and that group's batches and lists of rows beside the table it becomes; a
// sixth of the file there took 2 to 4 MB less than a quarter at 200,000
// rows. Six tables and the catalog's one stay below the level-0 count at
// which the flushes queue a merge of level 0 (eight), which took 2.7 times
// the import's own peak for 200,000 kv pairs, so a fresh database is left
// unmerged after such an import.
constexpr std::uint64_t kSmallFileGroups = 6;
constexpr std::uint64_t kSmallFileGroupBytes = 1ull << 20;

// Where an import's pending group ends: a sixth of what the whole file's
// rows are expected to charge (the rows so far charged on average, times
// the rows the file holds), within kSmallFileGroupBytes and kBulkGroupBytes.
// It never shrinks, so a file whose later rows are longer than its first
// ones goes on in larger groups.
class GroupLimit {
 public:
  std::uint64_t bytes() const { return bytes_; }
  // `rows` more rows charged `charged` more bytes; the file holds about
  // `file_rows` rows (0 when not known: whole groups).
  void add(std::uint64_t rows, std::uint64_t charged, std::uint64_t file_rows) {
    rows_ += rows;
    charged_ += charged;
    if (bytes_ == kBulkGroupBytes || rows_ == 0) return;
    if (file_rows == 0) {
      bytes_ = kBulkGroupBytes;
      return;
    }
    const long double whole = static_cast<long double>(charged_) / static_cast<long double>(rows_) *
                              static_cast<long double>(std::max(file_rows, rows_));
    if (whole >= static_cast<long double>(kBulkGroupBytes)) {
      bytes_ = kBulkGroupBytes;
      return;
    }
    bytes_ = std::max(bytes_, static_cast<std::uint64_t>(whole) / kSmallFileGroups);
  }

 private:
  std::uint64_t bytes_ = kSmallFileGroupBytes;
  std::uint64_t rows_ = 0;
  std::uint64_t charged_ = 0;
};

// Whether `array` holds its cells as one offsets buffer and one value buffer
// (text or binary with 32-bit offsets).
bool plain_cells(const arrow::Array& array) {
  return array.type_id() == arrow::Type::STRING || array.type_id() == arrow::Type::BINARY;
}

// The bytes of the cells of text or binary arrays, the memory a table that
// keeps their values holds (keep_arrays holds the arrays' value buffers
// alone: a row of the table points to its value's bytes and never reads the
// offsets or validity bits). A batch the reader cut from a longer run is a
// slice of the run's buffers, which a group's batches share with the groups
// before and after it: counted whole (held_array_bytes), every group would
// be charged for the run's other rows too, and a file's runs twice or three
// times over. Each group counts its own rows' share; together the groups of
// a file count about the runs' bytes once. None when some array holds
// neither (a dictionary, whose values the batches share, is counted whole by
// held_array_bytes).
std::optional<std::uint64_t> cells_bytes(const std::vector<std::shared_ptr<arrow::Array>>& arrays) {
  if (arrays.empty()) return std::nullopt;
  std::uint64_t bytes = 0;
  for (const auto& array : arrays) {
    if (!plain_cells(*array)) return std::nullopt;
    const auto& cells = static_cast<const arrow::BinaryArray&>(*array);
    if (cells.length() != 0) bytes += static_cast<std::uint64_t>(cells.value_offset(cells.length()) - cells.value_offset(0));
  }
  return bytes;
}

// Memory an import hands to storage with a group's rows, and how much of it.
struct KeptValues {
  std::shared_ptr<const void> keeper;
  std::uint64_t bytes = 0;
  // The value buffers of the text or binary arrays it keeps, when it keeps
  // nothing else: every cell of the arrays lies in one of them.
  std::vector<storage::BytesView> buffers;
};

// The bytes `arrays` hold, buffers shared between them (one dictionary,
// slices of one read) counted once; none when they cannot be taken together.
std::optional<std::uint64_t> held_array_bytes(const std::vector<std::shared_ptr<arrow::Array>>& arrays) {
  if (arrays.empty()) return std::nullopt;
  auto chunked = arrow::ChunkedArray::Make(arrays);
  if (!chunked.ok()) return std::nullopt;
  return static_cast<std::uint64_t>(arrow::util::TotalBufferSize(**chunked));
}

// `arrays`, `held` bytes of them, handed over as a table's keeper. Of a text
// or binary array only the value buffer is kept, and its offsets and
// validity bits go with the batch: they take 4 bytes a row and more (about
// a sixteenth of a file of 64-byte values) for as long as the table lives.
// Other arrays (a dictionary's indices and values) are kept whole.
KeptValues keep_arrays(std::vector<std::shared_ptr<arrow::Array>>& arrays, std::uint64_t held) {
  std::vector<std::shared_ptr<const void>> kept;
  kept.reserve(arrays.size());
  std::vector<storage::BytesView> buffers;
  bool only_buffers = true;
  for (auto& array : arrays) {
    if (plain_cells(*array) && array->data()->buffers.size() > 2 && array->data()->buffers[2] != nullptr) {
      const std::shared_ptr<arrow::Buffer>& values = array->data()->buffers[2];
      buffers.emplace_back(values->data(), static_cast<std::size_t>(values->size()));
      kept.push_back(values);
    } else {
      only_buffers = false;
      kept.push_back(std::move(array));
    }
  }
  arrays.clear();
  if (!only_buffers) buffers.clear();
  return {std::make_shared<const std::vector<std::shared_ptr<const void>>>(std::move(kept)), held, std::move(buffers)};
}

// The memory the cells of `array` that a pending group reads lie in, held
// until the group is written: of a text or binary array only its value
// buffer, since the group's views point into it and never read the offsets
// or validity bits again; any other array whole. The rest of each record
// batch (its other columns: encodings, versions, times) goes as soon as its
// cells are read, and the batches that follow reuse its memory, so the
// group's last batches and table are made beside less of the file.
void hold_cells(std::vector<std::shared_ptr<const void>>& held, const std::shared_ptr<arrow::Array>& array) {
  if (plain_cells(*array) && array->data()->buffers.size() > 2 && array->data()->buffers[2] != nullptr) {
    held.push_back(array->data()->buffers[2]);
  } else {
    held.push_back(array);
  }
}

// The arrays a group's values lie in, handed to storage to keep: its tables
// then point to the values instead of holding copies, and the import fills
// no fresh memory with them (on a virtual machine that hands freed memory
// back to its host, first touching memory costs more than the copy). Kept
// when the arrays and the addresses together take at most a quarter more
// than copies would: far less for a dictionary of few values read for many
// rows, a little more for long values each held once (their offsets and the
// addresses). None when some value was converted (it lies in the group's own
// buffers) or the values are short.
KeptValues kept_values(std::vector<std::shared_ptr<arrow::Array>>& arrays,
                       const std::vector<engine::KvEntryView>& entries, bool converted) {
  if (converted) return {};
  std::optional<std::uint64_t> held = cells_bytes(arrays);
  if (!held) held = held_array_bytes(arrays);
  if (!held) return {};
  std::uint64_t copies = 0;
  for (const engine::KvEntryView& entry : entries) copies += entry.value.size();
  // Each row pointing to its value takes an address where the copy was.
  if (*held + entries.size() * sizeof(void*) > copies + copies / 4) return {};
  return keep_arrays(arrays, *held);
}

CountsResult import_arrow_kv(Executor& executor, const cmd::ArrowImport& command, const arrow::Schema& schema,
                             BatchFeed& batches, std::uint64_t total_rows, const ArrowColumnMapping& mapping) {
  ImportCounts counts;
  std::optional<engine::DataScope> scope;
  // The pending group: its entries one batch after another, where each
  // batch ends, the bytes conversions made for its cells, the arrays its
  // values lie in and the memory of the columns its keys and values are
  // views of (let go of once the group is written, so that a file is held a
  // group at a time).
  std::vector<engine::KvEntryView> entries;
  std::vector<std::shared_ptr<const void>> held;
  std::vector<std::size_t> ends;
  std::vector<Bytes> owned;
  std::vector<std::shared_ptr<arrow::Array>> value_arrays;
  std::uint64_t pending_bytes = 0;
  GroupLimit limit;
  auto write_pending = [&]() -> std::expected<void, ExecutorError> {
    if (ends.empty()) return {};
    KeptValues kept = kept_values(value_arrays, entries, !owned.empty());
    auto committed = engine::kv_bulk_put(*scope, entries, ends, std::move(kept.keeper), kept.bytes);
    entries.clear();
    ends.clear();
    owned.clear();
    value_arrays.clear();
    held.clear();
    pending_bytes = 0;
    if (!committed) return std::unexpected(convert_engine_error(std::move(committed.error())));
    return {};
  };
  // A failure ends the import at its batch: the batches before it are
  // written first, as each was when it came.
  auto fail = [&](ExecutorError error) -> CountsResult {
    if (auto written = write_pending(); !written) return std::unexpected(std::move(written.error()));
    return std::unexpected(std::move(error));
  };
  // A group never holds more rows than its bytes allow (each row is charged
  // at least kBulkRowCharge) and one batch past them: room for that many, or
  // for the whole file when it says it holds fewer, is taken once, not grown
  // (each doubling clears fresh pages and copies the rows so far, and leaves
  // the smaller buffers it grew out of resident in the heap). A file that
  // cannot say how many rows it holds (CSV) gets the whole room: only the
  // pages its entries reach are ever touched.
  const std::uint64_t group_rows = kBulkGroupBytes / kBulkRowCharge + kImportBatchRows;
  entries.reserve(static_cast<std::size_t>(total_rows != 0 ? std::min(total_rows, group_rows) : group_rows));
  while (true) {
    auto next = batches.next();
    if (!next) return fail(std::move(next.error()));
    if (!*next) break;
    const std::shared_ptr<arrow::RecordBatch> batch = std::move(*next);
    // The batch's entries go straight after the group's; a batch that fails
    // is taken out again before the group is written.
    const std::size_t first = entries.size();
    auto fail_batch = [&](ExecutorError error) {
      entries.resize(first);
      return fail(std::move(error));
    };
    KvBatchCells cells(batch, schema, mapping, owned);
    std::uint64_t skipped = 0;
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      auto key = cells.key(row);
      if (!key) return fail_batch(std::move(key.error()));
      if (!*key || cells.value_is_null(row)) {
        ++skipped;
        continue;
      }
      auto value = cells.value(row);
      if (!value) return fail_batch(std::move(value.error()));
      if ((*key)->empty()) {
        ++skipped;
        continue;
      }
      entries.push_back(engine::KvEntryView{**key, *value});
    }
    const std::span<const engine::KvEntryView> batch_entries(entries.data() + first, entries.size() - first);
    if (!batch_entries.empty()) {
      if (auto resolved = resolve_once(scope, executor, command); !resolved) {
        return fail_batch(std::move(resolved.error()));
      }
      if (has_repeated_key(batch_entries)) {
        return fail_batch(ExecutorError::new_error(kKvDuplicateKeyCode, "KV batch contains duplicate keys"));
      }
      ends.push_back(entries.size());
      hold_cells(held, batch->column(mapping.key_index));
      if (mapping.value_index) hold_cells(held, batch->column(*mapping.value_index));
      if (auto cells_array = cells.value_cells(); cells_array != nullptr) value_arrays.push_back(std::move(cells_array));
      const std::uint64_t before = pending_bytes;
      for (const auto& entry : batch_entries) pending_bytes += entry.key.size() + entry.value.size() + kBulkRowCharge;
      limit.add(batch_entries.size(), pending_bytes - before, batches.estimated_rows());
      if (pending_bytes >= limit.bytes()) {
        if (auto written = write_pending(); !written) return std::unexpected(std::move(written.error()));
      }
    }
    // Counted as written: a failure later returns an error, never counts.
    counts.skipped += skipped;
    counts.imported += batch_entries.size();
    ++counts.batches;
  }
  if (auto written = write_pending(); !written) return std::unexpected(std::move(written.error()));
  return counts;
}

// The arrays a group of stored-form documents' texts lie in, held for the
// table their records go to when that takes less memory than the records'
// copies would: a record repeats a head of about kRecordHeadBytes around its
// id and text, where the table keeps about kPieceBytes beside the id.
KeptValues kept_document_texts(std::vector<std::shared_ptr<arrow::Array>>& arrays,
                               std::span<const engine::JsonDocumentTextPut> documents) {
  constexpr std::uint64_t kRecordHeadBytes = 80;
  constexpr std::uint64_t kPieceBytes = 32;
  const std::optional<std::uint64_t> held = cells_bytes(arrays);
  if (!held) return {};
  std::uint64_t texts = 0;
  const std::uint64_t rows = documents.size();
  for (const engine::JsonDocumentTextPut& put : documents) texts += put.text.size();
  if (*held + rows * kPieceBytes > texts + rows * kRecordHeadBytes) return {};
  return keep_arrays(arrays, *held);
}

// How a batch's ids lie: strictly ascending (json_document_id_less), which
// one comparison an id tells and storage need not look at again, or whether
// some id repeats, told by a sort when they do not ascend.
struct IdOrder {
  bool ascending;
  bool repeated;
};

template <class Put>
IdOrder id_order(std::span<const Put> documents) {
  const bool ascending =
      std::ranges::adjacent_find(documents, [](const Put& a, const Put& b) {
        return !engine::json_document_id_less(a.id, b.id);
      }) ==
      documents.end();
  if (ascending) return {true, false};
  std::vector<std::string_view> ids;
  ids.reserve(documents.size());
  for (const auto& document : documents) ids.emplace_back(document.id);
  std::ranges::sort(ids);
  return {false, std::ranges::adjacent_find(ids) != ids.end()};
}

// The documents of one record batch: held as their cell text while every
// cell so far is in stored form (the form the export writes), as trees from
// the first cell that is not. The texts go straight after the group's
// (`group`, from `first` on), so that a batch written as text is not copied
// again; a batch that fails or turns to trees takes them out.
struct JsonBatchDocuments {
  JsonBatchDocuments(std::vector<engine::JsonDocumentTextPut>& group, std::int64_t rows)
      : texts(group), first(group.size()), rows(static_cast<std::size_t>(rows)) {
    const std::size_t wanted = first + this->rows;
    if (texts.capacity() < wanted) texts.reserve(std::max(wanted, 2 * texts.capacity()));
  }
  std::vector<engine::JsonDocumentTextPut>& texts;
  const std::size_t first;
  const std::size_t rows;  // of the batch
  std::vector<engine::JsonDocumentPut> trees;
  bool as_text = true;

  std::span<const engine::JsonDocumentTextPut> batch_texts() const {
    return std::span(texts).subspan(first);
  }
  void drop_texts() { texts.resize(first); }
  void to_trees() {
    as_text = false;
    trees.reserve(rows);
    for (const auto& text : batch_texts()) {
      auto value = json::parse(text.text);
      if (!value) panic("a stored-form JSON text did not parse: " + value.error().message);
      trees.push_back(engine::JsonDocumentPut{std::string(text.id), std::move(*value)});
    }
    drop_texts();
  }
  std::size_t size() const { return as_text ? texts.size() - first : trees.size(); }
};

// Array::IsNull without a call: the cell's validity bit, when there are any.
bool cell_is_null(const arrow::Array& array, std::int64_t row) {
  const std::uint8_t* validity = array.null_bitmap_data();
  return validity != nullptr && !arrow::bit_util::GetBit(validity, array.offset() + row);
}

// The cell's text when it is in stored form (which holds only well-formed
// UTF-8), read as arrow_cell_to_document would read it: such a text parses as
// JSON into a tree that writes back as the same text.
// `texts` is the document column when it holds text, else none.
std::optional<std::string_view> stored_form_cell(const arrow::StringArray* texts, std::int64_t row,
                                                 engine::StoredFormCheck& stored_form) {
  if (texts == nullptr || cell_is_null(*texts, row)) return std::nullopt;
  const std::string_view text = texts->GetView(row);
  if (!stored_form.accepts(text)) return std::nullopt;
  return text;
}

// Whether every one of `size` bytes at `data` is ASCII other than NUL and
// line feed, eight bytes at a time.
bool plain_ascii_bytes(const char* data, std::size_t size) {
  constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The high bit of each byte that is zero, and of no other.
  const auto zero = [](std::uint64_t v) { return ~(((v & kLows) + kLows) | v) & kHighs; };
  const auto refused = [&](const char* at) {
    std::uint64_t x;
    std::memcpy(&x, at, sizeof x);
    return ((x & kHighs) | zero(x) | zero(x ^ 0x0A0A0A0A0A0A0A0AULL)) != 0;
  };
  if (size < 8) {
    return std::none_of(data, data + size, [](char c) { return c == '\0' || c == '\n' || (c & 0x80) != 0; });
  }
  for (std::size_t i = 0; i + 8 < size; i += 8) {
    if (refused(data + i)) return false;
  }
  return !refused(data + size - 8);
}

// The longest id plain_ascii_key takes; a longer one is left to the full
// checks.
constexpr std::size_t kPlainKeyBytes = 64;

// Whether `text` is a short id whose bytes plain_ascii_bytes accepts: such a
// key is well-formed UTF-8 and holds no byte the id rule refuses.
bool plain_ascii_key(std::string_view text) {
  return text.size() <= kPlainKeyBytes && plain_ascii_bytes(text.data(), text.size());
}

// Whether every cell of `cells` is one plain_ascii_key accepts, told by one
// pass over the bytes its cells lie in and one over their offsets instead of
// a look at each cell. The bytes of null cells count too: a batch whose null
// cells hold refused bytes is read cell by cell.
bool plain_ascii_cells(const arrow::StringArray& cells) {
  const std::int64_t rows = cells.length();
  if (rows == 0) return true;
  const std::int32_t* offsets = cells.raw_value_offsets();
  std::int32_t longest = 0;
  for (std::int64_t i = 0; i < rows; ++i) longest = std::max(longest, offsets[i + 1] - offsets[i]);
  if (static_cast<std::size_t>(longest) > kPlainKeyBytes) return false;
  const auto first = static_cast<std::size_t>(offsets[0]);
  const auto size = static_cast<std::size_t>(offsets[rows] - offsets[0]);
  return size == 0 || plain_ascii_bytes(reinterpret_cast<const char*>(cells.raw_data()) + first, size);
}

// Whether json::plain_run takes every cell of `cells` whole, told by one
// run over the bytes its cells lie in (null cells' bytes included).
bool json_plain_cells(const arrow::StringArray& cells) {
  const std::int64_t rows = cells.length();
  if (rows == 0) return true;
  const std::int32_t* offsets = cells.raw_value_offsets();
  const auto size = static_cast<std::size_t>(offsets[rows] - offsets[0]);
  if (size == 0) return true;
  const std::string_view bytes(reinterpret_cast<const char*>(cells.raw_data()) + offsets[0], size);
  return json::plain_run(bytes) == size;
}

// The document ids of one record batch. A text key column without an
// encoding column is read from its array, looked up once per batch, and its
// cells are checked and handed out where they lie. Any other key column goes
// through arrow_row_text_key, its ids kept in `converted` (whose elements
// stay where they are while it grows).
class JsonBatchKeys {
 public:
  JsonBatchKeys(const arrow::RecordBatch& batch, const ArrowColumnMapping& mapping, std::deque<std::string>& converted)
      : batch_(batch), mapping_(mapping), converted_(converted) {
    const auto& column = batch.column(mapping.key_index);
    if (!mapping.key_encoding_index && column->type_id() == arrow::Type::STRING) {
      texts_ = std::static_pointer_cast<arrow::StringArray>(column);
      if (plain_ascii_cells(*texts_)) {
        plain_cells_ = texts_.get();
        json_plain_ = json_plain_cells(*texts_);
      }
    }
  }

  // Whether plain_cells() is set and json::plain_run takes each of its
  // cells whole: no quote, backslash or control byte in any.
  bool json_plain() const { return json_plain_; }

  // The key column when every one of its cells is plain ASCII (plain_ascii_key),
  // else none: its cells are then the ids as they stand, read without a
  // call that answers each (the answer's error slot alone costs more than
  // the read).
  const arrow::StringArray* plain_cells() const { return plain_cells_; }

  // None when the key cell is null; the view lasts as long as the batch and
  // `converted`.
  std::expected<std::optional<std::string_view>, ExecutorError> key(std::int64_t row) {
    if (!texts_) {
      plain_ = false;
      auto key = arrow_row_text_key(batch_, mapping_, row, kKeyCode, kKeyFault);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return std::optional<std::string_view>();
      converted_.push_back(std::move(**key));
      return std::optional<std::string_view>(converted_.back());
    }
    if (cell_is_null(*texts_, row)) return std::optional<std::string_view>();
    const std::string_view text = texts_->GetView(row);
    if (plain_ascii_key(text)) return std::optional<std::string_view>(text);
    plain_ = false;
    if (find_utf8_fault(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
      // Refused with the message every text key is refused with.
      auto refused = checked_text_key(text, kKeyCode, kKeyFault);
      if (!refused) return std::unexpected(std::move(refused.error()));
    }
    return std::optional<std::string_view>(text);
  }

  // Whether every key read so far was plain ASCII (plain_ascii_key): their
  // ids need only the id rule's length check.
  bool plain() const { return plain_; }

 private:
  static constexpr std::string_view kKeyCode = "invalid_argument.executor.arrow_json_key";
  static constexpr std::string_view kKeyFault = "JSON import key is not valid UTF-8: ";

  const arrow::RecordBatch& batch_;
  const ArrowColumnMapping& mapping_;
  std::shared_ptr<arrow::StringArray> texts_;
  const arrow::StringArray* plain_cells_ = nullptr;
  bool json_plain_ = false;
  std::deque<std::string>& converted_;
  bool plain_ = true;
};

// One commit per record batch: every document is put whole at its root, as
// json_batch_set with the path "$" puts it. A row without key is skipped, and
// so is one whose id or document the batch write would refuse item by item;
// an id repeated within one batch refuses the import there. A batch whose
// document cells are all in stored form is written from the cell texts
// without building trees.
CountsResult import_arrow_json(Executor& executor, const cmd::ArrowImport& command, BatchFeed& batches,
                               const ArrowColumnMapping& mapping) {
  ImportCounts counts;
  std::optional<engine::DataScope> scope;
  // The file's documents mostly share one layout, which the check keeps.
  engine::StoredFormCheck stored_form;
  // Record batches of stored-form texts go to storage in groups, still one
  // commit each (put_json_document_text_batches), as kv pairs do.
  // Their ids lie in the key column's cells or, converted, in `converted_ids`;
  // the group's documents are one list, each batch ending where
  // `pending_ends` says, read by storage where they lie.
  std::vector<engine::JsonDocumentTextPut> pending;
  std::vector<std::size_t> pending_ends;
  std::vector<std::shared_ptr<arrow::Array>> text_arrays;
  std::deque<std::string> converted_ids;
  // The memory of the key columns their ids are views of, held until the
  // group is written (their texts lie in `text_arrays`).
  std::vector<std::shared_ptr<const void>> held;
  std::uint64_t pending_bytes = 0;
  // Whether every pending id lies in a key column json_plain_cells took whole.
  bool pending_json_plain = true;
  // Whether every pending batch's ids ascend strictly.
  bool pending_ascending = true;
  GroupLimit limit;
  auto write_pending = [&]() -> std::expected<void, ExecutorError> {
    if (pending_ends.empty()) return {};
    KeptValues kept = kept_document_texts(text_arrays, pending);
    auto put =
        engine::put_json_document_text_batches(*scope, pending, pending_ends, std::move(kept.keeper), kept.bytes,
                                               kept.buffers, pending_json_plain, pending_ascending);
    pending_json_plain = true;
    pending_ascending = true;
    pending.clear();
    pending_ends.clear();
    text_arrays.clear();
    converted_ids.clear();
    held.clear();
    pending_bytes = 0;
    if (!put) return std::unexpected(convert_engine_error(std::move(put.error())));
    return {};
  };
  // A failure ends the import at its batch: the batches before it are
  // written first, as each was when it came.
  auto fail = [&](ExecutorError error) -> CountsResult {
    if (auto written = write_pending(); !written) return std::unexpected(std::move(written.error()));
    return std::unexpected(std::move(error));
  };
  // Room for a whole group's documents, taken once as for kv entries (a
  // group never holds more than its bytes allow); only the pages its
  // documents reach are touched.
  pending.reserve(static_cast<std::size_t>(kBulkGroupBytes / kBulkRowCharge + kImportBatchRows));
  while (true) {
    auto next = batches.next();
    if (!next) return fail(std::move(next.error()));
    if (!*next) break;
    const std::shared_ptr<arrow::RecordBatch> batch = std::move(*next);
    JsonBatchDocuments documents(pending, batch->num_rows());
    // The batch's texts go before a failure writes the group.
    auto fail_batch = [&](ExecutorError error) {
      if (documents.as_text) documents.drop_texts();
      return fail(std::move(error));
    };
    const arrow::Array* value_column = mapping.value_index ? batch->column(*mapping.value_index).get() : nullptr;
    const auto* value_texts = value_column != nullptr && value_column->type_id() == arrow::Type::STRING
                                  ? static_cast<const arrow::StringArray*>(value_column)
                                  : nullptr;
    JsonBatchKeys keys(*batch, mapping, converted_ids);
    const arrow::StringArray* plain_keys = keys.plain_cells();
    std::uint64_t skipped = 0;
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      std::optional<std::string_view> key;
      if (plain_keys != nullptr) {
        if (!cell_is_null(*plain_keys, row)) key = plain_keys->GetView(row);
      } else {
        auto read = keys.key(row);
        if (!read) return fail_batch(std::move(read.error()));
        key = *read;
      }
      if (!key) {
        ++skipped;
        continue;
      }
      if (documents.as_text) {
        if (auto text = stored_form_cell(value_texts, row, stored_form)) {
          documents.texts.push_back(engine::JsonDocumentTextPut{*key, *text});
          continue;
        }
        documents.to_trees();
      }
      auto document = value_column ? arrow_cell_to_document(*value_column, row)
                                   : arrow_row_to_object(*batch, row, mapping.remaining_indices, mapping.remaining_names);
      if (!document) return fail_batch(std::move(document.error()));
      documents.trees.push_back(engine::JsonDocumentPut{std::string(*key), std::move(*document)});
    }
    IdOrder order{true, false};
    if (documents.size() > 0) {
      if (auto resolved = resolve_once(scope, executor, command); !resolved) {
        return fail_batch(std::move(resolved.error()));
      }
      // A stored-form text is within the document limits; only its id is checked.
      const bool plain = plain_keys != nullptr || keys.plain();
      const auto kept_end = std::remove_if(documents.texts.begin() + static_cast<std::ptrdiff_t>(documents.first),
                                           documents.texts.end(), [&](const engine::JsonDocumentTextPut& document) {
        const bool refused = plain ? !engine::json_document_id_length_ok(document.id)
                                        : !engine::json_document_id_rule(document.id);
        if (refused) ++skipped;
        return refused;
      });
      documents.texts.erase(kept_end, documents.texts.end());
      std::erase_if(documents.trees, [&](const engine::JsonDocumentPut& document) {
        const bool refused = !engine::json_document_id_rule(document.id) ||
                             !engine::validate_json_document_limits(document.value);
        if (refused) ++skipped;
        return refused;
      });
      order = documents.as_text ? id_order(documents.batch_texts())
                                : id_order(std::span<const engine::JsonDocumentPut>(documents.trees));
      if (order.repeated) {
        return fail_batch(
            ExecutorError::new_error(kJsonDuplicateKeyCode, "JSON batch contains duplicate document targets"));
      }
    }
    const std::uint64_t written = documents.size();
    if (written > 0 && documents.as_text) {
      const std::uint64_t before = pending_bytes;
      for (const auto& text : documents.batch_texts()) {
        pending_bytes += text.id.size() + text.text.size() + kBulkRowCharge;
      }
      limit.add(written, pending_bytes - before, batches.estimated_rows());
      pending_json_plain = pending_json_plain && plain_keys != nullptr && keys.json_plain();
      pending_ascending = pending_ascending && order.ascending;
      pending_ends.push_back(pending.size());
      text_arrays.push_back(batch->column(*mapping.value_index));
      hold_cells(held, batch->column(mapping.key_index));
      if (pending_bytes >= limit.bytes()) {
        if (auto done = write_pending(); !done) return std::unexpected(std::move(done.error()));
      }
    } else if (written > 0) {
      if (auto done = write_pending(); !done) return std::unexpected(std::move(done.error()));
      auto put = engine::put_json_documents(*scope, std::move(documents.trees));
      if (!put) return std::unexpected(convert_engine_error(std::move(put.error())));
    }
    // Counted as written: a failure later returns an error, never counts.
    counts.skipped += skipped;
    counts.imported += written;
    ++counts.batches;
  }
  if (auto done = write_pending(); !done) return std::unexpected(std::move(done.error()));
  return counts;
}

std::expected<int, ExecutorError> require_event_column(const arrow::Schema& schema, std::string_view name) {
  if (auto index = find_arrow_column(schema, name)) return *index;
  return std::unexpected(ExecutorError::from_message(
      "invalid_argument.executor.arrow_event", "event import file is missing the `" + std::string(name) + "` column"));
}

// The batch's column at `column`, which must hold text; its cells are read
// by their slots (a null cell of the arrays the readers build holds the
// empty text).
std::expected<std::shared_ptr<arrow::StringArray>, ExecutorError> event_text_column(const arrow::RecordBatch& batch,
                                                                                    int column) {
  std::shared_ptr<arrow::Array> array = batch.column(column);
  if (array->type_id() != arrow::Type::STRING) {
    return std::unexpected(ExecutorError::from_message(
        "invalid_argument.executor.arrow_event", "event import expects a string column at index " + std::to_string(column)));
  }
  return std::static_pointer_cast<arrow::StringArray>(std::move(array));
}

// A payload of the file that is not in stored form: its row and the tree
// its text reads as.
struct PayloadTree {
  std::size_t row = 0;
  json::Value tree;
};

CountsResult import_arrow_events(Executor& executor, const cmd::ArrowImport& command, const arrow::Schema& schema,
                                 const Batches& batches) {
  auto type_column = require_event_column(schema, "event_type");
  if (!type_column) return std::unexpected(std::move(type_column.error()));
  auto payload_column = require_event_column(schema, "payload");
  if (!payload_column) return std::unexpected(std::move(payload_column.error()));
  // A stored-form object is the canonical text of the tree it reads as, and
  // passes the payload rule: it goes to the log as it stands, without a tree.
  // Every row's cells are listed once, in one list sized up front, the
  // appends taking runs of it in place; the few payloads in another form
  // have their trees beside it, by row.
  std::vector<engine::EventAppendText> texts;
  std::vector<PayloadTree> trees;
  std::size_t rows = 0;
  for (const auto& batch : batches) rows += static_cast<std::size_t>(batch->num_rows());
  texts.reserve(rows);
  // A log's payloads mostly share one layout, which the check keeps.
  engine::StoredFormCheck stored_form;
  for (const auto& batch : batches) {
    if (batch->num_rows() == 0) continue;
    auto types = event_text_column(*batch, *type_column);
    if (!types) return std::unexpected(std::move(types.error()));
    auto payloads = event_text_column(*batch, *payload_column);
    if (!payloads) return std::unexpected(std::move(payloads.error()));
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      const std::string_view event_type = (*types)->GetView(row);
      const std::string_view payload_text = (*payloads)->GetView(row);
      if (payload_text.empty() || payload_text.front() != '{' || !stored_form.accepts(payload_text)) {
        auto payload = json::parse(payload_text);
        if (!payload) {
          return std::unexpected(ExecutorError::from_message(
              "invalid_argument.executor.arrow_event", "event import payload cell is not valid JSON: " + payload.error().message));
        }
        trees.push_back(PayloadTree{texts.size(), std::move(*payload)});
      }
      texts.push_back(engine::EventAppendText{event_type, payload_text});
    }
  }
  ImportCounts counts;
  counts.batches = batches.size();
  // Every row is converted before the first append. The appends go in runs
  // of kImportBatchRows events, each one commit of two rows per event and the
  // log head, so that a long log fits the storage's commit limits. Runs of
  // stored-form texts are appended as texts, consecutive ones together
  // (event_bulk_append_texts) up to kBulkGroupBytes; any other run through
  // the batch command, as the trees its texts read as.
  std::vector<std::span<const engine::EventAppendText>> group;
  std::uint64_t group_bytes = 0;
  auto write_group = [&]() -> std::expected<void, ExecutorError> {
    if (group.empty()) return {};
    auto scope = resolve_command_scope(executor, command.branch, command.space);
    if (!scope) return std::unexpected(std::move(scope.error()));
    auto appended = engine::event_bulk_append_texts(*scope, group);
    group.clear();
    group_bytes = 0;
    if (!appended) return std::unexpected(convert_engine_error(std::move(appended.error())));
    for (const engine::EventRunCounts& run : *appended) {
      counts.imported += run.appended;
      counts.skipped += run.refused;
    }
    return {};
  };
  std::size_t next_tree = 0;  // the first tree at or past the run's start
  for (std::size_t start = 0; start < texts.size(); start += kImportBatchRows) {
    const std::size_t end = std::min(texts.size(), start + static_cast<std::size_t>(kImportBatchRows));
    const std::span<const engine::EventAppendText> run(texts.data() + start, end - start);
    if (next_tree == trees.size() || trees[next_tree].row >= end) {
      for (const engine::EventAppendText& text : run) {
        group_bytes += text.event_type.size() + text.payload.size() + kBulkEventRowCharge;
      }
      group.push_back(run);
      if (group_bytes >= kBulkGroupBytes) {
        if (auto written = write_group(); !written) return std::unexpected(std::move(written.error()));
      }
      continue;
    }
    if (auto written = write_group(); !written) return std::unexpected(std::move(written.error()));
    cmd::EventBatchAppend append;
    append.branch = command.branch;
    append.space = command.space;
    append.entries.reserve(run.size());
    for (std::size_t row = start; row < end; ++row) {
      json::Value payload;
      if (next_tree < trees.size() && trees[next_tree].row == row) {
        payload = std::move(trees[next_tree++].tree);
      } else {
        auto tree = json::parse(texts[row].payload);
        if (!tree) panic("a stored-form JSON text did not parse: " + tree.error().message);
        payload = std::move(*tree);
      }
      append.entries.push_back(BatchEventEntry{std::string(texts[row].event_type), std::move(payload)});
    }
    auto answer = run_nested<BatchResult<EventAppendItemResult>>(
        executor, make_command(CommandKind::EventBatchAppend, std::move(append)), OutputKind::EventBatchAppendResults);
    if (!answer) return std::unexpected(std::move(answer.error()));
    count_items(answer->payload(), /*need_applied=*/false, counts);
  }
  if (auto written = write_group(); !written) return std::unexpected(std::move(written.error()));
  return counts;
}

CountsResult import_arrow_vectors(Executor& executor, const cmd::ArrowImport& command, const std::string& collection,
                                  BatchFeed& batches, std::uint64_t rows, const ArrowColumnMapping& mapping) {
  CommandVectorStore store(executor, command.branch, command.space, collection, std::nullopt);
  auto next = [&batches] { return batches.next(); };
  return import_vector_rows(store, collection, NextBatch(next), rows, mapping);
}

std::expected<ArrowImportResult, ExecutorError> import_arrow_graph(Executor& executor, const cmd::ArrowImport& command,
                                                                   ArrowFormat format) {
  if (!command.graph) {
    return std::unexpected(
        ExecutorError::new_error("invalid_argument.executor.arrow_graph", "graph Arrow import requires a graph"));
  }
  const auto paths = graph_file_paths(command.file_path, format);
  auto nodes = open_arrow_reader(paths.nodes, format);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto edges = open_arrow_reader(paths.edges, format);
  if (!edges) return std::unexpected(std::move(edges.error()));
  ArrowImportResult result{ArrowImportTarget::Graph, command.file_path, 0, 0,
                           nodes->batches.size() + edges->batches.size()};
  // Rows past one write's worth are checked as they are read and go to the
  // chunked bulk insert straight away.
  if (graph_file_rows(*nodes, *edges) > kGraphImportOneWriteRows) {
    auto rows = checked_graph_rows(*nodes, *edges, *command.graph);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto written = insert_checked_graph_rows(executor, command.branch, command.space, std::move(*rows));
    if (!written) return std::unexpected(std::move(written.error()));
    result.rows_imported = *written;
    return result;
  }
  auto node_rows = graph_node_rows(*nodes);
  if (!node_rows) return std::unexpected(std::move(node_rows.error()));
  auto edge_rows = graph_edge_rows(*edges);
  if (!edge_rows) return std::unexpected(std::move(edge_rows.error()));
  if (node_rows->empty() && edge_rows->empty()) return result;
  if (auto written = write_graph_rows(executor, command.branch, command.space, *command.graph, std::move(*node_rows),
                                      std::move(*edge_rows));
      !written) {
    return std::unexpected(std::move(written.error()));
  } else {
    result.rows_imported = *written;
  }
  return result;
}

// The columns a kv or document import reads from a file with a value (or
// document) column: its key, its value and their encodings (a document
// import has no value encoding). The mapping over those columns alone must
// choose the same ones by name, else the file is read whole; so is a file
// without a value column, whose other columns make each value.
ArrowColumnPick mapped_columns(const cmd::ArrowImport& command) {
  return [&command](const arrow::Schema& schema) -> std::optional<std::vector<int>> {
    auto whole = build_arrow_column_mapping(schema, command.target, command.key_column, command.value_column);
    if (!whole || !whole->value_index) return std::nullopt;
    const bool kv = command.target == ArrowImportTarget::Kv;
    std::vector<int> picked = {whole->key_index, *whole->value_index};
    if (whole->key_encoding_index) picked.push_back(*whole->key_encoding_index);
    if (kv && whole->value_encoding_index) picked.push_back(*whole->value_encoding_index);
    std::ranges::sort(picked);
    if (std::ranges::adjacent_find(picked) != picked.end()) return std::nullopt;
    arrow::FieldVector fields;
    for (const int c : picked) fields.push_back(schema.field(c));
    const arrow::Schema narrow(std::move(fields));
    auto chosen = build_arrow_column_mapping(narrow, command.target, command.key_column, command.value_column);
    auto name = [](const arrow::Schema& of, std::optional<int> c) { return c ? of.field(*c)->name() : std::string(); };
    if (!chosen || !chosen->value_index || name(narrow, chosen->key_index) != name(schema, whole->key_index) ||
        name(narrow, chosen->value_index) != name(schema, whole->value_index) ||
        name(narrow, chosen->key_encoding_index) != name(schema, whole->key_encoding_index) ||
        (kv && name(narrow, chosen->value_encoding_index) != name(schema, whole->value_encoding_index))) {
      return std::nullopt;
    }
    return picked;
  };
}

// The columns an event import reads: its type and payload, when both are
// text columns (what the cells are read as). Otherwise the file is read
// whole, so that a missing or mistyped column is refused as it always was,
// its index in the file's own schema named.
ArrowColumnPick event_columns() {
  return [](const arrow::Schema& schema) -> std::optional<std::vector<int>> {
    const auto type_column = find_arrow_column(schema, "event_type");
    const auto payload_column = find_arrow_column(schema, "payload");
    if (!type_column || !payload_column) return std::nullopt;
    for (const int c : {*type_column, *payload_column}) {
      if (schema.field(c)->type()->id() != arrow::Type::STRING) return std::nullopt;
    }
    return std::vector<int>{std::min(*type_column, *payload_column), std::max(*type_column, *payload_column)};
  };
}

}  // namespace

CommandResult run_arrow_import(Executor& executor, cmd::ArrowImport& command) {
  auto format = resolve_arrow_format(command.format, command.file_path);
  if (!format) return std::unexpected(std::move(format.error()));
  if (command.collection && command.target != ArrowImportTarget::Vector) {
    return std::unexpected(ExecutorError::new_error("invalid_argument.executor.arrow_collection",
                                                    "a collection is only valid for a vector import"));
  }
  if (command.graph && command.target != ArrowImportTarget::Graph) {
    return std::unexpected(
        ExecutorError::new_error("invalid_argument.executor.arrow_graph", "a graph is only valid for a graph import"));
  }
  if (command.target == ArrowImportTarget::Graph) {
    auto result = import_arrow_graph(executor, command, *format);
    if (!result) return std::unexpected(std::move(result.error()));
    return Output::make(OutputKind::ArrowImportResult, std::move(*result));
  }
  // A kv import reads its cells through dictionaries where the file keeps
  // them (the same value in every row is then held once, not a million times).
  auto stream = open_arrow_stream(command.file_path, *format,
                                  command.target == ArrowImportTarget::Kv ? ArrowTextColumns::DictionariesKept
                                                                          : ArrowTextColumns::Dense,
                                  command.target == ArrowImportTarget::Json || command.target == ArrowImportTarget::Kv
                                      ? mapped_columns(command)
                                  : command.target == ArrowImportTarget::Event ? event_columns()
                                                                               : nullptr);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // Batches are read up to the first that holds a row: a file without any
  // is answered at once, whatever its columns.
  Batches ahead;
  while (ahead.empty() || ahead.back()->num_rows() == 0) {
    auto batch = (*stream)->next();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (!*batch) {
      ArrowImportResult empty{command.target, command.file_path, 0, 0, ahead.size()};
      return Output::make(OutputKind::ArrowImportResult, std::move(empty));
    }
    ahead.push_back(std::move(*batch));
  }
  const arrow::Schema& schema = *(*stream)->schema();
  BatchFeed feed(**stream, std::move(ahead));
  ArrowImportResult result{command.target, command.file_path, 0, 0, 0};

  CountsResult counts;
  if (command.target == ArrowImportTarget::Event) {
    // Every row is converted before the first event is appended.
    auto batches = feed.rest();
    if (!batches) return std::unexpected(std::move(batches.error()));
    counts = import_arrow_events(executor, command, schema, *batches);
  } else {
    auto mapping = build_arrow_column_mapping(schema, command.target, command.key_column, command.value_column);
    if (!mapping) return std::unexpected(std::move(mapping.error()));
    switch (command.target) {
      case ArrowImportTarget::Json: counts = import_arrow_json(executor, command, feed, *mapping); break;
      case ArrowImportTarget::Vector: {
        auto collection = require_present(command.collection, "invalid_argument.executor.arrow_collection",
                                          "vector Arrow import requires a collection");
        if (!collection) return std::unexpected(std::move(collection.error()));
        counts = import_arrow_vectors(executor, command, *collection, feed, (*stream)->total_rows(), *mapping);
        break;
      }
      default: counts = import_arrow_kv(executor, command, schema, feed, (*stream)->total_rows(), *mapping); break;
    }
  }
  if (!counts) return std::unexpected(std::move(counts.error()));
  result.rows_imported = counts->imported;
  result.rows_skipped = counts->skipped;
  result.batches_processed = counts->batches;
  return Output::make(OutputKind::ArrowImportResult, std::move(result));
}

}  // namespace velmor::executor::io
