/*
 * Describes a failed quarantine operation in three ways: a readable sentence, a debug text with
 * named fields, and a link to the lower error that caused it. Each method visits the stored
 * alternative and reads only the data saved in it, so whoever creates the error must fill in the
 * names, sizes and ids that the text needs. Gate verdicts are worded through two lookup tables
 * whose order is tied to the enum. message() and debug_string() must handle each alternative by
 * name, while source() falls back to null for those without a cause.
 */
#include "storage/errors/quarantine_error.h"

#include <array>

#include "storage/base/debug_writer.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(QuarantineError)
namespace {

// Entry order must match the values of QuarantineGate: UnsafeRecovery is 2, so it picks
// "UnsafeRecovery" here and "unsafe recovery" in the table below.
constexpr std::array<std::string_view, 4> kGateDebug = {"Safe", "Referenced", "UnsafeRecovery", "ProofIncomplete"};
// These words complete the UnsafeGate message, so ProofIncomplete, value 3, yields "quarantine
// request is blocked by proof incomplete".
constexpr std::array<std::string_view, 4> kGateDisplay = {"safe", "referenced", "unsafe recovery", "proof incomplete"};

using display_text::s;
using display_text::d;

}  // namespace

// The cast is needed because a scoped enum does not convert to an index by itself. Nothing checks
// the range, so the value must be one of the four declared gates.
std::string_view debug_name(QuarantineGate gate) { return kGateDebug[static_cast<std::size_t>(gate)]; }
// Overloaded with display_name functions for other enums, and the argument's type selects the
// table. The view refers to static text, so callers may keep it.
std::string_view display_name(QuarantineGate gate) { return kGateDisplay[static_cast<std::size_t>(gate)]; }

// There is no catch-all lambda, so an alternative added to Variant without a text here stops the
// build. Decode, Encode and Publish name the quarantine inventory, while Missing, Read, Metadata
// and BackendState say just "object", since their text does not tell which kind of object was
// involved.
std::string QuarantineError::message() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedCapability& v) {
            // The capability is not a gate, so this calls a display_name overload declared outside
            // this code. Its result is made a std::string before it is joined to the literal.
            return "backend does not support " + std::string(display_name(v.capability));
          },
          [](const Layout& v) { return "failed to build quarantine object name: " + v.source.message(); },
          [](const Missing& v) { return "required object " + v.object.text() + " is missing"; },
          [](const Read& v) { return "failed to read object " + v.object.text() + ": " + v.source.message(); },
          [](const Decode& v) {
            return "failed to decode quarantine inventory " + v.object.text() + ": " + v.source.message();
          },
          [](const Encode& v) {
            return "failed to encode quarantine inventory " + v.object.text() + ": " + v.source.message();
          },
          [](const Publish& v) {
            return "failed to publish quarantine inventory " + v.object.text() + ": " + v.source.message();
          },
          [](const InvalidPublishMetadata& v) {
            return "quarantine inventory " + v.object.text() + " has invalid publish metadata " + s(v.field);
          },
          [](const DatabaseMismatch& v) {
            // Database ids are formatted by a free function, while the branch ids below format
            // themselves through to_string().
            return "quarantine inventory " + v.object.text() + " database mismatch: expected " +
                   database_id_text(v.expected) + ", found " + database_id_text(v.actual);
          },
          [](const BranchMismatch& v) {
            return "quarantine inventory " + v.object.text() + " branch mismatch: expected " + v.expected.to_string() +
                   ", found " + v.actual.to_string();
          },
          [](const CodecMismatch& v) {
            return "quarantine inventory " + v.object.text() + " codec mismatch: expected " + v.expected + ", found " +
                   v.actual;
          },
          [](const InvalidRequest& v) { return "quarantine request field " + s(v.field) + " is invalid"; },
          [](const UnsafeGate& v) { return "quarantine request is blocked by " + std::string(display_name(v.gate)); },
          [](const Metadata& v) {
            return "failed to read metadata for object " + v.object.text() + ": " + v.source.message();
          },
          [](const BackendState& v) {
            // Both values are sizes kept as 64-bit integers, so d() has to turn them into text
            // before they can be joined.
            return "object " + v.object.text() + " metadata size mismatch: expected " + d(v.expected_size) +
                   ", found " + d(v.actual_size);
          },
          [](const InventoryMismatch& v) {
            // The sentence names the source object before the quarantine object, the reverse of
            // their order in the struct and in debug_string(). Both are ObjectName, so swapping
            // them would still compile and give a misleading message.
            return "quarantine inventory entry " + v.object_id + " for " + v.source_object.text() +
                   " disagrees with " + v.quarantine_object.text() + ": " + s(v.reason);
          },
          [](const InventoryTokenMismatch& v) {
            // The error keeps just the inventory's name, so neither the token of the proof nor the
            // current one can be shown here.
            return "quarantine inventory " + v.inventory_object.text() + " advanced past the purge proof token";
          },
      },
      variant());
}

// Writes the name of the alternative and then its members in the order the struct declares them.
// The labels are plain strings that the compiler does not compare with the members, so renaming a
// member means changing its label by hand.
std::string QuarantineError::debug_string() const {
  std::string out;
  std::visit(
      Overloaded{
          [&](const UnsupportedCapability& v) {
            DebugStruct(out, "UnsupportedCapability").field("capability", v.capability);
          },
          [&](const Layout& v) { DebugStruct(out, "Layout").field("source", v.source); },
          [&](const Missing& v) { DebugStruct(out, "Missing").field("object", v.object); },
          [&](const Read& v) { DebugStruct(out, "Read").field("object", v.object).field("source", v.source); },
          [&](const Decode& v) { DebugStruct(out, "Decode").field("object", v.object).field("source", v.source); },
          [&](const Encode& v) { DebugStruct(out, "Encode").field("object", v.object).field("source", v.source); },
          [&](const Publish& v) { DebugStruct(out, "Publish").field("object", v.object).field("source", v.source); },
          [&](const InvalidPublishMetadata& v) {
            // The second "field" is the label of the struct member called field, not a part of the
            // writer's syntax.
            DebugStruct(out, "InvalidPublishMetadata").field("object", v.object).field("field", v.field);
          },
          [&](const DatabaseMismatch& v) {
            DebugStruct(out, "DatabaseMismatch").field("object", v.object).field("expected", v.expected).field("actual", v.actual);
          },
          [&](const BranchMismatch& v) {
            DebugStruct(out, "BranchMismatch").field("object", v.object).field("expected", v.expected).field("actual", v.actual);
          },
          [&](const CodecMismatch& v) {
            DebugStruct(out, "CodecMismatch").field("object", v.object).field("expected", v.expected).field("actual", v.actual);
          },
          [&](const InvalidRequest& v) { DebugStruct(out, "InvalidRequest").field("field", v.field); },
          [&](const UnsafeGate& v) { DebugStruct(out, "UnsafeGate").field("gate", v.gate); },
          [&](const Metadata& v) { DebugStruct(out, "Metadata").field("object", v.object).field("source", v.source); },
          [&](const BackendState& v) {
            DebugStruct(out, "BackendState")
                .field("object", v.object)
                .field("expected_size", v.expected_size)
                .field("actual_size", v.actual_size);
          },
          [&](const InventoryMismatch& v) {
            // Follows the declaration order, with the quarantine object ahead of the source
            // object, unlike the sentence in message().
            DebugStruct(out, "InventoryMismatch")
                .field("object_id", v.object_id)
                .field("quarantine_object", v.quarantine_object)
                .field("source_object", v.source_object)
                .field("reason", v.reason);
          },
          [&](const InventoryTokenMismatch& v) {
            DebugStruct(out, "InventoryTokenMismatch").field("inventory_object", v.inventory_object);
          },
      },
      variant());
  return out;
}

// Six of the seventeen alternatives carry a lower error, and a lambda that names its type is
// preferred to the generic one for an exact match. The other eleven, such as UnsafeGate and
// BackendState, give null, which ends a walk along the chain of causes. An alternative that gains
// a source member must get its own lambda, because the generic one would still compile and return
// null. The result points into the stored alternative and is not the caller's to delete.
const StorageError* QuarantineError::source() const {
  return std::visit(Overloaded{
                        [](const Layout& v) -> const StorageError* { return &v.source; },
                        [](const Read& v) -> const StorageError* { return &v.source; },
                        [](const Metadata& v) -> const StorageError* { return &v.source; },
                        [](const Decode& v) -> const StorageError* { return &v.source; },
                        [](const Encode& v) -> const StorageError* { return &v.source; },
                        [](const Publish& v) -> const StorageError* { return &v.source; },
                        [](const auto&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

}  // namespace velmor::storage
