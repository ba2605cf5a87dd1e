#pragma once
// The vocabulary every object backend operation answers with: the backend
// error and its kinds, capabilities, object metadata, publication outcomes
// and the errors of publishing and deleting an object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/names/object_name.h"
#include "storage/base/storage_error.h"

namespace velmor::storage {

enum class BackendErrorKind : std::uint8_t {
  NotFound = 0,
  AlreadyExists = 1,
  PreconditionFailed = 2,
  PermissionDenied = 3,
  InvalidObjectName = 4,
  InvalidRange = 5,
  UnsupportedOperation = 6,
  CapabilityMismatch = 7,
  Unavailable = 8,
  Interrupted = 9,
  MetadataMismatch = 10,
  Corruption = 11,
  NoSpace = 12,
  Unknown = 13,
};
std::string_view debug_name(BackendErrorKind kind);

enum class BackendCapability : std::uint8_t {
  ReadObject = 0,
  ReadRange = 1,
  WriteObject = 2,
  DeleteObject = 3,
  ListPrefix = 4,
  ObjectMetadata = 5,
  AppendObject = 6,
  ConditionalCreate = 7,
  ConditionalUpdate = 8,
  DurablePublish = 9,
  ConditionalPublish = 10,
  DurableSync = 11,
  SingleWriterLock = 12,
  Lease = 13,
  ConsistentList = 14,
  MonotonicMetadata = 15,
  DurableLink = 16,
};
inline constexpr int kBackendCapabilityCount = 17;
std::string_view debug_name(BackendCapability capability);
// "read_object" ... "durable_link"
std::string_view display_name(BackendCapability capability);

// A capability set: bit n stands for the capability of ordinal n.
using CapabilityMask = std::uint32_t;
constexpr CapabilityMask capability_bit(BackendCapability c) { return CapabilityMask{1} << static_cast<int>(c); }
constexpr bool has_capability(CapabilityMask mask, BackendCapability c) { return (mask & capability_bit(c)) != 0; }

// A backend failure: its display form is the message alone.
class BackendError final : public StorageError {
 public:
  BackendError(BackendErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // UnsupportedOperation, "backend does not support {capability}".
  static BackendError unsupported(BackendCapability capability);

  BackendErrorKind kind() const { return kind_; }
  const std::string& text() const { return message_; }

  std::string message() const override { return message_; }
  std::string debug_string() const override;

  bool operator==(const BackendError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

 private:
  BackendErrorKind kind_;
  std::string message_{};
};

// An opaque token a backend may attach to an object; both backends leave it absent.
struct BackendFence {
  std::vector<std::uint8_t> bytes{};
  bool operator==(const BackendFence&) const = default;
};
void append_debug(std::string& out, const BackendFence& fence);

struct BackendMetadata;
void append_debug(std::string& out, const BackendMetadata& metadata);

struct BackendMetadata {
  std::uint64_t size_bytes = 0;
  std::optional<BackendFence> fence{};
  std::string debug_string() const;
  bool operator==(const BackendMetadata&) const = default;
};

enum class PublishDurability : std::uint8_t { Durable = 0, NonDurable = 1 };
std::string_view debug_name(PublishDurability durability);

// The mode of a publication: Create for objects written once under a fresh
// name, Replace for objects rewritten under a fixed name, NonDurable for a
// publication that need not survive a crash.
enum class PublishMode : std::uint8_t { Create = 0, Replace = 1, NonDurable = 2 };

struct PublishOutcome {
  ObjectName object;
  BackendMetadata metadata;
  PublishDurability durability = PublishDurability::NonDurable;
  std::string debug_string() const;
};
void append_debug(std::string& out, const PublishOutcome& outcome);

enum class PublishErrorKind : std::uint8_t {
  Unsupported = 0,
  PreconditionFailed = 1,
  FailedBeforeVisibility = 2,
  VisibilityUnknown = 3,
  VisibleDurabilityUnconfirmed = 4,
};
using PublishFailureKind = PublishErrorKind;
std::string_view debug_name(PublishErrorKind kind);
// "unsupported", "precondition_failed", ...
std::string_view display_name(PublishErrorKind kind);

// "publish {kind} failed for {object}: {source}"; its source is the backend error.
class PublishError final : public StorageError {
 public:
  PublishError(ObjectName object, PublishErrorKind kind, BackendError source)
      : object_(std::move(object)), kind_(kind), source_(std::move(source)) {}

  // A publication refused because the backend lacks `capability`.
  static PublishError unsupported(ObjectName object, BackendCapability capability);

  const ObjectName& object() const { return object_; }
  PublishErrorKind kind() const { return kind_; }
  const BackendError& backend_error() const { return source_; }

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override { return &source_; }

 private:
  ObjectName object_;
  PublishErrorKind kind_;
  BackendError source_;
};

enum class DeleteErrorKind : std::uint8_t {
  FailedBeforeRemoval = 0,
  RemovalUnknown = 1,
  RemovedDurabilityUnconfirmed = 2,
};
std::string_view debug_name(DeleteErrorKind kind);
// "failed_before_removal", "removal_unknown", "removed_durability_unconfirmed"
std::string_view display_name(DeleteErrorKind kind);

// "delete {kind} failed for {object}: {source}"; its source is the backend error.
class DeleteError final : public StorageError {
 public:
  DeleteError(ObjectName object, DeleteErrorKind kind, BackendError source)
      : object_(std::move(object)), kind_(kind), source_(std::move(source)) {}

  const ObjectName& object() const { return object_; }
  DeleteErrorKind kind() const { return kind_; }
  const BackendError& backend_error() const { return source_; }

  std::string message() const override;
  std::string debug_string() const override;
  const StorageError* source() const override { return &source_; }

 private:
  ObjectName object_;
  DeleteErrorKind kind_;
  BackendError source_;
};

// The outcome of a delete: `absent` is set when there was nothing to delete.
struct DeleteOutcome {
  ObjectName object;
  bool absent = false;
  PublishDurability durability = PublishDurability::NonDurable;
};

}  // namespace velmor::storage
