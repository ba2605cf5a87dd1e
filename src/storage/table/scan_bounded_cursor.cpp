#include "storage/table/scan_bounded_cursor.h"

namespace velmor::storage {

ScanBoundedCursor::ScanBoundedCursor(TableRowCursorPtr inner, ScanRange range)
    : inner_(std::move(inner)), range_(std::move(range)) {}

std::expected<void, TableRuntimeError> ScanBoundedCursor::settle() {
  active_ = true;
  while (true) {
    const Bytes* key = inner_->key();
    if (!key) break;
    if (scan_range_contains(range_, *key)) break;
    if (key_beyond_scan_end(range_, *key)) {
      active_ = false;
      break;
    }
    if (auto r = inner_->advance(); !r) return r;
  }
  if (!inner_->row()) active_ = false;
  return {};
}

std::expected<void, TableRuntimeError> ScanBoundedCursor::rewind() {
  auto start = scan_range_start_key(range_);
  auto r = start ? inner_->seek(*start) : inner_->rewind();
  if (!r) return r;
  return settle();
}

std::expected<void, TableRuntimeError> ScanBoundedCursor::seek(BytesView key) {
  if (auto r = inner_->seek(key); !r) return r;
  return settle();
}

std::expected<void, TableRuntimeError> ScanBoundedCursor::advance() {
  if (!active_) return {};
  if (auto r = inner_->advance(); !r) return r;
  return settle();
}

// settle() leaves the cursor active only on a row inside the range.
const KeyedRow* ScanBoundedCursor::row() const { return active_ ? inner_->row() : nullptr; }

}  // namespace velmor::storage
