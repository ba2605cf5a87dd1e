#pragma once
// Gatherings of the maintenance passes and the recovery-health report: sweep
// candidates, reported fault kinds and missing proof facts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmor::storage {

// Classification of a listed table object that sweeping and quarantine act on.
inline constexpr std::uint8_t kUnreachableTableObject = 2;

// Copies of the names of the listed objects classified unreachable that have
// a name, in listing order. Records carry `object_name` (optional text) and
// `classification`.
template <class Listed>
std::vector<std::string> collect_unreachable_object_names(const std::vector<Listed>& listing) {
  std::vector<std::string> out;
  for (const auto& record : listing) {
    if (record.classification == kUnreachableTableObject && record.object_name) out.push_back(*record.object_name);
  }
  return out;
}

// Internal fault kind codes 0..13 as the recovery report gives them: 5 and 6
// both report 5, every code above 6 one lower.
std::uint8_t reported_recovery_fault_kind(std::uint8_t internal_kind);

// The codes of the list whose bit (code modulo 32) is clear in `present`, in list order.
std::vector<std::uint8_t> missing_fact_codes(std::span<const std::uint8_t> codes, std::uint32_t present);

}  // namespace velmor::storage
