#pragma once
// The values of many rows made where they are wanted instead of held in a
// buffer of their own and copied from it: a bulk write whose values are
// records built around the caller's bytes (an import's documents) writes
// each record once, straight into the table that keeps it.

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A row's physical key as a packed table holds it, in two parts (the bytes
// every row of the table shares, then the row's own), without the key's end
// mark: what is here ends with the row's escaped user key, so a user key's
// last bytes, when none of them is 0x00 (escaped), are the last bytes here.
struct RowKeyParts {
  std::span<const std::uint8_t> shared;
  std::span<const std::uint8_t> own;

  std::size_t size() const { return shared.size() + own.size(); }
  // Copies the last `n` bytes (at most size()) to `out`.
  void copy_last(std::size_t n, std::uint8_t* out) const {
    const std::size_t from_own = n < own.size() ? n : own.size();
    const std::size_t from_shared = n - from_own;
    if (from_shared != 0) std::memcpy(out, shared.data() + shared.size() - from_shared, from_shared);
    if (from_own != 0) std::memcpy(out + from_shared, own.data() + own.size() - from_own, from_own);
  }
};

// Makes a row's value from the piece a table keeps for it. A bulk write whose
// values are mostly bytes that already lie in memory (an import's documents
// in the reader's arrays) and a head that differs little from row to row has
// its table keep only what differs per row, and that memory through the
// composer; a read of the row gets the whole value, made afresh. The row's
// key is handed beside its piece, so a value that repeats some of its key's
// bytes (a document's id) need not keep them twice.
class RowValueComposer {
 public:
  virtual ~RowValueComposer() = default;
  // The length of the value `piece`, of the row whose key is `key`, stands for.
  virtual std::size_t size(const RowKeyParts& key, std::span<const std::uint8_t> piece) const = 0;
  // Writes exactly size(key, piece) bytes at `out`.
  virtual void write(const RowKeyParts& key, std::span<const std::uint8_t> piece, std::uint8_t* out) const = 0;
  // Memory the composer holds for the values (counted as the table's).
  virtual std::uint64_t held_bytes() const = 0;
};

}  // namespace velmor::storage
