#pragma once
// ScanBoundedCursor limits any cursor to a ScanRange: it starts at the
// range's start key, skips rows below the range and becomes inactive for good
// (until the next rewind or seek) at the first key beyond the range's end.

#include "storage/table/row_cursor.h"
#include "storage/table/scan_range.h"

namespace velmor::storage {

class ScanBoundedCursor final : public TableRowCursor {
 public:
  ScanBoundedCursor(TableRowCursorPtr inner, ScanRange range);

  std::expected<void, TableRuntimeError> rewind() override;
  std::expected<void, TableRuntimeError> seek(BytesView key) override;
  std::expected<void, TableRuntimeError> advance() override;
  // The inner cursor steps past the key's rows its own way; the end is
  // checked once, on the row it rests on.
  std::expected<void, TableRuntimeError> advance_past_key(BytesView physical) override;
  const KeyedRow* row() const override;
  bool valid() const override { return active_ && inner_->valid(); }
  bool current(CursorRow& out) const override;
  std::optional<BytesView> current_key() const override;

  const ScanRange& range() const { return range_; }

 private:
  // Moves to the first row inside the range, or goes inactive. With
  // `after_inside` the cursor has just left a row inside the range.
  std::expected<void, TableRuntimeError> settle(bool after_inside);

  TableRowCursorPtr inner_;
  ScanRange range_;
  ScanEnd end_;
  bool active_ = false;
};

}  // namespace velmor::storage
