#pragma once
// File names of import and export: which format an input file is read as,
// and the two files a graph is exported to or imported from.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "executor/command/records/enums.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor::io {

// The given format, else the one the file name's extension names
// (.parquet, .csv, .jsonl or .json, letter case ignored). The file is not
// looked at.
std::expected<ArrowFormat, ExecutorError> resolve_arrow_format(std::optional<ArrowFormat> format,
                                                                std::string_view file_path);

// "parquet", "csv" or "jsonl".
std::string_view default_extension(ArrowFormat format);

struct GraphFilePaths {
  std::string nodes;
  std::string edges;
  friend bool operator==(const GraphFilePaths&, const GraphFilePaths&) = default;
};

// "{stem}_nodes.{ext}" and "{stem}_edges.{ext}" beside `file_path`: the
// path's own extension (case kept) wins over the format's default one.
GraphFilePaths graph_file_paths(std::string_view file_path, ArrowFormat format);

}  // namespace velmor::executor::io
