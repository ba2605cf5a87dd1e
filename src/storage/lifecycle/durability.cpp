/*
 * Converts between durability codes and their words through one table indexed by the enum's value,
 * so the table's order must follow the enum's numbering.
 */
#include "storage/lifecycle/durability.h"

#include <array>
#include <cstddef>

#include "core/panic.h"

namespace velmor::storage {

namespace {

constexpr std::array<std::string_view, 4> kDurabilityNames = {"not_durable", "standard", "always", "uncertain"};

}  // namespace

std::string_view durability_name(Durability durability) {
  const auto index = static_cast<std::size_t>(durability);
  if (index >= kDurabilityNames.size()) velmor::panic("durability outside its four values");
  return kDurabilityNames[index];
}

std::optional<Durability> durability_from_name(std::string_view name) {
  // The match is exact and case-sensitive: "standard" is found at index 1 and gives Standard,
  // while "Standard" gives nothing.
  for (std::size_t i = 0; i < kDurabilityNames.size(); ++i) {
    if (kDurabilityNames[i] == name) return static_cast<Durability>(i);
  }
  return std::nullopt;
}

}  // namespace velmor::storage
