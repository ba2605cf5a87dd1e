#pragma once
// Byte strings laid a fixed number of bytes apart: one field of a list of
// records (a bulk write's keys read where the caller's list of key and value
// pairs, or of documents, holds them), seen as a list of its own without a
// copy of the views.

#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>

#include "storage/base/bytes.h"

namespace velmor::storage {

class StridedViews {
 public:
  StridedViews() = default;
  // A list of views, one after another.
  StridedViews(std::span<const BytesView> views)  // NOLINT: a list is its own strided view
      : first_(views.data()), size_(views.size()), stride_(sizeof(BytesView)) {}
  template <class Range>
    requires(std::convertible_to<const Range&, std::span<const BytesView>> &&
             !std::same_as<Range, std::span<const BytesView>>)
  StridedViews(const Range& views) : StridedViews(std::span<const BytesView>(views)) {}  // NOLINT

  // The `field` of `count` records, each `record_bytes` after the one before.
  static StridedViews fields(const BytesView* field, std::size_t count, std::size_t record_bytes) {
    return StridedViews(field, count, record_bytes, false);
  }
  static StridedViews text_fields(const std::string_view* field, std::size_t count, std::size_t record_bytes) {
    return StridedViews(field, count, record_bytes, true);
  }

  BytesView operator[](std::size_t i) const {
    const void* at = static_cast<const std::byte*>(first_) + i * stride_;
    if (texts_) return view_of(*static_cast<const std::string_view*>(at));
    return *static_cast<const BytesView*>(at);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  StridedViews subspan(std::size_t offset, std::size_t count) const {
    const void* first = size_ == 0 ? first_ : static_cast<const std::byte*>(first_) + offset * stride_;
    return StridedViews(first, count, stride_, texts_);
  }

 private:
  StridedViews(const void* first, std::size_t size, std::size_t stride, bool texts)
      : first_(first), size_(size), stride_(stride), texts_(texts) {}

  const void* first_ = nullptr;
  std::size_t size_ = 0;
  std::size_t stride_ = sizeof(BytesView);
  bool texts_ = false;  // the fields are std::string_view, not BytesView
};

}  // namespace velmor::storage
