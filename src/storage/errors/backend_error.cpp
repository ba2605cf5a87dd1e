/*
 * Turns the storage backend's error enums, errors and outcome records into text. Enum names come
 * from constant tables indexed by the enumerator's numeric value, with a CamelCase form for debug
 * output and, for some enums, a snake_case form for messages. The message() and debug_string()
 * methods build on those lookups, so a PublishError or DeleteError prints its own kind, its object
 * and then the BackendError it holds.
 */
#include "storage/errors/backend_error.h"

#include <array>

#include "storage/base/debug_writer.h"

namespace velmor::storage {
namespace {

// Entry n names the kind of value n, so the order must follow BackendErrorKind: Corruption is 11
// and sits at index 11.
constexpr std::array<std::string_view, 14> kKindNames = {
    "NotFound",           "AlreadyExists", "PreconditionFailed", "PermissionDenied", "InvalidObjectName",
    "InvalidRange",       "UnsupportedOperation", "CapabilityMismatch", "Unavailable", "Interrupted",
    "MetadataMismatch",   "Corruption",    "NoSpace",            "Unknown"};

// A new capability needs a higher kBackendCapabilityCount and an entry at the same position in
// both capability tables. Surplus entries fail to compile, but a table left short still compiles
// and answers with an empty view for the last values.
constexpr std::array<std::string_view, kBackendCapabilityCount> kCapabilityDebugNames = {
    "ReadObject",        "ReadRange",   "WriteObject", "DeleteObject",       "ListPrefix",     "ObjectMetadata",
    "AppendObject",      "ConditionalCreate", "ConditionalUpdate", "DurablePublish", "ConditionalPublish",
    "DurableSync",       "SingleWriterLock",  "Lease",             "ConsistentList", "MonotonicMetadata",
    "DurableLink"};

constexpr std::array<std::string_view, kBackendCapabilityCount> kCapabilityDisplayNames = {
    "read_object",       "read_range",  "write_object", "delete_object",      "list_prefix",    "object_metadata",
    "append_object",     "conditional_create", "conditional_update", "durable_publish", "conditional_publish",
    "durable_sync",      "single_writer_lock", "lease",              "consistent_list", "monotonic_metadata",
    "durable_link"};

constexpr std::array<std::string_view, 5> kPublishKindDebug = {
    "Unsupported", "PreconditionFailed", "FailedBeforeVisibility", "VisibilityUnknown", "VisibleDurabilityUnconfirmed"};
constexpr std::array<std::string_view, 5> kPublishKindDisplay = {
    "unsupported", "precondition_failed", "failed_before_visibility", "visibility_unknown",
    "visible_durability_unconfirmed"};

constexpr std::array<std::string_view, 3> kDeleteKindDebug = {"FailedBeforeRemoval", "RemovalUnknown",
                                                               "RemovedDurabilityUnconfirmed"};
constexpr std::array<std::string_view, 3> kDeleteKindDisplay = {"failed_before_removal", "removal_unknown",
                                                                 "removed_durability_unconfirmed"};

}  // namespace

// The lookups do no bounds check, so the argument must be a declared enumerator. The returned
// views point at string literals and stay valid for the whole run.
std::string_view debug_name(BackendErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view debug_name(BackendCapability c) { return kCapabilityDebugNames[static_cast<std::size_t>(c)]; }
std::string_view display_name(BackendCapability c) { return kCapabilityDisplayNames[static_cast<std::size_t>(c)]; }
std::string_view debug_name(PublishErrorKind kind) { return kPublishKindDebug[static_cast<std::size_t>(kind)]; }
std::string_view display_name(PublishErrorKind kind) { return kPublishKindDisplay[static_cast<std::size_t>(kind)]; }
std::string_view debug_name(DeleteErrorKind kind) { return kDeleteKindDebug[static_cast<std::size_t>(kind)]; }
std::string_view display_name(DeleteErrorKind kind) { return kDeleteKindDisplay[static_cast<std::size_t>(kind)]; }

std::string_view debug_name(PublishDurability durability) {
  return durability == PublishDurability::Durable ? "Durable" : "NonDurable";
}

// For DurableLink this gives kind UnsupportedOperation and the text "backend does not support
// durable_link". The view is copied into a std::string because operator+ does not join a literal
// and a string_view.
BackendError BackendError::unsupported(BackendCapability capability) {
  return BackendError(BackendErrorKind::UnsupportedOperation,
                      "backend does not support " + std::string(display_name(capability)));
}

std::string BackendError::debug_string() const {
  std::string out;
  // The writer is a temporary that ends with this statement, so anything its destructor appends is
  // in `out` before the return.
  DebugStruct(out, "BackendError").field("kind", kind_).field("message", message_);
  return out;
}

// Bytes 1 and 255 print as "BackendFence([1, 255])", an empty fence as "BackendFence([])".
// std::to_string promotes each byte to int, so it prints as a number and not as a character.
void append_debug(std::string& out, const BackendFence& fence) {
  out += "BackendFence([";
  for (std::size_t i = 0; i < fence.bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(fence.bytes[i]);
  }
  out += "])";
}

std::string BackendMetadata::debug_string() const {
  std::string out;
  DebugStruct(out, "BackendMetadata").field("size_bytes", size_bytes).field("fence", fence);
  return out;
}

void append_debug(std::string& out, const BackendMetadata& metadata) { out += metadata.debug_string(); }

std::string PublishOutcome::debug_string() const {
  std::string out;
  DebugStruct(out, "PublishOutcome").field("object", object).field("metadata", metadata).field("durability", durability);
  return out;
}

void append_debug(std::string& out, const PublishOutcome& outcome) { out += outcome.debug_string(); }

// The capability survives only inside the source's text: for DurablePublish the message ends in
// "backend does not support durable_publish".
PublishError PublishError::unsupported(ObjectName object, BackendCapability capability) {
  return PublishError(std::move(object), PublishErrorKind::Unsupported, BackendError::unsupported(capability));
}

// The source contributes its text alone; its BackendErrorKind shows up in debug_string() but not
// here.
std::string PublishError::message() const {
  return "publish " + std::string(display_name(kind_)) + " failed for " + object_.text() + ": " + source_.message();
}

std::string PublishError::debug_string() const {
  std::string out;
  DebugStruct(out, "PublishError").field("object", object_).field("kind", kind_).field("source", source_);
  return out;
}

// Same layout as PublishError::message(), with the kind saying how far the removal got, as in
// "delete removal_unknown failed for ...".
std::string DeleteError::message() const {
  return "delete " + std::string(display_name(kind_)) + " failed for " + object_.text() + ": " + source_.message();
}

std::string DeleteError::debug_string() const {
  std::string out;
  DebugStruct(out, "DeleteError").field("object", object_).field("kind", kind_).field("source", source_);
  return out;
}

}  // namespace velmor::storage
