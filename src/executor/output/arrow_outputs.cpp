/*
 * Writes the results of Arrow imports and exports as records, in a fixed member order, and hands
 * the writer's result back to the caller.
 */
#include "executor/output/arrow_outputs.h"

#include "core/json/writer.h"

namespace velmor::executor {

namespace {

template <class E>
auto word_writer(E value) {
  // The value is captured by copy, so the returned writer does not depend on the parameter, which
  // is gone by the time RecordFields calls it.
  return [value](std::string& out) { json::write_string(out, enum_word(value)); };
}

}  // namespace

WriterResult ArrowImportResult::write(std::string& out) const {
  return RecordFields(out)
      .custom("target", word_writer(target))
      .field("file_path", file_path)
      .field("rows_imported", rows_imported)
      .field("rows_skipped", rows_skipped)
      .field("batches_processed", batches_processed)
      .finish();
}

WriterResult ArrowExportResult::write(std::string& out) const {
  return RecordFields(out)
      .custom("primitive", word_writer(primitive))
      .custom("format", word_writer(format))
      .field("paths", paths)
      .field("row_count", row_count)
      .field("size_bytes", size_bytes)
      .finish();
}

}  // namespace velmor::executor
