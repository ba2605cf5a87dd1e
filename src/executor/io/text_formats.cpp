#include "executor/io/text_formats.h"

#include <charconv>
#include <cstdint>
#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <span>

#include <arrow/api.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/base64.h"
#include "core/json/float_list_text.h"
#include "core/json/float_text.h"
#include "core/json/plain_run.h"
#include "core/json/writer.h"
#include "executor/io/arrow_type_names.h"
#include "executor/io/cell_conversion.h"

namespace velmor::executor::io {

namespace {

template <class T>
void append_integer(std::string& out, T value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, end);
}

bool is_nested_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::STRUCT:
    case arrow::Type::MAP:
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      return true;
    case arrow::Type::DICTIONARY:
      return is_nested_type(*static_cast<const arrow::DictionaryType&>(type).value_type());
    default:
      return false;
  }
}

std::string_view binary_cell(const arrow::Array& array, std::int64_t row) {
  if (array.type_id() == arrow::Type::LARGE_BINARY) return static_cast<const arrow::LargeBinaryArray&>(array).GetView(row);
  return static_cast<const arrow::BinaryArray&>(array).GetView(row);
}

std::string base64_of(std::string_view bytes) {
  return json::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The value of a cell of a flat type as plain text; false for types that
// have no plain form here (those are rendered by the display formatter).
bool append_plain_cell(std::string& out, const arrow::Array& array, std::int64_t row) {
  using arrow::Type;
  switch (array.type_id()) {
    case Type::BOOL: out += static_cast<const arrow::BooleanArray&>(array).Value(row) ? "true" : "false"; return true;
    case Type::INT8: append_integer(out, static_cast<const arrow::Int8Array&>(array).Value(row)); return true;
    case Type::INT16: append_integer(out, static_cast<const arrow::Int16Array&>(array).Value(row)); return true;
    case Type::INT32: append_integer(out, static_cast<const arrow::Int32Array&>(array).Value(row)); return true;
    case Type::INT64: append_integer(out, static_cast<const arrow::Int64Array&>(array).Value(row)); return true;
    case Type::UINT8: append_integer(out, static_cast<const arrow::UInt8Array&>(array).Value(row)); return true;
    case Type::UINT16: append_integer(out, static_cast<const arrow::UInt16Array&>(array).Value(row)); return true;
    case Type::UINT32: append_integer(out, static_cast<const arrow::UInt32Array&>(array).Value(row)); return true;
    case Type::UINT64: append_integer(out, static_cast<const arrow::UInt64Array&>(array).Value(row)); return true;
    default: return false;
  }
}

void append_json_float(std::string& out, double value) {
  // JSON has no NaN or infinities: such an item is written as null.
  json::write_f64(out, value);
}

void append_json_cell(std::string& out, const arrow::Array& array, std::int64_t row);

// What json::write_string writes, in one pass over room for the longest
// form: cells such as exported documents hold many quotes, each of which
// would otherwise end a plain run of its own.
void append_json_text(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  constexpr std::size_t kLongestEscape = 6;  // \u00XX
  out.resize_and_overwrite(at + 2 + kLongestEscape * text.size(), [&](char* p, std::size_t) {
    char* w = p + at;
    *w++ = '"';
    const auto put = [&w](char c) {
      const char escape = json::kEscape[static_cast<unsigned char>(c)];
      if (escape == 0) {
        *w++ = c;
      } else if (escape == 'u') {
        const auto byte = static_cast<unsigned char>(c);
        const char escaped[6] = {'\\', 'u', '0', '0', json::kEscapeHexDigits[byte >> 4], json::kEscapeHexDigits[byte & 0xF]};
        std::memcpy(w, escaped, sizeof escaped);
        w += sizeof escaped;
      } else {
        *w++ = '\\';
        *w++ = escape;
      }
    };
    // Plain runs (hashes, keys, most text) are copied whole; each byte that
    // ends one is escaped on its own.
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t plain = json::plain_run(rest);
      std::memcpy(w, rest.data(), plain);
      w += plain;
      if (plain == rest.size()) break;
      put(rest[plain]);
      rest.remove_prefix(plain + 1);
    }
    *w++ = '"';
    return static_cast<std::size_t>(w - p);
  });
}

void append_json_items(std::string& out, const arrow::Array& values, std::int64_t start, std::int64_t length) {
  out.push_back('[');
  // A run of 32-bit floats without a null (an embedding) is written in one
  // pass, the same text as each item written in turn.
  if (values.type_id() == arrow::Type::FLOAT && length > 0 &&
      (values.null_count() == 0 || values.Slice(start, length)->null_count() == 0)) {
    const auto& floats = static_cast<const arrow::FloatArray&>(values);
    json::append_float_output_list(out, std::span<const float>(floats.raw_values() + start, static_cast<std::size_t>(length)));
    out.push_back(']');
    return;
  }
  for (std::int64_t i = 0; i < length; ++i) {
    if (i > 0) out.push_back(',');
    append_json_cell(out, values, start + i);
  }
  out.push_back(']');
}

void append_json_cell(std::string& out, const arrow::Array& array, std::int64_t row) {
  if (array.IsNull(row)) {
    json::write_null(out);
    return;
  }
  if (append_plain_cell(out, array, row)) return;
  using arrow::Type;
  switch (array.type_id()) {
    case Type::NA: json::write_null(out); return;
    case Type::FLOAT: json::write_f32(out, static_cast<const arrow::FloatArray&>(array).Value(row)); return;
    case Type::DOUBLE: append_json_float(out, static_cast<const arrow::DoubleArray&>(array).Value(row)); return;
    case Type::STRING: append_json_text(out, static_cast<const arrow::StringArray&>(array).GetView(row)); return;
    case Type::LARGE_STRING:
      append_json_text(out, static_cast<const arrow::LargeStringArray&>(array).GetView(row));
      return;
    case Type::BINARY:
    case Type::LARGE_BINARY: json::write_string(out, base64_of(binary_cell(array, row))); return;
    case Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(array);
      append_json_items(out, *list.values(), list.value_offset(row), list.value_length(row));
      return;
    }
    case Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(array);
      append_json_items(out, *list.values(), list.value_offset(row), list.value_length(row));
      return;
    }
    case Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      append_json_items(out, *list.values(), list.value_offset(row), list.value_length(row));
      return;
    }
    case Type::STRUCT: {
      const auto& structure = static_cast<const arrow::StructArray&>(array);
      json::ObjectWriter object(out);
      for (int i = 0; i < structure.num_fields(); ++i) {
        append_json_cell(object.key(structure.struct_type()->field(i)->name()), *structure.field(i), row);
      }
      object.finish();
      return;
    }
    default: {
      auto text = arrow_cell_to_text(array, row);
      json::write_string(out, text ? *text : std::string());
      return;
    }
  }
}

void append_csv_cell(std::string& out, const arrow::Array& array, std::int64_t row) {
  if (array.IsNull(row)) return;
  if (append_plain_cell(out, array, row)) return;
  using arrow::Type;
  switch (array.type_id()) {
    case Type::NA: return;
    case Type::FLOAT: {
      const float value = static_cast<const arrow::FloatArray&>(array).Value(row);
      if (std::isfinite(value)) {
        json::append_float_output(out, value);
      } else {
        append_csv_float(out, value);
      }
      return;
    }
    case Type::DOUBLE: append_csv_float(out, static_cast<const arrow::DoubleArray&>(array).Value(row)); return;
    case Type::STRING: append_csv_text(out, static_cast<const arrow::StringArray&>(array).GetView(row)); return;
    case Type::LARGE_STRING: append_csv_text(out, static_cast<const arrow::LargeStringArray&>(array).GetView(row)); return;
    case Type::BINARY:
    case Type::LARGE_BINARY: append_csv_text(out, base64_of(binary_cell(array, row))); return;
    default: {
      auto text = arrow_cell_to_text(array, row);
      append_csv_text(out, text ? *text : std::string());
      return;
    }
  }
}

}  // namespace

namespace {

constexpr std::uint64_t kLowBitOfEachByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBitOfEachByte = 0x8080808080808080ull;

// Whether some byte of `word` equals `byte` (exact: a borrow only ever runs
// upwards from a byte that is already zero).
constexpr bool word_has_byte(std::uint64_t word, std::uint8_t byte) {
  const std::uint64_t x = word ^ (kLowBitOfEachByte * byte);
  return ((x - kLowBitOfEachByte) & ~x & kHighBitOfEachByte) != 0;
}

// Whether the text holds a comma, a quote, a line feed or a carriage return:
// sixteen (else eight) bytes at a time, since most cells of an export hold
// none.
bool has_csv_special(std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  while (left >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, comma), _mm_cmpeq_epi8(bytes, quote)),
                                      _mm_or_si128(_mm_cmpeq_epi8(bytes, line_feed),
                                                   _mm_cmpeq_epi8(bytes, carriage_return)));
    if (_mm_movemask_epi8(hits) != 0) return true;
    data += 16;
    left -= 16;
  }
#endif
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    if (word_has_byte(word, ',') || word_has_byte(word, '"') || word_has_byte(word, '\n') ||
        word_has_byte(word, '\r')) {
      return true;
    }
    data += 8;
    left -= 8;
  }
  for (; left > 0; ++data, --left) {
    if (*data == ',' || *data == '"' || *data == '\n' || *data == '\r') return true;
  }
  return false;
}

}  // namespace

void append_csv_text(std::string& out, std::string_view text) {
  const bool quote = text.empty() || has_csv_special(text);
  if (!quote) {
    out.append(text);
    return;
  }
  // Quoted, in one pass over room for the longest form (every byte a
  // quote): a document holds a quote around every name and text, each of
  // which would otherwise end a run appended on its own.
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + 2 + 2 * text.size(), [&](char* p, std::size_t) {
    char* w = p + at;
    *w++ = '"';
    const char* r = text.data();
    const char* const end = r + text.size();
#if defined(__SSE2__)
    // Sixteen bytes are copied at a time up to the next quote, which is
    // copied doubled; each store has room, as at least sixteen bytes are left
    // to read and the room is two for each.
    const __m128i quote = _mm_set1_epi8('"');
    while (end - r >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), bytes);
      const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)));
      if (quotes == 0) {
        r += 16;
        w += 16;
        continue;
      }
      const auto first = static_cast<unsigned>(std::countr_zero(quotes));
      r += first + 1;
      w += first;
      *w++ = '"';
      *w++ = '"';
    }
#endif
    for (; r != end; ++r) {
      *w++ = *r;
      if (*r == '"') *w++ = '"';
    }
    *w++ = '"';
    return static_cast<std::size_t>(w - p);
  });
}

void append_csv_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    json::append_float_output(out, value);
  }
}

arrow::Status check_csv_columns(const arrow::Schema& schema) {
  for (const auto& field : schema.fields()) {
    if (is_nested_type(*field->type())) {
      return arrow::Status::Invalid("Nested type ", arrow_type_name(*field->type()), " is not supported in CSV");
    }
  }
  return arrow::Status::OK();
}

void append_csv_header(std::string& out, const arrow::Schema& schema) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i > 0) out.push_back(',');
    append_csv_text(out, schema.field(i)->name());
  }
  out.push_back('\n');
}

BatchColumns::BatchColumns(const arrow::RecordBatch& batch) : columns(batch.columns()) {
  names.reserve(columns.size());
  for (const auto& field : batch.schema()->fields()) {
    names.push_back(field->name());
    plain_names.push_back(json::MemberKey(names.back()).plain());
  }
}

void append_csv_row(std::string& out, const BatchColumns& batch, std::int64_t row) {
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_csv_cell(out, *batch.columns[i], row);
  }
  out.push_back('\n');
}

void append_csv_row(std::string& out, const arrow::RecordBatch& batch, std::int64_t row) {
  append_csv_row(out, BatchColumns(batch), row);
}

void append_jsonl_row(std::string& out, const BatchColumns& batch, std::int64_t row) {
  // What json::ObjectWriter writes, with each key's escape check made once
  // per batch.
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    const auto& column = *batch.columns[i];
    if (column.IsNull(row)) continue;
    if (batch.plain_names[i]) {
      json::write_plain_member_key(out, batch.names[i], first);
    } else {
      json::write_member_key(out, json::MemberKey(batch.names[i]), first);
    }
    first = false;
    append_json_cell(out, column, row);
  }
  out.push_back('}');
  out.push_back('\n');
}

void append_jsonl_row(std::string& out, const arrow::RecordBatch& batch, std::int64_t row) {
  append_jsonl_row(out, BatchColumns(batch), row);
}

}  // namespace velmor::executor::io
