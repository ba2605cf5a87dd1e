#pragma once
// A backend that forwards every call to another one; tests derive from it
// and override the calls they want to disturb.

#include <functional>
#include <memory>

#include "storage/backend/object_backend.h"

namespace velmor::storage::testing {

class ForwardingBackend : public ObjectBackend {
 public:
  explicit ForwardingBackend(BackendHandle inner) : inner_(std::move(inner)) {}

  CapabilityMask capabilities() const override { return inner_->capabilities(); }
  std::expected<Bytes, BackendError> read_object(const ObjectName& n) const override { return inner_->read_object(n); }
  std::expected<Bytes, BackendError> read_range(const ObjectName& n, std::uint64_t o,
                                                std::uint64_t l) const override {
    return inner_->read_range(n, o, l);
  }
  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& n, BytesView b) override {
    return inner_->write_object(n, b);
  }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    return inner_->delete_object(n);
  }
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& p) const override {
    return inner_->list_prefix(p);
  }
  std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& n) const override {
    return inner_->object_metadata(n);
  }
  std::uint64_t prune_empty_directories(const ObjectPrefix& p) override { return inner_->prune_empty_directories(p); }
  std::expected<std::unique_ptr<WriterLockGuard>, BackendError> acquire_writer_lock(const ObjectName& n) override {
    return inner_->acquire_writer_lock(n);
  }
  std::expected<BackendMetadata, BackendError> append_object(const ObjectName& n, BytesView b) override {
    return inner_->append_object(n, b);
  }
  std::expected<void, BackendError> durable_sync(const ObjectName& n) override { return inner_->durable_sync(n); }
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    return inner_->open_append(n, start);
  }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    return inner_->publish_object(n, b, mode);
  }

 protected:
  ObjectBackend& inner() { return *inner_; }

 private:
  BackendHandle inner_;
};

// Runs a hook a test set on its backend, once: the hook is taken out before
// it runs, so one that reaches the backend again does not run itself.
inline void run_hook_once(std::function<void()>& hook) {
  if (!hook) return;
  std::function<void()> taken = std::move(hook);
  hook = nullptr;
  taken();
}

}  // namespace velmor::storage::testing
