/*
 * Puts switches in front of a real backend: reads, metadata queries and listings are counted and
 * forwarded, while publish and delete first compare the name with their fail prefix. Tests set the
 * plain fields directly. Only the counters are atomic, so the switches must not change while
 * another thread is inside a call.
 */
#pragma once
// A directory backend that can be disturbed: a publication of a name that
// starts with a prefix fails (before or after it became visible), a delete
// fails or reports a non-durable removal, a capability is hidden, and every
// call is counted.

#include <atomic>
#include <string>

#include "forwarding_backend.h"

namespace velmor::storage::testing {

class ReclaimFaultBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  std::string fail_publish_prefix;  // empty: none
  bool publish_after_rename = false;
  std::string fail_delete_prefix;
  bool delete_not_durable = false;
  CapabilityMask hidden = 0;
  // Mutable because the const read methods count too.
  mutable std::atomic<int> calls{0};
  std::atomic<int> inventory_publishes{0};  // publications of a quarantine inventory

  // Only the reported mask shrinks: 0b111 with hidden 0b010 reports 0b101, yet a call that needs
  // the hidden capability is still forwarded.
  CapabilityMask capabilities() const override { return ForwardingBackend::capabilities() & ~hidden; }
  std::expected<Bytes, BackendError> read_object(const ObjectName& n) const override {
    ++calls;
    return ForwardingBackend::read_object(n);
  }
  std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& n) const override {
    ++calls;
    return ForwardingBackend::object_metadata(n);
  }
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& p) const override {
    ++calls;
    return ForwardingBackend::list_prefix(p);
  }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    ++calls;
    // Counted before the fault check, so an injected failure counts as well.
    if (n.text().starts_with("quarantine/") && n.text().ends_with("/manifest")) ++inventory_publishes;
    // The empty check is needed because every name starts with an empty prefix.
    if (!fail_publish_prefix.empty() && n.text().starts_with(fail_publish_prefix)) {
      // The inner result is dropped: the caller gets VisibilityUnknown whether or not the object
      // was stored.
      if (publish_after_rename) (void)inner().publish_object(n, b, mode);
      return std::unexpected(PublishError(n,
                                          publish_after_rename ? PublishErrorKind::VisibilityUnknown
                                                               : PublishErrorKind::FailedBeforeVisibility,
                                          BackendError(BackendErrorKind::Unavailable, "injected")));
    }
    return inner().publish_object(n, b, mode);
  }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    ++calls;
    if (!fail_delete_prefix.empty() && n.text().starts_with(fail_delete_prefix)) {
      if (delete_not_durable) {
        // The removal really runs; only its reported durability is lowered, and a genuine inner
        // error passes through unchanged.
        auto done = inner().delete_object(n);
        if (!done) return done;
        done->durability = PublishDurability::NonDurable;
        return done;
      }
      // The inner backend was not called, so the object is still there.
      return std::unexpected(DeleteError(n, DeleteErrorKind::FailedBeforeRemoval,
                                         BackendError(BackendErrorKind::Unavailable, "injected")));
    }
    return inner().delete_object(n);
  }
};

}  // namespace velmor::storage::testing
