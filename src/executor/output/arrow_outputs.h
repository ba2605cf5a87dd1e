#pragma once
// The payloads of arrow_import and arrow_export.

#include <cstdint>
#include <string>
#include <vector>

#include "executor/command/records/enums.h"
#include "executor/output/payload_writer.h"

namespace velmor::executor {

struct ArrowImportResult {
  ArrowImportTarget target = ArrowImportTarget::Kv;
  std::string file_path;  // as the command gave it
  std::uint64_t rows_imported = 0;
  std::uint64_t rows_skipped = 0;
  std::uint64_t batches_processed = 0;

  WriterResult write(std::string& out) const;
};

struct ArrowExportResult {
  ArrowExportPrimitive primitive = ArrowExportPrimitive::Kv;
  ArrowFormat format = ArrowFormat::Parquet;
  std::vector<std::string> paths;  // every file written, in write order
  std::uint64_t row_count = 0;     // summed over the files
  std::uint64_t size_bytes = 0;    // summed over the files

  WriterResult write(std::string& out) const;
};

}  // namespace velmor::executor
