#pragma once
// MergedRowCursor yields the rows of several cursors as one sequence in key
// order. Equal keys are not merged: a key held by several sources is yielded
// once per source, the lower source index first. Up to 4 sources use a linear
// selection, 5 or more a binary heap keyed by owned copies of the sources'
// current keys. The form is fixed at construction.

#include <cstddef>
#include <vector>

#include "storage/table/row_cursor.h"

namespace velmor::storage {

class MergedRowCursor final : public TableRowCursor {
 public:
  enum class Form : std::uint8_t { Empty, Single, Linear, Heap };

  explicit MergedRowCursor(std::vector<TableRowCursorPtr> sources);

  std::expected<void, TableRuntimeError> rewind() override;
  // Positions every source at the first key not below `key`.
  std::expected<void, TableRuntimeError> seek(BytesView key) override;
  std::expected<void, TableRuntimeError> advance() override;
  const KeyedRow* row() const override;
  bool valid() const override { return row() != nullptr; }

  Form form() const { return form_; }
  // Index of the source the current row comes from (valid cursor only).
  std::size_t current_source() const;

 private:
  struct HeapEntry {
    Bytes key;
    std::size_t source = 0;
  };
  void select_linear();
  void rebuild_heap();
  void push_heap_entry(std::size_t source);
  HeapEntry pop_heap_entry();

  std::vector<TableRowCursorPtr> sources_;
  Form form_ = Form::Empty;
  bool positioned_ = false;      // Single
  bool linear_valid_ = false;    // Linear
  std::size_t current_ = 0;      // Linear
  std::vector<HeapEntry> heap_;  // Heap: min-heap by (key, source)
};

}  // namespace velmor::storage
