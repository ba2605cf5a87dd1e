/*
 * Builds each error's message on demand by switching on its kind and reading the fields that kind
 * fills. CloneError::text() puts a prefix before the nested import or origin text, so a bad object
 * reads "reconstitution failed: object body does not match its declared hash ...".
 */
#include "hub/clone/clone_errors.h"

namespace velmor::hub::clone {

std::string BundleImportError::text() const {
  switch (kind) {
    case Kind::TargetNotEmpty: return "import target `" + path + "` already exists and is not empty";
    // The text gives the number of hashes alone; the hashes themselves stay in the field for the
    // caller.
    case Kind::MissingObjects: return "bundle is missing " + std::to_string(hashes.size()) + " referenced object(s)";
    case Kind::HashMismatch: return "object body does not match its declared hash " + hash;
    case Kind::Malformed: return "bundle is malformed: " + message;
    case Kind::StagedDatabase: return "staged database failed to materialize: " + message;
    case Kind::Io: return "I/O error during import: " + message;
  }
  // The switch covers each enumerator, so a kind value outside the enumeration is what ends up
  // here.
  return message;
}

std::string OriginRecordError::text() const {
  if (kind == Kind::NoDatabase) return "no database at " + value;
  return "database operation failed: " + value;
}

std::string CloneError::text() const {
  switch (kind) {
    case Kind::EngineMismatch: return "bundle requires engine " + required + "; this engine is " + actual;
    case Kind::Transport: return "hub transport failed: " + transport_message;
    case Kind::Reconstitution: return "reconstitution failed: " + import.text();
    case Kind::OriginRecording: return "origin recording failed: " + origin.text();
    case Kind::TooLarge:
      return "bundle of " + std::to_string(bundle_bytes) + " bytes exceeds the " + std::to_string(memory_bytes) +
             " bytes of memory this host can give";
  }
  return transport_message;
}

}  // namespace velmor::hub::clone
