#pragma once
// MemoryBackend: an ObjectBackend that keeps objects in process memory, a map
// from object name to bytes behind one reader-writer lock. It offers the plain
// object operations only (capabilities 0x3F): no durability, no appends, no
// writer lock, no links. Its contents die with the last handle to it.
//
// A writer that fails while it holds the lock for writing leaves the lock
// poisoned for good: every later operation fails with BackendError Unknown
// "memory backend poisoned".

#include <atomic>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "storage/backend/object_backend.h"

namespace velmor::storage {

class MemoryBackend final : public ObjectBackend {
 public:
  static constexpr CapabilityMask kCapabilities = 0x3F;

  MemoryBackend() = default;

  CapabilityMask capabilities() const override { return kCapabilities; }
  std::expected<Bytes, BackendError> read_object(const ObjectName& name) const override;
  std::expected<Bytes, BackendError> read_range(const ObjectName& name, std::uint64_t offset,
                                                std::uint64_t length) const override;
  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& name, BytesView bytes) override;
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& name) override;
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& prefix) const override;
  std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& name) const override;
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& name, BytesView bytes,
                                                             PublishMode mode) override;

  // Marks the map lock poisoned, as a writer failing mid-update does.
  void poison_for_test() { poisoned_.store(true); }

 private:
  std::expected<BackendMetadata, BackendError> store(const ObjectName& name, BytesView bytes);

  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::unordered_map<std::string, Bytes> objects_;
};

// A fresh, empty in-memory backend behind a shared handle.
BackendHandle new_memory_backend();

}  // namespace velmor::storage
