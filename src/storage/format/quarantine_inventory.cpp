/*
 * Builds quarantine inventories and enforces their rules. Both sorting overloads end in
 * new_quarantine_inventory, which checks the codec id, then the entries' ids and uniqueness, then
 * their order, and never reorders anything itself. Entry validation and the full check share one
 * object id test, so they agree on which ids pass.
 */
#include "storage/format/quarantine_inventory.h"

#include <algorithm>
#include <set>

namespace velmor::storage {
namespace {

// The slash is refused separately because an object name may hold several components; the name
// check yields a violation when it fails, hence the negation.
bool valid_object_id(const std::string& object_id) {
  if (object_id.find('/') != std::string::npos) return false;
  return !validate_object_name_text(object_id, true, true).has_value();
}

// Compares by object id, then by source name. Accepted inventories have unique ids, so the second
// key only settles the order of lists that are refused as duplicates anyway.
bool entry_less(const QuarantineInventoryEntry& a, const QuarantineInventoryEntry& b) {
  if (a.object_id != b.object_id) return a.object_id < b.object_id;
  return a.source_object.text() < b.source_object.text();
}

}  // namespace

std::expected<QuarantineInventoryEntry, StorageFormatError> validate_inventory_entry(std::string object_id,
                                                                                     ObjectName source_object,
                                                                                     std::uint64_t byte_count,
                                                                                     std::uint64_t quarantined_at) {
  if (!valid_object_id(object_id)) return std::unexpected(StorageFormatError::InvalidValue{"object_id"});
  return QuarantineInventoryEntry{std::move(object_id), std::move(source_object), byte_count, quarantined_at};
}

std::expected<QuarantineInventory, StorageFormatError> new_quarantine_inventory(
    const DatabaseId& database_id, const BranchId& branch_id, std::string codec_id,
    std::vector<QuarantineInventoryEntry> entries) {
  if (codec_id.empty() || codec_id.size() > 256) return std::unexpected(StorageFormatError::InvalidLength{"codec_id"});
  if (codec_id.find('\0') != std::string::npos) return std::unexpected(StorageFormatError::InvalidUtf8{"codec_id"});
  std::set<std::string> object_ids;
  std::set<std::string> sources;
  for (const auto& entry : entries) {
    // insert reports false for an id already seen, so a repeat is caught wherever it stands in the
    // list.
    if (!valid_object_id(entry.object_id) || !object_ids.insert(entry.object_id).second) {
      return std::unexpected(StorageFormatError::InvalidValue{"object_id"});
    }
    if (!sources.insert(entry.source_object.text()).second) {
      return std::unexpected(StorageFormatError::InvalidValue{"source_object"});
    }
  }
  // Comparing neighbours is enough to prove the whole order: for ids "a", "c", "b" the step i = 2
  // finds "b" below "c" and refuses. Lists of zero or one entry skip the loop.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entry_less(entries[i], entries[i - 1])) return std::unexpected(StorageFormatError::InvalidValue{"entry_order"});
  }
  return QuarantineInventory{database_id, branch_id, std::move(codec_id), std::move(entries)};
}

std::expected<QuarantineInventory, StorageFormatError> new_sorted_quarantine_inventory(
    const DatabaseId& database_id, const BranchId& branch_id, std::string codec_id,
    std::vector<QuarantineInventoryEntry> entries) {
  // Sorting first means the order check that follows cannot fail; duplicates are still refused.
  std::stable_sort(entries.begin(), entries.end(), entry_less);
  return new_quarantine_inventory(database_id, branch_id, std::move(codec_id), std::move(entries));
}

std::expected<QuarantineInventory, StorageFormatError> new_sorted_quarantine_inventory(
    const DatabaseId& database_id, const BranchId& branch_id, BytesView codec_id,
    std::vector<QuarantineInventoryEntry> entries) {
  // The explicit std::string selects the other overload.
  return new_sorted_quarantine_inventory(database_id, branch_id, std::string(text_of(codec_id)), std::move(entries));
}

}  // namespace velmor::storage
