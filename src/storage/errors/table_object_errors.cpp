/*
 * Renders the two error types for immutable table objects, one for reading a table and one for the
 * object store around it, and links them to their causes. Where an alternative wraps another
 * error, message() appends that error's text after a colon, debug_string() passes it on as a
 * field, and source() returns its address. Alternatives without an inner error explain themselves
 * with a capability, a reason or a field name and report no source.
 */
#include "storage/errors/table_object_errors.h"

#include "storage/base/debug_writer.h"
#include "storage/base/overloaded.h"

namespace velmor::storage {

VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(TableObjectReadError)
VELMOR_STORAGE_ERROR_SPECIAL_MEMBERS(TableObjectStoreError)

std::string TableObjectReadError::message() const {
  // The wrapped errors' own sentences are included, so code that prints message() and then walks
  // source() shows the inner text twice.
  return std::visit(
      Overloaded{
          [](const UnsupportedCapability& v) {
            // display_name() gives the capability's readable name; it is converted to std::string
            // so that it can be joined with +.
            return "cannot read immutable table object " + v.object.text() + ": backend lacks " +
                   std::string(display_name(v.capability));
          },
          [](const Backend& v) {
            return "failed to read immutable table object " + v.object.text() + ": " + v.source.message();
          },
          [](const Source& v) {
            // Despite its name, the Source alternative wraps no error. It holds only a reason
            // text, and source() returns null for it.
            return "immutable table object " + v.object.text() + " source is invalid: " + std::string(v.reason.view());
          },
          [](const Table& v) {
            return "failed to open immutable table object " + v.object.text() + ": " + v.source.message();
          },
          [](const FactMismatch& v) {
            // Names the field that disagreed but not the two values, which the error does not
            // print.
            return "immutable table object " + v.object.text() + " decoded facts mismatch field " +
                   std::string(v.field.view());
          },
      },
      variant());
}

std::string TableObjectReadError::debug_string() const {
  std::string out;
  std::visit(Overloaded{
                 [&](const UnsupportedCapability& v) {
                   DebugStruct(out, "UnsupportedCapability").field("object", v.object).field("capability", v.capability);
                 },
                 [&](const Backend& v) { DebugStruct(out, "Backend").field("object", v.object).field("source", v.source); },
                 [&](const Source& v) { DebugStruct(out, "Source").field("object", v.object).field("reason", v.reason); },
                 [&](const Table& v) { DebugStruct(out, "Table").field("object", v.object).field("source", v.source); },
                 [&](const FactMismatch& v) {
                   DebugStruct(out, "FactMismatch").field("object", v.object).field("field", v.field);
                 },
             },
             variant());
  return out;
}

const StorageError* TableObjectReadError::source() const {
  // The explicit return types are required: an address of a concrete error and a bare nullptr have
  // different types, and std::visit accepts only one. Backend and Table win over the generic
  // lambda because a non-template match is preferred. A new alternative that wraps an error falls
  // into the generic lambda and yields null until it gets a line of its own.
  return std::visit(Overloaded{
                        [](const Backend& v) -> const StorageError* { return &v.source; },
                        [](const Table& v) -> const StorageError* { return &v.source; },
                        [](const auto&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

std::string TableObjectStoreError::message() const {
  // Layout is the only alternative that names no object or prefix, since it reports that building
  // the name failed. List names a prefix because a listing covers many objects.
  return std::visit(
      Overloaded{
          [](const Layout& v) { return "failed to build table object name: " + v.source.message(); },
          [](const List& v) {
            return "failed to list immutable table objects under " + v.prefix.text() + ": " + v.source.message();
          },
          [](const Metadata& v) {
            return "failed to read immutable table object metadata " + v.object.text() + ": " + v.source.message();
          },
          [](const Decode& v) {
            return "failed to decode immutable table object " + v.object.text() + ": " + v.source.message();
          },
          [](const Publish& v) {
            return "failed to publish immutable table object " + v.object.text() + ": " + v.source.message();
          },
          [](const InvalidPublishMetadata& v) {
            // Ends with the name of the metadata field, not its value, and has no inner text to
            // append.
            return "immutable table object " + v.object.text() + " has invalid publish metadata " +
                   std::string(v.field.view());
          },
      },
      variant());
}

std::string TableObjectStoreError::debug_string() const {
  std::string out;
  std::visit(Overloaded{
                 [&](const Layout& v) { DebugStruct(out, "Layout").field("source", v.source); },
                 [&](const List& v) { DebugStruct(out, "List").field("prefix", v.prefix).field("source", v.source); },
                 [&](const Metadata& v) { DebugStruct(out, "Metadata").field("object", v.object).field("source", v.source); },
                 [&](const Decode& v) { DebugStruct(out, "Decode").field("object", v.object).field("source", v.source); },
                 [&](const Publish& v) { DebugStruct(out, "Publish").field("object", v.object).field("source", v.source); },
                 [&](const InvalidPublishMetadata& v) {
                   DebugStruct(out, "InvalidPublishMetadata").field("object", v.object).field("field", v.field);
                 },
             },
             variant());
  return out;
}

const StorageError* TableObjectStoreError::source() const {
  // Lists every alternative by name instead of using a generic lambda, so a new one does not
  // compile until its source is decided. The pointers lead to the error held by the variant, so
  // they must not be used once this object is destroyed or assigned a new value.
  return std::visit(Overloaded{
                        [](const Layout& v) -> const StorageError* { return &v.source; },
                        [](const List& v) -> const StorageError* { return &v.source; },
                        [](const Metadata& v) -> const StorageError* { return &v.source; },
                        [](const Decode& v) -> const StorageError* { return &v.source; },
                        [](const Publish& v) -> const StorageError* { return &v.source; },
                        [](const InvalidPublishMetadata&) -> const StorageError* { return nullptr; },
                    },
                    variant());
}

}  // namespace velmor::storage
