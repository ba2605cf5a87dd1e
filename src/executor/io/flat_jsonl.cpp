#include "executor/io/flat_jsonl.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/util/bitmap_builders.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/plain_run.h"
#include "core/json/quick_number.h"
#include "core/same_bytes.h"
#include "executor/io/export_memory.h"
#include "executor/io/utf8_check.h"

namespace velmor::executor::io {

// The parts of the reader, named (not anonymous) only because the reader's
// state, declared in the header, holds them.
namespace flat_jsonl_parts {

enum class CellKind : std::uint8_t { Null, True, False, Integer, Number, Text, List };

// One cell: a number (its value's bits in `bits`, an Int64 for Integer, a
// double for Number), a span of its column's text bytes, or a span of the
// column's list items.
struct Cell {
  std::uint64_t bits = 0;  // the number, or the offset of the span
  std::uint32_t length = 0;
  CellKind kind = CellKind::Null;
};

// The text bytes of one column, every text cell's decoded bytes in row
// order: they become the values buffer of the column's Utf8 array as they
// stand, so each text is copied once, from the file into its place.
class TextBytes {
 public:
  bool append(const char* data, std::size_t count) {
    if (count > capacity_ - size_ && !grow(count)) return false;
    if (count > 0) std::memcpy(data_ + size_, data, count);
    size_ += count;
    return true;
  }
  bool push_back(char c) {
    if (size_ == capacity_ && !grow(1)) return false;
    data_[size_++] = c;
    return true;
  }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  std::size_t spare() const { return capacity_ - size_; }
  // The room after the bytes, and taking `count` bytes written there as
  // the next ones (at most spare()).
  char* tail() { return data_ + size_; }
  void advance(std::size_t count) { size_ += count; }
  // Room for `total` bytes in all, when that is more than there is: a column
  // whose final size is known roughly grows once instead of doubling (and
  // copying) its way through the file.
  bool reserve(std::size_t total) { return total <= capacity_ || grow(total - size_); }
  std::string_view view(std::size_t offset, std::size_t count) const {
    return count == 0 ? std::string_view() : std::string_view(data_ + offset, count);
  }
  // The bytes as a buffer; the object is empty afterwards, and its next
  // bytes are expected to come to about as many (hint()).
  std::shared_ptr<arrow::Buffer> release() {
    hint_ = size_;
    if (!buffer_) {
      auto empty = arrow::AllocateBuffer(0);
      return empty.ok() ? std::shared_ptr<arrow::Buffer>(std::move(*empty)) : nullptr;
    }
    if (!buffer_->Resize(static_cast<std::int64_t>(size_), /*shrink_to_fit=*/false).ok()) return nullptr;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return std::move(buffer_);
  }
  // The size of the bytes last released, or the size expected of the
  // first ones (expect()); 0 before either.
  std::size_t hint() const { return hint_; }
  void expect(std::size_t bytes) { hint_ = bytes; }

 private:
  // Room for `count` more bytes, at least doubling.
  [[gnu::noinline]] bool grow(std::size_t count) {
    const std::size_t wanted = std::max({size_ + count, 2 * capacity_, std::size_t{4096}});
    if (!buffer_) {
      auto made = arrow::AllocateResizableBuffer(0, reader_memory_pool());
      if (!made.ok()) return false;
      buffer_ = std::move(*made);
    }
    if (!buffer_->Reserve(static_cast<std::int64_t>(wanted)).ok()) return false;
    data_ = reinterpret_cast<char*>(buffer_->mutable_data());
    capacity_ = static_cast<std::size_t>(buffer_->capacity());
    return true;
  }

  std::shared_ptr<arrow::ResizableBuffer> buffer_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t hint_ = 0;
};

// Rows are decoded this many at a time, into arrays that the batches handed
// out are slices of: each decoded run's arrays cost buffers of their own
// (and the pages they end in), and a run of eight batches holds a megabyte
// or two of an export's rows.
constexpr std::uint64_t kRunRows = 8 * static_cast<std::uint64_t>(kImportBatchRows);

// A file in which the texts of some chunk of this many rows of a picked
// column overflow the 32-bit offsets of one Utf8 array is left to the
// library, as it was when the reader built each text column in chunks of
// this many rows: which files it reads does not depend on how its rows are
// decoded. A multiple of kRunRows, so that each run lies within one chunk.
constexpr std::uint64_t kTextChunkRows = 64 * static_cast<std::uint64_t>(kImportBatchRows);
static_assert(kTextChunkRows % kRunRows == 0);

enum class ColumnKind : std::uint8_t { Null, Boolean, Int64, Float64, Text, List };

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::Null;
  ColumnKind item_kind = ColumnKind::Null;  // of a List column: Int64 or Float64
  // Of a List column: the numbers of every list in turn, each the bits of
  // its value in the item kind (integers met in a Float64 column converted
  // as they would be at the end).
  std::vector<std::uint64_t> items;
  std::uint64_t last_row = 0;  // 1 + the index of the last row naming it
  // Whether its cells are kept: while the file is surveyed no column is, and
  // while it is decoded only the picked ones; a column not kept is read and
  // checked as any other (its kind settled, its texts decoded) but holds no
  // cells.
  bool kept = false;
  // The cells of the batch being decoded.
  std::vector<Cell> cells;
  TextBytes text;  // of a Text column
  // Counted by the survey: the bytes of its texts in the whole file and in
  // the current chunk of kTextChunkRows rows, and the items of its lists.
  std::uint64_t text_bytes = 0;
  std::uint64_t chunk_text_bytes = 0;
  std::uint64_t list_items = 0;
  // Whether its texts or list items overflow what one array can hold (see
  // kTextChunkRows): a file whose decoded columns do is left to the library.
  bool too_large = false;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte of `word` below `limit` (at most 0x80), and
// possibly of bytes above the lowest such byte: the lowest bit set is exact.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t limit) {
  return (word - kEveryByte * limit) & ~word & kHighBits;
}

// The high bit of each quote, backslash or control byte of `word`, and
// possibly of bytes above the lowest one: the lowest bit set is exact.
constexpr std::uint64_t text_stops(std::uint64_t word) {
  return bytes_below(word ^ (kEveryByte * '"'), 1) | bytes_below(word ^ (kEveryByte * '\\'), 1) | bytes_below(word, 0x20);
}

// The bytes a text's word loop copies at a time (Parser::parse_text), and
// the bits of the stop mask each stands for.
#if defined(__SSE2__)
constexpr std::ptrdiff_t kTextStep = 16;
constexpr unsigned kStopBits = 1;
#else
constexpr std::ptrdiff_t kTextStep = 8;
constexpr unsigned kStopBits = 8;
#endif

// Copies kTextStep bytes from `from` to `to`: a mask whose lowest set bit
// (in units of kStopBits) marks the first quote, backslash or control byte
// among them, or 0.
inline std::uint64_t copy_text_step(const char* from, char* to) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
  return json::plain_stops16(v);
#else
  std::uint64_t word;
  std::memcpy(&word, from, 8);
  std::memcpy(to, &word, 8);
  return text_stops(word);
#endif
}

// Where the plain run of a text ends: the first quote, backslash or control
// byte from `at`, or `end`. Eight bytes at a time.
const char* end_of_plain_run(const char* at, const char* end) {
  while (end - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    const std::uint64_t stops = text_stops(word);
    if (stops != 0) return at + std::countr_zero(stops) / 8;
    at += 8;
  }
  while (at < end && *at != '"' && *at != '\\' && static_cast<unsigned char>(*at) >= 0x20) ++at;
  return at;
}

// Whether the library could read the text as a timestamp: it tries every
// text that starts as an ISO 8601 date does.
bool may_be_timestamp(std::string_view text) {
  return text.size() >= 5 && is_digit(text[0]) && is_digit(text[1]) && is_digit(text[2]) && is_digit(text[3]) &&
         text[4] == '-';
}

// The UTF-8 bytes of a code point into `out`; their count.
std::size_t encode_utf8(char* out, std::uint32_t code) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xc0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3f));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (code & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (code & 0x3f));
  return 4;
}

// Reads a text in two passes. The survey (parse()) reads every line and
// checks it, settling each column's kind from the whole text but keeping no
// cell; decoding (after start_decoding(), parse_rows()) reads the text again
// from its start, the columns and their kinds fixed, and keeps the cells of
// the chosen columns a batch at a time (take_batch()). A line that does not
// read while decoding as the survey read it (the text changed in between)
// fails the decoding.
class Parser {
 public:
  // `total` is the size of the whole text.
  Parser(std::size_t max_columns, std::size_t total) : max_columns_(max_columns), total_(total) {}

  // The survey: the lines of the next piece of the text, whole lines, the
  // last one ending the piece with its line feed or ending the text.
  bool parse(std::string_view piece) {
    begin_ = at_ = piece.data();
    end_ = piece.data() + piece.size();
    while (at_ < end_) {
      if (!parse_line()) return false;
    }
    return true;
  }
  // After the survey: whether the text held a row, and how many.
  bool any_rows() const { return rows_ > 0 && !columns_.empty(); }
  std::uint64_t rows() const { return rows_; }
  std::size_t column_count() const { return columns_.size(); }
  bool too_large(std::size_t column) const { return columns_[column].too_large; }

  // After the survey: decoding starts from the text's start, the columns in
  // `chosen` keeping cells, a batch of at most `batch_rows` rows at a time.
  void start_decoding(const std::vector<std::size_t>& chosen, std::uint64_t batch_rows) {
    const std::uint64_t surveyed = rows_;
    decoding_ = true;
    rows_ = 0;
    batch_rows_ = 0;
    expected_rows_ = static_cast<std::size_t>(batch_rows);
    for (const std::size_t c : chosen) {
      Column& column = columns_[c];
      column.kept = true;
      column.cells.reserve(static_cast<std::size_t>(batch_rows));
      // The first batch's texts are given room for about their share of the
      // whole; later batches take about what the one before took.
      if (surveyed > 0) {
        const auto share = static_cast<long double>(column.text_bytes) * static_cast<long double>(batch_rows) /
                           static_cast<long double>(surveyed);
        column.text.expect(static_cast<std::size_t>(std::min(share, static_cast<long double>(column.text_bytes))));
      }
    }
    for (Column& column : columns_) column.last_row = 0;
  }

  // Decoding: the whole lines of `piece` until the batch holds `limit` rows;
  // the bytes those lines took, or none when a line does not read as the
  // survey read it.
  std::optional<std::size_t> parse_rows(std::string_view piece, std::uint64_t limit) {
    begin_ = at_ = piece.data();
    end_ = piece.data() + piece.size();
    while (at_ < end_ && batch_rows_ < limit) {
      if (!parse_line()) return std::nullopt;
    }
    return static_cast<std::size_t>(at_ - begin_);
  }
  std::uint64_t batch_rows() const { return batch_rows_; }

  // The rows decoded since the last batch, in the `chosen` columns, as a
  // batch of `schema`; null when a buffer cannot be had.
  std::shared_ptr<arrow::RecordBatch> take_batch(const std::vector<std::size_t>& chosen,
                                                 const std::shared_ptr<arrow::Schema>& schema) {
    arrow::ArrayVector arrays;
    arrays.reserve(chosen.size());
    for (const std::size_t c : chosen) {
      Column& column = columns_[c];
      auto array = build_column(column, batch_rows_);
      if (!array) return nullptr;
      arrays.push_back(std::move(array));
      column.cells.clear();
    }
    const auto rows = static_cast<std::int64_t>(std::exchange(batch_rows_, 0));
    return arrow::RecordBatch::Make(schema, rows, std::move(arrays));
  }

  // The schema of every column, in order of first appearance, as the
  // survey found their kinds; or of the `chosen` ones.
  std::shared_ptr<arrow::Schema> schema() const {
    std::vector<std::size_t> all(columns_.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    return schema(all);
  }
  std::shared_ptr<arrow::Schema> schema(const std::vector<std::size_t>& chosen) const {
    arrow::FieldVector fields;
    fields.reserve(chosen.size());
    for (const std::size_t c : chosen) fields.push_back(arrow::field(columns_[c].name, type_of(columns_[c]), true));
    return arrow::schema(std::move(fields));
  }

 private:
  void skip_blanks() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t')) ++at_;
  }
  bool take(char c) {
    if (at_ >= end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  // take(c) after any blanks: most texts (every export's) have none there,
  // so the byte itself is looked at first.
  bool take_past_blanks(char c) {
    if (at_ < end_ && *at_ == c) {
      ++at_;
      return true;
    }
    skip_blanks();
    return take(c);
  }
  bool take_word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool parse_line() {
    if (!take_past_blanks('{')) return false;
    const std::uint64_t row = ++rows_;
    ++batch_rows_;
    std::size_t position = 0;
    skip_blanks();
    while (true) {
      if (!parse_member(row, position++)) return false;
      if (take_past_blanks('}')) break;
      if (!take(',')) return false;
      skip_blanks();
    }
    skip_blanks();
    if (at_ < end_ && !take('\n')) return false;
    for (auto& column : columns_) {
      if (column.last_row != row && column.kept) column.cells.push_back(Cell{});
    }
    if (!decoding_ && row % kTextChunkRows == 0) {
      for (auto& column : columns_) column.chunk_text_bytes = 0;
    }
    return true;
  }

  // The type each column's kind gives its array (build_column).
  static std::shared_ptr<arrow::DataType> type_of(const Column& column) {
    switch (column.kind) {
      case ColumnKind::Null: return arrow::null();
      case ColumnKind::Boolean: return arrow::boolean();
      case ColumnKind::Int64: return arrow::int64();
      case ColumnKind::Float64: return arrow::float64();
      case ColumnKind::Text: return arrow::utf8();
      case ColumnKind::List:
        return arrow::list(
            arrow::field("item", column.item_kind == ColumnKind::Int64 ? arrow::int64() : arrow::float64(), true));
    }
    return arrow::null();
  }

  // A member name without escapes, as a view of the text.
  bool parse_name(std::string_view& name) {
    if (!take('"')) return false;
    const char* start = at_;
    at_ = end_of_plain_run(at_, end_);
    if (at_ >= end_ || *at_ != '"') return false;  // a backslash or a control byte
    name = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  // The column the last line named at `position`, when the text goes on
  // with its name quoted: taken past it. A name already met holds nothing
  // parse_name refuses, so the same bytes here are the name it would read;
  // lines of one file mostly name the same members in the same order, and
  // this one comparison replaces both the scan of the name and its lookup.
  Column* predicted_name(std::size_t position) {
    if (position >= predicted_.size()) return nullptr;
    Column& guess = columns_[predicted_[position]];
    const std::size_t length = guess.name.size();
    if (static_cast<std::size_t>(end_ - at_) < length + 2 || at_[0] != '"' || at_[length + 1] != '"' ||
        !same_bytes(at_ + 1, guess.name.data(), length)) {
      return nullptr;
    }
    at_ += length + 2;
    return &guess;
  }

  Column* column_named(std::string_view name, std::size_t position) {
    // Lines of one file mostly name the same members in the same order.
    if (position < predicted_.size()) {
      Column& guess = columns_[predicted_[position]];
      if (guess.name == name) return &guess;
    }
    std::size_t index;
    if (auto found = index_.find(name); found != index_.end()) {
      index = found->second;
    } else {
      // Decoding meets only the names the survey met.
      if (decoding_ || columns_.size() == max_columns_) return nullptr;
      index = columns_.size();
      Column column;
      column.name = std::string(name);
      columns_.push_back(std::move(column));
      index_.emplace(std::string(name), index);
    }
    if (position < predicted_.size()) {
      predicted_[position] = index;
    } else {
      predicted_.push_back(index);
    }
    return &columns_[index];
  }

  bool parse_member(std::uint64_t row, std::size_t position) {
    Column* column = predicted_name(position);
    if (column == nullptr) {
      std::string_view name;
      if (!parse_name(name)) return false;
      column = column_named(name, position);
      if (column == nullptr) return false;  // too many names
    }
    if (!take_past_blanks(':')) return false;
    skip_blanks();
    if (column->last_row == row) return false;  // a repeated name
    column->last_row = row;
    Cell cell;
    const ColumnKind before = column->kind;
    if (!column->kept) {
      // Read and checked as a kept value would be: a text without escapes
      // is only looked over, any other decoded into scratch bytes dropped
      // at once, and so are a list's items.
      if (at_ < end_ && *at_ == '"') {
        if (!look_over_text(cell)) return false;
      } else {
        left_out_text_.clear();
        const bool read = parse_value(*column, cell, left_out_text_);
        column->items.clear();
        if (!read) return false;
      }
      if (!settle_kind(column->kind, cell)) return false;
      if (decoding_) return column->kind == before;
      count_cell(*column, cell);
      return true;
    }
    if (!parse_value(*column, cell, column->text)) return false;
    if (!settle_kind(column->kind, cell) || column->kind != before) return false;
    column->cells.push_back(cell);
    return true;
  }

  // The survey's counts of a column's texts and list items.
  static void count_cell(Column& column, const Cell& cell) {
    constexpr auto kArrayMost = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (cell.kind == CellKind::Text) {
      column.text_bytes += cell.length;
      column.chunk_text_bytes += cell.length;
      if (column.chunk_text_bytes > kArrayMost) column.too_large = true;
    } else if (cell.kind == CellKind::List) {
      column.list_items += cell.length;
      if (column.list_items > kArrayMost) column.too_large = true;
    }
  }

  // The kind of a column (or of a list column's items) once it holds the cell.
  static bool settle_kind(ColumnKind& kind, const Cell& cell) {
    ColumnKind wanted;
    switch (cell.kind) {
      case CellKind::Null: return true;
      case CellKind::True:
      case CellKind::False: wanted = ColumnKind::Boolean; break;
      case CellKind::Integer: wanted = ColumnKind::Int64; break;
      case CellKind::Number: wanted = ColumnKind::Float64; break;
      case CellKind::List: wanted = ColumnKind::List; break;
      default: wanted = ColumnKind::Text; break;
    }
    if (kind == wanted || kind == ColumnKind::Null) {
      kind = wanted;
      return true;
    }
    // Integers and other numbers share one Float64 column.
    if (kind == ColumnKind::Int64 && wanted == ColumnKind::Float64) {
      kind = ColumnKind::Float64;
      return true;
    }
    return kind == ColumnKind::Float64 && wanted == ColumnKind::Int64;
  }

  // A list of numbers, none null and at least one: its numbers go to the
  // column's items.
  bool parse_list(Column& column, Cell& cell) {
    ++at_;  // the opening bracket
    const std::size_t first = column.items.size();
    skip_blanks();
    while (true) {
      Cell item;
      const ColumnKind before = column.item_kind;
      if (before == ColumnKind::Float64 && parse_fraction(item)) {
        column.items.push_back(item.bits);
      } else {
        if (!parse_number(item) || !settle_kind(column.item_kind, item)) return false;
        if (decoding_ && column.item_kind != before) return false;
        if (before == ColumnKind::Int64 && column.item_kind == ColumnKind::Float64) {
          for (std::uint64_t& held : column.items) held = std::bit_cast<std::uint64_t>(number_of(integer_cell(held)));
        }
        column.items.push_back(column.item_kind == ColumnKind::Float64 ? std::bit_cast<std::uint64_t>(number_of(item))
                                                                        : item.bits);
      }
      skip_blanks();
      if (take(']')) break;
      if (!take(',')) return false;
      skip_blanks();
    }
    const std::size_t count = column.items.size() - first;
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    if (first == 0 && column.kept) {
      // The batch's first list: lists of one column are mostly of one
      // length (an embedding's), so the items of every row are given room
      // at once rather than doubled (and copied) through the file. Each
      // item takes two bytes of the text at least, which bounds the guess.
      const std::size_t bound = total_ / 2 + 1;
      const std::size_t rows = expected_rows_;
      column.items.reserve(rows != 0 && count > bound / rows ? bound : std::min(bound, count * rows));
    }
    cell = Cell{first, static_cast<std::uint32_t>(count), CellKind::List};
    return true;
  }

  // An item of a list whose items are already numbers with a fraction: a
  // number with a fraction or an exponent (every later number of an
  // embedding) read by the quick reader alone, as parse_number would read
  // it, without first trying it as an integer or walking its digits again.
  // An integer, or a number the quick reader declines, is left to
  // parse_number.
  bool parse_fraction(Cell& cell) {
    if (at_ >= end_) return false;
    const auto quick = json::read_quick_number(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                                               static_cast<std::size_t>(at_ - begin_));
    if (!quick) return false;
    // The quick reader took a whole token of the grammar: it is an integer
    // exactly when a sign and digits are all of it.
    const char* token_end = begin_ + quick->end;
    const char* p = at_ + (*at_ == '-' ? 1 : 0);
    while (p < token_end && is_digit(*p)) ++p;
    if (p == token_end) return false;
    at_ = token_end;
    cell = Cell{std::bit_cast<std::uint64_t>(quick->value), 0, CellKind::Number};
    return true;
  }

  bool parse_value(Column& column, Cell& cell, TextBytes& text) {
    if (at_ >= end_) return false;
    switch (*at_) {
      case '"': return parse_text(text, cell);
      case '[': return parse_list(column, cell);
      case 't': cell.kind = CellKind::True; return take_word("true");
      case 'f': cell.kind = CellKind::False; return take_word("false");
      case 'n': cell.kind = CellKind::Null; return take_word("null");
      default: return parse_number(cell);
    }
  }

  // An integer of at most 18 digits without a leading zero (every version,
  // time and count the exporters write), read in one pass: it fits 64
  // signed bits as it stands. Anything else, "-0" included, is left to
  // parse_number's full reading.
  [[gnu::always_inline]] bool parse_short_integer(Cell& cell) {
    constexpr std::ptrdiff_t kDigits = 18;
    const char* p = at_;
    const bool negative = p < end_ && *p == '-';
    if (negative) ++p;
    const char* first = p;
    std::uint64_t value = 0;
    while (p < end_ && is_digit(*p) && p - first <= kDigits) value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
    const std::ptrdiff_t count = p - first;
    if (count == 0 || count > kDigits || (count > 1 && *first == '0') || (negative && value == 0)) return false;
    if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    at_ = p;
    const auto signed_value = static_cast<std::int64_t>(value);
    cell = Cell{std::bit_cast<std::uint64_t>(negative ? -signed_value : signed_value), 0, CellKind::Integer};
    return true;
  }

  // JSON's number grammar; an integer that fits 64 signed bits is Integer,
  // any other number Number.
  bool parse_number(Cell& cell) { return parse_short_integer(cell) || parse_other_number(cell); }

  // parse_number past a number parse_short_integer declines: a call of its
  // own, so that the short integers of every line (versions, times, counts)
  // pay nothing for the registers and stack this reading takes.
  [[gnu::noinline]] bool parse_other_number(Cell& cell) {
    const char* start = at_;
    const std::string_view whole(begin_, static_cast<std::size_t>(end_ - begin_));
    // A number with a fraction or an exponent (every number of an
    // embedding) is read by the quick reader alone: a number it takes is a
    // whole token of the grammar, so the digits are not walked twice. An
    // integer, or a number it declines, is read below.
    if (const auto quick = json::read_quick_number(whole, static_cast<std::size_t>(start - begin_))) {
      const char* token_end = begin_ + quick->end;
      if (std::find_if(start, token_end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) != token_end) {
        at_ = token_end;
        cell = Cell{std::bit_cast<std::uint64_t>(quick->value), 0, CellKind::Number};
        return true;
      }
    }
    take('-');
    if (take('0')) {
    } else if (at_ < end_ && is_digit(*at_)) {
      while (at_ < end_ && is_digit(*at_)) ++at_;
    } else {
      return false;
    }
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (at_ >= end_ || !is_digit(*at_)) return false;
      while (at_ < end_ && is_digit(*at_)) ++at_;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      integer = false;
      ++at_;
      if (!take('+')) take('-');
      if (at_ >= end_ || !is_digit(*at_)) return false;
      while (at_ < end_ && is_digit(*at_)) ++at_;
    }
    const std::string_view number(start, static_cast<std::size_t>(at_ - start));
    // "-0" is the integer 0 to the library, but the float -0 once its column
    // holds other numbers: left to the library.
    if (number == "-0") return false;
    if (integer) {
      std::int64_t value;
      const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (error == std::errc() && end == number.data() + number.size()) {
        cell = Cell{std::bit_cast<std::uint64_t>(value), 0, CellKind::Integer};
        return true;
      }
    }
    // The common decimals are read by the quick reader, which rounds as
    // std::from_chars does; it declines the rest for the library to read.
    if (const auto quick = json::read_quick_number(whole, static_cast<std::size_t>(start - begin_));
        quick && begin_ + quick->end == at_) {
      cell = Cell{std::bit_cast<std::uint64_t>(quick->value), 0, CellKind::Number};
      return true;
    }
    // A magnitude beyond the double range is refused by the library.
    double value;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return false;
    cell = Cell{std::bit_cast<std::uint64_t>(value), 0, CellKind::Number};
    return true;
  }

  // A text, decoded into its column's bytes.
  bool parse_text(TextBytes& out, Cell& cell) {
    if (out.spare() < kTextSlack) {
      // A batch takes about what the one before it took, the first about its
      // share of the whole column's texts.
      const std::size_t wanted = std::max(out.hint() + out.hint() / 8 + kTextSlack, 2 * out.size() + kTextSlack);
      if (!out.reserve(wanted)) return false;
    }
    ++at_;  // the opening quote
    const std::size_t offset = out.size();
    while (true) {
      if (end_ - at_ >= kTextStep && out.spare() >= static_cast<std::size_t>(kTextStep)) {
        // kTextStep bytes copied before it is known where the run stops: only
        // those before the stop are taken. A text with many escapes (a JSON
        // document held as a string) has short runs, each otherwise a copy
        // call of its own. The escapes that stand for one byte of their own
        // (\" \\ \/, every escape of a document held as a string) are
        // decoded here too. The positions are held in locals while bytes
        // are stored through `to`, which could otherwise alias them and
        // have them reloaded at every step.
        const char* from = at_;
        const char* const end = end_;
        char* const start = out.tail();
        char* to = start;
        char* const room_end = start + out.spare();
        std::uint64_t stops = 0;
        while (end - from >= kTextStep && room_end - to >= kTextStep) {
          stops = copy_text_step(from, to);
          if (stops == 0) {
            from += kTextStep;
            to += kTextStep;
            continue;
          }
#if defined(__SSE2__)
          // The window's mask marks every stop in it exactly, so its later
          // stops are taken from the mask too rather than by loading and
          // classifying the bytes after each escape again: the bytes after
          // an escape are copied into place by a plain 16-byte copy whose
          // address the mask alone gives, and the next stop follows from
          // the mask in a few cycles instead of a load and a compare each.
          const char* const window = from;
          const auto window_stops = static_cast<unsigned>(stops);
          while (true) {
            const char* const stop = window + std::countr_zero(stops);
            to += stop - from;
            from = stop;
            if (*from != '\\' || end - from < 2) break;
            const char escaped = from[1];
            if (escaped != '"' && escaped != '\\' && escaped != '/') break;
            *to++ = escaped;  // room: the copy left at least kTextStep - run bytes
            from += 2;
            stops = 0;
            if (end - from < kTextStep || room_end - to < kTextStep) break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
            const auto past = static_cast<unsigned>(from - window);
            if (past >= static_cast<unsigned>(kTextStep)) break;  // the escaped byte was the window's last
            stops = window_stops & (~0u << past);
            if (stops == 0) {
              // The rest of the window is plain and now in place.
              to += window + kTextStep - from;
              from = window + kTextStep;
              break;
            }
          }
          if (stops != 0) break;
#else
          const auto run = static_cast<std::size_t>(std::countr_zero(stops)) / kStopBits;
          from += run;
          to += run;
          if (*from != '\\' || end - from < 2) break;
          const char escaped = from[1];
          if (escaped != '"' && escaped != '\\' && escaped != '/') break;
          *to++ = escaped;  // room: the run left at least kTextStep - run bytes
          from += 2;
          stops = 0;
#endif
        }
        out.advance(static_cast<std::size_t>(to - start));
        at_ = from;
        // Out of bytes or room before a stop: the bytewise step below.
        if (stops == 0) continue;
      } else {
        const char* run = at_;
        at_ = end_of_plain_run(at_, end_);
        if (!out.append(run, static_cast<std::size_t>(at_ - run))) return false;
        if (at_ >= end_) return false;
      }
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') break;
      if (c < 0x20) return false;
      // A backslash.
      ++at_;
      if (at_ >= end_) return false;
      char decoded;
      switch (*at_++) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
          std::uint32_t code;
          if (!read_hex4(code)) return false;
          if (code == 0 || (code >= 0xdc00 && code <= 0xdfff)) return false;
          if (code >= 0xd800 && code <= 0xdbff) {
            std::uint32_t low;
            if (!take('\\') || !take('u') || !read_hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          }
          char encoded[4];
          const std::size_t width = encode_utf8(encoded, code);
          if (!out.append(encoded, width)) return false;
          continue;
        }
        default: return false;
      }
      if (!out.push_back(decoded)) return false;
    }
    ++at_;  // the closing quote
    const std::size_t length = out.size() - offset;
    if (length > std::numeric_limits<std::uint32_t>::max() || may_be_timestamp(out.view(offset, length))) return false;
    cell = Cell{offset, static_cast<std::uint32_t>(length), CellKind::Text};
    return true;
  }

  // A text of a left-out column, checked as parse_text checks it without
  // copying it anywhere: one without escapes is its own bytes; one whose
  // escapes each stand for one byte (every escape of a document held as a
  // string) is measured where it lies (measure_short_escapes); any other is
  // decoded into scratch bytes.
  bool look_over_text(Cell& cell) {
    const char* start = at_ + 1;  // past the opening quote
    const char* stop = start + json::plain_run(std::string_view(start, static_cast<std::size_t>(end_ - start)));
    std::size_t dropped = 0;
    if (stop < end_ && *stop == '\\') {
      switch (measure_short_escapes(stop, dropped)) {
        case Measured::Closed: break;
        case Measured::Refused: return false;
        case Measured::Other: stop = end_; break;  // decoded below
      }
    }
    if (stop >= end_ || *stop != '"') {
      left_out_text_.clear();
      return parse_text(left_out_text_, cell);
    }
    // A one-byte escape decodes to none of a date's bytes, so the text reads
    // as a timestamp exactly when its first bytes as they stand do.
    const std::string_view text(start, static_cast<std::size_t>(stop - start));
    const std::size_t length = text.size() - dropped;
    if (length > std::numeric_limits<std::uint32_t>::max() || may_be_timestamp(text)) return false;
    at_ = stop + 1;
    cell = Cell{0, static_cast<std::uint32_t>(length), CellKind::Text};
    return true;
  }

  enum class Measured : std::uint8_t { Closed, Refused, Other };

  // From the backslash at `stop`, the rest of a text whose escapes are all
  // of one byte (\" \\ \/ \b \f \n \r \t): Closed with `stop` at its closing
  // quote and `dropped` the bytes its escapes leave out when decoded,
  // Refused where parse_text refuses it (a control byte, an unknown escape,
  // no closing quote), Other at a \u escape, whose decoding parse_text
  // judges. Sixteen bytes are classified at a time and each of their stops
  // taken from the one mask rather than by reading the bytes again at each
  // stop, as decoding into scratch bytes does (a document held as a string
  // stops every few bytes).
  Measured measure_short_escapes(const char*& stop, std::size_t& dropped) const {
    // The stop at `p`, a quote, a backslash or a control byte: whether the
    // text goes on after it, at `next`.
    const auto step = [&](const char* p, const char*& next) -> std::optional<Measured> {
      if (*p != '\\') {
        if (*p != '"') return Measured::Refused;  // a control byte
        stop = p;
        return Measured::Closed;
      }
      if (p + 1 == end_) return Measured::Refused;
      switch (kEscapeKinds[static_cast<unsigned char>(p[1])]) {
        case EscapeKind::OneByte: break;
        case EscapeKind::Unicode: return Measured::Other;
        case EscapeKind::None: return Measured::Refused;
      }
      ++dropped;
      next = p + 2;
      return std::nullopt;
    };
    const char* at = stop;
#if defined(__SSE2__)
    while (end_ - at >= 16) {
      const char* const window = at;
      unsigned stops = json::plain_stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(window)));
      at = window + 16;
      while (stops != 0) {
        const char* next = nullptr;
        if (auto done = step(window + std::countr_zero(stops), next)) return *done;
        const auto past = static_cast<unsigned>(next - window);
        if (past >= 16) {
          // The escaped byte was the window's last: the next window starts past it.
          at = next;
          break;
        }
        stops &= ~0u << past;  // the escaped byte is no stop of its own
      }
    }
#endif
    while ((at = end_of_plain_run(at, end_)) < end_) {
      const char* next = nullptr;
      if (auto done = step(at, next)) return *done;
      at = next;
    }
    return Measured::Refused;
  }

  // What parse_text makes of the byte after a backslash.
  enum class EscapeKind : std::uint8_t { None, OneByte, Unicode };
  static constexpr std::array<EscapeKind, 256> kEscapeKinds = [] {
    std::array<EscapeKind, 256> kinds{};
    for (const char c : std::string_view("\"\\/bfnrt")) kinds[static_cast<unsigned char>(c)] = EscapeKind::OneByte;
    kinds['u'] = EscapeKind::Unicode;
    return kinds;
  }();

  // When a text column's room runs this low, its final size is projected.
  static constexpr std::size_t kTextSlack = 256;

  bool read_hex4(std::uint32_t& code) {
    if (end_ - at_ < 4) return false;
    const auto [end, error] = std::from_chars(at_, at_ + 4, code, 16);
    if (error != std::errc() || end != at_ + 4) return false;
    at_ += 4;
    return true;
  }

  static std::int64_t integer_of(const Cell& cell) { return std::bit_cast<std::int64_t>(cell.bits); }
  static Cell integer_cell(std::uint64_t bits) { return Cell{bits, 0, CellKind::Integer}; }
  // Integers in a Float64 column: converted as the library converts their
  // digits, to the nearest double.
  static double number_of(const Cell& cell) {
    return cell.kind == CellKind::Integer ? static_cast<double>(integer_of(cell)) : std::bit_cast<double>(cell.bits);
  }

  template <class Builder, class Append>
  std::shared_ptr<arrow::Array> build_with(Builder& builder, const Column& column, Append&& append) const {
    if (!builder.Reserve(static_cast<std::int64_t>(column.cells.size())).ok()) return nullptr;
    for (const Cell& cell : column.cells) {
      if (cell.kind == CellKind::Null) {
        builder.UnsafeAppendNull();
      } else {
        append(cell);
      }
    }
    std::shared_ptr<arrow::Array> array;
    if (!builder.Finish(&array).ok()) return nullptr;
    return array;
  }

  // List items held as value bits, as an array of their kind. An item is
  // never null, so the array has no validity bitmap (as a builder given no
  // null leaves it), and its values are the held bits themselves: the
  // vector becomes the array's buffer, rather than each item being appended
  // with a validity bit into fresh memory. The column gives its items up.
  template <class Builder, class Value>
  static std::shared_ptr<arrow::Array> build_items(std::vector<std::uint64_t>& bits) {
    static_assert(sizeof(Value) == sizeof(std::uint64_t));
    const auto length = static_cast<std::int64_t>(bits.size());
    using ArrowType = typename Builder::TypeClass;
    return std::make_shared<typename arrow::TypeTraits<ArrowType>::ArrayType>(
        length, arrow::Buffer::FromVector(std::exchange(bits, {})));
  }

  // list<item: int64 or double>, the items nullable as the library declares them.
  std::shared_ptr<arrow::Array> build_lists(Column& column) const {
    if (column.items.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return nullptr;
    std::shared_ptr<arrow::Array> items;
    if (column.item_kind == ColumnKind::Int64) {
      items = build_items<arrow::Int64Builder, std::int64_t>(column.items);
    } else {
      items = build_items<arrow::DoubleBuilder, double>(column.items);
    }
    arrow::Int32Builder offsets;
    if (!offsets.Reserve(static_cast<std::int64_t>(column.cells.size()) + 1).ok()) return nullptr;
    std::int32_t end = 0;
    std::int64_t nulls = 0;
    offsets.UnsafeAppend(0);
    std::vector<std::uint8_t> valid;
    valid.reserve(column.cells.size());
    for (const Cell& cell : column.cells) {
      if (cell.kind == CellKind::List) end += static_cast<std::int32_t>(cell.length);
      valid.push_back(cell.kind == CellKind::List);
      nulls += cell.kind != CellKind::List;
      offsets.UnsafeAppend(end);
    }
    std::shared_ptr<arrow::Array> offset_array;
    if (!offsets.Finish(&offset_array).ok()) return nullptr;
    std::shared_ptr<arrow::Buffer> bitmap;
    if (nulls > 0) {
      auto made = arrow::internal::BytesToBits(valid);
      if (!made.ok()) return nullptr;
      bitmap = std::move(*made);
    }
    const auto type = arrow::list(arrow::field("item", items->type(), true));
    return std::make_shared<arrow::ListArray>(type, static_cast<std::int64_t>(column.cells.size()),
                                              offset_array->data()->buffers[1], items, bitmap, nulls);
  }

  // The column's text bytes as the values of a Utf8 array, in place: the
  // cells hold consecutive spans of them, in row order.
  static std::shared_ptr<arrow::Array> build_texts(Column& column) {
    return build_texts(std::span(column.cells), column.text.release());
  }

  static std::shared_ptr<arrow::Array> build_texts(std::span<const Cell> cells, std::shared_ptr<arrow::Buffer> values) {
    if (!values || values->size() > std::numeric_limits<std::int32_t>::max()) return nullptr;
    const auto rows = static_cast<std::int64_t>(cells.size());
    // The offsets live as long as the texts, kept by the import's tables:
    // from the reader's pool, as the texts are, not the default one.
    auto offsets = arrow::AllocateBuffer((rows + 1) * static_cast<std::int64_t>(sizeof(std::int32_t)),
                                         reader_memory_pool());
    if (!offsets.ok()) return nullptr;
    auto* offset = reinterpret_cast<std::int32_t*>((*offsets)->mutable_data());
    std::vector<std::uint8_t> valid(cells.size());
    std::int64_t nulls = 0;
    std::int32_t end = 0;
    offset[0] = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const Cell& cell = cells[i];
      const bool present = cell.kind == CellKind::Text;
      valid[i] = present;
      nulls += present ? 0 : 1;
      if (present) end += static_cast<std::int32_t>(cell.length);
      offset[i + 1] = end;
    }
    std::shared_ptr<arrow::Buffer> bitmap;
    if (nulls > 0) {
      auto made = arrow::internal::BytesToBits(valid);
      if (!made.ok()) return nullptr;
      bitmap = std::move(*made);
    }
    return std::make_shared<arrow::StringArray>(rows, std::shared_ptr<arrow::Buffer>(std::move(*offsets)),
                                                std::move(values), bitmap, nulls);
  }

  std::shared_ptr<arrow::Array> build_column(Column& column, std::uint64_t rows) const {
    switch (column.kind) {
      case ColumnKind::List: return build_lists(column);
      case ColumnKind::Null: return std::make_shared<arrow::NullArray>(static_cast<std::int64_t>(rows));
      case ColumnKind::Boolean: {
        arrow::BooleanBuilder builder;
        return build_with(builder, column, [&](const Cell& cell) { builder.UnsafeAppend(cell.kind == CellKind::True); });
      }
      case ColumnKind::Int64: {
        arrow::Int64Builder builder;
        return build_with(builder, column, [&](const Cell& cell) { builder.UnsafeAppend(integer_of(cell)); });
      }
      case ColumnKind::Float64: {
        arrow::DoubleBuilder builder;
        return build_with(builder, column, [&](const Cell& cell) { builder.UnsafeAppend(number_of(cell)); });
      }
      case ColumnKind::Text: return build_texts(column);
    }
    return nullptr;
  }

  std::size_t max_columns_;
  std::size_t total_;
  bool decoding_ = false;
  TextBytes left_out_text_;      // the decoded text of a left-out cell
  // The piece being parsed.
  const char* begin_ = nullptr;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  std::size_t expected_rows_ = 0;  // the rows of a batch, while decoding
  std::uint64_t rows_ = 0;
  std::uint64_t batch_rows_ = 0;
  std::vector<Column> columns_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::vector<std::size_t> predicted_;  // the column at each member position of the last line
};

// The bytes a read asks for at a time: lines are parsed a piece at a time
// from one buffer, the part line at a piece's end carried over to the next,
// so the text is never held whole. A line feed is a byte of its own in
// UTF-8, so no character straddles two pieces.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The bytes of a text read into a buffer from its start, a piece at a time.
class Pieces {
 public:
  explicit Pieces(std::size_t total) : total_(total), buffer_(std::min(std::max<std::size_t>(total, 1), kPieceBytes)) {}

  // The whole lines held and not taken yet (all the bytes at the end of the
  // text): empty when more must be read first.
  std::string_view lines() const {
    const std::string_view bytes(buffer_.data() + start_, held_ - start_);
    return bytes.substr(0, ended_ ? bytes.size() : bytes.rfind('\n') + 1);  // npos + 1 == 0: no whole line yet
  }
  // Whether the lines from the last checked byte up to `end` bytes into
  // lines() are UTF-8 (each byte is checked once).
  bool valid_up_to(std::size_t end) {
    const std::size_t to = start_ + end;
    if (to <= checked_) return true;
    const auto* data = reinterpret_cast<const std::uint8_t*>(buffer_.data());
    const bool valid = !find_utf8_fault(std::span(data + checked_, to - checked_));
    checked_ = to;
    return valid;
  }
  void take(std::size_t count) { start_ += count; }
  bool ended() const { return ended_; }
  // Reads the next piece after the bytes held, which move to the buffer's
  // start; false when the read fails or the text runs past `total` bytes.
  bool read_more(const FlatJsonlReader::Read& read) {
    std::memmove(buffer_.data(), buffer_.data() + start_, held_ - start_);
    held_ -= start_;
    checked_ -= std::min(checked_, start_);
    start_ = 0;
    if (held_ == buffer_.size()) buffer_.resize(2 * buffer_.size());  // a line longer than the buffer
    const std::int64_t got = read(offset_, buffer_.data() + held_, buffer_.size() - held_);
    if (got < 0) return false;
    ended_ = got == 0;
    offset_ += static_cast<std::uint64_t>(got);
    held_ += static_cast<std::size_t>(got);
    return offset_ <= total_;
  }
  // After the end: whether the text was `total` bytes long.
  bool whole() const { return ended_ && offset_ == total_; }

 private:
  std::size_t total_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;    // the first byte not taken
  std::size_t held_ = 0;     // the bytes read into the buffer
  std::size_t checked_ = 0;  // the bytes from the buffer's start checked as UTF-8
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

}  // namespace flat_jsonl_parts

using flat_jsonl_parts::Parser;
using flat_jsonl_parts::Pieces;
using flat_jsonl_parts::kRunRows;

struct FlatJsonlReader::State {
  State(std::size_t max_columns, std::size_t total) : total(total), parser(max_columns, total) {}
  std::size_t total;
  Parser parser;
  std::optional<Pieces> pieces;  // of the second pass, once it starts
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::size_t> chosen;
  std::uint64_t rows = 0;
  bool decoding = false;
  bool done = false;
  // The rows decoded last, handed out a batch at a time as slices of it.
  std::shared_ptr<arrow::RecordBatch> run;
  std::int64_t run_at = 0;
};

FlatJsonlReader::FlatJsonlReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
FlatJsonlReader::~FlatJsonlReader() = default;

std::unique_ptr<FlatJsonlReader> FlatJsonlReader::open(const Read& read, std::size_t total, std::size_t max_columns,
                                                       const ArrowColumnPick* pick) {
  auto state = std::make_unique<State>(max_columns, total);
  {
    Pieces pieces(total);
    do {
      if (!pieces.read_more(read)) return nullptr;
      const std::string_view lines = pieces.lines();
      if (lines.empty()) continue;
      if (!pieces.valid_up_to(lines.size()) || !state->parser.parse(lines)) return nullptr;
      pieces.take(lines.size());
    } while (!pieces.ended());
    if (!pieces.whole() || !state->parser.any_rows()) return nullptr;
  }
  Parser& parser = state->parser;
  std::vector<std::size_t> all(parser.column_count());
  std::iota(all.begin(), all.end(), std::size_t{0});
  state->chosen = all;
  if (pick != nullptr && *pick) {
    // Indices the whole text's schema does not have pick nothing: every
    // column is read.
    if (const auto picked = (*pick)(*parser.schema());
        picked && std::ranges::all_of(*picked, [&](int c) { return c >= 0 && static_cast<std::size_t>(c) < all.size(); })) {
      state->chosen.assign(picked->begin(), picked->end());
    }
  }
  if (std::ranges::any_of(state->chosen, [&](std::size_t c) { return parser.too_large(c); })) return nullptr;
  state->schema = parser.schema(state->chosen);
  state->rows = parser.rows();
  return std::unique_ptr<FlatJsonlReader>(new FlatJsonlReader(std::move(state)));
}

const std::shared_ptr<arrow::Schema>& FlatJsonlReader::schema() const { return state_->schema; }
std::uint64_t FlatJsonlReader::rows() const { return state_->rows; }

std::expected<std::shared_ptr<arrow::RecordBatch>, std::string> FlatJsonlReader::next(const Read& read) {
  State& state = *state_;
  if (state.run && state.run_at < state.run->num_rows()) {
    const std::int64_t rows = std::min(kImportBatchRows, state.run->num_rows() - state.run_at);
    auto slice = state.run->Slice(state.run_at, rows);
    state.run_at += rows;
    return slice;
  }
  state.run = nullptr;
  state.run_at = 0;
  if (state.done) return nullptr;
  if (!state.decoding) {
    state.decoding = true;
    state.parser.start_decoding(state.chosen, kRunRows);
    state.pieces.emplace(state.total);
  }
  Pieces& pieces = *state.pieces;
  const auto changed = [&]() -> std::expected<std::shared_ptr<arrow::RecordBatch>, std::string> {
    state.done = true;
    return std::unexpected(std::string("the file changed while it was read"));
  };
  const auto batch = [&]() -> std::expected<std::shared_ptr<arrow::RecordBatch>, std::string> {
    auto made = state.parser.take_batch(state.chosen, state.schema);
    if (!made) {
      state.done = true;
      return std::unexpected(std::string("out of memory for a batch of the file's rows"));
    }
    state.run = std::move(made);
    return next(read);
  };
  while (true) {
    const std::string_view lines = pieces.lines();
    if (!lines.empty()) {
      if (!pieces.valid_up_to(lines.size())) return changed();
      const auto taken = state.parser.parse_rows(lines, kRunRows);
      if (!taken) return changed();
      pieces.take(*taken);
      if (state.parser.batch_rows() == kRunRows) return batch();
      continue;  // every whole line held was taken
    }
    if (pieces.ended()) break;
    if (!pieces.read_more(read)) {
      state.done = true;
      return std::unexpected(std::string("the file could not be read again, or it grew"));
    }
  }
  if (!pieces.whole() || state.parser.rows() != state.rows) return changed();
  if (state.parser.batch_rows() > 0) return batch();
  state.done = true;
  return nullptr;
}
}  // namespace velmor::executor::io
