#pragma once
// The CSV and JSON Lines text of exported record batches. The library's own
// CSV writer quotes every string and prints 1.0 as 1, and it has no JSON
// writer; these keep CSV minimal-quoted with floats that read back as floats.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/status.h>
#include <arrow/type_fwd.h>

namespace velmor::executor::io {

// A CSV field: quoted (a quote doubled) when it holds a comma, a quote, a
// line feed or a carriage return, and when it is empty, so that only an
// absent (null) cell reads back as null.
void append_csv_text(std::string& out, std::string_view text);

// Floats keep a decimal point ("1.0") in the JSON layer's shortest form;
// NaN and the infinities are written NaN, inf and -inf.
void append_csv_float(std::string& out, double value);

// Refuses a batch holding a column of a nested type (lists, structs, maps,
// unions, dictionaries of such), which CSV cannot represent.
arrow::Status check_csv_columns(const arrow::Schema& schema);

// The columns of one record batch and their names, taken once for all of
// its rows: the batch hands out each column as a new shared pointer per call.
struct BatchColumns {
  explicit BatchColumns(const arrow::RecordBatch& batch);
  std::vector<std::shared_ptr<arrow::Array>> columns;
  std::vector<std::string> names;
  // Whether each name is written as a JSON key without an escape, decided
  // once rather than for every row.
  std::vector<bool> plain_names;
};

// The header line (column names and a line feed).
void append_csv_header(std::string& out, const arrow::Schema& schema);
// One record and its line feed; a null cell is an empty field.
void append_csv_row(std::string& out, const BatchColumns& batch, std::int64_t row);
void append_csv_row(std::string& out, const arrow::RecordBatch& batch, std::int64_t row);

// One JSON object (keys in schema order, null cells left out) and a line
// feed.
void append_jsonl_row(std::string& out, const BatchColumns& batch, std::int64_t row);
void append_jsonl_row(std::string& out, const arrow::RecordBatch& batch, std::int64_t row);

}  // namespace velmor::executor::io
