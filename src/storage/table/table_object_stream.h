#pragma once
// Where a table builder writes its object while it builds it, so that a
// large table never sits whole in memory. The builder hands over the bytes
// past the header in order as data blocks are cut, then the header (which
// names counts only known at the end) and the object's size; only after
// `finish` succeeds is the object whole and durable. A stream that fails
// keeps its own reason; the builder then reports OutputSinkFailed.

#include <cstdint>

#include "storage/base/bytes.h"

namespace velmor::storage {

class TableObjectStream {
 public:
  virtual ~TableObjectStream() = default;
  // The object's bytes at `offset`; offsets follow each other without gaps,
  // the first write starting at 0 (the header's room, still zeros).
  virtual bool write(std::uint64_t offset, BytesView bytes) = 0;
  // The header over the first bytes, then the whole `byte_count` bytes
  // made durable.
  virtual bool finish(BytesView header, std::uint64_t byte_count) = 0;
};

}  // namespace velmor::storage
