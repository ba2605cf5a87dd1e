#pragma once
// Writing one list of record batches as one Parquet, CSV or JSON Lines file.
//
// The file is written under a temporary name beside `path` and renamed over
// it once complete, so a failed export leaves whatever was at `path` before
// and no partial file.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "executor/command/records/enums.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor::io {

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Writes the file at `path` (used as given; missing parent directories are
// created) and returns its size in bytes. All batches must share the first
// batch's schema.
std::expected<std::uint64_t, ExecutorError> write_arrow_batches(const std::string& path, ArrowFormat format,
                                                                const RecordBatches& batches);

}  // namespace velmor::executor::io
