/*
 * Reads a byte range of a table object in two forms: the one returning Bytes wraps the one filling
 * a caller's buffer, where all checks live. Failures of the range, the backend and the answer's
 * length all leave as SourceRead with a shared TableObjectReadError inside.
 */
#include "storage/table/table_object_range.h"

#include "storage/errors/table_object_errors.h"

namespace velmor::storage {
namespace {

TableRuntimeError refused(const ObjectName& object, StaticText reason) {
  return TableRuntimeError::SourceRead{reason, share_error(TableObjectReadError{TableObjectReadError::Source{object, reason}})};
}

}  // namespace

std::expected<Bytes, TableRuntimeError> read_table_object_range(const TableObjectSource& source,
                                                                std::uint64_t offset, std::uint64_t length) {
  Bytes out;
  if (auto read = read_table_object_range_into(source, offset, length, out); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

std::expected<void, TableRuntimeError> read_table_object_range_into(const TableObjectSource& source,
                                                                    std::uint64_t offset, std::uint64_t length,
                                                                    Bytes& out) {
  // An empty range never reaches the backend. It may start right at the end: in an object of 100
  // bytes, offset 100 succeeds and 101 is refused.
  if (length == 0) {
    if (offset <= source.byte_count) {
      out.clear();
      return {};
    }
    return std::unexpected(refused(source.object, "range exceeds table object byte count"));
  }
  std::uint64_t end = 0;
  // A plain sum could wrap to a small end and pass the bound check below.
  if (__builtin_add_overflow(offset, length, &end)) {
    return std::unexpected(refused(source.object, "range end overflows"));
  }
  if (end > source.byte_count) return std::unexpected(refused(source.object, "range exceeds table object byte count"));

  if (auto read = source.backend->read_range_into(source.object, offset, length, out); !read) {
    constexpr StaticText kReason = "backend table object range read failed";
    return std::unexpected(TableRuntimeError::SourceRead{
        kReason, share_error(TableObjectReadError{TableObjectReadError::Backend{source.object, std::move(read.error())}})});
  }
  // From the backend call on, an error leaves `out` as the backend filled it, so callers must not
  // use its content after a failure.
  if (out.size() < length) return std::unexpected(refused(source.object, "short table object range read"));
  if (out.size() > length) return std::unexpected(refused(source.object, "long table object range read"));
  return {};
}

}  // namespace velmor::storage
