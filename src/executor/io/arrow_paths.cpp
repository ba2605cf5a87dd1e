/*
 * Works out from a path's text alone which format a file is read as and what its node and edge
 * files are called. Both answers go through split_name, which cuts the last path component at its
 * last dot. A missing or unknown extension is an error when the format has to be inferred, while
 * naming the pair falls back to defaults instead.
 */
#include "executor/io/arrow_paths.h"

#include <filesystem>
#include <span>

#include "executor/io/utf8_check.h"

namespace velmor::executor::io {

namespace {

constexpr std::string_view kArrowFormatCode = "invalid_argument.executor.arrow_format";

// The last path component split at its last dot; a dot that starts the
// component does not count. `has_extension` is false without such a dot.
struct NameParts {
  std::string stem;
  std::string extension;
  bool has_extension = false;
};

// archive.tar.gz splits into archive.tar and gz, .csv is all stem, and a name ending in a dot has
// an extension that is present but empty.
NameParts split_name(const std::string& name) {
  NameParts parts;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    parts.stem = name;
    return parts;
  }
  parts.stem = name.substr(0, dot);
  parts.extension = name.substr(dot + 1);
  parts.has_extension = true;
  return parts;
}

bool valid_text(const std::string& text) {
  return !find_utf8_fault(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string_view default_extension(ArrowFormat format) {
  switch (format) {
    case ArrowFormat::Parquet: return "parquet";
    case ArrowFormat::Csv: return "csv";
    case ArrowFormat::Jsonl: return "jsonl";
  }
  return "parquet";
}

std::expected<ArrowFormat, ExecutorError> resolve_arrow_format(std::optional<ArrowFormat> format,
                                                                std::string_view file_path) {
  if (format) return *format;
  const std::string name = std::filesystem::path(file_path).filename().string();
  const NameParts parts = split_name(name);
  // The name .. needs its own test: its last dot is at index 1, so split_name reports an empty
  // extension for it.
  if (name.empty() || name == ".." || !parts.has_extension) {
    return std::unexpected(
        ExecutorError::new_error(kArrowFormatCode, "file has no extension; specify the Arrow file format"));
  }
  std::string extension = parts.extension;
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == "parquet") return ArrowFormat::Parquet;
  if (extension == "csv") return ArrowFormat::Csv;
  if (extension == "jsonl" || extension == "json") return ArrowFormat::Jsonl;
  return std::unexpected(ExecutorError::from_message(
      kArrowFormatCode, "unrecognized file extension '." + extension + "'; expected .parquet, .csv, .jsonl, or .json"));
}

GraphFilePaths graph_file_paths(std::string_view file_path, ArrowFormat format) {
  const std::filesystem::path path(file_path);
  std::string name = path.filename().string();
  if (name == "..") name.clear();
  const NameParts parts = split_name(name);
  // The extension is kept as written, even one resolve_arrow_format would refuse. The format
  // decides only when there is none or it is not valid UTF-8.
  const std::string extension =
      parts.has_extension && valid_text(parts.extension) ? parts.extension : std::string(default_extension(format));
  const std::string stem = !name.empty() && valid_text(parts.stem) ? parts.stem : std::string("graph");
  // A path ending in a separator is itself the directory: out/ with Parquet gives
  // out/graph_nodes.parquet and out/graph_edges.parquet.
  const std::filesystem::path parent = name.empty() && !path.has_filename() ? path : path.parent_path();
  return GraphFilePaths{(parent / (stem + "_nodes." + extension)).string(),
                        (parent / (stem + "_edges." + extension)).string()};
}

}  // namespace velmor::executor::io
