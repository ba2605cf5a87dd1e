/*
 * Small stateless helpers that gather or translate values for maintenance and recovery reporting,
 * each building a fresh result from its arguments.
 */
#include "storage/lifecycle/maintenance_facts.h"

namespace velmor::storage {

std::vector<std::string> collect_table_ref_object_names(const TableManifest& manifest) {
  std::vector<std::string> out;
  auto add_levels = [&out](const std::vector<TableManifestLevel>& levels) {
    for (const auto& level : levels) {
      for (const auto& table : level.tables) out.push_back(table.table_object);
    }
  };
  add_levels(manifest.levels);
  for (const auto& layer : manifest.inherited_layers) add_levels(layer.levels);
  return out;
}

std::vector<RecoveryFault> snapshot_pruning_delete_failures(std::uint64_t start, std::uint64_t end) {
  std::vector<RecoveryFault> out;
  // An empty or reversed range, such as start 5 and end 3, yields no faults.
  for (std::uint64_t i = start; i < end; ++i) {
    out.push_back(RecoveryFault{StaticText("snapshot pruning delete failure"), {}, 0, kMaintenanceFaultKind});
  }
  return out;
}

std::uint8_t reported_recovery_fault_kind(std::uint8_t internal_kind) {
  // Codes 5 and 6 merge: 6 becomes 5, 7 becomes 6 and 13 becomes 12.
  return internal_kind <= 5 ? internal_kind : static_cast<std::uint8_t>(internal_kind - 1);
}

std::vector<std::uint8_t> missing_fact_codes(std::span<const std::uint8_t> codes, std::uint32_t present) {
  std::vector<std::uint8_t> out;
  for (const std::uint8_t code : codes) {
    // The modulo keeps the shift below 32, so codes 32 apart share a bit: code 33 tests bit 1,
    // just as code 1 does.
    if ((present & (std::uint32_t{1} << (code % 32))) == 0) out.push_back(code);
  }
  return out;
}

}  // namespace velmor::storage
