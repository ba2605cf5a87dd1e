#pragma once
// The vector store as import and export reach it: vector_collection_stats,
// vector_list_keys and vector_batch_get for the export,
// vector_list_collections and vector_batch_upsert for the import, each run
// through Executor::execute.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "executor/executor.h"
#include "executor/io/store_exports.h"
#include "executor/io/store_imports.h"

namespace velmor::executor::io {

class CommandVectorStore final : public VectorExportSource, public VectorImportSink {
 public:
  // `prefix` narrows the key listing of an export.
  CommandVectorStore(Executor& executor, const std::optional<std::string>& branch,
                     const std::optional<std::string>& space, const std::string& collection,
                     const std::optional<std::string>& prefix)
      : executor_(executor), branch_(branch), space_(space), collection_(collection), prefix_(prefix) {}

  // The collection's dimension from its stats.
  std::expected<std::uint64_t, ExecutorError> dimension();

  std::expected<ListingPage<std::string>, ExecutorError> list_keys(const std::optional<std::string>& cursor,
                                                                   std::uint64_t limit) override;
  std::expected<std::vector<std::optional<VectorRecordRow>>, ExecutorError> get(
      const std::vector<std::string>& keys) override;
  std::expected<bool, ExecutorError> collection_listed(const std::string& collection) override;
  std::expected<std::vector<bool>, ExecutorError> upsert(const std::string& collection,
                                                         std::vector<VectorImportEntry> entries) override;

 private:
  Executor& executor_;
  const std::optional<std::string>& branch_;
  const std::optional<std::string>& space_;
  const std::string& collection_;
  const std::optional<std::string>& prefix_;
};

}  // namespace velmor::executor::io
