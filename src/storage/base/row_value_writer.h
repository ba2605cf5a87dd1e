#pragma once
// The values of many rows made where they are wanted instead of held in a
// buffer of their own and copied from it: a bulk write whose values are
// records built around the caller's bytes (an import's documents) writes
// each record once, straight into the table that keeps it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmor::storage {

class RowValueWriter {
 public:
  // The length of row `row`'s value.
  virtual std::size_t size(std::size_t row) const = 0;
  // Writes exactly size(row) bytes at `out`. May be called more than once
  // for a row (a table is sized before it is filled) and gives the same
  // bytes each time.
  virtual void write(std::size_t row, std::uint8_t* out) const = 0;
  // The length of the whole value row `row` stands for: size(row), but for a
  // writer whose rows are pieces a RowValueComposer makes values of, where
  // it is the length of the value composed.
  virtual std::size_t value_size(std::size_t row) const { return size(row); }

 protected:
  ~RowValueWriter() = default;
};

// Makes a row's value from the piece a table keeps for it. A bulk write whose
// values are mostly bytes that already lie in memory (an import's documents
// in the reader's arrays) and a head that differs little from row to row has
// its table keep only what differs per row, and that memory through the
// composer; a read of the row gets the whole value, made afresh.
class RowValueComposer {
 public:
  virtual ~RowValueComposer() = default;
  // The length of the value `piece` stands for.
  virtual std::size_t size(std::span<const std::uint8_t> piece) const = 0;
  // Writes exactly size(piece) bytes at `out`.
  virtual void write(std::span<const std::uint8_t> piece, std::uint8_t* out) const = 0;
  // Memory the composer holds for the values (counted as the table's).
  virtual std::uint64_t held_bytes() const = 0;
};

}  // namespace velmor::storage
