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
#include <memory>
#include <string_view>

#include <arrow/type_fwd.h>

#include "core/function_ref.h"
#include "executor/io/arrow_input.h"

namespace velmor::executor::io {

// Null when the text is not of the shape above (or holds no line).
std::shared_ptr<arrow::Table> read_flat_jsonl(std::string_view text, std::size_t max_columns);

// The same for a text of `total` bytes taken in pieces from `read`, which
// fills up to the given count of bytes at the given place and returns how
// many it filled (0 at the end of the text, below 0 when it cannot read):
// the same table, or null, as read_flat_jsonl of the whole text, without
// ever holding the whole text. Null too when the text read is not `total`
// bytes long.
std::shared_ptr<arrow::Table> read_flat_jsonl_pieces(const FunctionRef<std::int64_t(char*, std::size_t)>& read,
                                                     std::size_t total, std::size_t max_columns);

// The same, with only the columns `pick` names (when it is set and names
// some) built, asked of the whole text's schema: the table then holds those
// columns alone, in the text's order. Columns the pick leaves out of the
// first line's schema are read and checked as ever but keep no cells, so
// the text's shape is judged exactly as without a pick. When the whole
// text's pick names a column left out after the first line (its lines
// disagree on their members), null with `repick` set: read again without
// the pick.
std::shared_ptr<arrow::Table> read_flat_jsonl_pieces(const FunctionRef<std::int64_t(char*, std::size_t)>& read,
                                                     std::size_t total, std::size_t max_columns,
                                                     const ArrowColumnPick* pick, bool& repick);

}  // namespace velmor::executor::io
