/*
 * Addresses, reads, checks and seeds the control rows that make up a branch's space catalog. The
 * index supplies the names, and each name leads to a record that must agree with it. Listing,
 * lookup and removal planning share one checked scan, so the same damage stops all three. Seeding
 * is the only writer here; removal planning just computes a new list for others to commit. Nothing
 * is kept between calls, so each one reads the rows afresh.
 */
#include "engine/space/space_catalog.h"

#include <algorithm>
#include <utility>

#include "engine/codec/space_records_codec.h"
#include "engine/persistence/control_keys.h"
#include "engine/validation/names.h"

namespace velmor::engine {
namespace {

// The code is shared by the different kinds of catalog damage, and the message tells them apart.
// The merge code in space_mutations.cpp spells the same string out, so the two must stay equal.
constexpr std::string_view kSpaceCatalogLossCode = "data_loss.engine.space_catalog";

EngineError space_catalog_error(std::string_view message) {
  return EngineError::new_error(kSpaceCatalogLossCode, std::string(message));
}

}  // namespace

// Readers and writers both build catalog addresses through this function and the two below, which
// keeps them on the same rows.
StorageRowKey space_index_row(const BranchId& storage_branch) {
  return StorageRowKey{space_index_key(), storage_branch, EngineStorageSpace::BranchControlRows};
}

StorageRowKey space_record_row(const BranchId& storage_branch, std::string_view space) {
  return StorageRowKey{space_record_key(space), storage_branch, EngineStorageSpace::BranchControlRows};
}

StorageRowKey reserved_space_row(const BranchId& storage_branch) {
  return StorageRowKey{reserved_space_key(kSystemSpace), storage_branch, EngineStorageSpace::BranchControlRows};
}

// Separates a read that failed from a read that succeeded and found no row; both layers must be
// opened before the bytes can be used.
std::expected<storage::Bytes, EngineError> read_required_space_row(EngineStorage& storage, StorageRowKey row) {
  auto value = read_point_value(storage, std::move(row), AsOfPoint::latest());
  if (!value) {
    // An absent row comes back as an empty value, so NotFound here concerns the storage branch.
    // The caller holds a branch record that points to it, which makes its absence damage and not
    // an ordinary miss.
    if (value.error().kind() == EngineErrorKind::NotFound) {
      return std::unexpected(space_catalog_error("branch-local space control storage branch is missing"));
    }
    return std::unexpected(std::move(value.error()));
  }
  if (!*value) return std::unexpected(space_catalog_error("required branch-local space control row is missing"));
  return std::move(**value);
}

std::expected<std::vector<std::string>, EngineError> load_space_index(EngineStorage& storage,
                                                                      const BranchRecord& record) {
  auto value = read_required_space_row(storage, space_index_row(record.storage_branch_id));
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_space_index(*value);
}

// Unlike load_space_index, this needs only a storage branch id, accepts a missing index row and
// passes a NotFound error on unchanged.
std::expected<std::vector<std::string>, EngineError> read_space_index(EngineStorage& storage,
                                                                      const BranchId& storage_branch, AsOfPoint at) {
  auto value = read_point_value(storage, space_index_row(storage_branch), at);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::vector<std::string>{};
  return decode_space_index(**value);
}

std::expected<void, EngineError> check_space_index_entry(EngineStorage& storage, const BranchRecord& record,
                                                         std::string_view space) {
  auto value = read_required_space_row(storage, space_record_row(record.storage_branch_id, space));
  if (!value) return std::unexpected(std::move(value.error()));
  auto decoded = decode_space_record(*value);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The row was found under a key built from the index name, so another name inside it means that
  // key and content disagree.
  if (decoded->name != space) {
    return std::unexpected(space_catalog_error("space catalog row name does not match its index entry"));
  }
  // Marking a space takes it out of the index in the same commit that sets the flag, so a listed
  // space with the flag breaks that rule.
  if (decoded->deleting) {
    return std::unexpected(space_catalog_error("space catalog row is marked deleting but still listed in the index"));
  }
  return {};
}

// Costs one point read for the index and one for each name: three listed spaces take four reads.
std::expected<std::vector<std::string>, EngineError> scan_space_catalog(EngineStorage& storage,
                                                                        const BranchRecord& record) {
  auto names = load_space_index(storage, record);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    if (auto checked = check_space_index_entry(storage, record, name); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return names;
}

std::expected<bool, EngineError> space_in_catalog(EngineStorage& storage, const BranchRecord& record,
                                                  std::string_view space) {
  auto names = scan_space_catalog(storage, record);
  if (!names) return std::unexpected(std::move(names.error()));
  return contains_name(*names, space);
}

// Only plans and writes nothing. With "app", "default" and "logs" in the index, removing "logs"
// yields "app" and "default", still in index order; the caller must commit that list for the
// removal to take effect.
std::expected<std::optional<std::vector<std::string>>, EngineError> plan_space_removal(EngineStorage& storage,
                                                                                       const BranchRecord& record,
                                                                                       std::string_view space) {
  auto names = scan_space_catalog(storage, record);
  if (!names) return std::unexpected(std::move(names.error()));
  auto found = std::find(names->begin(), names->end(), space);
  if (found == names->end()) return std::optional<std::vector<std::string>>();
  names->erase(found);
  // Catches both a request to remove the default space and an index that had already lost it
  // before this call.
  if (!contains_name(*names, kDefaultSpace)) {
    return std::unexpected(space_catalog_error("space deletion would remove the default space"));
  }
  return std::optional<std::vector<std::string>>(std::move(*names));
}

// Looks at the record alone and never at the index, so a caller that must tell a deleting space
// from a damaged listed one has to check the index first.
std::expected<bool, EngineError> space_deletion_pending(EngineStorage& storage, const BranchRecord& record,
                                                        std::string_view space, AsOfPoint at) {
  auto value = read_point_value(storage, space_record_row(record.storage_branch_id, space), at);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return false;
  auto decoded = decode_space_record(**value);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return decoded->deleting;
}

// Does one record read for each name given and stops at the first failure without returning a
// partial list. A name given twice is read twice and can appear twice.
std::expected<std::vector<std::string>, EngineError> spaces_marked_deleting(EngineStorage& storage,
                                                                            const BranchRecord& record,
                                                                            const std::vector<std::string>& names) {
  std::vector<std::string> deleting;
  for (const std::string& name : names) {
    auto pending = space_deletion_pending(storage, record, name, AsOfPoint::latest());
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) deleting.push_back(name);
  }
  return deleting;
}

std::expected<std::uint64_t, EngineError> verify_space_catalog(EngineStorage& storage, const BranchRecord& record) {
  auto names = load_space_index(storage, record);
  if (!names) return std::unexpected(std::move(names.error()));
  // Tested before the entries, so an index without the default space is reported as such even if
  // other entries are damaged too.
  if (!contains_name(*names, kDefaultSpace)) {
    return std::unexpected(space_catalog_error("space catalog is missing the default space"));
  }
  for (const std::string& name : *names) {
    if (auto checked = check_space_index_entry(storage, record, name); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  // The reserved space has a key of its own and is kept out of the index, so the loop above does
  // not reach it.
  auto reserved = read_required_space_row(storage, reserved_space_row(record.storage_branch_id));
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  // Decoding serves only as a validity test; the decoded content is dropped.
  if (auto decoded = decode_reserved_space_record(*reserved); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return static_cast<std::uint64_t>(names->size());
}

// Can be run again on a seeded branch: an index of "app" and "default" gains a second "default",
// which the sort and unique steps fold away. An empty index becomes just "default".
std::expected<void, EngineError> seed_space_catalog(EngineStorage& storage, const BranchRecord& record) {
  // The tolerant reader is needed because a new branch has no index row yet, which
  // load_space_index would report as data loss.
  auto names = read_space_index(storage, record.storage_branch_id, AsOfPoint::latest());
  if (!names) return std::unexpected(std::move(names.error()));
  names->emplace_back(kDefaultSpace);
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
  auto index = encode_space_index(*names);
  if (!index) return std::unexpected(std::move(index.error()));

  // The three rows go in one commit because they depend on each other: an index naming "default"
  // without its record, or a catalog without the reserved record, fails verification.
  RowCommitRequest request;
  request.expected_generation = record.generation;
  request.branch = record.storage_branch_id;
  request.mutations.push_back(RowMutation::put(space_index_row(record.storage_branch_id), std::move(*index)));
  request.mutations.push_back(
      RowMutation::put(space_record_row(record.storage_branch_id, kDefaultSpace), encode_space_record(kDefaultSpace)));
  request.mutations.push_back(
      RowMutation::put(reserved_space_row(record.storage_branch_id), encode_reserved_space_record()));
  auto committed = commit_rows(storage, request);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace velmor::engine
