#pragma once
// The 16-byte identity of a database. Error texts write it as the bracketed
// list of its bytes in decimal: [0, 1, ..., 15].

#include <array>
#include <cstdint>
#include <string>

namespace velmor::storage {

using DatabaseId = std::array<std::uint8_t, 16>;

// "[b0, b1, ..., b15]"; also its debug form.
std::string database_id_text(const DatabaseId& id);

}  // namespace velmor::storage
