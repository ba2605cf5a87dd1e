#pragma once
// TableRowCursor: the one cursor interface over a sorted table source, so
// that the active table, a frozen table and an immutable table file look
// alike to scans, walks and merges.
//
// A cursor starts unpositioned; rewind or seek positions it, advance walks it
// forward until it is exhausted. Rows come in strictly ascending InternalKey
// order. row() and key() point into the cursor and stay valid until the next
// positioning call. A cursor belongs to one thread at a time.

#include <expected>
#include <memory>

#include "storage/errors/table_runtime_error.h"
#include "storage/keys/storage_row.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

class TableRowCursor {
 public:
  virtual ~TableRowCursor() = default;

  virtual std::expected<void, TableRuntimeError> rewind() = 0;
  // Positions on the first row whose InternalKey is not below `key`.
  virtual std::expected<void, TableRuntimeError> seek(BytesView key) = 0;
  virtual std::expected<void, TableRuntimeError> advance() = 0;
  // The current row with its InternalKey, or nullptr.
  virtual const KeyedRow* row() const = 0;
  virtual const Bytes* key() const {
    const KeyedRow* r = row();
    return r ? &r->internal_key : nullptr;
  }
  virtual bool valid() const = 0;
};

using TableRowCursorPtr = std::unique_ptr<TableRowCursor>;

}  // namespace velmor::storage
