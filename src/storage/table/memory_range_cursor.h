#pragma once
// MemoryRangeCursor: a TableRowCursor over one in-memory table. It holds the
// table's read lock from creation until it is dropped (insertions into the
// table wait meanwhile), so it must not outlive the scan that opened it.
// Entries whose sequence is not below the bound are skipped everywhere.
// It keeps no tree iterator: each call finds its place again from a copy of
// the current key. Its operations never fail.

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "storage/table/mutable_table.h"
#include "storage/table/row_cursor.h"

namespace velmor::storage {

class MemoryRangeCursor final : public TableRowCursor {
 public:
  MemoryRangeCursor(std::shared_ptr<TableMemory> memory, std::optional<std::uint64_t> bound);

  std::expected<void, TableRuntimeError> rewind() override;
  std::expected<void, TableRuntimeError> seek(BytesView key) override;
  std::expected<void, TableRuntimeError> advance() override;
  const KeyedRow* row() const override;
  bool valid() const override { return row() != nullptr; }

 private:
  void settle(TableMemory::Map::const_iterator it);

  std::shared_ptr<TableMemory> memory_;
  std::shared_lock<std::shared_mutex> guard_;
  std::optional<std::uint64_t> bound_;
  std::optional<Bytes> position_;
};

std::unique_ptr<MemoryRangeCursor> open_mutable_table_cursor(const MutableTable& table);
std::unique_ptr<MemoryRangeCursor> open_frozen_table_cursor(const FrozenTable& table);

}  // namespace velmor::storage
