#pragma once
// TableRowCursor: the one cursor interface over a sorted table source, so
// that the active table, a frozen table and an immutable table file look
// alike to scans, walks and merges.
//
// A cursor starts unpositioned; rewind or seek positions it, advance walks it
// forward until it is exhausted. Rows come in strictly ascending InternalKey
// order. row(), key() and current() point into the cursor (or its table) and
// stay valid until the next positioning call. A cursor belongs to one thread
// at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "storage/errors/table_runtime_error.h"
#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"
#include "storage/keys/storage_row.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

// The current row as its table holds it: the InternalKey and the value are
// views, nothing is decoded or copied. A scan that only looks at most rows'
// versions and hands the rest on as views reads rows this way; row() copies
// the row out whole.
struct CursorRow {
  BytesView internal_key;
  BytesView value;  // empty for a deletion marker
  std::uint64_t commit_version = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t expiry = 0;
  bool tombstone = false;
};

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
  // The current row seen in place; false when there is none. Cursors that
  // hold their rows packed or in nodes answer without copying the row out.
  virtual bool current(CursorRow& out) const {
    const KeyedRow* r = row();
    if (!r) return false;
    out = CursorRow{r->internal_key, r->row.value, r->row.commit_version, r->row.timestamp, r->row.expiry,
                    r->row.is_tombstone};
    return true;
  }
  // The current row's InternalKey seen in place, or none: current() without
  // the fields, for a walk that only compares keys.
  virtual std::optional<BytesView> current_key() const {
    const Bytes* k = key();
    if (!k) return std::nullopt;
    return BytesView(*k);
  }
  // Moves past the current row, whose InternalKey has `physical` as its
  // physical part, and every row after it that has it too (the key's
  // versions, which lie together): one call for all of them. Cursors that
  // walk their rows in place step through them without handing each back,
  // and one that sees from its walk whether a row repeats the key before it
  // compares no key inside a block.
  virtual std::expected<void, TableRuntimeError> advance_past_key(BytesView physical) {
    while (true) {
      if (auto r = advance(); !r) return r;
      const std::optional<BytesView> k = current_key();
      if (!k || !internal_key_has_physical_part(*k, physical)) return {};
    }
  }
  // advance_past_key, then the row it rests on into `out` as current() sees
  // it: false when there is none. A merge that reads each row it lands on
  // asks once instead of twice.
  virtual std::expected<bool, TableRuntimeError> advance_past_key_to(BytesView physical, CursorRow& out) {
    if (auto r = advance_past_key(physical); !r) return std::unexpected(std::move(r.error()));
    return current(out);
  }
  // For a cursor that reads its table block by block and rests at the start
  // of a block: the run of blocks from that one on whose rows all lie inside
  // the cursor's range and whose last keys' physical parts lie before
  // `bound` (no bound: any), none of them the table's last (the next table of
  // a level may begin with the key the last block ends on), with their row
  // count, as the table's index states them. Empty for any other position
  // and for cursors that do not read by blocks. A count that knows the table
  // holds one live row a key, and that no other source holds a key before
  // `bound`, takes those rows as its live keys unread.
  struct BlockRun {
    std::uint32_t blocks = 0;
    std::uint64_t rows = 0;
  };
  virtual BlockRun blocks_before(std::optional<BytesView> bound) const {
    (void)bound;
    return {};
  }
  // Moves past the first `blocks` blocks of a run blocks_before() named
  // without reading them, to the first row of the block after (or none past
  // the range). Only called with such a run.
  virtual std::expected<void, TableRuntimeError> skip_blocks(std::uint32_t blocks) {
    (void)blocks;
    return std::unexpected(TableRuntimeError{TableRuntimeError::InvalidRange{"skip_blocks"}});
  }

 protected:
  static bool internal_key_has_physical_part(BytesView internal_key, BytesView physical) {
    return !physical.empty() && compare_bytes(internal_key_physical_part(internal_key), physical) == 0;
  }
};

using TableRowCursorPtr = std::unique_ptr<TableRowCursor>;

}  // namespace velmor::storage
