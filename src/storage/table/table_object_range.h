#pragma once
// Bounded reads of one immutable table object: the range is checked against
// the object's known byte count before the backend is asked, the backend is
// asked at most once, and an answer of any other length is refused. So a
// reader never loads more of a table object than the range it needs.

#include <cstdint>
#include <expected>

#include "storage/backend/object_backend.h"
#include "storage/errors/table_runtime_error.h"

namespace velmor::storage {

// What a range read needs to know of one table object.
struct TableObjectSource {
  BackendHandle backend;
  ObjectName object;
  std::uint64_t byte_count = 0;
};

// Exactly `length` bytes from `offset` on, or SourceRead {reason, source: a
// shared TableObjectReadError} ("range exceeds table object byte count",
// "range end overflows", "backend table object range read failed",
// "short table object range read", "long table object range read").
std::expected<Bytes, TableRuntimeError> read_table_object_range(const TableObjectSource& source,
                                                                std::uint64_t offset, std::uint64_t length);
// The same read into `out`, reusing its memory where it holds the range.
std::expected<void, TableRuntimeError> read_table_object_range_into(const TableObjectSource& source,
                                                                    std::uint64_t offset, std::uint64_t length,
                                                                    Bytes& out);

}  // namespace velmor::storage
