/*
 * Keeps objects in a map under one reader-writer lock: reads take it shared, changes take it
 * exclusive, and both test the poisoned flag once they hold it. Plain, owned and non-durable
 * writes meet in store, while durable publishing updates the map itself. Appends, direct or
 * through a handle, meet in append_at_end, which goes by the reference count to tell whether a
 * view still holds the bytes. An exception inside a guarded change sets the flag, and later
 * operations are then refused.
 */
#include "storage/backend/memory_backend.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "storage/base/level_summary.h"

namespace velmor::storage {
namespace {

BackendError poisoned_error() { return BackendError(BackendErrorKind::Unknown, "memory backend poisoned"); }

BackendError not_found(const ObjectName& name) {
  return BackendError(BackendErrorKind::NotFound, "object " + name.text() + " was not found");
}

// Marks the backend poisoned when the write section it guards is left by an
// exception, so that no later operation sees a half-updated map.
class PoisonOnUnwind {
 public:
  // The count at entry matters when the guard is made while another exception is already
  // unwinding: 1 at entry and 1 at exit is a normal exit, 1 at entry and 2 at exit is a failure in
  // this section.
  explicit PoisonOnUnwind(std::atomic<bool>& poisoned)
      : poisoned_(poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    // Returning std::unexpected throws nothing, so an ordinary refusal such as not-found leaves
    // the backend usable.
    if (std::uncaught_exceptions() > exceptions_at_entry_) poisoned_.store(true);
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  std::atomic<bool>& poisoned_;
  int exceptions_at_entry_;
};

}  // namespace

std::expected<Bytes, BackendError> MemoryBackend::read_object(const ObjectName& name) const {
  std::shared_lock lock(mutex_);
  if (poisoned_.load()) return std::unexpected(poisoned_error());
  const auto it = objects_.find(name.text());
  if (it == objects_.end()) return std::unexpected(not_found(name));
  // The copy is made before the lock is released, so an append that grows these bytes in place
  // cannot run during it.
  return *it->second;
}

std::expected<SharedObjectBytes, BackendError> MemoryBackend::shared_object_view(const ObjectName& name) const {
  std::shared_lock lock(mutex_);
  if (poisoned_.load()) return std::unexpected(poisoned_error());
  const auto it = objects_.find(name.text());
  if (it == objects_.end()) return std::unexpected(not_found(name));
  // The returned pointer is a second owner. While it lives, append_at_end sees a use count above 1
  // and grows a copy instead of these bytes.
  return it->second;
}

std::expected<Bytes, BackendError> MemoryBackend::read_range(const ObjectName& name, std::uint64_t offset,
                                                             std::uint64_t length) const {
  std::shared_lock lock(mutex_);
  if (poisoned_.load()) return std::unexpected(poisoned_error());
  const auto it = objects_.find(name.text());
  if (it == objects_.end()) return std::unexpected(not_found(name));
  // Compares against the room left above `offset`, since adding first could wrap: with offset
  // 2^64-4 the room is 3, so length 10 is refused. A missing object has already been reported as
  // not found by then.
  if (length > ~std::uint64_t{0} - offset) {
    return std::unexpected(BackendError(BackendErrorKind::InvalidRange, "range " + std::to_string(offset) +
                                                                            ".. overflows for object " + name.text()));
  }
  const Bytes& bytes = *it->second;
  const std::uint64_t size = bytes.size();
  // Both ends are clamped to the object, so a range past the end is short or empty, not an error.
  // With 10 bytes, offset 8 and length 5 give the last 2 bytes, and offset 12 gives none.
  const std::uint64_t begin = std::min(offset, size);
  const std::uint64_t end = std::min(offset + length, size);
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

std::expected<BackendMetadata, BackendError> MemoryBackend::store(const ObjectName& name,
                                                                 const std::shared_ptr<Bytes>& object) {
  std::unique_lock lock(mutex_);
  if (poisoned_.load()) return std::unexpected(poisoned_error());
  // Declared after the lock and so destroyed before it: the flag is set while the lock is still
  // held, and a waiting thread finds it set when it gets in.
  PoisonOnUnwind guard(poisoned_);
  objects_.insert_or_assign(name.text(), object);
  return BackendMetadata{object->size(), std::nullopt};
}

std::expected<BackendMetadata, BackendError> MemoryBackend::write_object(const ObjectName& name, BytesView bytes) {
  // The copy is made before the lock is taken: readers and other writers
  // are not held up while a large object is copied.
  return store(name, std::make_shared<Bytes>(bytes.begin(), bytes.end()));
}

std::expected<BackendMetadata, BackendError> MemoryBackend::write_object_owned(const ObjectName& name, Bytes&& bytes) {
  // The bytes move into their shared holder (no copy), and back to the
  // caller when the write is refused: a refused write leaves the caller's
  // buffer as it was.
  auto object = std::make_shared<Bytes>(std::move(bytes));
  // `object` stays a second owner beside the map until this function returns. After a refusal it
  // is the sole owner, which is what lets the bytes be moved back out.
  auto stored = store(name, object);
  if (!stored) bytes = std::move(*object);
  return stored;
}

std::expected<DeleteOutcome, DeleteError> MemoryBackend::delete_object(const ObjectName& name) {
  std::unique_lock lock(mutex_);
  if (poisoned_.load()) {
    return std::unexpected(DeleteError(name, DeleteErrorKind::FailedBeforeRemoval, poisoned_error()));
  }
  PoisonOnUnwind guard(poisoned_);
  // Deleting an absent name succeeds: erase gives 0 and the outcome carries true in its second
  // field. Views of a removed object keep their bytes through their own reference.
  const bool removed = objects_.erase(name.text()) > 0;
  // In appending mode a removal is as final as the map itself.
  const auto durability =
      mode_ == MemoryBackendMode::Appending ? PublishDurability::Durable : PublishDurability::NonDurable;
  return DeleteOutcome{name, !removed, durability};
}

std::expected<std::vector<ObjectName>, BackendError> MemoryBackend::list_prefix(const ObjectPrefix& prefix) const {
  std::vector<std::string> names;
  {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(poisoned_error());
    // Only gathering the names needs the lock; sorting and wrapping work on local strings. The
    // list is a snapshot, and a name in it may be gone by the time the caller uses it.
    names = collect_names_with_prefix(objects_, prefix.view());
  }
  // The map is unordered, so without the sort the order could differ from one call to the next.
  std::sort(names.begin(), names.end());
  std::vector<ObjectName> out;
  out.reserve(names.size());
  // Keys enter the map as the text of an ObjectName, so turning them back has no error path here.
  for (auto& n : names) out.push_back(ObjectName::from_trusted(std::move(n)));
  return out;
}

std::expected<BackendMetadata, BackendError> MemoryBackend::object_metadata(const ObjectName& name) const {
  std::shared_lock lock(mutex_);
  if (poisoned_.load()) return std::unexpected(poisoned_error());
  const auto it = objects_.find(name.text());
  if (it == objects_.end()) return std::unexpected(not_found(name));
  return BackendMetadata{it->second->size(), std::nullopt};
}

std::expected<PublishOutcome, PublishError> MemoryBackend::publish_object(const ObjectName& name, BytesView bytes,
                                                                          PublishMode mode) {
  if (mode != PublishMode::NonDurable) {
    if (mode_ != MemoryBackendMode::Appending) {
      return std::unexpected(PublishError::unsupported(name, BackendCapability::DurablePublish));
    }
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(PublishError(name, PublishErrorKind::FailedBeforeVisibility, poisoned_error()));
    PoisonOnUnwind guard(poisoned_);
    // The check and the insert share one exclusive lock, so of two concurrent Create calls for a
    // name just one succeeds. The other durable modes replace what is there.
    if (mode == PublishMode::Create && objects_.contains(name.text())) {
      return std::unexpected(PublishError(name, PublishErrorKind::PreconditionFailed,
                                          BackendError(BackendErrorKind::AlreadyExists,
                                                       "object " + name.text() + " already exists")));
    }
    objects_.insert_or_assign(name.text(), std::make_shared<Bytes>(bytes.begin(), bytes.end()));
    return PublishOutcome{name, BackendMetadata{bytes.size(), std::nullopt}, PublishDurability::Durable};
  }
  // Must be reached without the lock, since store takes it and a shared_mutex cannot be locked
  // twice by one thread. The result is reported as NonDurable in appending mode too.
  auto stored = write_object(name, bytes);
  if (!stored) {
    // A refusal in store comes before the map is touched, hence the kind that says nothing became
    // visible.
    return std::unexpected(PublishError(name, PublishErrorKind::FailedBeforeVisibility, std::move(stored.error())));
  }
  return PublishOutcome{name, *stored, PublishDurability::NonDurable};
}

std::expected<ObjectAppender::Append, BackendError> MemoryBackend::append_at_end(
    const ObjectName& name, BytesView bytes, std::optional<std::uint64_t> expected_start) {
  std::unique_lock lock(mutex_);
  if (poisoned_.load()) return std::unexpected(poisoned_error());
  PoisonOnUnwind guard(poisoned_);
  const auto it = objects_.find(name.text());
  if (it == objects_.end()) return std::unexpected(not_found(name));
  const std::uint64_t before = it->second->size();
  // Tested under the same exclusive lock as the growth, so no other append can slip in between. A
  // handle at 10 is refused once the object has 14 bytes, and the object stays unchanged.
  if (expected_start && *expected_start != before) {
    return std::unexpected(BackendError(BackendErrorKind::PreconditionFailed,
                                        "append handle of " + name.text() + " expected offset " +
                                            std::to_string(*expected_start) + ", object has " + std::to_string(before)));
  }
  // Views hold immutable bytes: grow a copy and swap it in. A view can only
  // be taken under the shared lock, so a sole owner may grow in place (the
  // map only ever stores bytes made non-const).
  if (it->second.use_count() == 1) {
    auto& object = const_cast<Bytes&>(*it->second);
    object.insert(object.end(), bytes.begin(), bytes.end());
  } else {
    auto grown = std::make_shared<Bytes>();
    // Reserving the final size keeps the two inserts to one allocation.
    grown->reserve(before + bytes.size());
    grown->insert(grown->end(), it->second->begin(), it->second->end());
    grown->insert(grown->end(), bytes.begin(), bytes.end());
    // Swapped in only once complete; views go on holding the old bytes.
    it->second = std::move(grown);
  }
  // Appending 4 bytes to an object of 10 gives 10, 4 and 14. An empty append succeeds and leaves
  // the position where it was.
  return ObjectAppender::Append{before, bytes.size(), it->second->size()};
}

std::expected<BackendMetadata, BackendError> MemoryBackend::append_object(const ObjectName& name, BytesView bytes) {
  if (mode_ != MemoryBackendMode::Appending) return ObjectBackend::append_object(name, bytes);
  auto appended = append_at_end(name, bytes, std::nullopt);
  if (!appended) return std::unexpected(std::move(appended.error()));
  // The position after an append at the end is the object's whole size, which is what the metadata
  // reports.
  return BackendMetadata{appended->position_after, std::nullopt};
}

std::expected<void, BackendError> MemoryBackend::durable_sync(const ObjectName& name) {
  if (mode_ != MemoryBackendMode::Appending) return ObjectBackend::durable_sync(name);
  // There is nothing to flush, so a sync comes down to checking that the object exists and the
  // backend is not poisoned.
  if (auto metadata = object_metadata(name); !metadata) return std::unexpected(std::move(metadata.error()));
  return {};
}

// Appends at a running position: an object changed behind the handle's back
// is refused rather than appended to at the wrong place.
class MemoryAppender final : public ObjectAppender {
 public:
  // The backend is held by reference and the handle does not keep it alive, so the backend must
  // outlive the handle. The name is the handle's own copy.
  MemoryAppender(MemoryBackend& backend, ObjectName name, std::uint64_t position)
      : backend_(backend), name_(std::move(name)), position_(position) {}

  std::expected<Append, BackendError> append(BytesView bytes) override {
    auto appended = backend_.append_at_end(name_, bytes, position_);
    // Moves on success only. After a refusal the handle keeps its old position, so it does not
    // silently skip over bytes someone else appended.
    if (appended) position_ = appended->position_after;
    return appended;
  }
  std::expected<void, BackendError> sync() override { return backend_.durable_sync(name_); }

 private:
  MemoryBackend& backend_;
  ObjectName name_;
  std::uint64_t position_;
};

std::expected<std::unique_ptr<ObjectAppender>, BackendError> MemoryBackend::open_append(const ObjectName& name,
                                                                                        std::uint64_t start_position) {
  if (mode_ != MemoryBackendMode::Appending) return ObjectBackend::open_append(name, start_position);
  // Only existence is checked here; `start_position` is compared at the first append. Opening at 5
  // on an object of 8 bytes works, and the append that follows is refused.
  if (auto metadata = object_metadata(name); !metadata) return std::unexpected(std::move(metadata.error()));
  return std::unique_ptr<ObjectAppender>(std::make_unique<MemoryAppender>(*this, name, start_position));
}

// The default mode is PlainObjects, so append_object, durable_sync and open_append go to the base
// class.
BackendHandle new_memory_backend() { return std::make_shared<MemoryBackend>(); }
BackendHandle new_appending_memory_backend() { return std::make_shared<MemoryBackend>(MemoryBackendMode::Appending); }

}  // namespace velmor::storage
