#pragma once
// Durability: the one name for how durable a database is opened and how
// durable a commit became, from the open argument to the commit's output.
// A database opens Standard (a commit is durable once the WAL timer syncs
// it) or Always (every commit is synced before it is acknowledged); a cache
// runtime is NotDurable; Uncertain is a commit whose sync outcome is unknown.
// The numbers are the stable one-byte codes a commit reports; the names are
// the words the user sees, mapped here and nowhere else.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::storage {

enum class Durability : std::uint8_t { NotDurable = 0, Standard = 1, Always = 2, Uncertain = 3 };

// "not_durable", "standard", "always" or "uncertain".
std::string_view durability_name(Durability durability);

// The durability of one of those names; nothing for any other text.
std::optional<Durability> durability_from_name(std::string_view name);

// Standard or Always: what a durable database can be opened with and what a
// durable commit reaches.
constexpr bool is_durable(Durability durability) {
  return durability == Durability::Standard || durability == Durability::Always;
}

}  // namespace velmor::storage
