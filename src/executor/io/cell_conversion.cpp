/*
 * Reads cells and rows of Arrow record batches as text, raw bytes, JSON values, keys, metadata and
 * float embeddings. The cell functions work on one array and row; the row functions use an
 * ArrowColumnMapping to pick columns and then call them. A null cell converts to empty text or
 * bytes, JSON null or no result, depending on the function. Conversion failures travel up as
 * ExecutorError, while an embedding that cannot be used is simply no result. Nothing is kept
 * between calls, and the row must lie within the array.
 */
#include "executor/io/cell_conversion.h"

#include <algorithm>
#include <cmath>

#include <arrow/api.h>

#include "core/finite_floats.h"
#include "core/json/base64.h"
#include "core/json/normalize.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "executor/io/arrow_errors.h"
#include "executor/io/utf8_check.h"
#include "executor/validation/request_lists.h"

namespace velmor::executor::io {

namespace {

using JsonResult = std::expected<json::Value, ExecutorError>;

// Through byte pointers: from char iterators the copy goes one byte at a time.
Bytes bytes_of(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return Bytes(bytes, bytes + text.size());
}

// The view points into the array's buffers and is valid only while the array lives. Null is not
// tested here. Types other than these two, Utf8View included, give nothing, and arrow_cell_to_text
// then renders them through a scalar.
std::optional<std::string_view> utf8_view(const arrow::Array& array, std::int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::STRING: return static_cast<const arrow::StringArray&>(array).GetView(row);
    case arrow::Type::LARGE_STRING: return static_cast<const arrow::LargeStringArray&>(array).GetView(row);
    default: return std::nullopt;
  }
}

// Same lifetime and null rule as utf8_view. The two stay apart because arrow_cell_to_json writes
// binary as base64 but text as it stands.
std::optional<std::string_view> binary_view(const arrow::Array& array, std::int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::BINARY: return static_cast<const arrow::BinaryArray&>(array).GetView(row);
    case arrow::Type::LARGE_BINARY: return static_cast<const arrow::LargeBinaryArray&>(array).GetView(row);
    default: return std::nullopt;
  }
}

// Non-negative numbers are handed over unsigned, so 5 from an Int64 column and 5 from a UInt64
// column are built the same way; only negative ones go in signed.
json::Value signed_json(std::int64_t v) {
  return v >= 0 ? json::Value(static_cast<std::uint64_t>(v)) : json::Value(v);
}

// ArrayType must match the array's real type, since the cast is unchecked. The switch in
// arrow_cell_to_json sees to that and has already dealt with null.
template <class ArrayType>
std::int64_t signed_at(const arrow::Array& array, std::int64_t row) {
  return static_cast<std::int64_t>(static_cast<const ArrayType&>(array).Value(row));
}
template <class ArrayType>
std::uint64_t unsigned_at(const arrow::Array& array, std::int64_t row) {
  return static_cast<std::uint64_t>(static_cast<const ArrayType&>(array).Value(row));
}

// The start counts in the child array, not in rows of the list column: start 4 and length 3 read
// items 4, 5 and 6. A null item becomes JSON null, and the first item that fails ends the whole
// list with its error.
std::expected<json::Value, ExecutorError> items_to_json(const arrow::Array& values, std::int64_t start,
                                                        std::int64_t length) {
  json::Array items;
  items.reserve(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    auto item = arrow_cell_to_json(values, start + i);
    if (!item) return item;
    items.push_back(std::move(*item));
  }
  return json::Value(std::move(items));
}

// Sorts the members and keeps the last of a repeated name, as every dynamic
// object does.
json::Value dynamic_object(json::Object members) {
  json::Value object(std::move(members));
  json::normalize_dynamic(object);
  return object;
}

bool is_unicode_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` of valid UTF-8 text and its width.
std::uint32_t code_point_at(std::string_view text, std::size_t i, std::size_t& width) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  if (b0 < 0x80) {
    width = 1;
    return b0;
  }
  // Each continuation byte carries six bits and the lead byte the rest: E3 80 80 gives 3 << 12,
  // which is U+3000, a space that trim_white_space removes.
  auto cont = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[i + k]) & 0x3F); };
  if (b0 < 0xE0 && i + 1 < text.size()) {
    width = 2;
    return ((b0 & 0x1Fu) << 6) | cont(1);
  }
  if (b0 < 0xF0 && i + 2 < text.size()) {
    width = 3;
    return ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
  }
  if (i + 3 < text.size()) {
    width = 4;
    return ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  // Reached when the text ends inside a sequence: a width of 1 keeps the loops in trim_white_space
  // moving without a read past the end.
  width = 1;
  return b0;
}

// Both loops run forward, because a character's width is read from its lead byte and cannot be had
// directly from the end of the text.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t width = 1;
    if (!is_unicode_white_space(code_point_at(text, begin, width))) break;
    begin += width;
  }
  std::size_t end = begin;
  // Moves only past characters that are not space, so inner spaces stay and trailing ones fall
  // off: for " a b " begin is 1 and content_end finishes at 4. Text of spaces alone leaves both at
  // its end, and the result is empty.
  std::size_t content_end = begin;
  while (end < text.size()) {
    std::size_t width = 1;
    const bool space = is_unicode_white_space(code_point_at(text, end, width));
    end += width;
    if (!space) content_end = end;
  }
  return text.substr(begin, content_end - begin);
}

// The items of a List or FixedSizeList cell: array, first index, count.
struct ListSlice {
  // Borrowed: the list array owns its items and must outlive the slice.
  const arrow::Array* values = nullptr;
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// Serves the embedding functions, which take these two list types only; LargeList and the view
// lists give no slice, though arrow_cell_to_json does convert a LargeList.
std::optional<ListSlice> list_slice(const arrow::Array& array, std::int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(array);
      return ListSlice{list.values().get(), list.value_offset(row), list.value_length(row)};
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      return ListSlice{list.values().get(), list.value_offset(row), list.value_length(row)};
    }
    default: return std::nullopt;
  }
}

}  // namespace

// A null and an empty string both come back as empty text, so a caller that must tell them apart
// has to test IsNull first.
std::expected<std::string, ExecutorError> arrow_cell_to_text(const arrow::Array& array, std::int64_t row) {
  if (array.IsNull(row)) return std::string();
  if (auto text = utf8_view(array, row)) return std::string(*text);
  // Types without a text view go through Arrow's own cast to a string: an Int64 cell of 42 gives
  // the text 42. This builds scalars for the cell, which the shortcut above spares plain text.
  auto scalar = array.GetScalar(row);
  if (!scalar.ok()) {
    return std::unexpected(
        ExecutorError::from_message(kArrowInternalCode, "failed to format Arrow cell as string: " + scalar.status().ToString()));
  }
  auto text = (*scalar)->CastTo(arrow::utf8());
  if (!text.ok()) {
    return std::unexpected(
        ExecutorError::from_message(kArrowInternalCode, "failed to format Arrow cell as string: " + text.status().ToString()));
  }
  const auto& string_scalar = static_cast<const arrow::StringScalar&>(**text);
  if (!string_scalar.is_valid || !string_scalar.value) return std::string();
  return string_scalar.value->ToString();
}

std::expected<Bytes, ExecutorError> arrow_cell_to_bytes(const arrow::Array& array, std::int64_t row,
                                                        std::optional<std::string_view> encoding) {
  // Null is settled before the encoding is looked at, so a null cell gives empty bytes even beside
  // an encoding name that would be refused.
  if (array.IsNull(row)) return Bytes{};
  // No encoding means the same as utf8. Binary goes out byte for byte and a number goes out as its
  // text, so 42 becomes the two bytes 0x34 0x32. The bytes are not checked as UTF-8 here;
  // checked_text_key does that for text keys.
  if (!encoding || *encoding == "utf8") {
    if (auto bytes = binary_view(array, row)) return bytes_of(*bytes);
    if (auto text = utf8_view(array, row)) return bytes_of(*text);
    auto text = arrow_cell_to_text(array, row);
    if (!text) return std::unexpected(std::move(text.error()));
    return bytes_of(*text);
  }
  if (*encoding == "base64") {
    // Declared outside the branch because text may view it: inside the else block it would be
    // destroyed before the decode.
    std::string owned;
    std::string_view text;
    if (auto view = utf8_view(array, row)) {
      text = *view;
    } else {
      auto rendered = arrow_cell_to_text(array, row);
      if (!rendered) return std::unexpected(std::move(rendered.error()));
      owned = std::move(*rendered);
      text = owned;
    }
    auto decoded = json::base64_decode(text);
    if (!decoded) {
      return std::unexpected(ExecutorError::from_message("invalid_argument.executor.arrow_base64",
                                                         "failed to decode base64 Arrow cell: " + decoded.error()));
    }
    return std::move(*decoded);
  }
  // Names are compared exactly, so the spelling has to be settled beforehand, as
  // arrow_cell_encoding does for those read from a column.
  return std::unexpected(ExecutorError::from_message(
      "invalid_argument.executor.arrow_encoding",
      "unsupported cell encoding '" + std::string(*encoding) + "'; expected 'utf8' or 'base64'"));
}

// Hands out a view into the array without a copy, for binary and text cells only. It does not test
// for null; that is left to the caller.
std::optional<std::string_view> arrow_cell_bytes_view(const arrow::Array& array, std::int64_t row) {
  if (auto bytes = binary_view(array, row)) return bytes;
  return utf8_view(array, row);
}

// No column, a null cell and a blank cell all give no encoding, which arrow_cell_to_bytes takes as
// utf8. A cell of " Base64 " gives base64.
std::optional<std::string> arrow_cell_encoding(const arrow::RecordBatch& batch, std::optional<int> column,
                                               std::int64_t row) {
  if (!column) return std::nullopt;
  auto text = arrow_cell_to_text(*batch.column(*column), row);
  if (!text) return std::nullopt;
  std::string encoding(trim_white_space(*text));
  for (char& c : encoding) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (encoding.empty()) return std::nullopt;
  return encoding;
}

std::expected<json::Value, ExecutorError> finite_float_to_json(double value) {
  if (std::isfinite(value)) return json::Value(value);
  // NaN compares false with every number, so it is picked out before the sign test that tells the
  // two infinities apart.
  const char* shown = std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  return std::unexpected(ExecutorError::from_message(
      "invalid_argument.executor.arrow_non_finite_float",
      std::string("a float column holds a non-finite value (") + shown + ") that JSON cannot represent"));
}

// Lists, structs, maps and dictionaries convert their children with this same function, so the
// null test covers nested values too, and an error deep inside comes back as the error of the
// whole cell. Types without a case of their own, such as text, dates, timestamps and decimals,
// become JSON strings through arrow_cell_to_text.
std::expected<json::Value, ExecutorError> arrow_cell_to_json(const arrow::Array& array, std::int64_t row) {
  if (array.IsNull(row)) return json::Value();
  using arrow::Type;
  switch (array.type_id()) {
    case Type::NA: return json::Value();
    case Type::BOOL: return json::Value(static_cast<const arrow::BooleanArray&>(array).Value(row));
    case Type::INT8: return signed_json(signed_at<arrow::Int8Array>(array, row));
    case Type::INT16: return signed_json(signed_at<arrow::Int16Array>(array, row));
    case Type::INT32: return signed_json(signed_at<arrow::Int32Array>(array, row));
    case Type::INT64: return signed_json(signed_at<arrow::Int64Array>(array, row));
    case Type::UINT8: return json::Value(unsigned_at<arrow::UInt8Array>(array, row));
    case Type::UINT16: return json::Value(unsigned_at<arrow::UInt16Array>(array, row));
    case Type::UINT32: return json::Value(unsigned_at<arrow::UInt32Array>(array, row));
    case Type::UINT64: return json::Value(unsigned_at<arrow::UInt64Array>(array, row));
    case Type::FLOAT:
      // Widening to double is exact and does no rounding to a shorter decimal: a Float32 written
      // as 0.1 arrives as about 0.1000000015.
      return finite_float_to_json(static_cast<double>(static_cast<const arrow::FloatArray&>(array).Value(row)));
    case Type::DOUBLE: return finite_float_to_json(static_cast<const arrow::DoubleArray&>(array).Value(row));
    case Type::BINARY:
    case Type::LARGE_BINARY: {
      // Both labels of this case are types binary_view handles, so the optional is filled and can
      // be read without a test.
      const auto bytes = *binary_view(array, row);
      return json::Value(json::base64_encode(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    }
    case Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(array);
      return items_to_json(*list.values(), list.value_offset(row), list.value_length(row));
    }
    case Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(array);
      return items_to_json(*list.values(), list.value_offset(row), list.value_length(row));
    }
    case Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      return items_to_json(*list.values(), list.value_offset(row), list.value_length(row));
    }
    case Type::STRUCT: {
      const auto& structure = static_cast<const arrow::StructArray&>(array);
      const auto& type = static_cast<const arrow::StructType&>(*array.type());
      json::Object members;
      const int count = std::min(type.num_fields(), structure.num_fields());
      for (int i = 0; i < count; ++i) {
        // StructArray::field() gives the child already cut to the struct's own offset and length,
        // so the same row number fits it.
        auto value = arrow_cell_to_json(*structure.field(i), row);
        if (!value) return value;
        members.emplace_back(type.field(i)->name(), std::move(*value));
      }
      return dynamic_object(std::move(members));
    }
    case Type::MAP: {
      const auto& map = static_cast<const arrow::MapArray&>(array);
      json::Object members;
      const auto start = map.value_offset(row);
      const auto length = map.value_length(row);
      for (std::int64_t i = start; i < start + length; ++i) {
        // JSON names are strings, so a key of another type is rendered as text: the integer key 7
        // becomes the name "7". Keys that render alike count as one name, and the later entry
        // stays. Keys and items run in step, so one index serves both.
        auto name = arrow_cell_to_text(*map.keys(), i);
        if (!name) return std::unexpected(std::move(name.error()));
        auto value = arrow_cell_to_json(*map.items(), i);
        if (!value) return value;
        members.emplace_back(std::move(*name), std::move(*value));
      }
      return dynamic_object(std::move(members));
    }
    case Type::DICTIONARY: {
      const auto& dictionary = static_cast<const arrow::DictionaryArray&>(array);
      // The row holds only an index into the dictionary's values. The value is converted by a
      // fresh call, so a null entry inside the dictionary becomes JSON null as well.
      const auto index = dictionary.GetValueIndex(row);
      return arrow_cell_to_json(*dictionary.dictionary(), index);
    }
    default: {
      auto text = arrow_cell_to_text(array, row);
      if (!text) return std::unexpected(std::move(text.error()));
      return json::Value(std::move(*text));
    }
  }
}

// Text is first tried as JSON, so a cell of [1,2] gives an array and the text null gives JSON
// null. Text that does not parse is kept as a plain string rather than refused. Binary cells are
// not parsed; they become base64 strings.
std::expected<json::Value, ExecutorError> arrow_cell_to_document(const arrow::Array& array, std::int64_t row) {
  if (array.IsNull(row)) return json::Value();
  if (auto text = utf8_view(array, row)) {
    auto parsed = json::parse(*text);
    if (parsed) return std::move(*parsed);
    return json::Value(std::string(*text));
  }
  return arrow_cell_to_json(array, row);
}

// Indices and names are paired by position, and the shorter list sets the count. Member names come
// from the caller, not from the batch's schema. One cell that fails, such as a NaN, fails the
// whole row.
std::expected<json::Value, ExecutorError> arrow_row_to_object(const arrow::RecordBatch& batch, std::int64_t row,
                                                              const std::vector<int>& indices,
                                                              const std::vector<std::string>& names) {
  json::Object members;
  const std::size_t count = std::min(indices.size(), names.size());
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto value = arrow_cell_to_json(*batch.column(indices[i]), row);
    if (!value) return value;
    members.emplace_back(names[i], std::move(*value));
  }
  return dynamic_object(std::move(members));
}

std::expected<std::optional<Bytes>, ExecutorError> arrow_row_key_bytes(const arrow::RecordBatch& batch,
                                                                       const ArrowColumnMapping& mapping,
                                                                       std::int64_t row) {
  const auto& key = *batch.column(mapping.key_index);
  // A null key has to stay apart from an empty one, and arrow_cell_to_bytes would give empty bytes
  // for both. The result is therefore an error, no key, or key bytes that may be empty.
  if (key.IsNull(row)) return std::optional<Bytes>();
  const auto encoding = arrow_cell_encoding(batch, mapping.key_encoding_index, row);
  auto bytes = arrow_cell_to_bytes(key, row, encoding);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<Bytes>(std::move(*bytes));
}

// The caller supplies the error code and the opening words of the message, so different kinds of
// key can report differently. The fault's description is appended directly, with no separator
// added here.
std::expected<std::string, ExecutorError> checked_text_key(std::string_view bytes, std::string_view code,
                                                           std::string_view what) {
  if (auto fault = find_utf8_fault(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
    return std::unexpected(ExecutorError::from_message(code, std::string(what) + describe_utf8_fault(*fault)));
  }
  return std::string(bytes);
}

std::expected<std::optional<std::string>, ExecutorError> arrow_row_text_key(const arrow::RecordBatch& batch,
                                                                            const ArrowColumnMapping& mapping,
                                                                            std::int64_t row, std::string_view code,
                                                                            std::string_view what) {
  const auto& key = *batch.column(mapping.key_index);
  // A text key without an encoding column is its cell's bytes as they
  // stand: taken straight from the cell, without an intermediate copy.
  if (!mapping.key_encoding_index && key.type_id() == arrow::Type::STRING) {
    if (key.IsNull(row)) return std::optional<std::string>();
    auto text = checked_text_key(static_cast<const arrow::StringArray&>(key).GetView(row), code, what);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
  }
  // Other cases, LargeUtf8 included, are turned into bytes first. Base64 can decode to bytes that
  // are not text, so the UTF-8 check has to run on the decoded result and not on the cell.
  auto bytes = arrow_row_key_bytes(batch, mapping, row);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The test before was for an error; this one is for a null key.
  if (!*bytes) return std::optional<std::string>();
  auto text = checked_text_key(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()), code, what);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<Bytes, ExecutorError> arrow_row_value_bytes(const arrow::RecordBatch& batch,
                                                          const ArrowColumnMapping& mapping, std::int64_t row) {
  // A value column wins; without one the remaining columns together are the value, written as a
  // JSON object. A null value cell gives empty bytes, while a null in a remaining column stays in
  // the object as a null member.
  if (mapping.value_index) {
    const auto encoding = arrow_cell_encoding(batch, mapping.value_encoding_index, row);
    return arrow_cell_to_bytes(*batch.column(*mapping.value_index), row, encoding);
  }
  auto object = arrow_row_to_object(batch, row, mapping.remaining_indices, mapping.remaining_names);
  if (!object) return std::unexpected(std::move(object.error()));
  std::string text;
  text.reserve(128);
  // Sorted names keep the bytes independent of the order in which the file lists its columns, as
  // long as the names are distinct.
  json::write_value(text, *object, /*sort_keys=*/true);
  return bytes_of(text);
}

// A missing value column and a cell that holds no usable embedding give the same empty result, so
// the caller cannot tell them apart from it.
std::optional<std::vector<float>> arrow_row_embedding(const arrow::RecordBatch& batch,
                                                      const ArrowColumnMapping& mapping, std::int64_t row) {
  if (!mapping.value_index) return std::nullopt;
  return arrow_cell_embedding(*batch.column(*mapping.value_index), row);
}

std::optional<std::vector<float>> arrow_cell_embedding(const arrow::Array& cell, std::int64_t row) {
  auto embedding = arrow_cell_embedding_in_place(cell, row);
  if (!embedding) return std::nullopt;
  // Float64 items arrive in the narrowed vector, which can be moved out, and Float32 items as a
  // span that must be copied. An empty Float64 list leaves both empty, and the copy below then
  // gives an empty vector, not a missing one.
  if (!embedding->narrowed.empty()) return std::move(embedding->narrowed);
  return std::vector<float>(embedding->in_place.begin(), embedding->in_place.end());
}

// Float32 items are not copied: the span points into the array's buffer, so the array must outlive
// the result. Float64 items have to be narrowed and bring a vector of their own. There is no
// result for a null cell, another list or item type, a null item, or numbers that the finite check
// or the narrowing refuses.
std::optional<EmbeddingCell> arrow_cell_embedding_in_place(const arrow::Array& cell, std::int64_t row) {
  if (cell.IsNull(row)) return std::nullopt;
  const auto slice = list_slice(cell, row);
  if (!slice) return std::nullopt;
  const auto& values = *slice->values;
  // The item array's null count is known once for all its rows: only an
  // array with null items needs the row's items looked at one by one.
  if (values.null_count() != 0) {
    for (std::int64_t i = 0; i < slice->length; ++i) {
      // The buffer slot under a null item holds no meaningful number, so one null rules the whole
      // row out. Nulls of other rows do not: with start 6 and length 3 only items 6 to 8 are
      // tested.
      if (values.IsNull(slice->start + i)) return std::nullopt;
    }
  }
  if (values.type_id() == arrow::Type::FLOAT) {
    const auto& floats = static_cast<const arrow::FloatArray&>(values);
    // Arrow's raw_values() already includes the item array's own offset, so only the row's start
    // is added.
    const std::span<const float> items(floats.raw_values() + slice->start, static_cast<std::size_t>(slice->length));
    if (!all_finite_f32(items)) return std::nullopt;
    return EmbeddingCell{items, {}};
  }
  if (values.type_id() == arrow::Type::DOUBLE) {
    const auto& doubles = static_cast<const arrow::DoubleArray&>(values);
    const double* first = doubles.raw_values() + slice->start;
    auto narrowed = narrow_embedding_to_f32(std::span<const double>(first, static_cast<std::size_t>(slice->length)));
    if (!narrowed) return std::nullopt;
    return EmbeddingCell{{}, std::move(*narrowed)};
  }
  return std::nullopt;
}

std::expected<std::optional<json::Value>, ExecutorError> arrow_row_metadata(const arrow::RecordBatch& batch,
                                                                            const ArrowColumnMapping& mapping,
                                                                            std::int64_t row) {
  // A metadata column wins over the remaining columns, which are then not looked at, even when its
  // cell is null.
  if (mapping.metadata_index) {
    const auto& cell = *batch.column(*mapping.metadata_index);
    // A null cell means no metadata, unlike a cell with the text null, which
    // arrow_cell_to_document turns into a JSON null that is present.
    if (cell.IsNull(row)) return std::optional<json::Value>();
    auto document = arrow_cell_to_document(cell, row);
    if (!document) return std::unexpected(std::move(document.error()));
    return std::optional<json::Value>(std::move(*document));
  }
  // With no columns left over the row has no metadata at all, rather than an empty object.
  if (mapping.remaining_indices.empty()) return std::optional<json::Value>();
  auto object = arrow_row_to_object(batch, row, mapping.remaining_indices, mapping.remaining_names);
  if (!object) return std::unexpected(std::move(object.error()));
  return std::optional<json::Value>(std::move(*object));
}

}  // namespace velmor::executor::io
