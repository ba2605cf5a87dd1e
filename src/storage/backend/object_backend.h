#pragma once
// ObjectBackend: the object store under every storage object. Callers test
// the capability bit before relying on an operation; the default bodies of
// the optional operations refuse with UnsupportedOperation naming the
// capability. Backends are shared between threads; every operation may run
// concurrently with any other.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/names/object_name.h"
#include "storage/errors/backend_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage {

// An object's whole bytes, immutable and shared by reference count: they stay
// valid after the object is replaced or deleted, for as long as a holder keeps
// them.
using SharedObjectBytes = std::shared_ptr<const Bytes>;

// A range of an object's bytes mapped into memory: `bytes` stays valid while
// `owner` lives, after the object is deleted too.
struct MappedObjectRange {
  std::shared_ptr<const void> owner;
  BytesView bytes;
};

// Held by the durable runtime until it closes; dropping it releases the lock.
class WriterLockGuard {
 public:
  virtual ~WriterLockGuard() = default;
};

// An open handle for appending to one object at a running position.
class ObjectAppender {
 public:
  struct Append {
    std::uint64_t position_before = 0;
    std::uint64_t length = 0;
    std::uint64_t position_after = 0;
  };
  // What the handle knows of its object's name: a handle keeps writing and
  // syncing a file that was unlinked or replaced under it.
  enum class Named : std::uint8_t { Yes, No, Unknown };

  virtual ~ObjectAppender() = default;
  virtual std::expected<Append, BackendError> append(BytesView bytes) = 0;
  virtual std::expected<void, BackendError> sync() = 0;
  // Whether the object the handle writes still carries its name; Unknown
  // when the backend cannot tell from the handle (ask by name instead).
  virtual std::expected<Named, BackendError> still_named() { return Named::Unknown; }

  // Space reserved ahead of the appends: the object grows from `from_size`
  // to `to_size` bytes, the new bytes reading as zeros and allocated, so a
  // later data sync of appends inside them has no size or allocation to
  // commit. Appends keep landing at the handle's running position, inside
  // the reserved bytes. On failure (no space, no support) the object is
  // brought back to `from_size` where that can be done, and the error says
  // why. The default refuses with UnsupportedOperation.
  // Written: the space is also written as zeros and synced once, so that a
  // later data sync of appends inside it has nothing but their data to
  // write (a file system that marks allocated blocks unwritten must
  // otherwise commit that mark's change on the sync after the first write
  // into a block). It costs a write and a sync of the whole step up front,
  // which pays only where every commit waits for a sync.
  enum class Space : std::uint8_t { Allocated, Written };
  virtual std::expected<void, BackendError> reserve(std::uint64_t from_size, std::uint64_t to_size, Space space);
  // Shortens the object to `size` bytes (the reserved bytes past it are
  // given back); not synced. The default refuses with UnsupportedOperation.
  virtual std::expected<void, BackendError> cut(std::uint64_t size);
};

// One copy of `publish_durable_copies`: `source` copied under `target`.
struct ObjectCopy {
  ObjectName source;
  ObjectName target;
};

class ObjectBackend {
 public:
  virtual ~ObjectBackend() = default;

  virtual CapabilityMask capabilities() const = 0;
  virtual std::expected<Bytes, BackendError> read_object(const ObjectName& name) const = 0;
  virtual std::expected<Bytes, BackendError> read_range(const ObjectName& name, std::uint64_t offset,
                                                        std::uint64_t length) const = 0;
  // read_range into `out`, whose memory is reused when it holds the range: a
  // reader of many blocks of about one size then spares an allocation and the
  // zeroing of fresh pages per read. `out` holds what read_range would return.
  // The default reads through read_range.
  virtual std::expected<void, BackendError> read_range_into(const ObjectName& name, std::uint64_t offset,
                                                            std::uint64_t length, Bytes& out) const;
  virtual std::expected<BackendMetadata, BackendError> write_object(const ObjectName& name, BytesView bytes) = 0;
  // write_object of bytes the caller gives up: a backend that holds objects
  // in process memory keeps this buffer itself rather than a copy of it, so
  // a large object never exists twice. `bytes` is left as it was when the
  // write fails, and is moved from only when it succeeds. The default writes
  // a copy (write_object) and leaves `bytes` alone.
  virtual std::expected<BackendMetadata, BackendError> write_object_owned(const ObjectName& name, Bytes&& bytes) {
    return write_object(name, bytes);
  }
  virtual std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& name) = 0;
  // Names under the prefix, ascending byte order.
  virtual std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& prefix) const = 0;
  virtual std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& name) const = 0;

  // Optional: the object's bytes in place, without a copy, for backends that
  // hold objects in process memory. The default refuses with
  // UnsupportedOperation; callers then read ranges as usual.
  virtual std::expected<SharedObjectBytes, BackendError> shared_object_view(const ObjectName& name) const;
  // Optional: `length` bytes of an immutable object from `offset` on, mapped
  // read-only, for a reader that walks them once without copying them out.
  // None where the backend cannot map the object (the default); the caller
  // then reads the range.
  virtual std::expected<std::optional<MappedObjectRange>, BackendError> map_range(const ObjectName& name,
                                                                                  std::uint64_t offset,
                                                                                  std::uint64_t length) const;

  // Count of emptied containers removed; 0 by default.
  virtual std::uint64_t prune_empty_directories(const ObjectPrefix& prefix);
  virtual std::expected<std::unique_ptr<WriterLockGuard>, BackendError> acquire_writer_lock(const ObjectName& lock);
  virtual std::expected<BackendMetadata, BackendError> append_object(const ObjectName& name, BytesView bytes);
  virtual std::expected<void, BackendError> durable_sync(const ObjectName& name);
  // durable_sync of every name, stopping at the first failure. The default
  // syncs them one by one; a backend may share the sync of what the objects
  // have in common (a directory holding several of them).
  virtual std::expected<void, BackendError> durable_sync_all(std::span<const ObjectName> names);
  // Whether append handles reserve space ahead of their appends (reserve()
  // succeeds wherever the file system allows it): the WAL reader then knows
  // an active segment ends on a reservation boundary unless a cut moved it.
  virtual bool reserves_append_space() const { return false; }
  // None when the backend offers no append handles.
  virtual std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& name,
                                                                                   std::uint64_t start_position);
  virtual std::expected<BackendMetadata, BackendError> create_object_if_absent(const ObjectName& name,
                                                                               BytesView bytes);
  virtual std::expected<BackendMetadata, BackendError> update_object_if_match(const ObjectName& name,
                                                                              BytesView bytes,
                                                                              const BackendFence& expected);
  virtual std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& name, BytesView bytes,
                                                                     PublishMode mode) = 0;
  virtual std::expected<PublishOutcome, PublishError> link_object(const ObjectName& source,
                                                                  const ObjectName& target);
  // Publishes a durable copy of `source` under the new name `target`
  // (never over an existing object): once it returns, `target` holds the
  // source's bytes and survives a crash. The default reads the source and
  // publishes its bytes (PublishMode::Create); a backend whose objects are
  // immutable files may share the stored bytes instead of writing them again,
  // so the source must be complete and never written to again (a published
  // table object, not a log segment). A source that cannot be read fails
  // before visibility.
  virtual std::expected<PublishOutcome, PublishError> publish_durable_copy(const ObjectName& source,
                                                                           const ObjectName& target);
  // Whether `publish_durable_copy` shares the stored bytes rather than
  // writing them again, so a copy costs the same whatever its size.
  virtual bool copies_share_bytes() const { return false; }

  // Several durable copies, one answer per copy in order, each exactly what
  // `publish_durable_copy` would answer for it. A backend may make the new
  // names durable together (one directory sync for many names) instead of
  // one by one; every copy is durable once this returns. The default copies
  // them one at a time.
  virtual std::vector<std::expected<PublishOutcome, PublishError>> publish_durable_copies(
      std::span<const ObjectCopy> copies);
  // Several deletes, one answer per name in order, each exactly what
  // `delete_object` would answer for it; likewise made durable together.
  // The default deletes them one at a time.
  virtual std::vector<std::expected<DeleteOutcome, DeleteError>> delete_objects(std::span<const ObjectName> names);

 protected:
  ObjectBackend() = default;
};

// How the storage runtime holds its backend: shared by reference count. A
// backend owned elsewhere is held through a handle with a no-op deleter
// (borrow_backend), so helpers work the same over either form.
using BackendHandle = std::shared_ptr<ObjectBackend>;
BackendHandle borrow_backend(ObjectBackend& backend);

}  // namespace velmor::storage
