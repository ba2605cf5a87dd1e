/*
 * Reports failures of the snapshot store by visiting one variant in three ways: as a sentence, as
 * a debug text and as a pointer to the underlying error. Most alternatives carry the snapshot id,
 * the object name or both, and the texts use what is there without looking anything up. Lower
 * errors are folded into the sentence through their own message() and are also reachable on their
 * own through source(). Adding an alternative means extending the first two methods, and source()
 * too when the alternative has a cause.
 */
#include "storage/errors/snapshot_store_error.h"

#include "storage/base/debug_writer.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(SnapshotStoreError)
namespace {

using display_text::d;
using display_text::s;

}  // namespace

// Each lambda returns a finished std::string, the single result type std::visit requires. Messages
// that have both an id and an object put the id first, although the structs store the object
// first. As with any std::visit, a variant left without a value by an exception makes this throw
// std::bad_variant_access.
std::string SnapshotStoreError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidSnapshotFact& v) { return "snapshot " + d(v.snapshot_id) + " has invalid fact " + s(v.field); },
          [](const UnsupportedCapability& v) {
            // Unlike most of the others, this alternative holds no snapshot id or object, because
            // it concerns the backend as a whole.
            return "backend does not support " + std::string(display_name(v.capability));
          },
          [](const Layout& v) { return "failed to build snapshot object name: " + v.source.message(); },
          [](const List& v) { return "failed to list snapshot objects: " + v.source.message(); },
          [](const InvalidListedObject& v) {
            // No snapshot id is stored for a listed object that was found invalid, so the object
            // name is the only way to identify it.
            return "snapshot listing contains invalid object " + v.object.text() + ": " + v.source.message();
          },
          [](const Missing& v) { return "snapshot " + d(v.snapshot_id) + " object " + v.object.text() + " is missing"; },
          [](const Read& v) {
            return "failed to read snapshot " + d(v.snapshot_id) + " object " + v.object.text() + ": " +
                   v.source.message();
          },
          [](const Decode& v) {
            return "failed to decode snapshot " + d(v.snapshot_id) + " object " + v.object.text() + ": " +
                   v.source.message();
          },
          [](const Visit& v) {
            // Visit carries the same members as Decode, including a StorageFormatError. The
            // separate type and wording are what tell a failed section visit from a failed decode.
            return "snapshot " + d(v.snapshot_id) + " object " + v.object.text() + " section visit failed: " +
                   v.source.message();
          },
          [](const Encode& v) {
            return "failed to encode snapshot " + d(v.snapshot_id) + " object " + v.object.text() + ": " +
                   v.source.message();
          },
          [](const Publish& v) { return "failed to publish snapshot " + d(v.snapshot_id) + ": " + v.source.message(); },
          [](const InvalidPublishMetadata& v) {
            return "snapshot " + d(v.snapshot_id) + " object " + v.object.text() + " has invalid publish metadata " +
                   s(v.field);
          },
          [](const CodecMismatch& v) {
            // The codecs are already strings and are joined as stored, giving "snapshot
            // {snapshot_id} object {object} codec mismatch: expected {expected}, found {actual}".
            return "snapshot " + d(v.snapshot_id) + " object " + v.object.text() + " codec mismatch: expected " +
                   v.expected + ", found " + v.actual;
          },
          [](const DatabaseMismatch& v) {
            // Reads "snapshot {snapshot_id} object {object} database mismatch: expected
            // {expected}, found {actual}", where both database ids pass through database_id_text()
            // first.
            return "snapshot " + d(v.snapshot_id) + " object " + v.object.text() + " database mismatch: expected " +
                   database_id_text(v.expected) + ", found " + database_id_text(v.actual);
          },
          [](const SnapshotIdMismatch& v) {
            // There is no single snapshot id to lead with, since the two ids disagree. The object
            // name opens the sentence and the ids appear as expected and found.
            return "snapshot object " + v.object.text() + " id mismatch: expected " + d(v.expected) + ", found " +
                   d(v.actual);
          },
      },
      variant());
}

// The string is declared outside the visit because the lambdas return void and fill it through
// their reference capture. Fields come out in the order of the struct, so the object precedes
// snapshot_id where both exist.
std::string SnapshotStoreError::debug_string() const {
  std::string out;
  std::visit(
      Overloaded{
          [&](const InvalidSnapshotFact& v) {
            // This alternative has no object name, so the snapshot id comes first in both the
            // debug text and the message.
            DebugStruct(out, "InvalidSnapshotFact").field("snapshot_id", v.snapshot_id).field("field", v.field);
          },
          [&](const UnsupportedCapability& v) {
            DebugStruct(out, "UnsupportedCapability").field("capability", v.capability);
          },
          [&](const Layout& v) { DebugStruct(out, "Layout").field("source", v.source); },
          [&](const List& v) { DebugStruct(out, "List").field("source", v.source); },
          [&](const InvalidListedObject& v) {
            DebugStruct(out, "InvalidListedObject").field("object", v.object).field("source", v.source);
          },
          [&](const Missing& v) { DebugStruct(out, "Missing").field("object", v.object).field("snapshot_id", v.snapshot_id); },
          [&](const Read& v) {
            DebugStruct(out, "Read").field("object", v.object).field("snapshot_id", v.snapshot_id).field("source", v.source);
          },
          [&](const Decode& v) {
            DebugStruct(out, "Decode").field("object", v.object).field("snapshot_id", v.snapshot_id).field("source", v.source);
          },
          [&](const Visit& v) {
            DebugStruct(out, "Visit").field("object", v.object).field("snapshot_id", v.snapshot_id).field("source", v.source);
          },
          [&](const Encode& v) {
            DebugStruct(out, "Encode").field("object", v.object).field("snapshot_id", v.snapshot_id).field("source", v.source);
          },
          [&](const Publish& v) { DebugStruct(out, "Publish").field("snapshot_id", v.snapshot_id).field("source", v.source); },
          [&](const InvalidPublishMetadata& v) {
            DebugStruct(out, "InvalidPublishMetadata")
                .field("object", v.object)
                .field("snapshot_id", v.snapshot_id)
                .field("field", v.field);
          },
          [&](const CodecMismatch& v) {
            // expected and actual hold codec strings here, database ids in DatabaseMismatch and
            // snapshot ids in SnapshotIdMismatch. The labels are the same in all three, so the
            // struct name is needed to tell what is being compared.
            DebugStruct(out, "CodecMismatch")
                .field("object", v.object)
                .field("snapshot_id", v.snapshot_id)
                .field("expected", v.expected)
                .field("actual", v.actual);
          },
          [&](const DatabaseMismatch& v) {
            DebugStruct(out, "DatabaseMismatch")
                .field("object", v.object)
                .field("snapshot_id", v.snapshot_id)
                .field("expected", v.expected)
                .field("actual", v.actual);
          },
          [&](const SnapshotIdMismatch& v) {
            DebugStruct(out, "SnapshotIdMismatch").field("object", v.object).field("expected", v.expected).field("actual", v.actual);
          },
      },
      variant());
  return out;
}

// Eight of the fifteen alternatives hold a lower error, and each returns the address of that
// member as a StorageError pointer. The other seven, from InvalidSnapshotFact to
// SnapshotIdMismatch, are first causes and return null, so callers must test the result before
// using it. The generic lambda makes the visit complete for any type, so the compiler will not
// point out a new source-bearing alternative left off this list. The address is valid only as long
// as the alternative it points into.
const StorageError* SnapshotStoreError::source() const {
  return std::visit(Overloaded{
                        [](const Layout& v) -> const StorageError* { return &v.source; },
                        [](const List& v) -> const StorageError* { return &v.source; },
                        [](const InvalidListedObject& v) -> const StorageError* { return &v.source; },
                        [](const Read& v) -> const StorageError* { return &v.source; },
                        [](const Decode& v) -> const StorageError* { return &v.source; },
                        [](const Visit& v) -> const StorageError* { return &v.source; },
                        [](const Encode& v) -> const StorageError* { return &v.source; },
                        [](const Publish& v) -> const StorageError* { return &v.source; },
                        [](const auto&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

}  // namespace velmor::storage
