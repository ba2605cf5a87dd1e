/*
 * Merges ordered cursors into one ordered sequence, with a strategy chosen from the number of
 * sources. rewind and seek place the sources and then choose the one with the smallest key;
 * advance moves the chosen source alone and chooses again. row reads straight from that source, so
 * the position lives in the sources and the cursor keeps just the choice. Before a first
 * successful rewind or seek there is no row.
 */
#include "storage/table/merged_row_cursor.h"

#include <algorithm>

#include "storage/keys/byte_order.h"

namespace velmor::storage {

namespace {

// std heap functions build a max-heap; "greater" puts the smallest on top.
struct HeapAfter {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    const int c = compare_bytes(a.key, b.key);
    if (c != 0) return c > 0;
    // Equal keys put the lower source on top: for key k, (k, 3) compares as after (k, 1), so
    // source 1 is yielded first.
    return a.source > b.source;
  }
};

}  // namespace

MergedRowCursor::MergedRowCursor(std::vector<TableRowCursorPtr> sources) : sources_(std::move(sources)) {
  const std::size_t n = sources_.size();
  form_ = n == 0 ? Form::Empty : n == 1 ? Form::Single : n <= 4 ? Form::Linear : Form::Heap;
  if (form_ == Form::Heap) heap_.reserve(n);
}

void MergedRowCursor::select_linear() {
  // Cleared first, so that the cursor turns invalid when no source has a key left.
  linear_valid_ = false;
  const Bytes* best = nullptr;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const Bytes* k = sources_[i]->key();
    if (!k) continue;
    // The strict comparison keeps the earlier source on equal keys, the same tie order as the
    // heap's.
    if (!best || bytes_less(*k, *best)) {
      best = k;
      current_ = i;
      linear_valid_ = true;
    }
  }
}

void MergedRowCursor::push_heap_entry(std::size_t source) {
  const Bytes* k = sources_[source]->key();
  // An exhausted source gets no entry and so stays out of the merge until a rewind or seek
  // rebuilds the heap.
  if (!k) return;
  heap_.push_back(HeapEntry{*k, source});
  std::push_heap(heap_.begin(), heap_.end(), HeapAfter{});
}

// The heap must not be empty; advance tests that before calling.
MergedRowCursor::HeapEntry MergedRowCursor::pop_heap_entry() {
  std::pop_heap(heap_.begin(), heap_.end(), HeapAfter{});
  HeapEntry top = std::move(heap_.back());
  heap_.pop_back();
  return top;
}

void MergedRowCursor::rebuild_heap() {
  heap_.clear();
  for (std::size_t i = 0; i < sources_.size(); ++i) push_heap_entry(i);
}

std::expected<void, TableRuntimeError> MergedRowCursor::rewind() {
  switch (form_) {
    case Form::Empty: return {};
    case Form::Single:
      if (auto r = sources_[0]->rewind(); !r) return r;
      positioned_ = true;
      return {};
    case Form::Linear:
      for (auto& s : sources_) {
        if (auto r = s->rewind(); !r) return r;
      }
      select_linear();
      return {};
    case Form::Heap:
      for (auto& s : sources_) {
        if (auto r = s->rewind(); !r) return r;
      }
      rebuild_heap();
      return {};
  }
  return {};
}

std::expected<void, TableRuntimeError> MergedRowCursor::seek(BytesView key) {
  switch (form_) {
    case Form::Empty: return {};
    case Form::Single:
      if (auto r = sources_[0]->seek(key); !r) return r;
      positioned_ = true;
      return {};
    case Form::Linear:
    case Form::Heap:
      for (auto& s : sources_) {
        if (auto r = s->seek(key); !r) return r;
      }
      if (form_ == Form::Linear) {
        select_linear();
      } else {
        rebuild_heap();
      }
      return {};
  }
  return {};
}

std::expected<void, TableRuntimeError> MergedRowCursor::advance() {
  switch (form_) {
    case Form::Empty: return {};
    case Form::Single:
      // Advancing before a rewind or seek does nothing and reports success, as in the other forms.
      if (positioned_) return sources_[0]->advance();
      return {};
    case Form::Linear:
      if (!linear_valid_) return {};
      if (auto r = sources_[current_]->advance(); !r) return r;
      select_linear();
      return {};
    case Form::Heap: {
      if (heap_.empty()) return {};
      // The entry leaves the heap before its source moves, because its key copy describes the old
      // position. Pushing the source again files it under its new key.
      HeapEntry top = pop_heap_entry();
      if (auto r = sources_[top.source]->advance(); !r) return r;
      push_heap_entry(top.source);
      return {};
    }
  }
  return {};
}

const KeyedRow* MergedRowCursor::row() const {
  switch (form_) {
    case Form::Empty: return nullptr;
    case Form::Single: return positioned_ ? sources_[0]->row() : nullptr;
    case Form::Linear: return linear_valid_ ? sources_[current_]->row() : nullptr;
    case Form::Heap: return heap_.empty() ? nullptr : sources_[heap_.front().source]->row();
  }
  return nullptr;
}

std::size_t MergedRowCursor::current_source() const {
  switch (form_) {
    case Form::Linear: return current_;
    case Form::Heap: return heap_.empty() ? 0 : heap_.front().source;
    default: return 0;
  }
}

}  // namespace velmor::storage
