#include "storage/table/memory_range_cursor.h"

#include "core/panic.h"

namespace velmor::storage {

MemoryRangeCursor::MemoryRangeCursor(std::shared_ptr<TableMemory> memory, std::optional<std::uint64_t> bound)
    : memory_(std::move(memory)), guard_(memory_->lock()), bound_(bound) {
  if (memory_->poisoned()) {
    guard_.unlock();
    velmor::panic("table memory read lock poisoned");
  }
}

void MemoryRangeCursor::settle(TableMemory::Map::const_iterator it) {
  const auto& map = memory_->map_unlocked();
  while (it != map.end() && !entry_visible(it->second, bound_)) ++it;
  if (it == map.end()) {
    position_.reset();
  } else {
    position_ = it->first;
  }
}

std::expected<void, TableRuntimeError> MemoryRangeCursor::rewind() {
  settle(memory_->map_unlocked().begin());
  return {};
}

std::expected<void, TableRuntimeError> MemoryRangeCursor::seek(BytesView key) {
  settle(memory_->map_unlocked().lower_bound(key));
  return {};
}

std::expected<void, TableRuntimeError> MemoryRangeCursor::advance() {
  if (!position_) return {};
  settle(memory_->map_unlocked().upper_bound(BytesView(*position_)));
  return {};
}

const KeyedRow* MemoryRangeCursor::row() const {
  if (!position_) return nullptr;
  const auto& map = memory_->map_unlocked();
  auto it = map.find(BytesView(*position_));
  if (it == map.end() || !entry_visible(it->second, bound_)) return nullptr;
  return it->second.row.get();
}

std::unique_ptr<MemoryRangeCursor> open_mutable_table_cursor(const MutableTable& table) {
  return std::make_unique<MemoryRangeCursor>(table.memory, table.visible_bound);
}

std::unique_ptr<MemoryRangeCursor> open_frozen_table_cursor(const FrozenTable& table) {
  return std::make_unique<MemoryRangeCursor>(table.memory, table.sequence_bound);
}

}  // namespace velmor::storage
