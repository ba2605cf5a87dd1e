#pragma once
// Stored bytes from text and back, for tests that build or read rows.

#include <string>
#include <string_view>

#include "storage/base/bytes.h"

namespace velmor::engine {

inline storage::Bytes bytes(std::string_view text) { return storage::bytes_of(text); }

inline std::string text(const storage::Bytes& value) { return std::string(value.begin(), value.end()); }

}  // namespace velmor::engine
