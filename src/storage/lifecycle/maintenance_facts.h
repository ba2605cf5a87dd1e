#pragma once
// Gatherings of the maintenance passes and the recovery-health report: sweep
// candidates, reported fault kinds and missing proof facts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/format/table_manifest.h"
#include "storage/lifecycle/recovery_health.h"

namespace velmor::storage {

// How a listed table object is classified; sweeping and quarantine act on
// the unreachable ones.
enum class ObjectDisposition : std::uint8_t { Reachable = 0, Unreachable = 2, Foreign = 4, Held = 5 };

// Copies of the names of the listed objects classified unreachable that have
// a name, in listing order. Records carry `object_name` (optional text) and
// `classification`.
template <class Listed>
std::vector<std::string> collect_unreachable_object_names(const std::vector<Listed>& listing) {
  std::vector<std::string> out;
  for (const auto& record : listing) {
    if (record.classification == ObjectDisposition::Unreachable && record.object_name) {
      out.push_back(*record.object_name);
    }
  }
  return out;
}

// Every table object name a table manifest references: its own levels first,
// then each inherited layer's levels, in order, duplicates kept (the caller
// turns the list into an ordered set).
std::vector<std::string> collect_table_ref_object_names(const TableManifest& manifest);

// One fault per index of [start, end): "snapshot pruning delete failure",
// maintenance kind, empty detail.
std::vector<RecoveryFault> snapshot_pruning_delete_failures(std::uint64_t start, std::uint64_t end);

// Copies of the names `name_of` yields for each record, in order, skipping
// records without one (`name_of` answers an optional or a plain name).
template <class Record, class NameOf>
std::vector<std::string> collect_record_names(const std::vector<Record>& records, NameOf name_of) {
  std::vector<std::string> out;
  for (const auto& record : records) {
    const auto& name = name_of(record);
    if constexpr (requires { name.has_value(); }) {
      if (name) out.emplace_back(*name);
    } else {
      out.emplace_back(name);
    }
  }
  return out;
}

// Internal fault kind codes 0..13 as the recovery report gives them: 5 and 6
// both report 5, every code above 6 one lower.
std::uint8_t reported_recovery_fault_kind(std::uint8_t internal_kind);

// The codes of the list whose bit (code modulo 32) is clear in `present`, in list order.
std::vector<std::uint8_t> missing_fact_codes(std::span<const std::uint8_t> codes, std::uint32_t present);

}  // namespace velmor::storage
