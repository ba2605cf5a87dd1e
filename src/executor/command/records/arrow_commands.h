#pragma once
// Records of the import and export commands.

#include <cstdint>
#include <optional>
#include <string>

#include "executor/command/command.h"
#include "executor/command/records/enums.h"

namespace velmor::executor::cmd {

struct ArrowImport : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  std::string file_path;
  std::optional<ArrowFormat> format;  // absent: taken from the file name's extension
  ArrowImportTarget target = ArrowImportTarget::Kv;
  std::optional<std::string> key_column;
  std::optional<std::string> value_column;
  std::optional<std::string> collection;
  std::optional<std::string> graph;
};

struct ArrowExport : CommandBody {
  std::optional<std::string> branch;
  std::optional<std::string> space;
  ArrowExportPrimitive primitive = ArrowExportPrimitive::Kv;
  ArrowFormat format = ArrowFormat::Parquet;
  std::string path;
  std::optional<std::string> prefix;  // plain text, unlike the kv prefixes
  std::optional<std::uint64_t> limit;
  std::optional<std::string> collection;
  std::optional<std::string> graph;
  std::optional<std::string> event_type;
};

}  // namespace velmor::executor::cmd
