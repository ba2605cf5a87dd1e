#pragma once
// Which columns of an imported file hold the key, the value (or document, or
// embedding) and the optional encodings and metadata. Decided once per file
// from the schema alone.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "executor/command/records/enums.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor::io {

struct ArrowColumnMapping {
  int key_index = 0;
  // The value, document or embedding column; none when the value is the
  // object of the remaining columns (kv and json only).
  std::optional<int> value_index;
  std::optional<int> metadata_index;  // vector target only
  std::optional<int> key_encoding_index;
  std::optional<int> value_encoding_index;
  std::vector<int> remaining_indices;
  std::vector<std::string> remaining_names;

  bool single_column() const { return value_index.has_value(); }
};

std::expected<ArrowColumnMapping, ExecutorError> build_arrow_column_mapping(
    const arrow::Schema& schema, ArrowImportTarget target, const std::optional<std::string>& key_column,
    const std::optional<std::string>& value_column);

// The first column with exactly this name (byte for byte).
std::optional<int> find_arrow_column(const arrow::Schema& schema, std::string_view name);

// Every column in schema order except the excluded indices and the columns
// named version, timestamp, key_encoding or value_encoding.
void collect_remaining_columns(const arrow::Schema& schema, const std::vector<int>& excluded,
                               std::vector<int>& indices, std::vector<std::string>& names);

}  // namespace velmor::executor::io
