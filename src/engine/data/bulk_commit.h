#pragma once
// Several commits of one data write handed to storage together: a file
// import's record batches, each its own commit as before (its own version,
// timestamp and timeline entry), whose rows storage may install at once
// (storage::commit_bulk_puts). Where storage declines the group, and for the
// batches that must go alone (the one that lists a new space, any while a
// commit timestamp may be imposed), each batch is committed the ordinary way,
// so every answer and error is the one that way gives.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "core/function_ref.h"
#include "engine/codec/branch_record.h"
#include "engine/control/scopes.h"
#include "engine/error/engine_error.h"
#include "storage/base/bytes.h"
#include "storage/base/row_value_writer.h"
#include "storage/base/strided_views.h"

namespace velmor::engine {

// The rows of consecutive batches, all puts into one storage space of the
// scope's branch: row i's key is key_prefix followed by keys[i], its value
// values[i] or, when value_writer is set (values then empty), what the
// writer writes for row i; batch b the rows from ends[b - 1] (0 for the
// first) to ends[b]. When values_keeper is set, the values lie in memory it
// holds (values_kept_bytes of it), which storage may keep instead of copying
// them.
struct BulkBatchRows {
  storage::BytesView storage_space;
  storage::BytesView key_prefix;
  storage::StridedViews keys;
  storage::StridedViews values;
  std::span<const std::size_t> ends;
  const storage::RowValueWriter* value_writer = nullptr;
  std::shared_ptr<const void> values_keeper = nullptr;
  std::uint64_t values_kept_bytes = 0;
  // When set, what value_writer writes for a row is a piece this makes the
  // row's value of (see storage::RowValueComposer).
  std::shared_ptr<const storage::RowValueComposer> value_composer = nullptr;
};

// Where one batch was committed.
struct BulkCommitPoint {
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
};

// The rows' storage_space is one byte for every row, or one byte per row
// (then as many as keys, key_prefix empty and every key whole): a write
// whose each commit spans several spaces, as an event append does.
//
// Commits every batch in order; `commit_one(b)` commits batch b the ordinary
// way. Stops at the first batch that fails, with its error: the batches
// before it stay written, none of it. When `points` is given (one per
// batch), each batch committed in bulk has its point set there; a batch
// `commit_one` commits is the caller's to note.
std::expected<void, EngineError> commit_batches_in_bulk(const DataScope& scope, const BranchRecord& branch,
                                                        const BulkBatchRows& rows,
                                                        FunctionRef<std::expected<void, EngineError>(std::size_t)> commit_one,
                                                        std::span<BulkCommitPoint> points = {});

}  // namespace velmor::engine
