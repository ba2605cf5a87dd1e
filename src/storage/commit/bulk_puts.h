#pragma once
// What a bulk write hands storage: several commits of puts into one storage
// space of one branch, their keys and values read where they lie. The API
// entry (api/bulk_commit_entry.h) takes it from the engine; the in-memory
// runtime (cache/cache_bulk_commit.h) installs it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/branch_id.h"
#include "storage/base/bytes.h"
#include "storage/base/row_value_writer.h"
#include "storage/base/strided_views.h"

namespace velmor::storage {

struct BulkPutBatch {
  std::size_t end = 0;                   // rows [previous batch's end, end)
  std::optional<std::uint64_t> instant;  // wall-clock microseconds, recorded in the timeline
};

struct BulkPuts {
  BranchId branch;
  std::optional<std::uint64_t> branch_generation;  // nonzero when present
  // When not empty, one per row: the storage space row i goes into instead
  // of storage_space (a write whose every commit spans several spaces, as an
  // event append does with its records, type index and log head).
  std::span<const std::uint8_t> row_spaces;
  BytesView storage_space;                         // the one-byte engine storage space
  // Row i's key is key_prefix followed by keys[i]; its value values[i],
  // or, when value_writer is set (and values empty), the bytes it writes
  // for row i, made straight into the table that takes them.
  BytesView key_prefix;
  StridedViews keys;
  StridedViews values;
  const RowValueWriter* value_writer = nullptr;
  // When set, `values` lie in memory this holds (`values_kept_bytes` of
  // it): an in-memory table may keep it and point to them.
  std::shared_ptr<const void> values_keeper;
  std::uint64_t values_kept_bytes = 0;
  // When set (with value_writer), what the writer writes for a row is a
  // piece this composer makes the row's value of: the in-memory table the
  // rows go to keeps the pieces and the composer.
  std::shared_ptr<const RowValueComposer> value_composer;
  std::vector<BulkPutBatch> batches;  // in commit order, the last ending at keys.size()

  std::size_t value_size(std::size_t row) const {
    return value_writer != nullptr ? value_writer->value_size(row) : values[row].size();
  }
};

}  // namespace velmor::storage
