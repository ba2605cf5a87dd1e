/*
 * Turns an exporter's filled builders into one checked record batch, or an error carrying the
 * batch's label. finish_record_batch empties the builders into arrays and passes them to
 * build_record_batch, which holds them against the schema. Failures on either path, and the append
 * failure an AppendCheck kept, are worded by record_batch_error.
 */
#include "executor/io/export_batches.h"

#include <arrow/api.h>

#include "executor/io/arrow_errors.h"

namespace velmor::executor::io {

ExecutorError record_batch_error(std::string_view label, std::string_view description) {
  return ExecutorError::from_message(
      kArrowInternalCode, "failed to build " + std::string(label) + " RecordBatch: " + std::string(description));
}

ExecutorError AppendCheck::error(std::string_view label) const { return record_batch_error(label, status_.ToString()); }

std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> build_record_batch(
    std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::Array>> columns,
    std::string_view label) {
  // Checked before the loop, which looks up a field for each column: three columns under two
  // fields would ask for field 2, past the end.
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return std::unexpected(record_batch_error(
        label, "Invalid: number of columns (" + std::to_string(columns.size()) + ") does not match the schema (" +
                   std::to_string(schema->num_fields()) + " fields)"));
  }
  // The first column sets the row count. With columns of 3 and 2 rows it is 3, and Validate below
  // refuses the second.
  const std::int64_t rows = columns.empty() ? 0 : columns.front()->length();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& field = schema->field(static_cast<int>(i));
    if (!columns[i]->type()->Equals(*field->type())) {
      return std::unexpected(record_batch_error(label, "Invalid: column '" + field->name() + "' has type " +
                                                           columns[i]->type()->ToString() + ", the schema " +
                                                           field->type()->ToString()));
    }
    if (!field->nullable() && columns[i]->null_count() > 0) {
      return std::unexpected(
          record_batch_error(label, "Invalid: column '" + field->name() + "' is declared non-nullable but holds nulls"));
    }
  }
  auto batch = arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
  if (auto valid = batch->Validate(); !valid.ok()) return std::unexpected(record_batch_error(label, valid.ToString()));
  return batch;
}

void reserve_text_column(arrow::StringBuilder& builder, AppendCheck& check) {
  // Offsets and text bytes are separate buffers, and append_text_cell skips its checked append
  // only when both have room.
  check(builder.Reserve(kExportBuilderCapacity));
  check(builder.ReserveData(kExportBuilderCapacity));
}

std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError> finish_record_batch(
    std::shared_ptr<arrow::Schema> schema, std::string_view label,
    std::initializer_list<arrow::ArrayBuilder*> builders) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(builders.size());
  // Builders must follow the schema's field order: two swapped text columns would pass every type
  // check.
  for (auto* builder : builders) {
    std::shared_ptr<arrow::Array> column;
    // Finish also resets the builder, so after a failure the earlier builders have already lost
    // their rows.
    if (auto status = builder->Finish(&column); !status.ok()) {
      return std::unexpected(record_batch_error(label, status.ToString()));
    }
    columns.push_back(std::move(column));
  }
  return build_record_batch(std::move(schema), std::move(columns), label);
}

}  // namespace velmor::executor::io
