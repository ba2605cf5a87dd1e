#pragma once
// TableSource: one immutable sorted run of rows that a level table reads.
// Today a level table holds its rows in memory (the cache runtime's fork
// copies and in-memory flushes); the table file reader plugs in behind the
// same interface.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "storage/errors/table_runtime_error.h"
#include "storage/format/table_blocks.h"
#include "storage/table/mutable_table.h"
#include "storage/table/row_cursor.h"
#include "storage/table/scan_range.h"

namespace velmor::storage {

// A key of a table with the number of rows from it up to the next mark (the
// last mark's to the table's end).
struct TableRowMark {
  Bytes internal_key;
  std::uint64_t rows = 0;
};

// Up to `most` marks spread evenly over `rows` (sorted), the first at its
// first row.
std::vector<TableRowMark> row_marks_of(const std::vector<KeyedRow>& rows, std::size_t most);

class TableSource {
 public:
  virtual ~TableSource() = default;

  // The newest row of the request's physical key within its version and
  // timestamp bounds, or none.
  virtual std::expected<std::optional<StorageRow>, TableRuntimeError> point_read(
      const PointLookupRequest& request) const = 0;
  // A hint before point_read of the same request: starts loading the lines
  // its search reads first, so a reader about to probe several tables waits
  // for their misses together instead of one after another. Changes nothing.
  virtual void prefetch_point(const PointLookupRequest& /*request*/) const {}
  // Every version of the physical key, newest first.
  virtual std::expected<std::vector<KeyedRow>, TableRuntimeError> key_versions(BytesView physical_key) const = 0;
  // An unpositioned cursor, limited to `range` when one is given.
  virtual TableRowCursorPtr open_cursor(std::optional<ScanRange> range) const = 0;
  // A cursor for a job that reads the table through once, such as a
  // compaction merging it into a new table it is about to replace: blocks
  // already cached are read from the cache, but the blocks it reads are not
  // added, so the cache keeps what point reads and scans asked for instead of
  // blocks of a table on its way out. The same rows as open_cursor.
  virtual TableRowCursorPtr open_pass_cursor(std::optional<ScanRange> range) const {
    return open_cursor(std::move(range));
  }
  virtual std::uint64_t row_count() const = 0;
  // The table's key facts where it knows them exactly; none otherwise.
  virtual std::optional<TableKeyFacts> key_facts() const { return std::nullopt; }
  // Where the table's rows lie, from what it holds without reading rows: up
  // to `most` marks in ascending key order, their rows adding up to the
  // table's; none where it cannot tell. A job that splits a key range into
  // parts of equal work cuts at them.
  virtual std::vector<TableRowMark> row_marks(std::size_t /*most*/) const { return {}; }
};

using TableSourcePtr = std::shared_ptr<const TableSource>;

// A sorted, strictly ascending run of rows held in memory.
class MemoryTableSource final : public TableSource {
 public:
  explicit MemoryTableSource(std::vector<KeyedRow> rows);

  std::expected<std::optional<StorageRow>, TableRuntimeError> point_read(
      const PointLookupRequest& request) const override;
  std::expected<std::vector<KeyedRow>, TableRuntimeError> key_versions(BytesView physical_key) const override;
  TableRowCursorPtr open_cursor(std::optional<ScanRange> range) const override;
  std::uint64_t row_count() const override { return rows_->size(); }
  std::vector<TableRowMark> row_marks(std::size_t most) const override { return row_marks_of(*rows_, most); }

  const std::vector<KeyedRow>& rows() const { return *rows_; }

 private:
  std::shared_ptr<const std::vector<KeyedRow>> rows_;
};

// The rows form of a table cursor: a position in a shared sorted row list.
class RowsTableCursor final : public TableRowCursor {
 public:
  explicit RowsTableCursor(std::shared_ptr<const std::vector<KeyedRow>> rows);

  std::expected<void, TableRuntimeError> rewind() override;
  std::expected<void, TableRuntimeError> seek(BytesView key) override;
  std::expected<void, TableRuntimeError> advance() override;
  const KeyedRow* row() const override;
  bool valid() const override { return row() != nullptr; }

 private:
  std::shared_ptr<const std::vector<KeyedRow>> rows_;
  std::size_t position_ = 0;
  bool positioned_ = false;
};

// A cursor over a table that could not be opened: every positioning call
// reports the error met at open.
class FailedTableCursor final : public TableRowCursor {
 public:
  explicit FailedTableCursor(TableRuntimeError error) : error_(std::move(error)) {}
  std::expected<void, TableRuntimeError> rewind() override { return std::unexpected(error_); }
  std::expected<void, TableRuntimeError> seek(BytesView) override { return std::unexpected(error_); }
  std::expected<void, TableRuntimeError> advance() override { return std::unexpected(error_); }
  const KeyedRow* row() const override { return nullptr; }
  bool valid() const override { return false; }

 private:
  TableRuntimeError error_;
};

TableRowCursorPtr open_table_cursor(const TableSource& source, std::optional<ScanRange> range);

}  // namespace velmor::storage
