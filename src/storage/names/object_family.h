#pragma once
// ObjectFamily: the first component of every storage object name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::storage {

enum class ObjectFamily : std::uint8_t {
  Manifest = 0,
  Wal = 1,
  Tables = 2,
  Snapshots = 3,
  Timeline = 4,
  Temporary = 5,
  Quarantine = 6,
  Locks = 7,
  Meta = 8,
};

inline constexpr int kObjectFamilyCount = 9;

// The family word: "manifest", "wal", "tables", "snapshots", "timeline",
// "tmp", "quarantine", "locks", "meta".
std::string_view family_word(ObjectFamily family);
// Manifest, Wal, ..., Temporary, ...
std::string_view debug_name(ObjectFamily family);

// The family whose word equals the first component of `name` byte for byte.
std::optional<ObjectFamily> object_family_of(std::string_view name);

}  // namespace velmor::storage
