/*
 * Creates the control plane of a new database or loads that of an existing one, returning the
 * default branch name and the branch catalog. Creation makes the storage branches and seeds the
 * space catalog first and commits the control rows last, so a database with none of those rows
 * counts as unfinished and is created again. Loading checks the fixed rows, settles branch
 * operations that were left pending, and then builds the catalog from the name index and one
 * record per name. Settling must come before the index is read, because it may change records and
 * add names. Control rows all live on the control branch, and missing or inconsistent ones are
 * reported as errors, not repaired.
 */
#include "engine/database/control_plane_setup.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/codec/branch_catalog_codec.h"
#include "engine/codec/registry_records_codec.h"
#include "engine/persistence/control_keys.h"
#include "engine/space/space_catalog.h"
#include "engine/validation/branch_identity.h"

namespace velmor::engine {

namespace {

constexpr std::string_view kControlMissingCode = "data_loss.engine.control_plane_missing";
constexpr std::string_view kSetupBranchCatalogCode = "data_loss.engine.branch_catalog";

// All control rows are addressed through here, which pins them to the control branch; just the key
// and the space vary.
StorageRowKey control_row(storage::Bytes key, EngineStorageSpace space) {
  return StorageRowKey{std::move(key), kControlBranchId, space};
}

RowMutation control_put(storage::Bytes key, EngineStorageSpace space, storage::Bytes value) {
  return RowMutation::put(control_row(std::move(key), space), std::move(value));
}

EngineError catalog_error(std::string message) {
  return EngineError::new_error(kSetupBranchCatalogCode, std::move(message));
}

// The addresses of the eight fixed rows every database holds; with the
// default branch's record they are the nine rows of creation.
std::vector<StorageRowKey> fixed_control_rows() {
  // The order is a contract with new_database_control_rows, which pairs these addresses with its
  // values by position. A row added here needs its value at the same place there.
  return {
      control_row(identity_key(), EngineStorageSpace::IdentityRows),
      control_row(local_instance_identity_key(), EngineStorageSpace::IdentityRows),
      control_row(storage_space_registry_key(), EngineStorageSpace::RegistryRows),
      control_row(capabilities_registry_key(), EngineStorageSpace::RegistryRows),
      control_row(migrations_registry_key(), EngineStorageSpace::RegistryRows),
      control_row(branch_index_key(), EngineStorageSpace::BranchCatalogRows),
      control_row(default_branch_key(), EngineStorageSpace::BranchCatalogRows),
      control_row(pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows),
  };
}

// True when the database holds none of its control rows (the control branch
// may not even exist): its creation stopped before the control commit.
std::expected<bool, EngineError> creation_unfinished(EngineStorage& storage) {
  for (StorageRowKey& row : fixed_control_rows()) {
    auto value = read_point_value(storage, std::move(row), AsOfPoint::latest());
    if (!value) {
      // The rows share one branch, so when the first read finds no branch there is nothing left to
      // look for.
      if (value.error().kind() == EngineErrorKind::NotFound) return true;
      return std::unexpected(std::move(value.error()));
    }
    // One surviving row is enough to rule creation out. A database that lost only its identity row
    // is thus not overwritten; it goes on to the registry check, which reports the loss.
    if (*value) return false;
  }
  return true;
}

// A missing row is an error here, so callers ask only for names found in the index. Whether the
// record really carries that name is left to the caller.
std::expected<BranchRecord, EngineError> read_catalog_record(EngineStorage& storage, const std::string& name) {
  auto value = read_required_control_row(storage, branch_record_key(name), EngineStorageSpace::BranchCatalogRows);
  if (!value) return std::unexpected(std::move(value.error()));
  return decode_branch_record(*value);
}

// Whether storage holds the branch as active; a missing branch is not active.
std::expected<bool, EngineError> storage_branch_active(EngineStorage& storage, const BranchId& branch) {
  auto summary = describe_storage_branch(storage, branch);
  if (!summary) {
    // Just this code means that the branch does not exist. Any other failure is passed on, since
    // taking it for an inactive branch would settle a pending operation on a wrong premise.
    if (summary.error().code() == "not_found.engine.persistence") return false;
    return std::unexpected(std::move(summary.error()));
  }
  return !summary->deleted;
}

// The lifecycle fields of a storage summary copied into a record.
void take_summary(BranchRecord& record, const StorageBranchSummary& summary) {
  record.created_at = summary.created_at;
  record.deleted_at = summary.deleted_at;
  record.generation = summary.generation;
  record.state_revision = summary.state_revision;
  record.status = summary.deleted ? BranchStatus::Deleted : BranchStatus::Active;
}

// Reads and checks the identity and registry rows every database holds.
std::expected<void, EngineError> check_registry_rows(EngineStorage& storage) {
  struct RegistryRow {
    storage::Bytes key;
    EngineStorageSpace space;
    // A plain function pointer: decoders that return nothing fit directly, and those that return a
    // version are wrapped in lambdas without captures.
    std::expected<void, EngineError> (*check)(storage::BytesView);
  };
  const RegistryRow rows[] = {
      {identity_key(), EngineStorageSpace::IdentityRows,
       [](storage::BytesView value) -> std::expected<void, EngineError> {
         // The decoded version is dropped; what matters here is whether the row decodes at all.
         auto version = decode_database_identity(value);
         if (!version) return std::unexpected(std::move(version.error()));
         return {};
       }},
      {local_instance_identity_key(), EngineStorageSpace::IdentityRows,
       [](storage::BytesView value) -> std::expected<void, EngineError> {
         auto version = decode_local_instance_identity(value);
         if (!version) return std::unexpected(std::move(version.error()));
         return {};
       }},
      {storage_space_registry_key(), EngineStorageSpace::RegistryRows, decode_storage_space_registry},
      {capabilities_registry_key(), EngineStorageSpace::RegistryRows, decode_capability_registry},
      {migrations_registry_key(), EngineStorageSpace::RegistryRows, decode_migration_registry},
  };
  for (const RegistryRow& row : rows) {
    // Rows are checked in the order listed and the first missing or undecodable one ends the
    // check, so its error is the one reported.
    auto value = read_required_control_row(storage, row.key, row.space);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto checked = row.check(*value); !checked) return std::unexpected(std::move(checked.error()));
  }
  return {};
}

// The outcome decided for one pending operation. Without a record, only the pending entry is
// cleared; with one, the record is also written to the catalog. When add_to_index is set a record
// must be present, because settle dereferences it untested.
struct Settlement {
  std::optional<BranchRecord> record;
  bool add_to_index = false;
};

std::expected<void, EngineError> settle(EngineStorage& storage, const std::string& name, Settlement settlement,
                                        const std::set<std::string, std::less<>>& index) {
  // Settlements that leave the index alone take the shared path; the rest of this function handles
  // names that the catalog must hold from now on.
  if (!settlement.add_to_index) return settle_pending_branch_operation(storage, name, settlement.record);
  // The pending record's generation reached storage: the catalog must keep
  // the name so that its next branch gets a later generation.
  std::vector<RowMutation> mutations;
  auto empty_pending = encode_branch_name_list(kPendingBranchIndexFamily, {});
  if (!empty_pending) return std::unexpected(std::move(empty_pending.error()));
  mutations.push_back(control_put(pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows,
                                  std::move(*empty_pending)));
  // The pending record goes in the same commit that writes the catalog record. With two commits, a
  // stop in between could leave the catalog changed and the operation still pending, or the
  // operation forgotten and the catalog unchanged.
  mutations.push_back(RowMutation::del(control_row(pending_branch_key(name), EngineStorageSpace::BranchCatalogRows)));
  mutations.push_back(control_put(branch_record_key(name), EngineStorageSpace::BranchCatalogRows,
                                  encode_branch_record(*settlement.record)));
  // A name already in the index gets only its record rewritten. A second entry for it would make
  // load_control_plane refuse the catalog as containing a duplicate.
  if (!index.contains(name)) {
    // The new name is counted before it is added: with one entry less than the maximum it still
    // fits, at the maximum it is refused. The return comes before the commit, so a refusal leaves
    // the pending rows in place.
    if (index.size() + 1 > kMaxBranchNameListEntries) {
      return std::unexpected(EngineError::new_error("invalid_argument.engine.branch_catalog",
                                                    "branch catalog contains too many entries"));
    }
    // The name gets a row of its own instead of a rewrite of the base list; read_branch_index puts
    // the two together.
    auto addition = branch_index_addition(name);
    if (!addition) return std::unexpected(std::move(addition.error()));
    mutations.push_back(std::move(*addition));
  }
  auto committed = commit_rows(storage, RowCommitRequest{std::nullopt, std::move(mutations), kControlBranchId});
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

// A create or fork whose storage branch exists although the catalog does not
// hold it as active: the storage branch is deleted and the name is recorded
// as deleted at the pending generation.
std::expected<Settlement, EngineError> undo_landed_create(EngineStorage& storage, const BranchRecord& pending) {
  // Passes the pending generation along, so the deletion is tied to the branch this operation was
  // creating.
  auto deleted = run_storage_branch_operation(storage, pending.storage_branch_id, StorageBranchOperation::del(),
                                              pending.generation);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  BranchRecord record = pending;
  // Timestamps, generation and revision come from the summary of the deletion, so the catalog
  // records what storage reports and not the values planned before the create.
  take_summary(record, deleted->summary);
  record.status = BranchStatus::Deleted;
  return Settlement{std::move(record), true};
}

// Compares what storage and the catalog hold to find out how far the operation got. It mostly just
// reads; the exception is a create that has to be undone, where the storage branch is deleted
// before settle commits the catalog side.
std::expected<Settlement, EngineError> plan_settlement(EngineStorage& storage, const PendingBranchRecord& pending,
                                                       const std::set<std::string, std::less<>>& index) {
  const BranchRecord& record = pending.record;
  if (pending.kind == PendingBranchOperationKind::Merge) {
    // Without a merge parent there is no version to compare against, so only the pending entry is
    // cleared.
    if (!record.merge_parent) return Settlement{};
    auto timeline = read_branch_timeline(storage, record.storage_branch_id);
    if (!timeline) return std::unexpected(std::move(timeline.error()));
    // The version in the pending record is compared with the target's newest one. With merged_at
    // 40 and a latest version of 41 the commit landed, and the record is written with 41; with a
    // latest version of 40, or none at all, it did not, and the catalog keeps its old record.
    if (timeline->latest_version && record.merge_parent->merged_at < *timeline->latest_version) {
      // The merge commit landed on the target.
      BranchRecord landed = record;
      landed.merge_parent->merged_at = *timeline->latest_version;
      landed.merge_parent->merged_timestamp = timeline->latest_timestamp;
      return Settlement{std::move(landed), false};
    }
    return Settlement{};
  }

  auto active = storage_branch_active(storage, record.storage_branch_id);
  if (!active) return std::unexpected(std::move(active.error()));
  const bool in_index = index.contains(record.name);

  if (pending.kind == PendingBranchOperationKind::Delete) {
    // A branch that is still active means the deletion never reached storage, so the catalog's
    // active record stays right. A name outside the index has no catalog entry to mark.
    if (*active || !in_index) return Settlement{};
    BranchRecord deleted = record;
    deleted.status = BranchStatus::Deleted;
    return Settlement{std::move(deleted), false};
  }

  // Create (and the forks).
  if (!*active) {
    // No active storage branch and no index entry: the create left nothing that the catalog must
    // know about. An indexed name, by contrast, is recorded as deleted below.
    if (!in_index) return Settlement{};
    BranchRecord deleted = record;
    deleted.status = BranchStatus::Deleted;
    return Settlement{std::move(deleted), false};
  }
  if (in_index) {
    auto stored = read_catalog_record(storage, record.name);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The catalog already holds the branch as active and storage agrees, so the create is complete
    // and only its pending entry is left over. If the stored record is a deleted one, the storage
    // branch is ahead of the catalog and gets undone.
    if (stored->is_active()) return Settlement{};
  }
  return undo_landed_create(storage, record);
}

}  // namespace

std::expected<storage::Bytes, EngineError> read_required_control_row(EngineStorage& storage, storage::Bytes key,
                                                                     EngineStorageSpace space) {
  auto value = read_point_value(storage, control_row(std::move(key), space), AsOfPoint::latest());
  if (!value) {
    // A missing control branch and a missing row share one code, because for a required row both
    // mean lost control data. Other read errors pass through unchanged.
    if (value.error().kind() == EngineErrorKind::NotFound) {
      return std::unexpected(
          EngineError::new_error(kControlMissingCode, "required control-plane storage branch is missing"));
    }
    return std::unexpected(std::move(value.error()));
  }
  // The read gives an optional inside an expected: the test above catches failures, this one an
  // absent row. Both must pass before the double dereference below.
  if (!*value) {
    return std::unexpected(EngineError::new_error(kControlMissingCode, "required control-plane row is missing"));
  }
  return std::move(**value);
}

// Returns the names of the base list followed by those of the addition rows. Duplicates are not
// removed: load_control_plane treats them as an error, while the set built for reconciling absorbs
// them.
std::expected<std::vector<std::string>, EngineError> read_branch_index(EngineStorage& storage) {
  auto value = read_required_control_row(storage, branch_index_key(), EngineStorageSpace::BranchCatalogRows);
  if (!value) return std::unexpected(std::move(value.error()));
  auto names = decode_branch_name_list(*value, kBranchIndexFamily, kBranchIndexLabel);
  if (!names) return std::unexpected(std::move(names.error()));
  const storage::Bytes prefix(kBranchIndexAdditionKeyPrefix.begin(), kBranchIndexAdditionKeyPrefix.end());
  auto additions = scan_prefix_rows(storage, kControlBranchId, EngineStorageSpace::BranchCatalogRows, prefix,
                                    AsOfPoint::latest(), std::nullopt, std::nullopt);
  if (!additions) return std::unexpected(std::move(additions.error()));
  for (const EngineRow& row : *additions) {
    // Deleted rows and rows without a value add no name.
    if (row.is_tombstone || !row.value) continue;
    auto added = decode_branch_name_list(*row.value, kBranchIndexFamily, kBranchIndexLabel);
    if (!added) return std::unexpected(std::move(added.error()));
    // An addition must hold exactly one name, and its key must be the one derived from that name.
    // The size is tested first because front() on an empty list would be undefined.
    if (added->size() != 1 || row.key != branch_index_addition_key(added->front())) {
      return std::unexpected(catalog_error("branch index addition does not match its key"));
    }
    names->push_back(std::move(added->front()));
  }
  return names;
}

// Builds the mutation but commits nothing, so callers can put it in the same commit as the branch
// record it belongs to.
std::expected<RowMutation, EngineError> branch_index_addition(std::string_view name) {
  auto value = encode_branch_name_list(kBranchIndexFamily, {std::string(name)});
  if (!value) return std::unexpected(std::move(value.error()));
  return control_put(branch_index_addition_key(name), EngineStorageSpace::BranchCatalogRows, std::move(*value));
}

std::expected<std::vector<RowMutation>, EngineError> new_database_control_rows(const BranchRecord& default_record) {
  auto index = encode_branch_name_list(kBranchIndexFamily, {default_record.name});
  if (!index) return std::unexpected(std::move(index.error()));
  auto pending = encode_branch_name_list(kPendingBranchIndexFamily, {});
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Values are listed in the order of fixed_control_rows, with the default branch's record last.
  // Swapping two of them would store each under the other's key.
  std::vector<storage::Bytes> values;
  values.push_back(encode_database_identity(kLayoutVersion));
  values.push_back(encode_local_instance_identity(kLayoutVersion));
  values.push_back(encode_storage_space_registry());
  values.push_back(encode_capability_registry());
  values.push_back(encode_migration_registry());
  // The base list starts with the default branch alone, and the pending list starts empty. Both
  // rows must exist from the start, because loading treats either one's absence as lost data.
  values.push_back(std::move(*index));
  values.push_back(encode_default_branch(default_record.name));
  values.push_back(std::move(*pending));
  values.push_back(encode_branch_record(default_record));

  std::vector<StorageRowKey> rows = fixed_control_rows();
  // The ninth address, matching the ninth value; its key depends on the branch name, so it cannot
  // be part of the fixed list.
  rows.push_back(control_row(branch_record_key(default_record.name), EngineStorageSpace::BranchCatalogRows));
  std::vector<RowMutation> mutations;
  mutations.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Pairs address and value by position, which relies on both lists having nine entries.
    mutations.push_back(RowMutation::put(std::move(rows[i]), std::move(values[i])));
  }
  return mutations;
}

// May run over the remains of an earlier attempt, since load_control_plane calls it whenever no
// control row exists. Each step before the final commit therefore has to tolerate being repeated.
std::expected<ControlPlane, EngineError> create_control_plane(EngineStorage& storage,
                                                              std::optional<std::string> requested_default) {
  std::string name = requested_default.value_or(std::string(kDefaultBranchName));
  // The control branch has to exist before the commit below can write its rows to it.
  if (auto control = ensure_storage_branch(storage, kControlBranchId, 1); !control) {
    return std::unexpected(std::move(control.error()));
  }
  BranchRecord record = new_branch_record(name, 1);
  if (auto branch = ensure_storage_branch(storage, record.storage_branch_id, 1); !branch) {
    return std::unexpected(std::move(branch.error()));
  }
  auto rows = new_database_control_rows(record);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Seeding comes before the control commit. In the reverse order, a stop between the two would
  // leave a database that looks created but whose active default branch has no space catalog, and
  // loading verifies that catalog.
  if (auto seeded = seed_space_catalog(storage, record); !seeded) return std::unexpected(std::move(seeded.error()));
  // The step that makes the database count as created: all nine rows go in one commit, and until
  // then the next load starts the creation over.
  auto committed = commit_rows(storage, RowCommitRequest{std::nullopt, std::move(*rows), kControlBranchId});
  if (!committed) return std::unexpected(std::move(committed.error()));
  BranchCatalog catalog;
  // The name is copied into the catalog first, because the next line moves it into the result. The
  // record can be moved, as its row has already been encoded.
  catalog.emplace(name, std::move(record));
  return ControlPlane(std::move(name), std::move(catalog));
}

std::expected<ControlPlane, EngineError> load_control_plane(EngineStorage& storage,
                                                            const std::optional<std::string>& requested_default) {
  // Fast path: the identity row exists, so the control commit happened.
  auto identity = read_point_value(storage, control_row(identity_key(), EngineStorageSpace::IdentityRows),
                                   AsOfPoint::latest());
  // A failed read and an absent row both lead to the closer look. creation_unfinished reads the
  // same row again, so a real failure is returned from there and a missing control branch is
  // recognised as unfinished creation.
  if (!identity || !*identity) {
    auto unfinished = creation_unfinished(storage);
    if (!unfinished) return std::unexpected(std::move(unfinished.error()));
    if (*unfinished) return create_control_plane(storage, requested_default);
  }

  if (auto checked = check_registry_rows(storage); !checked) return std::unexpected(std::move(checked.error()));

  auto default_value =
      read_required_control_row(storage, default_branch_key(), EngineStorageSpace::BranchCatalogRows);
  if (!default_value) return std::unexpected(std::move(default_value.error()));
  auto default_branch = decode_default_branch(*default_value);
  if (!default_branch) return std::unexpected(std::move(default_branch.error()));
  // The requested default chooses the name at creation only. For an existing database it must
  // equal the stored one; leaving it out accepts whatever is stored.
  if (requested_default && *requested_default != *default_branch) {
    return std::unexpected(EngineError::new_error("failed_precondition.engine.default_branch",
                                                  "requested default branch does not match the persisted database default"));
  }

  auto pending_value =
      read_required_control_row(storage, pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows);
  if (!pending_value) return std::unexpected(std::move(pending_value.error()));
  auto pending = decode_branch_name_list(*pending_value, kPendingBranchIndexFamily, kPendingBranchIndexLabel);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!pending->empty()) {
    if (auto settled = reconcile_pending_branch_operations(storage, *pending); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
  }

  auto names = read_branch_index(storage);
  if (!names) return std::unexpected(std::move(names.error()));
  // Creation puts the default branch in the index, so an empty one means damage and not a database
  // without branches.
  if (names->empty()) return std::unexpected(catalog_error("branch catalog index is empty"));

  BranchCatalog catalog;
  for (const std::string& name : *names) {
    if (catalog.contains(name)) {
      return std::unexpected(catalog_error("branch catalog index contains a duplicate branch name"));
    }
    auto record = read_catalog_record(storage, name);
    if (!record) return std::unexpected(std::move(record.error()));
    // The record was found by the name's key, but its content could still name another branch.
    // Letting it through would file that branch under the wrong name.
    if (record->name != name) {
      return std::unexpected(catalog_error("branch catalog row name does not match its index entry"));
    }
    // Only active branches must have a storage branch and a valid space catalog. Deleted ones stay
    // in the catalog as records, without these checks.
    if (record->is_active()) {
      auto present = lookup_storage_branch(storage, record->storage_branch_id);
      if (!present) return std::unexpected(std::move(present.error()));
      if (!*present) return std::unexpected(catalog_error("branch catalog references a missing storage branch"));
      if (auto verified = verify_space_catalog(storage, *record); !verified) {
        return std::unexpected(std::move(verified.error()));
      }
    }
    catalog.emplace(name, std::move(*record));
  }

  const auto default_entry = catalog.find(*default_branch);
  // The default must be both listed and active; a record that marks it deleted is refused just
  // like a missing one.
  if (default_entry == catalog.end() || !default_entry->second.is_active()) {
    return std::unexpected(catalog_error("branch catalog is missing the default branch"));
  }
  return ControlPlane(std::move(*default_branch), std::move(catalog));
}

// Settles the names one by one, each with its own commit, and stops at the first error. Names
// settled before that stay settled.
std::expected<void, EngineError> reconcile_pending_branch_operations(EngineStorage& storage,
                                                                     const std::vector<std::string>& pending) {
  auto index_names = read_branch_index(storage);
  if (!index_names) return std::unexpected(std::move(index_names.error()));
  // Holds the names known so far, for the lookups of plan_settlement and for the entry limit in
  // settle.
  std::set<std::string, std::less<>> index(index_names->begin(), index_names->end());
  for (const std::string& name : pending) {
    // A name in the pending index must have its pending record; a missing one is reported as lost
    // control data.
    auto value = read_required_control_row(storage, pending_branch_key(name), EngineStorageSpace::BranchCatalogRows);
    if (!value) return std::unexpected(std::move(value.error()));
    auto entry = decode_pending_branch_record(*value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto settlement = plan_settlement(storage, *entry, index);
    if (!settlement) return std::unexpected(std::move(settlement.error()));
    // Read before the settlement is moved into settle on the next line.
    const bool added = settlement->add_to_index;
    if (auto settled = settle(storage, name, std::move(*settlement), index); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
    // Keeps the set in step with storage, so a later name is planned, and counted against the
    // entry limit, with this one included.
    if (added) index.insert(name);
  }
  return {};
}

// Ends a pending operation without touching the branch index. With no record, the catalog row of
// the name keeps its content; with one, that row is overwritten.
std::expected<void, EngineError> settle_pending_branch_operation(EngineStorage& storage, const std::string& name,
                                                                 const std::optional<BranchRecord>& record) {
  std::vector<RowMutation> mutations;
  auto empty_pending = encode_branch_name_list(kPendingBranchIndexFamily, {});
  if (!empty_pending) return std::unexpected(std::move(empty_pending.error()));
  mutations.push_back(control_put(pending_branch_index_key(), EngineStorageSpace::BranchCatalogRows,
                                  std::move(*empty_pending)));
  // The pending entry and the optional catalog record go in one commit, so the operation does not
  // stop being pending before its result is recorded.
  mutations.push_back(RowMutation::del(control_row(pending_branch_key(name), EngineStorageSpace::BranchCatalogRows)));
  if (record) {
    mutations.push_back(
        control_put(branch_record_key(name), EngineStorageSpace::BranchCatalogRows, encode_branch_record(*record)));
  }
  auto committed = commit_rows(storage, RowCommitRequest{std::nullopt, std::move(mutations), kControlBranchId});
  if (!committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace velmor::engine
