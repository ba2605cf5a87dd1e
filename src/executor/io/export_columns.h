#pragma once
// Columns an exporter fills without Arrow's array builders, for a column
// that never holds a null: a text column is its offsets and bytes, a number
// column its values, and neither keeps a validity bitmap. A builder sets a
// validity bit and checks its room once per cell; here a row's cells share
// one check of each buffer's room, and a finished column is the same array
// a builder gives (no null, so no bitmap is needed to read it), down to the
// file bytes a writer makes of it.

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string_view>

#include <arrow/array/builder_binary.h>
#include <arrow/buffer_builder.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include "executor/io/export_batches.h"

namespace velmor::executor::io {

// A Utf8 column of non-null cells, within the bytes one array holds.
class TextColumn {
 public:
  explicit TextColumn(arrow::MemoryPool* pool);

  std::int64_t length() const { return length_; }

  // Appends a cell. A cell past what one array holds is refused with the
  // builder's own status, kept in `check`, and nothing is appended.
  bool append(std::string_view text, AppendCheck& check) {
    const auto size = static_cast<std::int64_t>(text.size());
    const std::int64_t end = bytes_.length() + size;
    if (end > arrow::StringBuilder::memory_limit()) {
      check(overflow(end));
      return false;
    }
    if (!room(size, check)) return false;
    // An empty view may carry no pointer, which memcpy must not be given.
    if (size > 0) bytes_.UnsafeAppend(text.data(), size);
    offsets_.UnsafeAppend(static_cast<std::int32_t>(end));
    ++length_;
    return true;
  }

  // The cells as one array (an empty one when none was appended); the
  // column is empty again afterwards.
  std::expected<std::shared_ptr<arrow::Array>, arrow::Status> finish();

 private:
  // Room for one more offset and `size` more bytes.
  bool room(std::int64_t size, AppendCheck& check) {
    if (offsets_.capacity() > offsets_.length() && bytes_.capacity() - bytes_.length() >= size) {
      return true;
    }
    return grow(size, check);
  }
  bool grow(std::int64_t size, AppendCheck& check);
  static arrow::Status overflow(std::int64_t size);

  // The first offset (0) is in place from the start.
  arrow::TypedBufferBuilder<std::int32_t> offsets_;
  arrow::BufferBuilder bytes_;
  std::int64_t length_ = 0;
};

// A UInt64 column of non-null cells.
class U64Column {
 public:
  explicit U64Column(arrow::MemoryPool* pool);

  std::int64_t length() const { return values_.length(); }

  bool append(std::uint64_t value, AppendCheck& check) {
    if (values_.capacity() == values_.length() && !grow(check)) {
      return false;
    }
    values_.UnsafeAppend(value);
    return true;
  }

  std::expected<std::shared_ptr<arrow::Array>, arrow::Status> finish();

 private:
  bool grow(AppendCheck& check);

  arrow::TypedBufferBuilder<std::uint64_t> values_;
};

}  // namespace velmor::executor::io
