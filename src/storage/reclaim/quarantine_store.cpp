/*
 * Moves storage objects into their branch's quarantine and keeps the inventory that lists them. A
 * move publishes the inventory entry first, then the copy, then deletes the source, so after a
 * stop at any point the next move of the same source finds the entry and resumes from what exists.
 * The batch form does the same with one inventory publication for many objects and hands unusual
 * records to the single move. Loading yields a token over the inventory's bytes, by which a purge
 * tells whether its proof still holds. Most failures of a move end up as an outcome, an error and
 * a health observation in its report.
 */
#include "storage/reclaim/quarantine_store.h"

#include <openssl/sha.h>

#include <algorithm>

#include "core/saturating.h"
#include "storage/names/object_family.h"
#include "storage/names/object_layout.h"
#include "storage/backend/object_publication.h"
#include "storage/keys/byte_order.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/format/quarantine_inventory_codec.h"

namespace velmor::storage {
namespace {

using Q = QuarantineError;
using L = LifecycleError;
using F = StorageFormatError;
using O = QuarantineEntryOutcome;

// SHA-256 writes 32 bytes, so the token type must have room for that many.
InventoryToken sha256_of(BytesView bytes) {
  InventoryToken out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

bool is_not_found(const BackendError& e) { return e.kind() == BackendErrorKind::NotFound; }

// A source name a quarantine entry may carry: a known family other than quarantine.
bool valid_source(std::string_view name) {
  // Refusing the quarantine family keeps a quarantined copy from being quarantined in turn.
  auto family = object_family_of(name);
  return family && *family != ObjectFamily::Quarantine;
}

// Run on every inventory published and on every one read back: a stored
// inventory listing the reserved id or a quarantined source would otherwise
// be taken in and fail each later purge and republication of its branch.
std::expected<void, F> validate_quarantine_inventory_entries(const QuarantineInventory& inventory) {
  const std::string branch = inventory.branch_id.to_string();
  if (!quarantine_inventory_object_name(branch)) return std::unexpected(F{F::InvalidValue{"branch_id"}});
  for (const auto& e : inventory.entries) {
    if (e.object_id == "manifest" || !quarantine_object_name(branch, e.object_id)) {
      return std::unexpected(F{F::InvalidValue{"object_id"}});
    }
    if (!valid_source(e.source_object.text())) return std::unexpected(F{F::InvalidValue{"source_object"}});
  }
  return {};
}

// Sorts errors by what they say about the quarantine: a request or service that could not work, a
// read that failed, or a publication that failed.
QuarantineEntryOutcome outcome_of_error(const Q& error) {
  if (error.is<Q::UnsupportedCapability>() || error.is<Q::Layout>() || error.is<Q::Encode>() ||
      error.is<Q::InvalidPublishMetadata>() || error.is<Q::InvalidRequest>() || error.is<Q::UnsafeGate>()) {
    return O::ServiceFailed;
  }
  if (error.is<Q::Missing>() || error.is<Q::Read>() || error.is<Q::Metadata>() || error.is<Q::BackendState>()) {
    return O::ReadFailed;
  }
  if (error.is<Q::Publish>()) return O::ObjectPublicationFailed;
  // What remains are errors about the inventory itself, such as one that does not decode or that
  // belongs to another database, branch or codec.
  return O::InventoryMismatch;
}

// The report of a move that stopped on `error`.
QuarantineEntryReport failed_move(QuarantineEntryReport report, Q error, std::optional<QuarantineEntryOutcome> outcome = {}) {
  // The outcome is worked out before the error is moved into the report below. A caller passes its
  // own outcome where the error type alone does not decide it.
  report.outcome = outcome.value_or(outcome_of_error(error));
  // Both observations name the branch, so once recorded they block its purge. They differ in the
  // fault kind, which keeps a contradiction in the inventory apart from work left undone.
  report.observed_health = report.outcome == O::InventoryMismatch
                               ? quarantine_mismatch_observation(report.branch_id, "quarantine inventory mismatch")
                               : quarantine_debt_observation(report.branch_id, "quarantine operation has health debt");
  report.error = quarantine_error_to_lifecycle(std::move(error));
  return report;
}

QuarantineEntryReport mismatch(QuarantineEntryReport report, const QuarantineRecord& record, StaticText reason) {
  // Copied out because the report is moved in the same call that needs the name. The report must
  // already carry its quarantine object.
  ObjectName quarantine = *report.quarantine_object;
  return failed_move(std::move(report),
                     Q{Q::InventoryMismatch{record.quarantine_object_id, quarantine, record.source_object, reason}});
}

// Source delete of step 9: `fresh` picks moved over resumed.
// The report of a move once its source's delete answered.
QuarantineEntryReport source_deleted(QuarantineEntryReport report, bool fresh, ObjectCleanup cleanup) {
  if (cleanup.deleted) {
    // Both outcomes mean that the copy is in place and the source is durably gone.
    report.outcome = fresh ? O::Moved : O::Resumed;
  } else if (cleanup.already_absent) {
    report.outcome = O::SourceAbsent;
  } else {
    // The copy and its entry stay; a later move of this source finds both and tries the delete
    // again.
    report.outcome = O::SourceDeleteFailed;
    report.error = lifecycle_lower_layer(LowerLayerKind::Backend, "quarantine source delete failed",
                                         std::move(*cleanup.error));
    report.observed_health = quarantine_debt_observation(report.branch_id, "quarantine operation has health debt");
  }
  return report;
}

QuarantineEntryReport delete_source(ObjectBackend& backend, QuarantineEntryReport report, bool fresh) {
  ObjectCleanup cleanup = delete_object_durably(backend, report.source_object);
  return source_deleted(std::move(report), fresh, std::move(cleanup));
}

// A quarantine copy's publication as the entry outcome it decides: refused
// before it became visible, uncertain, or published with a receipt that
// must match the `size` bytes the copy holds.
std::expected<PublishOutcome, std::pair<Q, QuarantineEntryOutcome>> checked_copy(
    const ObjectName& name, std::uint64_t size, std::expected<PublishOutcome, PublishError> published) {
  if (!published) {
    // Read before the error is moved into the pair.
    const PublishErrorKind kind = published.error().kind();
    // These three kinds mean that no copy became visible. Any other kind leaves open whether it
    // did, and is reported as uncertain.
    const bool before = kind == PublishErrorKind::Unsupported || kind == PublishErrorKind::PreconditionFailed ||
                        kind == PublishErrorKind::FailedBeforeVisibility;
    return std::unexpected(std::pair{Q{Q::Publish{name, std::move(published.error())}},
                                     before ? O::ObjectPublicationFailed : O::ObjectPublicationUncertain});
  }
  // The publication succeeded but its receipt does not fit the expected size, so the move stops
  // with the source still in place.
  if (auto checked = verify_object_metadata(name, size, *published); !checked) {
    return std::unexpected(
        std::pair{Q{Q::InvalidPublishMetadata{name, checked.error().field}}, O::ServiceFailed});
  }
  return *published;
}

// Publishes the quarantine copy and checks its receipt.
std::expected<PublishOutcome, std::pair<Q, QuarantineEntryOutcome>> publish_copy(ObjectBackend& backend,
                                                                                 const ObjectName& name,
                                                                                 BytesView bytes) {
  // Create is for a copy, which is written once under its name; the inventory is published with
  // Replace, as it changes with every move.
  return checked_copy(name, bytes.size(), publish_object_durably(backend, name, bytes, PublishMode::Create));
}

// The entries must be the branch's complete new list, since the publication replaces the old one.
// Their order does not matter, so callers may append at the end; the identity fields come from the
// loaded inventory.
std::expected<PublishedQuarantineInventory, Q> publish_entries(ObjectBackend& backend,
                                                               const LoadedQuarantineInventory& loaded,
                                                               std::vector<QuarantineInventoryEntry> entries) {
  auto inventory = new_sorted_quarantine_inventory(loaded.inventory.database_id, loaded.inventory.branch_id,
                                                   loaded.inventory.codec_id, std::move(entries));
  if (!inventory) return std::unexpected(Q{Q::InvalidRequest{"inventory"}});
  return publish_quarantine_inventory(backend, *inventory);
}

// Ends a move on a failed inventory publication: outcome 8 before
// visibility, 9 when the new inventory may be in place.
QuarantineEntryReport inventory_publication_failed(QuarantineEntryReport report, Q error) {
  if (const auto* publish = error.get_if<Q::Publish>()) {
    // The pointer leads into error, which is moved further down, so the kind is copied out first.
    const PublishErrorKind kind = publish->source.kind();
    const bool before = kind == PublishErrorKind::Unsupported || kind == PublishErrorKind::PreconditionFailed ||
                        kind == PublishErrorKind::FailedBeforeVisibility;
    report.outcome = before ? O::InventoryPublicationFailed : O::InventoryPublicationUncertain;
    report.observed_health = quarantine_debt_observation(report.branch_id, "quarantine operation has health debt");
    report.error = before ? L{L::QuarantinePublicationFailed{"quarantine inventory publication failed",
                                                             share_error(std::move(error))}}
                          : L{L::QuarantinePublicationUncertain{"quarantine inventory publication uncertain",
                                                                share_error(std::move(error))}};
    return report;
  }
  // Errors raised around the publication, such as an encoding failure or a receipt that does not
  // fit, take the general path.
  return failed_move(std::move(report), std::move(error));
}

// The two publication outcomes get their own error types, so that a copy that certainly is not
// there can be told from one that may be. A bad receipt goes through failed_move with the outcome
// already chosen by checked_copy.
QuarantineEntryReport copy_failed(QuarantineEntryReport report, std::pair<Q, QuarantineEntryOutcome> failure) {
  if (failure.second == O::ObjectPublicationFailed || failure.second == O::ObjectPublicationUncertain) {
    const bool before = failure.second == O::ObjectPublicationFailed;
    report.outcome = failure.second;
    report.observed_health = quarantine_debt_observation(report.branch_id, "quarantine operation has health debt");
    report.error = before ? L{L::QuarantinePublicationFailed{"quarantine object publication failed",
                                                             share_error(std::move(failure.first))}}
                          : L{L::QuarantinePublicationUncertain{"quarantine object publication uncertain",
                                                                share_error(std::move(failure.first))}};
    return report;
  }
  return failed_move(std::move(report), std::move(failure.first), failure.second);
}

// An entry already listed: an earlier move got past its inventory publication.
QuarantineEntryReport resume_listed_quarantine_entry(ObjectBackend& backend, const QuarantineRecord& record,
                                                     QuarantineEntryReport report,
                                                     const LoadedQuarantineInventory& loaded,
                                                     const QuarantineInventoryEntry& entry) {
  // A reference into the report, so it must not be used once the report has been moved.
  const ObjectName& quarantine = *report.quarantine_object;
  // Both objects are read before anything is decided, since the four combinations of present and
  // absent each lead to a different ending.
  auto copy = backend_probe_object(backend, quarantine);
  if (!copy) return failed_move(std::move(report), std::move(copy.error()));
  auto source = backend_probe_object(backend, record.source_object);
  if (!source) return failed_move(std::move(report), std::move(source.error()));
  report.size_bytes = entry.byte_count;
  // The id is derived from the source's name, so an entry with this id but another source is a
  // contradiction; nothing is copied or deleted.
  if (entry.source_object != record.source_object) {
    return mismatch(std::move(report), record, "inventory source object differs from request");
  }
  if (!*copy) {
    if (!*source) {
      // Neither copy nor source: a purge or move cut short left the entry; it goes.
      std::vector<QuarantineInventoryEntry> kept;
      // Filtered into a new list because the loaded inventory is const and entry refers into it.
      for (const auto& e : loaded.inventory.entries) {
        if (e.object_id != entry.object_id) kept.push_back(e);
      }
      auto published = publish_entries(backend, loaded, std::move(kept));
      if (!published) return inventory_publication_failed(std::move(report), std::move(published.error()));
      report.inventory_entries = published->inventory.entries.size();
      report.outcome = O::SourceAbsent;
      return report;
    }
    // Listed without its copy (a crash after the inventory publication):
    // the copy is made now, then the source goes.
    if ((*source)->size() != entry.byte_count) {
      return mismatch(std::move(report), record, "quarantine byte count differs from inventory");
    }
    auto published = publish_copy(backend, quarantine, **source);
    if (!published) return copy_failed(std::move(report), std::move(published.error()));
    report.published_object = quarantine;
    // Passing false reports Resumed, as an earlier move had already listed the object.
    return delete_source(backend, std::move(report), false);
  }
  if ((*copy)->size() != entry.byte_count) {
    return mismatch(std::move(report), record, "quarantine byte count differs from inventory");
  }
  // The usual end of a repeated move: listed, copied with the right size, and the source gone.
  if (!*source) {
    report.outcome = O::AlreadyQuarantined;
    return report;
  }
  // The last check before the source goes is on the full contents. If both hold 4096 bytes, as the
  // entry says, but one byte differs, the move stops as a mismatch and both objects stay.
  if (**source != **copy) return mismatch(std::move(report), record, "source and quarantine bytes differ");
  return delete_source(backend, std::move(report), false);
}

QuarantineEntryReport quarantine_unlisted_object(ObjectBackend& backend, const QuarantineRecord& record,
                                                 QuarantineEntryReport report,
                                                 const LoadedQuarantineInventory& loaded) {
  const ObjectName& quarantine = *report.quarantine_object;
  auto exists = backend.object_metadata(quarantine);
  // A copy without an entry is not adopted, because nothing records which source it came from or
  // how large it should be.
  if (exists) return mismatch(std::move(report), record, "quarantine object is not listed in inventory");
  if (!is_not_found(exists.error())) {
    return failed_move(std::move(report), Q{Q::Metadata{quarantine, std::move(exists.error())}});
  }
  auto source = backend_probe_object(backend, record.source_object);
  if (!source) return failed_move(std::move(report), std::move(source.error()));
  if (!*source) return failed_move(std::move(report), Q{Q::Missing{record.source_object}});
  // Asked in addition to the read: the two sizes must agree before the object is listed. A source
  // that vanishes between the two calls is reported as Missing, like one absent from the start.
  auto metadata = backend.object_metadata(record.source_object);
  if (!metadata) {
    if (is_not_found(metadata.error())) return failed_move(std::move(report), Q{Q::Missing{record.source_object}});
    return failed_move(std::move(report), Q{Q::Metadata{record.source_object, std::move(metadata.error())}});
  }
  const Bytes& bytes = **source;
  if (metadata->size_bytes != bytes.size()) {
    return failed_move(std::move(report), Q{Q::BackendState{record.source_object, metadata->size_bytes, bytes.size()}});
  }
  report.size_bytes = bytes.size();
  auto entry = validate_inventory_entry(record.quarantine_object_id, record.source_object, bytes.size(),
                                        record.quarantine_timestamp);
  if (!entry) return failed_move(std::move(report), Q{Q::InvalidRequest{"entry"}});
  std::vector<QuarantineInventoryEntry> entries = loaded.inventory.entries;
  entries.push_back(std::move(*entry));
  // The entry goes out before the copy. A stop after this line leaves an entry without a copy,
  // which the resume path completes; the other order would leave an unlisted copy, which every
  // later move refuses as a mismatch.
  auto published = publish_entries(backend, loaded, std::move(entries));
  if (!published) return inventory_publication_failed(std::move(report), std::move(published.error()));
  report.inventory_entries = published->inventory.entries.size();
  auto copied = publish_copy(backend, quarantine, bytes);
  if (!copied) return copy_failed(std::move(report), std::move(copied.error()));
  report.published_object = quarantine;
  // The source is deleted only after publish_copy has accepted the receipt of a durable
  // publication.
  return delete_source(backend, std::move(report), true);
}

}  // namespace

// Gives three answers: the object's bytes, an empty optional when the backend says NotFound, or a
// Read error for any other failure. An empty object is thus distinct from an absent one. The whole
// object is read into memory.
std::expected<std::optional<Bytes>, QuarantineError> backend_probe_object(const ObjectBackend& backend,
                                                                          const ObjectName& name) {
  auto read = backend.read_object(name);
  if (read) return std::optional<Bytes>(std::move(*read));
  if (is_not_found(read.error())) return std::optional<Bytes>{};
  return std::unexpected(Q{Q::Read{name, std::move(read.error())}});
}

std::expected<ObjectName, QuarantineError> quarantine_manifest_name_for_branch(const BranchId& branch) {
  auto name = quarantine_inventory_object_name(branch.to_string());
  if (!name) return std::unexpected(Q{Q::Layout{std::move(name.error())}});
  return std::move(*name);
}

std::expected<ObjectName, QuarantineError> quarantine_object_name_for_branch(const BranchId& branch,
                                                                             std::string_view object_id) {
  auto name = quarantine_object_name(branch.to_string(), object_id);
  if (!name) return std::unexpected(Q{Q::Layout{std::move(name.error())}});
  return std::move(*name);
}

// The id depends on the source's name alone, so a repeated move of one source arrives at the same
// entry and copy name. It is the prefix and the first 16 digest bytes in hex: 7 + 32 = 39
// characters. A byte 0x3f gives the digits 3 (0x3f >> 4) and f (0x3f & 15).
std::string quarantine_object_id_for(std::string_view source_object) {
  const InventoryToken digest =
      sha256_of(BytesView(reinterpret_cast<const std::uint8_t*>(source_object.data()), source_object.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "object-";
  for (int i = 0; i < 16; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 15]);
  }
  return id;
}

// For a backend that reports a removal without confirming that it would survive a crash.
DeleteError durable_cleanup_outcome_error(const ObjectName& object) {
  return DeleteError(object, DeleteErrorKind::RemovedDurabilityUnconfirmed,
                     BackendError(BackendErrorKind::UnsupportedOperation,
                                  "durable cleanup requires a durable delete outcome"));
}

ObjectCleanup delete_object_durably(ObjectBackend& backend, const ObjectName& object) {
  return durable_cleanup_of(object, backend.delete_object(object));
}

// Reduces a backend's answer to one of three results: deleted is set, already_absent is set, or
// error is set. Callers dereference the error when neither flag is set, so every path must keep to
// that.
ObjectCleanup durable_cleanup_of(const ObjectName& object, std::expected<DeleteOutcome, DeleteError> deleted) {
  ObjectCleanup out{object, std::nullopt, false, false};
  if (deleted) {
    if (deleted->absent) {
      out.already_absent = true;
    } else if (deleted->durability == PublishDurability::Durable) {
      out.deleted = true;
    } else {
      // The object was removed, yet this counts as a failure. A retry is cheap: a purge keeps the
      // entry and finds the copy absent next time, and a move finds its source gone and reports
      // AlreadyQuarantined.
      out.error = durable_cleanup_outcome_error(object);
    }
    return out;
  }
  // Some backends may answer a delete of a missing object with an error instead of the absent
  // flag; both mean the same here.
  if (is_not_found(deleted.error().backend_error())) {
    out.already_absent = true;
    return out;
  }
  out.error = std::move(deleted.error());
  return out;
}

std::expected<LoadedQuarantineInventory, QuarantineError> load_quarantine_inventory(const ObjectBackend& backend,
                                                                                    const BranchId& branch,
                                                                                    const DatabaseId& database_id,
                                                                                    std::string_view codec_id) {
  auto name = quarantine_manifest_name_for_branch(branch);
  if (!name) return std::unexpected(std::move(name.error()));
  if (!has_capability(backend.capabilities(), BackendCapability::ReadObject)) {
    return std::unexpected(Q{Q::UnsupportedCapability{BackendCapability::ReadObject}});
  }
  auto stored = backend_probe_object(backend, *name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  LoadedQuarantineInventory out{*name, {}, {}, false, 0};
  // A branch without a stored inventory gets an empty one, encoded only to compute its token. A
  // proof can therefore also be made for a missing inventory, and the first entry published later
  // makes it outdated. stored stays false and stored_bytes 0.
  if (!*stored) {
    auto empty = new_quarantine_inventory(database_id, branch, std::string(codec_id), {});
    if (!empty) return std::unexpected(Q{Q::Encode{*name, std::move(empty.error())}});
    auto bytes = encode_quarantine_inventory(*empty);
    if (!bytes) return std::unexpected(Q{Q::Encode{*name, std::move(bytes.error())}});
    out.inventory = std::move(*empty);
    out.inventory_token = sha256_of(*bytes);
    return out;
  }
  const Bytes& bytes = **stored;
  auto decoded = decode_quarantine_inventory(bytes);
  if (!decoded) return std::unexpected(Q{Q::Decode{*name, std::move(decoded.error())}});
  // The identity is checked field by field even though the name already includes the branch, so
  // that an inventory put in the wrong place is reported as what it is and its entries are not
  // acted on.
  if (decoded->database_id != database_id) {
    return std::unexpected(Q{Q::DatabaseMismatch{*name, database_id, decoded->database_id}});
  }
  if (decoded->branch_id != branch) return std::unexpected(Q{Q::BranchMismatch{*name, branch, decoded->branch_id}});
  if (decoded->codec_id != codec_id) {
    return std::unexpected(Q{Q::CodecMismatch{*name, std::string(codec_id), decoded->codec_id}});
  }
  if (auto ok = validate_quarantine_inventory_entries(*decoded); !ok) {
    return std::unexpected(Q{Q::Decode{*name, std::move(ok.error())}});
  }
  out.inventory = std::move(*decoded);
  // Taken over the bytes as read, not over a fresh encoding, so the token stands for exactly what
  // is stored.
  out.inventory_token = sha256_of(bytes);
  out.stored = true;
  out.stored_bytes = bytes.size();
  return out;
}

std::expected<PublishedQuarantineInventory, QuarantineError> publish_quarantine_inventory(
    ObjectBackend& backend, const QuarantineInventory& inventory) {
  auto name = quarantine_manifest_name_for_branch(inventory.branch_id);
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto ok = validate_quarantine_inventory_entries(inventory); !ok) {
    return std::unexpected(Q{Q::Encode{*name, std::move(ok.error())}});
  }
  auto bytes = encode_quarantine_inventory(inventory);
  if (!bytes) return std::unexpected(Q{Q::Encode{*name, std::move(bytes.error())}});
  // The bytes are decoded and validated again before they replace anything: an encoding that
  // cannot be read back must not take the place of a readable inventory.
  auto decoded = decode_quarantine_inventory(*bytes);
  if (!decoded) return std::unexpected(Q{Q::Decode{*name, std::move(decoded.error())}});
  if (auto ok = validate_quarantine_inventory_entries(*decoded); !ok) {
    return std::unexpected(Q{Q::Decode{*name, std::move(ok.error())}});
  }
  auto published = publish_object_durably(backend, *name, *bytes, PublishMode::Replace);
  if (!published) return std::unexpected(Q{Q::Publish{*name, std::move(published.error())}});
  // By now the new inventory is published, so an error here does not mean that the old one is
  // still in place.
  if (auto checked = verify_object_metadata(*name, bytes->size(), *published); !checked) {
    return std::unexpected(Q{Q::InvalidPublishMetadata{*name, checked.error().field}});
  }
  // Returns the decoded form, which is what the published bytes hold, rather than the caller's
  // argument.
  return PublishedQuarantineInventory{*name, std::move(*decoded), std::move(*published), bytes->size()};
}

// Looks at kind and level but not at the faults. Degraded at level 2 with a fault naming a branch
// therefore still lets moves into that branch's quarantine go on, while purge_proof_state blocks
// its purge. A move keeps a copy; a purge does not, so it needs the stricter test. Degraded at
// level 1 gives ProofIncomplete.
QuarantineGateInput quarantine_gate_for(const RecoveryHealth& health) {
  QuarantineGateInput gate;
  gate.health = health;
  const bool safe = health.kind == RecoveryHealth::Kind::Healthy ||
                    (health.kind == RecoveryHealth::Kind::Degraded && health.level == 2);
  if (!safe) {
    gate.gate = QuarantineGate::ProofIncomplete;
    gate.context = StaticText("recovery_health");
  }
  return gate;
}

// Builds the record a move works from, without touching a backend. The gate is carried over and
// not judged here: a record with a closed gate is valid, and the move reports it as blocked.
std::expected<QuarantineRecord, LifecycleError> validate_quarantine_record(std::string codec_id,
                                                                           ObjectName source_object,
                                                                           const BranchId& branch_id,
                                                                           const DatabaseId& database_id,
                                                                           std::uint64_t quarantine_timestamp,
                                                                           QuarantineGateInput gate) {
  // Computed while source_object still holds its name; it is moved into the record at the end.
  std::string id = quarantine_object_id_for(source_object.text());
  if (id.empty()) return std::unexpected(L{L::InvalidConfig{"quarantine_object_id", "must not be empty"}});
  if (id == "manifest") {
    return std::unexpected(
        L{L::InvalidConfig{"quarantine_object_id", "must not be the quarantine inventory object id"}});
  }
  if (database_id == DatabaseId{}) return std::unexpected(L{L::InvalidConfig{"database_id", "must not be zero"}});
  if (!valid_source(source_object.text())) {
    return std::unexpected(L{L::InvalidConfig{"source_object", "must name a non-quarantine storage object"}});
  }
  if (quarantine_timestamp == 0) {
    return std::unexpected(L{L::InvalidConfig{"quarantine_timestamp", "must not be epoch"}});
  }
  return QuarantineRecord{std::move(codec_id), std::move(id),  std::move(source_object), gate.gate,
                          gate.context,        gate.health,    branch_id,                database_id,
                          quarantine_timestamp};
}

QuarantineEntryReport move_objects_to_quarantine(ObjectBackend& backend, const QuarantineRecord& record) {
  QuarantineEntryReport report{.error = std::nullopt, .source_object = record.source_object};
  report.branch_id = record.branch_id;
  // A closed gate returns before the backend is used. For ProofIncomplete the observation is the
  // health that closed the gate, so no new fault is made up for it.
  switch (record.gate) {
    case QuarantineGate::Safe: break;
    case QuarantineGate::Referenced:
    case QuarantineGate::UnsafeRecovery:
      report.outcome = record.gate == QuarantineGate::Referenced ? O::BlockedReferenced : O::BlockedUnsafeRecovery;
      report.observed_health = reclaim_fault_observation("quarantine proof is not safe", std::nullopt, kQuarantineDebtFaultKind);
      return report;
    case QuarantineGate::ProofIncomplete:
      report.outcome = O::BlockedProofIncomplete;
      report.observed_health = record.recovery_health;
      return report;
  }
  // The record is a plain struct that can be filled in without validate_quarantine_record, so its
  // fields are checked again before they reach the backend.
  if (record.quarantine_object_id.empty() || record.quarantine_object_id == "manifest") {
    return failed_move(std::move(report), Q{Q::InvalidRequest{"object_id"}});
  }
  auto quarantine = quarantine_object_name_for_branch(record.branch_id, record.quarantine_object_id);
  if (!quarantine) return failed_move(std::move(report), std::move(quarantine.error()));
  if (record.quarantine_timestamp == 0) return failed_move(std::move(report), Q{Q::InvalidRequest{"quarantined_at"}});
  if (!valid_source(record.source_object.text())) {
    return failed_move(std::move(report), Q{Q::InvalidRequest{"source_object"}});
  }
  // Everything the later steps need is checked at the start, because a move that could list an
  // object but not delete its source would stop halfway each time.
  const CapabilityMask caps = backend.capabilities();
  for (BackendCapability c : {BackendCapability::ReadObject, BackendCapability::ObjectMetadata,
                              BackendCapability::DurablePublish, BackendCapability::DurableSync,
                              BackendCapability::DeleteObject}) {
    if (!has_capability(caps, c)) return failed_move(std::move(report), Q{Q::UnsupportedCapability{c}});
  }
  // Must be set before the steps below, as they and mismatch() dereference it.
  report.quarantine_object = *quarantine;
  auto loaded = load_quarantine_inventory(backend, record.branch_id, record.database_id, record.codec_id);
  if (!loaded) return failed_move(std::move(report), std::move(loaded.error()));
  report.inventory_entries = loaded->inventory.entries.size();
  const auto& entries = loaded->inventory.entries;
  auto listed = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.object_id == record.quarantine_object_id; });
  // Being listed decides the path: a listed object was begun by an earlier move and is resumed, an
  // unlisted one starts from the beginning.
  if (listed != entries.end()) {
    return resume_listed_quarantine_entry(backend, record, std::move(report), *loaded, *listed);
  }
  return quarantine_unlisted_object(backend, record, std::move(report), *loaded);
}

// Returns one report per record taken, in record order. The result can be shorter than the input
// when the allowance is used up; the records past its end were not touched. An empty input gives
// an empty result.
std::vector<QuarantineEntryReport> move_objects_to_quarantine_batch(ObjectBackend& backend,
                                                                    std::span<const QuarantineRecord> records,
                                                                    std::uint64_t byte_allowance) {
  // Indexed like records. Each slot below taken has to be filled by the time finish() unwraps it,
  // either by the batch or through one_by_one.
  std::vector<std::optional<QuarantineEntryReport>> reports(records.size());
  std::vector<std::size_t> one_by_one;  // moved by the single-object steps, after the batch's publication
  std::size_t taken = records.size();
  auto finish = [&] {
    // Run after the batch has published, so each single move loads an inventory that already
    // includes the batch's entries and does not overwrite them.
    for (std::size_t i : one_by_one) reports[i] = move_objects_to_quarantine(backend, records[i]);
    std::vector<QuarantineEntryReport> out;
    out.reserve(taken);
    for (std::size_t i = 0; i < taken; ++i) out.push_back(std::move(*reports[i]));
    return out;
  };
  // The plain form, used where a batch is not possible; each record then gets the report of its
  // own move, including the precise error.
  auto all_one_by_one = [&] {
    one_by_one.clear();
    taken = 0;
    std::uint64_t bytes = 0;
    // The first record is taken whatever its size, so a small allowance still makes progress. The
    // limit is tested before each further record: with an allowance of 100 and sizes 60, 50 and
    // 40, the second is taken because 60 < 100, and the third is not because 110 has been reached.
    for (std::size_t i = 0; i < records.size() && (i == 0 || bytes < byte_allowance); ++i) {
      reports[i] = move_objects_to_quarantine(backend, records[i]);
      bytes = saturating_add(bytes, reports[i]->size_bytes);
      taken = i + 1;
    }
    return finish();
  };
  if (records.size() < 2) return all_one_by_one();
  const QuarantineRecord& first = records.front();
  // One inventory publication can serve one branch of one database under one codec, so mixed
  // records go singly.
  for (const QuarantineRecord& r : records) {
    if (r.branch_id != first.branch_id || r.database_id != first.database_id || r.codec_id != first.codec_id) {
      return all_one_by_one();
    }
  }
  const CapabilityMask caps = backend.capabilities();
  for (BackendCapability c : {BackendCapability::ReadObject, BackendCapability::ObjectMetadata,
                              BackendCapability::DurablePublish, BackendCapability::DurableSync,
                              BackendCapability::DeleteObject}) {
    if (!has_capability(caps, c)) return all_one_by_one();
  }
  auto loaded = load_quarantine_inventory(backend, first.branch_id, first.database_id, first.codec_id);
  // The single moves load the inventory again and put the failure into each report.
  if (!loaded) return all_one_by_one();

  // Every object the batch may take is looked at first (metadata only); the
  // ones any step of the single move would treat specially (a gate that is
  // not safe, an entry already listed, a copy already present, a read that
  // fails) are left to that move.
  struct Fresh {
    std::size_t index;
    QuarantineEntryReport report;
  };
  std::vector<Fresh> fresh;
  // Starts from the entries already stored, since the publication replaces the inventory as a
  // whole.
  std::vector<QuarantineInventoryEntry> entries = loaded->inventory.entries;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Same rule as in the one-by-one loop. Only sizes of records accepted into the batch are added
    // up here.
    if (i > 0 && bytes >= byte_allowance) {
      taken = i;
      break;
    }
    const QuarantineRecord& record = records[i];
    auto quarantine = quarantine_object_name_for_branch(record.branch_id, record.quarantine_object_id);
    const bool listed = std::any_of(loaded->inventory.entries.begin(), loaded->inventory.entries.end(),
                                    [&](const auto& e) { return e.object_id == record.quarantine_object_id; });
    std::optional<BackendMetadata> source;
    if (record.gate == QuarantineGate::Safe && !record.quarantine_object_id.empty() &&
        record.quarantine_object_id != "manifest" && quarantine && record.quarantine_timestamp != 0 &&
        valid_source(record.source_object.text()) && !listed) {
      auto copy = backend.object_metadata(*quarantine);
      // The copy must be positively absent. A metadata call that fails in some other way leaves
      // source empty, and the record goes to the single move, which reports the reason.
      if (!copy && is_not_found(copy.error())) {
        if (auto metadata = backend.object_metadata(record.source_object)) source = *metadata;
      }
    }
    std::optional<QuarantineInventoryEntry> entry;
    if (source) {
      if (auto e = validate_inventory_entry(record.quarantine_object_id, record.source_object, source->size_bytes,
                                            record.quarantine_timestamp)) {
        entry = std::move(*e);
      }
    }
    if (!entry) {
      one_by_one.push_back(i);
      continue;
    }
    QuarantineEntryReport report{.error = std::nullopt, .source_object = record.source_object};
    report.branch_id = record.branch_id;
    report.quarantine_object = *quarantine;
    // The size the entry will carry; it is compared with the source once more before the copy is
    // made.
    report.size_bytes = source->size_bytes;
    bytes = saturating_add(bytes, source->size_bytes);
    entries.push_back(std::move(*entry));
    fresh.push_back(Fresh{i, std::move(report)});
  }
  // Nothing qualified for the batch, so no inventory is published here.
  if (fresh.empty()) return finish();

  // One inventory publication lists the whole batch; each copy and source
  // delete follows. A stop in between leaves entries listed without their
  // copy, which the next move of that source completes.
  auto published = publish_entries(backend, *loaded, std::move(entries));
  // The whole batch falls back to single moves. Each loads the inventory anew, so if the
  // publication took effect after all, the entries are found listed and resumed. Sorting restores
  // record order after the two lists are joined.
  if (!published) {
    for (const Fresh& f : fresh) one_by_one.push_back(f.index);
    std::sort(one_by_one.begin(), one_by_one.end());
    return finish();
  }
  // The copies are made together, and the sources of those made durable
  // are deleted together afterwards: a backend may then sync each directory
  // once for the batch, and no source goes before every copy is durable.
  std::vector<Fresh> copying;
  std::vector<ObjectCopy> copies;
  for (Fresh& f : fresh) {
    QuarantineEntryReport report = std::move(f.report);
    report.inventory_entries = published->inventory.entries.size();
    const QuarantineRecord& record = records[f.index];
    // The source's size only: the copy never passes through memory here.
    auto source = backend.object_metadata(record.source_object);
    if (!source) {
      reports[f.index] = failed_move(std::move(report), is_not_found(source.error())
                                                            ? Q{Q::Missing{record.source_object}}
                                                            : Q{Q::Metadata{record.source_object, std::move(source.error())}});
      continue;
    }
    // The source changed size after it was listed. It stays in place, and its entry stays without
    // a copy.
    if (source->size_bytes != report.size_bytes) {
      reports[f.index] = mismatch(std::move(report), record, "quarantine byte count differs from inventory");
      continue;
    }
    // copies[k] and copying[k] describe the same object; the backend's answers are matched by that
    // position. Both are appended only here, after all skips.
    copies.push_back(ObjectCopy{record.source_object, *report.quarantine_object});
    copying.push_back(Fresh{f.index, std::move(report)});
  }
  auto copied = backend.publish_durable_copies(copies);
  std::vector<Fresh> deleting;
  std::vector<ObjectName> sources;
  for (std::size_t k = 0; k < copying.size(); ++k) {
    QuarantineEntryReport report = std::move(copying[k].report);
    auto checked = checked_copy(*report.quarantine_object, report.size_bytes, std::move(copied[k]));
    if (!checked) {
      // Only this object drops out; its source is not added to the deletes, and the rest of the
      // batch goes on.
      reports[copying[k].index] = copy_failed(std::move(report), std::move(checked.error()));
      continue;
    }
    report.published_object = report.quarantine_object;
    // Taken before the report is moved on the next line. sources[k] and deleting[k] stay paired
    // for the loop below.
    sources.push_back(report.source_object);
    deleting.push_back(Fresh{copying[k].index, std::move(report)});
  }
  auto deleted = backend.delete_objects(sources);
  for (std::size_t k = 0; k < deleting.size(); ++k) {
    // Passing true reports Moved, since these objects were listed for the first time in this call.
    reports[deleting[k].index] = source_deleted(std::move(deleting[k].report), true,
                                                durable_cleanup_of(sources[k], std::move(deleted[k])));
  }
  return finish();
}

// Builds a Degraded health of level 2 with a single fault. That is the level at which
// quarantine_gate_for still lets moves through, so trouble in reclamation does not stop further
// reclamation by itself. With a subject, the branch's text and the flag are set, which is what
// purge_proof_state looks for when it blocks that one branch.
RecoveryHealth reclaim_fault_observation(StaticText reason, std::optional<BranchId> subject, std::uint8_t kind) {
  RecoveryFault fault;
  fault.message = reason;
  if (subject) {
    fault.detail = subject->to_string();
    fault.flag = 1;
  }
  fault.kind = kind;
  return RecoveryHealth::degraded(2, {std::move(fault)});
}

// For work left unfinished: the branch is required here, so the fault holds back just that
// branch's purge.
RecoveryHealth quarantine_debt_observation(const BranchId& branch, StaticText reason) {
  return reclaim_fault_observation(reason, branch, kQuarantineDebtFaultKind);
}

// For contradictions between inventory and copies. The branch may be left out when the finding
// covers the whole family.
RecoveryHealth quarantine_mismatch_observation(std::optional<BranchId> branch, StaticText reason) {
  return reclaim_fault_observation(reason, branch, kQuarantineMismatchFaultKind);
}

}  // namespace velmor::storage
