#pragma once
// MemoryBackend: an ObjectBackend that keeps objects in process memory, a map
// from object name to bytes behind one reader-writer lock. It offers the plain
// object operations only (capabilities 0x3F): no durability, no appends, no
// writer lock, no links. Its contents die with the last handle to it.
//
// Each object is held as immutable shared bytes, so shared_object_view hands
// out the object itself: a write or delete replaces the map's entry and never
// touches bytes a view still holds (an append copies them first when a view
// is out).
//
// A writer that fails while it holds the lock for writing leaves the lock
// poisoned for good: every later operation fails with BackendError Unknown
// "memory backend poisoned".
//
// MemoryBackendMode::Appending (for durable-path tests only) adds appends,
// append handles, durable publication and durable sync (capabilities 0xA7F):
// "durable" here means visible in the map, which is all a process-local
// store can offer; a test that needs a crash keeps or drops the map itself.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "storage/backend/object_backend.h"

namespace velmor::storage {

enum class MemoryBackendMode : std::uint8_t { PlainObjects = 0, Appending = 1 };

class MemoryBackend final : public ObjectBackend {
 public:
  static constexpr CapabilityMask kCapabilities = 0x3F;
  static constexpr CapabilityMask kAppendingCapabilities =
      kCapabilities | capability_bit(BackendCapability::AppendObject) |
      capability_bit(BackendCapability::DurablePublish) | capability_bit(BackendCapability::DurableSync);

  MemoryBackend() = default;
  explicit MemoryBackend(MemoryBackendMode mode) : mode_(mode) {}

  CapabilityMask capabilities() const override {
    return mode_ == MemoryBackendMode::Appending ? kAppendingCapabilities : kCapabilities;
  }
  std::expected<Bytes, BackendError> read_object(const ObjectName& name) const override;
  std::expected<Bytes, BackendError> read_range(const ObjectName& name, std::uint64_t offset,
                                                std::uint64_t length) const override;
  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& name, BytesView bytes) override;
  // Keeps `bytes` itself as the object: no copy is made.
  std::expected<BackendMetadata, BackendError> write_object_owned(const ObjectName& name, Bytes&& bytes) override;
  std::expected<SharedObjectBytes, BackendError> shared_object_view(const ObjectName& name) const override;
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& name) override;
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& prefix) const override;
  std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& name) const override;
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& name, BytesView bytes,
                                                             PublishMode mode) override;
  // Appending mode only; otherwise the refusals of the interface's defaults.
  std::expected<BackendMetadata, BackendError> append_object(const ObjectName& name, BytesView bytes) override;
  std::expected<void, BackendError> durable_sync(const ObjectName& name) override;
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& name,
                                                                           std::uint64_t start_position) override;

  // Marks the map lock poisoned, as a writer failing mid-update does.
  void poison_for_test() { poisoned_.store(true); }

 private:
  // Puts `object` under `name`, replacing what was there; the map shares
  // `object` itself. A refusal (a poisoned map) leaves `object` untouched.
  std::expected<BackendMetadata, BackendError> store(const ObjectName& name, const std::shared_ptr<Bytes>& object);
  // Appends at the end; with `expected_start`, only when the object ends there.
  std::expected<ObjectAppender::Append, BackendError> append_at_end(const ObjectName& name, BytesView bytes,
                                                                    std::optional<std::uint64_t> expected_start);
  friend class MemoryAppender;

  MemoryBackendMode mode_ = MemoryBackendMode::PlainObjects;

  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::unordered_map<std::string, SharedObjectBytes> objects_;
};

// A fresh, empty in-memory backend behind a shared handle.
BackendHandle new_memory_backend();
// The same with appends and simulated durability (MemoryBackendMode::Appending).
BackendHandle new_appending_memory_backend();

}  // namespace velmor::storage
