/*
 * Serves point reads, version lists and cursors from one sorted row list in memory. Every search
 * is a binary search by internal key followed by a walk forward, so the results hold only while
 * the rows stay in bytewise ascending order. The source and its cursors share the immutable list,
 * so a cursor stays valid after its source is gone.
 */
#include "storage/table/table_source.h"

#include <algorithm>

#include "storage/keys/byte_order.h"
#include "storage/table/point_lookup.h"
#include "storage/table/scan_bounded_cursor.h"

namespace velmor::storage {

namespace {

// Index of the first row whose key is not less than `key`, or rows.size() when there is none.
std::size_t lower_bound_index(const std::vector<KeyedRow>& rows, BytesView key) {
  auto it = std::lower_bound(rows.begin(), rows.end(), key,
                             [](const KeyedRow& r, BytesView k) { return bytes_less(r.internal_key, k); });
  return static_cast<std::size_t>(it - rows.begin());
}

}  // namespace

std::vector<TableRowMark> row_marks_of(const std::vector<KeyedRow>& rows, std::size_t most) {
  std::vector<TableRowMark> marks;
  if (rows.empty() || most == 0) return marks;
  // Rounding up keeps the marks within `most`: 10 rows with most 4 give step 3 and marks at 0, 3,
  // 6 and 9, covering 3, 3, 3 and 1 rows.
  const std::size_t step = (rows.size() + most - 1) / most;
  for (std::size_t i = 0; i < rows.size(); i += step) {
    marks.push_back(TableRowMark{rows[i].internal_key, std::min(step, rows.size() - i)});
  }
  return marks;
}

MemoryTableSource::MemoryTableSource(std::vector<KeyedRow> rows)
    : rows_(std::make_shared<const std::vector<KeyedRow>>(std::move(rows))) {}

std::expected<std::optional<StorageRow>, TableRuntimeError> MemoryTableSource::point_read(
    const PointLookupRequest& request) const {
  const BytesView lookup(request.lookup_key);
  // Candidates must share the lookup key without its last 8 bytes; the first row that does not
  // ends the walk.
  const BytesView prefix = lookup.size() < 8 ? BytesView() : lookup.first(lookup.size() - 8);
  for (std::size_t i = lower_bound_index(*rows_, lookup); i < rows_->size(); ++i) {
    const KeyedRow& r = (*rows_)[i];
    if (!bytes_start_with(r.internal_key, prefix)) break;
    // A row outside a bound is skipped rather than ending the search, since a later one may still
    // fit. With versions 9, 7 and 4, max_version 7 and a timestamp bound that hides 7, the answer
    // is 4.
    if (request.max_version && r.row.commit_version > *request.max_version) continue;
    if (request.max_timestamp && r.row.timestamp > *request.max_timestamp) continue;
    return std::optional<StorageRow>(r.row);
  }
  return std::optional<StorageRow>();
}

std::expected<std::vector<KeyedRow>, TableRuntimeError> MemoryTableSource::key_versions(
    BytesView physical_key) const {
  return table_key_versions(*rows_, physical_key);
}

TableRowCursorPtr MemoryTableSource::open_cursor(std::optional<ScanRange> range) const {
  TableRowCursorPtr cursor = std::make_unique<RowsTableCursor>(rows_);
  if (range) cursor = std::make_unique<ScanBoundedCursor>(std::move(cursor), std::move(*range));
  return cursor;
}

RowsTableCursor::RowsTableCursor(std::shared_ptr<const std::vector<KeyedRow>> rows) : rows_(std::move(rows)) {}

std::expected<void, TableRuntimeError> RowsTableCursor::rewind() {
  position_ = 0;
  positioned_ = !rows_->empty();
  return {};
}

std::expected<void, TableRuntimeError> RowsTableCursor::seek(BytesView key) {
  position_ = lower_bound_index(*rows_, key);
  // A seek past the last row leaves the cursor unpositioned: row() gives null and advance() does
  // nothing until the next rewind or a seek that finds a row.
  positioned_ = position_ < rows_->size();
  return {};
}

std::expected<void, TableRuntimeError> RowsTableCursor::advance() {
  if (!positioned_) return {};
  if (position_ < rows_->size()) ++position_;
  positioned_ = position_ < rows_->size();
  return {};
}

const KeyedRow* RowsTableCursor::row() const {
  if (!positioned_ || position_ >= rows_->size()) return nullptr;
  return &(*rows_)[position_];
}

TableRowCursorPtr open_table_cursor(const TableSource& source, std::optional<ScanRange> range) {
  return source.open_cursor(std::move(range));
}

}  // namespace velmor::storage
