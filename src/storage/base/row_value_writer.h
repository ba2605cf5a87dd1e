#pragma once
// The values of many rows made where they are wanted instead of held in a
// buffer of their own and copied from it: a bulk write whose values are
// records built around the caller's bytes (an import's documents) writes
// each record once, straight into the table that keeps it.

#include <cstddef>
#include <cstdint>

namespace velmor::storage {

class RowValueWriter {
 public:
  // The length of row `row`'s value.
  virtual std::size_t size(std::size_t row) const = 0;
  // Writes exactly size(row) bytes at `out`. May be called more than once
  // for a row (a table is sized before it is filled) and gives the same
  // bytes each time.
  virtual void write(std::size_t row, std::uint8_t* out) const = 0;

 protected:
  ~RowValueWriter() = default;
};

}  // namespace velmor::storage
