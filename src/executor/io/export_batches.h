#pragma once
// What the exporters share: page and builder sizes, the checked builder
// appends, and turning finished columns into one record batch.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include "executor/errors/executor_error.h"

namespace velmor::executor::io {

// The most keys or entries one listing command is asked for.
inline constexpr std::uint64_t kExportPageSize = 1000;
// The most rows one call of an ordered scan is asked for: each call reads
// one run of rows in key order, and the next starts right after its last key.
inline constexpr std::uint64_t kExportScanRows = 4096;
// Initial rows (and text bytes) of every column builder; builders grow
// without bound, each exported file holds one record batch.
inline constexpr std::int64_t kExportBuilderCapacity = 1024;

// Keeps the first failed append of an exporter's builders, so the exporter
// can stop at the next check and report it as a refused record batch (a
// Utf8 column past 2^31 - 1 bytes, for instance).
class AppendCheck {
 public:
  void operator()(const arrow::Status& status) {
    if (status_.ok() && !status.ok()) status_ = status;
  }
  bool ok() const { return status_.ok(); }
  // "failed to build {label} RecordBatch: {status}".
  ExecutorError error(std::string_view label) const;

 private:
  arrow::Status status_;
};

// "failed to build {label} RecordBatch: {description}".
ExecutorError record_batch_error(std::string_view label, std::string_view description);

// The batch of `columns` under `schema`, checked: one column per field, each
// of its field's type, all of one length, no null in a non-nullable field.
std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> build_record_batch(
    std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::Array>> columns,
    std::string_view label);

// Room for kExportBuilderCapacity rows and as many bytes of text.
void reserve_text_column(arrow::StringBuilder& builder, AppendCheck& check);

// Appends a cell, without a status to make and check where the builder
// already has room for it (nearly always, once it has grown). Room past the
// column's byte limit is not room: the checked append then refuses, as it
// must.
inline void append_text_cell(arrow::StringBuilder& builder, std::string_view text, AppendCheck& check) {
  const std::int64_t room =
      std::min(builder.value_data_capacity(), arrow::StringBuilder::memory_limit()) - builder.value_data_length();
  if (builder.length() < builder.capacity() && static_cast<std::int64_t>(text.size()) <= room) {
    // An empty view may carry no pointer; the builder copies from it anyway.
    builder.UnsafeAppend(text.empty() ? std::string_view("") : text);
  } else {
    check(builder.Append(text));
  }
}
inline void append_null_cell(arrow::StringBuilder& builder, AppendCheck& check) {
  if (builder.length() < builder.capacity()) {
    builder.UnsafeAppendNull();
  } else {
    check(builder.AppendNull());
  }
}
template <class Builder, class Value>
void append_number_cell(Builder& builder, Value value, AppendCheck& check) {
  if (builder.length() < builder.capacity()) {
    builder.UnsafeAppend(value);
  } else {
    check(builder.Append(value));
  }
}

// The builders finished in order into the columns of one checked batch.
std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> finish_record_batch(
    std::shared_ptr<arrow::Schema> schema, std::string_view label,
    std::initializer_list<arrow::ArrayBuilder*> builders);

}  // namespace velmor::executor::io
