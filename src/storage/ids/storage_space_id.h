#pragma once
// StorageSpaceId: one byte naming a storage space. Ids 0 to 31 belong to
// storage itself; the engine uses 32 and above.

#include <compare>
#include <cstdint>
#include <string>

namespace velmor::storage {

struct StorageSpaceId {
  std::uint8_t value = 0;

  static constexpr std::uint8_t kFirstEngineSpace = 32;

  constexpr StorageSpaceId() = default;
  constexpr explicit StorageSpaceId(std::uint8_t v) : value(v) {}

  constexpr bool is_storage_owned() const { return value < kFirstEngineSpace; }

  // StorageSpaceId(n)
  std::string debug_string() const { return "StorageSpaceId(" + std::to_string(value) + ")"; }

  constexpr auto operator<=>(const StorageSpaceId&) const = default;
  constexpr bool operator==(const StorageSpaceId&) const = default;
};

}  // namespace velmor::storage
