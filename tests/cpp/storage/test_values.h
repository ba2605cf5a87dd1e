#pragma once
// Values every storage test fixture shares: the storage space the tests
// write into, and stored bytes read back as text.

#include <cstdint>
#include <string>

#include "core/branch_id.h"
#include "storage/base/bytes.h"

namespace velmor::storage::testing {

inline constexpr std::uint8_t kSpace = 0x20;

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A branch id of 16 equal bytes.
inline BranchId branch_of(std::uint8_t fill) {
  BranchId::Bytes bytes;
  bytes.fill(fill);
  return BranchId(bytes);
}

}  // namespace velmor::storage::testing
