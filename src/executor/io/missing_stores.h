#pragma once
// The vector store is not part of this build: no vector collection exists in
// any space. Import and export of vectors answer as they do for a collection
// that does not exist, after the same scope checks the vector commands make.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "executor/executor.h"
#include "executor/io/store_imports.h"

namespace velmor::executor::io {

// The vector store of an import: it lists no collection (after the scope
// checks the collection listing makes), so no row is ever upserted.
class AbsentVectorStore final : public VectorImportSink {
 public:
  AbsentVectorStore(Executor& executor, const std::optional<std::string>& branch,
                    const std::optional<std::string>& space)
      : executor_(executor), branch_(branch), space_(space) {}
  std::expected<bool, ExecutorError> collection_listed(const std::string& collection) override;
  std::expected<std::vector<bool>, ExecutorError> upsert(const std::string& collection,
                                                         std::vector<VectorImportEntry> entries) override;

 private:
  Executor& executor_;
  const std::optional<std::string>& branch_;
  const std::optional<std::string>& space_;
};

// The error the collection's stats read gives ("vector collection does not
// exist"), or the scope's error.
ExecutorError vector_collection_for_export(Executor& executor, const std::optional<std::string>& branch,
                                           const std::optional<std::string>& space);



}  // namespace velmor::executor::io
