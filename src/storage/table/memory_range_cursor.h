#pragma once
// MemoryRangeCursor: a TableRowCursor over one in-memory table. It takes no
// lock at any time: it keeps the table alive through its shared handle and
// stands on a skiplist node, which stays valid (and keeps its links) for as
// long as the table lives, so a commit inserting into the same table never
// waits for the cursor and the cursor may stay open for as long as it likes.
// Entries whose sequence is not below the bound are skipped everywhere.
// The current row is read in place from its node (current()), and copied
// out only when row() asks for it. Its operations never fail.

#include <optional>

#include "storage/table/mutable_table.h"
#include "storage/table/row_cursor.h"

namespace velmor::storage {

class MemoryRangeCursor final : public TableRowCursor {
 public:
  MemoryRangeCursor(std::shared_ptr<const TableMemory> memory, std::optional<std::uint64_t> bound);

  std::expected<void, TableRuntimeError> rewind() override;
  std::expected<void, TableRuntimeError> seek(BytesView key) override;
  std::expected<void, TableRuntimeError> advance() override;
  const KeyedRow* row() const override;
  bool valid() const override { return node_ != nullptr; }
  bool current(CursorRow& out) const override;
  std::optional<BytesView> current_key() const override;

 private:
  void settle(const SkiplistNode* node);

  std::shared_ptr<const TableMemory> memory_;
  std::optional<std::uint64_t> bound_;
  const SkiplistNode* node_ = nullptr;
  // The current node's row once row() has copied it out.
  mutable KeyedRow row_;
  mutable bool row_copied_ = false;
};

std::unique_ptr<MemoryRangeCursor> open_mutable_table_cursor(const MutableTable& table);
// A rotated table's cursor, or a packed table's.
TableRowCursorPtr open_frozen_table_cursor(const FrozenTable& table);

}  // namespace velmor::storage
