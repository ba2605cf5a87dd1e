#pragma once
// A quick reader for the common shape of a JSON Lines file: one object per
// line whose members hold only strings, numbers, true, false or null (every
// kv, document and event export has it). It gives the table the Arrow JSON
// reader gives for such a file: columns in order of first appearance, all
// nullable; a column of only nulls is Null, of true/false Boolean, of
// integers within 64 bits Int64, of numbers with a fraction, an exponent or
// beyond 64 bits (mixed with integers or not) Float64, of texts Utf8; a
// member missing from a line is a null cell.
//
// Anything outside that shape gives no table, and the caller reads the file
// with the library, which then decides about it (its types and its errors):
// a nested value, a member whose kind changes between lines, a repeated
// member name, a text that could read as a timestamp, an escaped member name,
// a malformed number or string, text that is not UTF-8, a blank line, a CR
// line ending, a line without members, more than `max_columns` member names
// in all, and the like.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <arrow/type_fwd.h>

#include "core/function_ref.h"
#include "executor/io/arrow_input.h"

namespace velmor::executor::io {

// A text of that shape as record batches of at most kImportBatchRows rows
// each, read in two passes. open() reads the whole text once, checking every
// line and settling each column's type from all of them, but keeping no
// cell; next() then reads it again from its start and decodes one batch's
// rows at a time. Memory holds one batch of cells and a piece of the text,
// whatever the text's length, and the batches together hold the table the
// library reads from the text (its types, cells and column order).
class FlatJsonlReader {
 public:
  // Fills up to the given count of bytes at the given place with the text's
  // bytes from the given offset; how many it filled (0 at the end of the
  // text, below 0 when it cannot read).
  using Read = FunctionRef<std::int64_t(std::uint64_t, char*, std::size_t)>;

  // The first pass over the `total` bytes `read` gives. Null when the text
  // is not of the shape above, holds no line, or is not `total` bytes long:
  // the library then reads it and decides about it. With `pick` set, only
  // the columns it names in the whole text's schema are decoded, and the
  // schema holds those alone, in the text's order; the other columns are
  // read and checked as ever.
  static std::unique_ptr<FlatJsonlReader> open(const Read& read, std::size_t total, std::size_t max_columns,
                                               const ArrowColumnPick* pick = nullptr);
  ~FlatJsonlReader();

  const std::shared_ptr<arrow::Schema>& schema() const;
  // The rows of the whole text.
  std::uint64_t rows() const;
  // The next batch, read with `read` (the same text open() read); null past
  // the last. An error text when the text no longer reads as the first pass
  // read it (it changed in between) or no memory is left for a batch: no
  // batch follows it.
  std::expected<std::shared_ptr<arrow::RecordBatch>, std::string> next(const Read& read);

 private:
  struct State;
  explicit FlatJsonlReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmor::executor::io
