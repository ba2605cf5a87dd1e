#include "storage/table/scan_bounded_cursor.h"

#include "storage/keys/byte_order.h"
#include "storage/keys/internal_key.h"

namespace velmor::storage {

namespace {

struct EndBound {
  bool present = false;
  bool included = false;
  Bytes key;
};

// The lower of the bound a prefix sets (its successor, excluded) and an
// upper bound. A key at or above the prefix that does not begin with it
// sorts at or above the successor, so for such keys the two tests agree.
EndBound end_of(BytesView prefix, const ScanBound& upper) {
  EndBound end;
  if (!prefix.empty()) {
    if (auto successor = prefix_successor(prefix)) {
      end.present = true;
      end.key = std::move(*successor);
    }
  }
  if (upper.present()) {
    const bool tighter = !end.present || compare_bytes(upper.key, end.key) < 0;
    if (tighter) {
      end.present = true;
      end.included = upper.kind == ScanBound::Kind::Included;
      end.key = upper.key;
    }
  }
  return end;
}

}  // namespace

ScanBoundedCursor::ScanBoundedCursor(TableRowCursorPtr inner, ScanRange range)
    : inner_(std::move(inner)), range_(std::move(range)) {
  EndBound end;
  EndOn on = EndOn::WholeKey;
  if (const auto* r = std::get_if<PhysicalKeyRange>(&range_)) {
    end = end_of(r->prefix, r->upper);
    on = EndOn::PhysicalPart;
  } else if (const auto* r = std::get_if<InternalKeyRange>(&range_)) {
    end = end_of({}, r->upper);
  } else {
    end = end_of(std::get<InternalKeyPrefix>(range_).prefix, ScanBound::unbounded());
  }
  if (end.present) {
    end_on_ = on;
    end_included_ = end.included;
    end_key_ = std::move(end.key);
  }
}

bool ScanBoundedCursor::past_end_after_inside(BytesView internal_key) const {
  if (end_on_ == EndOn::None) return false;
  const BytesView key = end_on_ == EndOn::PhysicalPart ? internal_key_physical_part(internal_key) : internal_key;
  const int order = compare_bytes(key, end_key_);
  return end_included_ ? order > 0 : order >= 0;
}

std::expected<void, TableRuntimeError> ScanBoundedCursor::settle(bool after_inside) {
  active_ = true;
  while (true) {
    // The key read in place: settling copies no row out of the inner cursor.
    const std::optional<BytesView> current = inner_->current_key();
    if (!current) break;
    const BytesView key = *current;
    // Keys only grow: past a key inside the range, a key is inside until it
    // passes the range's end (physical keys are prefix-free, so a key above
    // one holding the range's prefix holds it too until it passes it).
    if (after_inside) {
      if (past_end_after_inside(key)) active_ = false;
      break;
    }
    if (scan_range_contains(range_, key)) break;
    if (key_beyond_scan_end(range_, key)) {
      active_ = false;
      break;
    }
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
