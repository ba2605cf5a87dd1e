#pragma once
// TableFacts: the summary of one in-memory table that flush, the memory
// budget, rotation, pressure and read views read.

#include <cstdint>
#include <optional>

#include "storage/base/bytes.h"

namespace velmor::storage {

struct TableFacts {
  std::optional<std::uint64_t> commit_min;
  std::optional<std::uint64_t> commit_max;
  std::optional<Bytes> first_key;  // smallest InternalKey; absent for an empty table
  std::optional<Bytes> last_key;   // largest InternalKey
  std::uint64_t row_count = 0;     // every entry, whatever a bound hides
  std::uint64_t byte_total = 0;

  friend bool operator==(const TableFacts&, const TableFacts&) = default;
};

inline TableFacts clone_table_facts(const TableFacts& facts) { return facts; }

}  // namespace velmor::storage
