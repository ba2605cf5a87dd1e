/*
 * Walks the bottom level of a table's skiplist, stopping just at entries its bound admits. Rewind,
 * seek and advance each pick a starting node and hand it to settle, which alone moves the
 * position; the readers work from that node, null meaning the end. The open functions pair a table
 * with its bound, or hand a packed table to its own cursor.
 */
#include "storage/table/memory_range_cursor.h"

#include "storage/keys/internal_key.h"
#include "storage/table/compact_memory_table.h"

namespace velmor::storage {

MemoryRangeCursor::MemoryRangeCursor(std::shared_ptr<const TableMemory> memory, std::optional<std::uint64_t> bound)
    : memory_(std::move(memory)), bound_(bound) {}

void MemoryRangeCursor::settle(const SkiplistNode* node) {
  while (node && !memory_node_visible(*node, bound_)) node = node->next(0);
  // With a bound of 10, a seek that lands on sequence 12 slides on to the next entry below 10.
  node_ = node;
  // Without this reset row() would return the previous node's copy.
  row_copied_ = false;
}

const KeyedRow* MemoryRangeCursor::row() const {
  if (!node_) return nullptr;
  if (!row_copied_) {
    row_ = memory_node_row(*node_);
    row_copied_ = true;
  }
  // The next copy after a move overwrites what this pointer shows.
  return &row_;
}

bool MemoryRangeCursor::current(CursorRow& out) const {
  if (!node_) return false;
  const BytesView key = node_->key();
  out.internal_key = key;
  out.value = node_->value();
  out.commit_version = internal_key_commit_version(key);
  out.timestamp = node_->timestamp();
  out.expiry = node_->expiry();
  out.tombstone = node_->tombstone();
  return true;
}

std::optional<BytesView> MemoryRangeCursor::current_key() const {
  if (!node_) return std::nullopt;
  return node_->key();
}

std::expected<void, TableRuntimeError> MemoryRangeCursor::rewind() {
  settle(memory_->rows().first());
  return {};
}

std::expected<void, TableRuntimeError> MemoryRangeCursor::seek(BytesView key) {
  settle(memory_->rows().seek(key));
  return {};
}

std::expected<void, TableRuntimeError> MemoryRangeCursor::advance() {
  if (!node_) return {};
  settle(node_->next(0));
  return {};
}

std::unique_ptr<MemoryRangeCursor> open_mutable_table_cursor(const MutableTable& table) {
  return std::make_unique<MemoryRangeCursor>(table.memory, table.visible_bound);
}

TableRowCursorPtr open_frozen_table_cursor(const FrozenTable& table) {
  if (table.compact) return CompactTableSource(table.compact).open_cursor(std::nullopt);
  return std::make_unique<MemoryRangeCursor>(table.memory, table.sequence_bound);
}

}  // namespace velmor::storage
