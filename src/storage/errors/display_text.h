#pragma once
// The pieces the error families' display texts are assembled from, kept
// short because a display text is one long concatenation: a static text, a
// decimal number and a branch id, each as a string.

#include <cstdint>
#include <string>

#include "core/branch_id.h"
#include "storage/base/static_text.h"

namespace velmor::storage::display_text {

inline std::string s(StaticText t) { return std::string(t.view()); }
inline std::string d(std::uint64_t v) { return std::to_string(v); }
inline std::string b(const BranchId& id) { return id.to_string(); }

}  // namespace velmor::storage::display_text
