#pragma once
// Fixed ids and names for the tests of error texts, codecs and queues.

#include <cstdint>

#include "core/branch_id.h"
#include "storage/names/object_name.h"

namespace velmor::storage {

// The branch 00112233-4455-6677-8899-aabbccddeeff.
inline BranchId sample_branch() { return *parse_branch_id("00112233-4455-6677-8899-aabbccddeeff"); }

// A branch id of 16 equal bytes.
inline BranchId id_of(std::uint8_t fill) {
  BranchId::Bytes bytes;
  bytes.fill(fill);
  return BranchId(bytes);
}

inline ObjectName name(const char* text) { return ObjectName::from_trusted(text); }

}  // namespace velmor::storage
