#pragma once
// The vector rows of an import, handed to a store that lists collections and
// upserts entries (vector_list_collections, and vector_batch_upsert's checks
// and engine write).

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/function_ref.h"
#include "core/json/value.h"
#include "executor/errors/executor_error.h"
#include "executor/io/column_mapping.h"

namespace velmor::executor::io {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

struct ImportCounts {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t batches = 0;
};

struct VectorImportEntry {
  std::string key;
  std::vector<float> vector;  // the embedding as stored: 32-bit floats
  std::optional<json::Value> metadata;
  // Instead of `metadata`: a metadata cell's text that is an object in
  // stored form (within the metadata limits, and what its tree writes as).
  std::string metadata_text = {};
  // Instead of `vector` (when that is empty): the embedding's 32-bit values
  // where they stand in the import's record batches, not copied out.
  std::span<const float> vector_view = {};

  std::span<const float> embedding() const { return vector.empty() ? vector_view : std::span<const float>(vector); }
  friend bool operator==(const VectorImportEntry& a, const VectorImportEntry& b) {
    return a.key == b.key && std::ranges::equal(a.embedding(), b.embedding()) && a.metadata == b.metadata &&
           a.metadata_text == b.metadata_text;
  }
};

class VectorImportSink {
 public:
  virtual ~VectorImportSink() = default;
  virtual std::expected<bool, ExecutorError> collection_listed(const std::string& collection) = 0;
  // One flag per entry, in order: written (no error and applied) or not. A
  // sink may hold the entries it takes and write them at a later call, as
  // long as each call answers as if it had written them, and no error of a
  // later call or of the import comes before they are written. An entry's
  // `vector_view` stays valid while the sink holds it (holding()), and until
  // import_vector_rows returns, the last flush included; no longer.
  virtual std::expected<std::vector<bool>, ExecutorError> upsert(const std::string& collection,
                                                                 std::vector<VectorImportEntry> entries) = 0;
  // Writes whatever the sink still holds.
  virtual std::expected<void, ExecutorError> flush() { return {}; }
  // Whether it holds entries it has not written yet.
  virtual bool holding() const { return false; }
  // How many rows the import may still hand over at most (its file's rows),
  // told before the first upsert so that the sink can make room once.
  virtual void expect_rows(std::uint64_t rows) { (void)rows; }
};

// The collection is looked up once, before the first row; a missing one is
// reported at the first row that has a key and an embedding. Rows without
// either are skipped; one upsert per record batch that gives entries. A
// metadata cell in stored form is handed over as its text, unparsed.
std::expected<ImportCounts, ExecutorError> import_vector_rows(VectorImportSink& sink, const std::string& collection,
                                                              const Batches& batches, const ArrowColumnMapping& mapping);

// The same over batches read one at a time from `next` (null past the last;
// an error ends the import, what the sink holds written first), `rows` the
// most rows they may hold in all. A batch is let go of once the sink holds
// none of its entries.
using NextBatch = FunctionRef<std::expected<std::shared_ptr<arrow::RecordBatch>, ExecutorError>()>;
std::expected<ImportCounts, ExecutorError> import_vector_rows(VectorImportSink& sink, const std::string& collection,
                                                              const NextBatch& next, std::uint64_t rows,
                                                              const ArrowColumnMapping& mapping);

}  // namespace velmor::executor::io
