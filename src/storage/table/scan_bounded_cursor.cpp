#include "storage/table/scan_bounded_cursor.h"

namespace velmor::storage {

ScanBoundedCursor::ScanBoundedCursor(TableRowCursorPtr inner, ScanRange range)
    : inner_(std::move(inner)), range_(std::move(range)), end_(range_) {}

std::expected<void, TableRuntimeError> ScanBoundedCursor::settle(bool after_inside) {
  active_ = true;
  while (true) {
    // The key read in place: settling copies no row out of the inner cursor.
    const std::optional<BytesView> current = inner_->current_key();
    if (!current) break;
    const BytesView key = *current;
    if (end_.passed_by(key)) {
      active_ = false;
      break;
    }
    // Keys only grow: past a key inside the range, a key is inside until it
    // passes the range's end (physical keys are prefix-free, so a key above
    // one holding the range's prefix holds it too until it passes it).
    if (after_inside || scan_range_contains(range_, key)) break;
    if (auto r = inner_->advance(); !r) return r;
  }
  if (!inner_->valid()) active_ = false;
  return {};
}

std::expected<void, TableRuntimeError> ScanBoundedCursor::rewind() {
  auto start = scan_range_start_key(range_);
  auto r = start ? inner_->seek(*start) : inner_->rewind();
  if (!r) return r;
  return settle(false);
}

std::expected<void, TableRuntimeError> ScanBoundedCursor::seek(BytesView key) {
  if (auto r = inner_->seek(key); !r) return r;
  return settle(false);
}

std::expected<void, TableRuntimeError> ScanBoundedCursor::advance() {
  if (!active_) return {};
  if (auto r = inner_->advance(); !r) return r;
  return settle(true);
}

std::expected<void, TableRuntimeError> ScanBoundedCursor::advance_past_key(BytesView physical) {
  if (!active_) return {};
  if (auto r = inner_->advance_past_key(physical); !r) return r;
  return settle(true);
}

// settle() leaves the cursor active only on a row inside the range.
const KeyedRow* ScanBoundedCursor::row() const { return active_ ? inner_->row() : nullptr; }

bool ScanBoundedCursor::current(CursorRow& out) const { return active_ && inner_->current(out); }

std::optional<BytesView> ScanBoundedCursor::current_key() const {
  if (!active_) return std::nullopt;
  return inner_->current_key();
}

}  // namespace velmor::storage
