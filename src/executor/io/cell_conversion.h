#pragma once
// Turning the cells of an imported record batch into the program's values:
// text, bytes under an encoding, JSON values and documents, embeddings, and
// whole rows into kv keys and values, JSON objects and vector metadata.
// Every function is pure; `row` is always below the batch's row count.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/json/value.h"
#include "executor/command/records/bytes.h"
#include "executor/errors/executor_error.h"
#include "executor/io/column_mapping.h"

namespace velmor::executor::io {

// Utf8 and LargeUtf8 cells as they are, a null cell as "", any other cell
// in the library's display form.
std::expected<std::string, ExecutorError> arrow_cell_to_text(const arrow::Array& array, std::int64_t row);

// A null cell gives no bytes. Without an encoding (or "utf8"), Binary cells
// give their bytes and other cells their text's bytes; "base64" decodes the
// text. Any other encoding is refused.
std::expected<Bytes, ExecutorError> arrow_cell_to_bytes(const arrow::Array& array, std::int64_t row,
                                                        std::optional<std::string_view> encoding);
// The bytes arrow_cell_to_bytes gives a non-null Binary or text cell without
// an encoding (or with "utf8"), as a view into the array; none for the other
// types, whose bytes need converting.
std::optional<std::string_view> arrow_cell_bytes_view(const arrow::Array& array, std::int64_t row);

// The encoding named by the cell of `column` (trimmed of white space, ASCII
// lower-cased); none without a column, for a blank cell or an unreadable one.
std::optional<std::string> arrow_cell_encoding(const arrow::RecordBatch& batch, std::optional<int> column,
                                               std::int64_t row);

std::expected<json::Value, ExecutorError> arrow_cell_to_json(const arrow::Array& array, std::int64_t row);

// A Utf8 text holding exactly one JSON value becomes that value, any other
// text a JSON string; other cells as arrow_cell_to_json.
std::expected<json::Value, ExecutorError> arrow_cell_to_document(const arrow::Array& array, std::int64_t row);

// A finite float as a JSON number; NaN and the infinities are refused.
std::expected<json::Value, ExecutorError> finite_float_to_json(double value);

// The object {names[i]: cell of column indices[i]} with members sorted.
std::expected<json::Value, ExecutorError> arrow_row_to_object(const arrow::RecordBatch& batch, std::int64_t row,
                                                              const std::vector<int>& indices,
                                                              const std::vector<std::string>& names);

// None when the key cell is null.
std::expected<std::optional<Bytes>, ExecutorError> arrow_row_key_bytes(const arrow::RecordBatch& batch,
                                                                       const ArrowColumnMapping& mapping,
                                                                       std::int64_t row);
// A key's bytes as text: bytes that are not UTF-8 fail with `code` and `what`
// followed by the description of the first bad sequence.
std::expected<std::string, ExecutorError> checked_text_key(std::string_view bytes, std::string_view code,
                                                           std::string_view what);
// The row's key as text (JSON document ids, vector keys): none for a null key
// cell; bytes that are not UTF-8 fail with `code` and `what` followed by the
// description of the first bad sequence.
std::expected<std::optional<std::string>, ExecutorError> arrow_row_text_key(const arrow::RecordBatch& batch,
                                                                            const ArrowColumnMapping& mapping,
                                                                            std::int64_t row, std::string_view code,
                                                                            std::string_view what);
std::expected<Bytes, ExecutorError> arrow_row_value_bytes(const arrow::RecordBatch& batch,
                                                          const ArrowColumnMapping& mapping, std::int64_t row);

// The row's embedding, or none when the cell is null, not a float list, or
// holds a null, non-finite or (for Float64) out-of-range item.
std::optional<std::vector<float>> arrow_row_embedding(const arrow::RecordBatch& batch,
                                                      const ArrowColumnMapping& mapping, std::int64_t row);
// The same from the embedding column itself, for a caller that looks the
// column up once for all its rows.
std::optional<std::vector<float>> arrow_cell_embedding(const arrow::Array& cell, std::int64_t row);
// The embedding arrow_cell_embedding gives, without a copy where it can:
// Float32 items are viewed where the cell's array holds them (`in_place`,
// valid while the array lives), Float64 items narrowed into `narrowed`.
struct EmbeddingCell {
  std::span<const float> in_place;
  std::vector<float> narrowed;
};
std::optional<EmbeddingCell> arrow_cell_embedding_in_place(const arrow::Array& cell, std::int64_t row);
std::expected<std::optional<json::Value>, ExecutorError> arrow_row_metadata(const arrow::RecordBatch& batch,
                                                                            const ArrowColumnMapping& mapping,
                                                                            std::int64_t row);

}  // namespace velmor::executor::io
