#include "storage/lifecycle/maintenance_facts.h"

namespace velmor::storage {

std::uint8_t reported_recovery_fault_kind(std::uint8_t internal_kind) {
  return internal_kind <= 5 ? internal_kind : static_cast<std::uint8_t>(internal_kind - 1);
}

std::vector<std::uint8_t> missing_fact_codes(std::span<const std::uint8_t> codes, std::uint32_t present) {
  std::vector<std::uint8_t> out;
  for (const std::uint8_t code : codes) {
    if ((present & (std::uint32_t{1} << (code % 32))) == 0) out.push_back(code);
  }
  return out;
}

}  // namespace velmor::storage
