/*
 * Formats checkpoint failures and gives access to the store error behind them. The alternatives
 * keep the snapshot record and the manifest or snapshot store error behind shared pointers, and
 * small helpers turn a null pointer into neutral text so that formatting never dereferences it.
 * message() builds the sentence for people, debug_string() lists the fields, and source() passes
 * on the held store error.
 */
#include "storage/errors/checkpoint_error.h"

#include "storage/base/debug_writer.h"
#include "storage/base/overloaded.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(CheckpointError)
namespace {

// A missing snapshot reads as "0", the same text as a record whose id is 0, so the message alone
// cannot tell the two apart.
std::string snapshot_id_text(const std::shared_ptr<const CheckpointSnapshot>& snapshot) {
  return snapshot ? std::to_string(snapshot->snapshot_id) : std::string("0");
}

// With no source the result is empty and the sentence simply ends after its colon, as in
// "checkpoint failed to load current manifest: ".
std::string msg(const std::shared_ptr<const ManifestStoreError>& e) { return e ? e->message() : std::string(); }

}  // namespace

// Boxed values print as the value itself.
void append_debug(std::string& out, const std::shared_ptr<const ManifestStoreError>& e) {
  // These overloads must stay outside the anonymous namespace: argument-dependent lookup on a
  // shared_ptr searches the namespace of the pointed-to type, but not an unnamed namespace inside
  // it.
  out += e ? e->debug_string() : std::string("None");
}
void append_debug(std::string& out, const std::shared_ptr<const SnapshotStoreError>& e) {
  out += e ? e->debug_string() : std::string("None");
}
void append_debug(std::string& out, const std::shared_ptr<const CheckpointSnapshot>& s) {
  out += s ? s->debug_string() : std::string("None");
}
std::string_view debug_name(CheckpointManifestOperation op) {
  // Any value other than LoadCurrent takes the second name, so a third operation needs a change
  // both here and in display_name().
  return op == CheckpointManifestOperation::LoadCurrent ? "LoadCurrent" : "PersistActiveWalSegment";
}

std::string_view display_name(CheckpointManifestOperation op) {
  return op == CheckpointManifestOperation::LoadCurrent ? "load current manifest" : "persist active WAL segment";
}

std::string CheckpointSnapshot::debug_string() const {
  std::string out;
  DebugStruct(out, "CheckpointSnapshot")
      .field("snapshot_id", snapshot_id)
      .field("snapshot_watermark", snapshot_watermark)
      .field("created_at", created_at)
      .field("object", object)
      .field("section_count", section_count)
      .field("byte_count", byte_count)
      .field("publish_outcome", publish_outcome);
  return out;
}

std::string CheckpointError::message() const {
  return std::visit(
      Overloaded{
          [](const Manifest& v) {
            return "checkpoint failed to " + std::string(display_name(v.operation)) + ": " + msg(v.source);
          },
          [](const Snapshot& v) {
            // The parentheses are required, because + binds tighter than ?: and would otherwise
            // pull the literal into the condition. msg() does not fit here, as it takes a
            // ManifestStoreError.
            return "checkpoint failed to publish snapshot: " + (v.source ? v.source->message() : std::string());
          },
          [](const DatabaseMismatch& v) {
            return "checkpoint database mismatch: expected " + database_id_text(v.expected) + ", found " +
                   database_id_text(v.actual);
          },
          [](const InvalidCheckpointFact& v) {
            return "checkpoint fact " + std::string(v.field.view()) + " has invalid value " + std::to_string(v.value);
          },
          [](const OrphanSnapshot& v) {
            // Here the snapshot was published but the manifest update failed, so the id tells
            // which snapshot was left behind: id 7 gives "checkpoint published orphan snapshot 7
            // before manifest update failed: ...".
            return "checkpoint published orphan snapshot " + snapshot_id_text(v.snapshot) +
                   " before manifest update failed: " + msg(v.source);
          },
          [](const FinalManifestUncertain& v) {
            // Unlike OrphanSnapshot, this case leaves open whether the manifest change became
            // visible, so the snapshot must not be assumed unreferenced.
            return "checkpoint published snapshot " + snapshot_id_text(v.snapshot) +
                   " before final manifest visibility became uncertain: " + msg(v.source);
          },
      },
      variant());
}

std::string CheckpointError::debug_string() const {
  std::string out;
  std::visit(Overloaded{
                 [&](const Manifest& v) {
                   DebugStruct(out, "Manifest").field("operation", v.operation).field("source", v.source);
                 },
                 [&](const Snapshot& v) { DebugStruct(out, "Snapshot").field("source", v.source); },
                 [&](const DatabaseMismatch& v) {
                   DebugStruct(out, "DatabaseMismatch").field("expected", v.expected).field("actual", v.actual);
                 },
                 [&](const InvalidCheckpointFact& v) {
                   DebugStruct(out, "InvalidCheckpointFact").field("field", v.field).field("value", v.value);
                 },
                 [&](const OrphanSnapshot& v) {
                   DebugStruct(out, "OrphanSnapshot").field("snapshot", v.snapshot).field("source", v.source);
                 },
                 [&](const FinalManifestUncertain& v) {
                   DebugStruct(out, "FinalManifestUncertain").field("snapshot", v.snapshot).field("source", v.source);
                 },
             },
             variant());
  return out;
}

// Returns a borrowed pointer that lasts as long as some shared owner keeps the store error alive,
// or null if none was set. DatabaseMismatch and InvalidCheckpointFact carry plain values and reach
// the catch-all, as would a new alternative without a handler.
const StorageError* CheckpointError::source() const {
  return std::visit(Overloaded{
                        [](const Manifest& v) -> const StorageError* { return v.source.get(); },
                        [](const Snapshot& v) -> const StorageError* { return v.source.get(); },
                        [](const OrphanSnapshot& v) -> const StorageError* { return v.source.get(); },
                        [](const FinalManifestUncertain& v) -> const StorageError* { return v.source.get(); },
                        [](const auto&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

}  // namespace velmor::storage
