#include "executor/io/export_columns.h"

#include <arrow/array/data.h>
#include <arrow/array/util.h>
#include <arrow/type.h>

namespace velmor::executor::io {

namespace {

// Room each buffer gets at first, from the default pool: a small export
// touches no more than that. Past the export pool's mapped size a buffer is
// a mapping of whole huge pages, so the first growth beyond this room copies
// at most a few hundred kilobytes, once per doubling, where a first room of
// its own mapping (a megabyte, below one huge page) was faulted in 4 KiB at a
// time: those faults were about a tenth of a 200,000-document export.
constexpr std::int64_t kFirstBufferBytes = std::int64_t{64} << 10;

}  // namespace

TextColumn::TextColumn(arrow::MemoryPool* pool) : offsets_(pool), bytes_(pool) {
  // Room made at first is not checked: a failure shows at the first growth.
  if (offsets_.Reserve(kFirstBufferBytes / sizeof(std::int32_t)).ok()) offsets_.UnsafeAppend(0);
  (void)bytes_.Reserve(kFirstBufferBytes);
}

arrow::Status TextColumn::overflow(std::int64_t size) {
  return arrow::Status::CapacityError("array cannot contain more than ", arrow::StringBuilder::memory_limit(),
                                      " bytes, have ", size);
}

bool TextColumn::grow(std::int64_t size, AppendCheck& check) {
  if (offsets_.length() == 0) {
    // The first offset did not fit at construction.
    if (auto status = offsets_.Append(0); !status.ok()) {
      check(status);
      return false;
    }
  }
  auto status = offsets_.Reserve(1);
  if (status.ok()) status = bytes_.Reserve(size);
  check(status);
  return status.ok();
}

std::expected<std::shared_ptr<arrow::Array>, arrow::Status> TextColumn::finish() {
  if (offsets_.length() == 0) {
    if (auto status = offsets_.Append(0); !status.ok()) return std::unexpected(status);
  }
  auto offsets = offsets_.Finish();
  if (!offsets.ok()) return std::unexpected(offsets.status());
  auto bytes = bytes_.Finish();
  if (!bytes.ok()) return std::unexpected(bytes.status());
  const std::int64_t rows = length_;
  length_ = 0;
  (void)offsets_.Append(0);
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::utf8(), rows, {nullptr, std::move(*offsets), std::move(*bytes)}, 0));
}

U64Column::U64Column(arrow::MemoryPool* pool) : values_(pool) {
  (void)values_.Reserve(kFirstBufferBytes / sizeof(std::uint64_t));
}

bool U64Column::grow(AppendCheck& check) {
  auto status = values_.Reserve(1);
  check(status);
  return status.ok();
}

std::expected<std::shared_ptr<arrow::Array>, arrow::Status> U64Column::finish() {
  const std::int64_t rows = values_.length();
  auto values = values_.Finish();
  if (!values.ok()) return std::unexpected(values.status());
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::uint64(), rows, {nullptr, std::move(*values)}, 0));
}

}  // namespace velmor::executor::io
