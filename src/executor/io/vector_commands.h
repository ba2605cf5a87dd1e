#pragma once
// The vector store as import and export reach it: the collection's
// dimension and one ordered scan of the collection's records for the export;
// vector_list_collections (a command run through Executor::execute) and the
// checks and engine write of vector_batch_upsert for the import.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/control/scopes.h"
#include "engine/data/vector/vector_service.h"
#include "executor/executor.h"
#include "executor/io/store_exports.h"
#include "executor/io/store_imports.h"

namespace velmor::executor::io {

class CommandVectorStore final : public VectorExportSource, public VectorImportSink {
 public:
  // `prefix` narrows the records an export scans.
  CommandVectorStore(Executor& executor, const std::optional<std::string>& branch,
                     const std::optional<std::string>& space, const std::string& collection,
                     const std::optional<std::string>& prefix)
      : executor_(executor), branch_(branch), space_(space), collection_(collection), prefix_(prefix) {}

  // The collection's dimension, read without counting its vectors.
  std::expected<std::uint64_t, ExecutorError> dimension();

  // The collection name and the prefix are checked, and the scope resolved,
  // at the first call, as vector_list_keys checks and resolves them.
  std::expected<std::vector<VectorRecordRow>, ExecutorError> scan(const std::optional<std::string>& after,
                                                                  std::uint64_t limit) override;
  // The collection's store in memory when it stands at the branch head,
  // checked and resolved as scan() does first.
  std::expected<bool, ExecutorError> visit_current(FunctionRef<bool(const engine::StoredVectorView&)> visit) override;
  std::expected<bool, ExecutorError> collection_listed(const std::string& collection) override;
  // Each batch is checked as it comes and held; consecutive batches whose
  // keys follow the keys held (as an export's do) are written together
  // (engine::upsert_vector_batches) once they come to kVectorGroupBytes,
  // another batch comes, or the import ends or fails.
  std::expected<std::vector<bool>, ExecutorError> upsert(const std::string& collection,
                                                         std::vector<VectorImportEntry> entries) override;
  std::expected<void, ExecutorError> flush() override;
  bool holding() const override { return pending_.has_value(); }
  void expect_rows(std::uint64_t rows) override { rows_to_come_ = rows; }

 private:
  Executor& executor_;
  const std::optional<std::string>& branch_;
  const std::optional<std::string>& space_;
  const std::string& collection_;
  const std::optional<std::string>& prefix_;
  struct ScanTarget {
    engine::VectorDataScope scope;
    std::string collection;
    std::string prefix;
  };
  std::optional<ScanTarget> scan_target_;
  std::expected<const ScanTarget*, ExecutorError> scan_target();
  // The batches held for one write: their collection (checked), their
  // entries, the last key among them and their size as counted for a group.
  struct PendingWrite {
    engine::VectorDataScope scope;
    std::string collection;
    std::vector<std::vector<engine::VectorUpsertEntry>> batches;
    std::string last_key;
    std::uint64_t bytes = 0;
  };
  std::optional<PendingWrite> pending_;
  // The rows the import may still bring, past those already written.
  std::uint64_t rows_to_come_ = 0;
};

}  // namespace velmor::executor::io
