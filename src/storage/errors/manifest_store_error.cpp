/*
 * Turns a manifest store failure, held as one alternative of a variant, into a sentence for
 * people, a structured debug text, or a pointer to the lower error behind it. The three const
 * methods visit the same variant, so they describe the same failure in different forms. Roles
 * become words through two tables indexed by the enum value. A new failure case needs a lambda in
 * message() and debug_string() before the code compiles, and one in source() as well if it carries
 * a lower error.
 */
#include "storage/errors/manifest_store_error.h"

#include <array>

#include "storage/base/debug_writer.h"
#include "storage/base/overloaded.h"
#include "storage/errors/display_text.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(ManifestStoreError)
namespace {

// The position is the enumerator's value, so the order must follow ManifestRole: Table is 1, and
// entry 1 reads "Table".
constexpr std::array<std::string_view, 4> kRoleDebug = {"Database", "Table", "BranchCatalog", "PendingReleases"};
// Indexed like kRoleDebug. Rewording an entry rewords the messages built through r(), but not the
// CodecMismatch message, which spells out "database manifest" itself.
constexpr std::array<std::string_view, 4> kRoleDisplay = {"database manifest", "table manifest",
                                                          "branch catalog manifest", "pending releases manifest"};

// Copies the view into a std::string so that the messages can join it with +.
std::string r(ManifestRole role) { return std::string(display_name(role)); }
using display_text::s;

}  // namespace

// The index is not range-checked, so role must be a declared enumerator, and a fifth one would
// need an entry in both tables. The returned view points at a string literal and stays valid for
// the whole run.
std::string_view debug_name(ManifestRole role) { return kRoleDebug[static_cast<std::size_t>(role)]; }
std::string_view display_name(ManifestRole role) { return kRoleDisplay[static_cast<std::size_t>(role)]; }

// std::visit needs one return type, so each lambda builds a std::string. Where there is a lower
// error, its own message follows the colon, and nested causes read from the outermost to the
// innermost.
std::string ManifestStoreError::message() const {
  return std::visit(
      Overloaded{
          [](const Layout& v) { return "failed to build " + r(v.role) + " object name: " + v.source.message(); },
          [](const Missing& v) { return r(v.role) + " object " + v.object.text() + " is missing"; },
          [](const Read& v) {
            return "failed to read " + r(v.role) + " object " + v.object.text() + ": " + v.source.message();
          },
          [](const List& v) {
            return "failed to list " + r(v.role) + " objects under " + v.prefix.text() + ": " + v.source.message();
          },
          [](const Decode& v) {
            return "failed to decode " + r(v.role) + " " + v.object.text() + ": " + v.source.message();
          },
          [](const Encode& v) {
            return "failed to encode " + r(v.role) + " " + v.object.text() + ": " + v.source.message();
          },
          [](const Publish& v) { return "failed to publish " + r(v.role) + ": " + v.source.message(); },
          [](const Delete& v) { return "failed to delete " + r(v.role) + ": " + v.source.message(); },
          [](const InvalidPublishMetadata& v) {
            return r(v.role) + " object " + v.object.text() + " has invalid publish metadata " + s(v.field);
          },
          [](const CodecMismatch& v) {
            // CodecMismatch stores no role, so the kind of manifest is fixed in the text.
            return "database manifest " + v.object.text() + " codec mismatch: expected " + v.expected + ", found " +
                   v.actual;
          },
          [](const InvalidRecoveryFact& v) {
            return r(v.role) + " object " + v.object.text() + " has invalid recovery fact " + s(v.field);
          },
      },
      variant());
}

// The lambdas return nothing and append to out by reference. Each DebugStruct is a temporary that
// is gone by the end of its statement, before out is returned.
std::string ManifestStoreError::debug_string() const {
  std::string out;
  std::visit(
      Overloaded{
          [&](const Layout& v) { DebugStruct(out, "Layout").field("role", v.role).field("source", v.source); },
          [&](const Missing& v) { DebugStruct(out, "Missing").field("role", v.role).field("object", v.object); },
          [&](const Read& v) {
            DebugStruct(out, "Read").field("role", v.role).field("object", v.object).field("source", v.source);
          },
          [&](const List& v) {
            DebugStruct(out, "List").field("role", v.role).field("prefix", v.prefix).field("source", v.source);
          },
          [&](const Decode& v) {
            DebugStruct(out, "Decode").field("role", v.role).field("object", v.object).field("source", v.source);
          },
          [&](const Encode& v) {
            DebugStruct(out, "Encode").field("role", v.role).field("object", v.object).field("source", v.source);
          },
          [&](const Publish& v) { DebugStruct(out, "Publish").field("role", v.role).field("source", v.source); },
          [&](const Delete& v) { DebugStruct(out, "Delete").field("role", v.role).field("source", v.source); },
          [&](const InvalidPublishMetadata& v) {
            DebugStruct(out, "InvalidPublishMetadata").field("role", v.role).field("object", v.object).field("field", v.field);
          },
          [&](const CodecMismatch& v) {
            DebugStruct(out, "CodecMismatch")
                .field("object", v.object)
                .field("expected", v.expected)
                .field("actual", v.actual);
          },
          [&](const InvalidRecoveryFact& v) {
            DebugStruct(out, "InvalidRecoveryFact").field("role", v.role).field("object", v.object).field("field", v.field);
          },
      },
      variant());
  return out;
}

// The sources have different types, so each lambda names the base pointer as its return type to
// give std::visit a common one. Missing, InvalidPublishMetadata, CodecMismatch and
// InvalidRecoveryFact have no lower error and reach the generic lambda, which returns null. That
// lambda also accepts a new alternative silently, so one with a source must be listed here or its
// cause is dropped from the chain. The pointer refers to a member of the stored alternative, so it
// must not outlive it.
const StorageError* ManifestStoreError::source() const {
  return std::visit(Overloaded{
                        [](const Layout& v) -> const StorageError* { return &v.source; },
                        [](const Read& v) -> const StorageError* { return &v.source; },
                        [](const List& v) -> const StorageError* { return &v.source; },
                        [](const Decode& v) -> const StorageError* { return &v.source; },
                        [](const Encode& v) -> const StorageError* { return &v.source; },
                        [](const Publish& v) -> const StorageError* { return &v.source; },
                        [](const Delete& v) -> const StorageError* { return &v.source; },
                        [](const auto&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

}  // namespace velmor::storage
