#pragma once
// The POSIX layer under the directory backend: owned descriptors, the
// mapping of system errors to backend errors, whole writes, and the walk of
// an object's directory chain. Every step below the root is opened relative
// to its parent with O_NOFOLLOW, so a symbolic link is seen and refused
// rather than followed.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "storage/errors/backend_error.h"
#include "storage/base/bytes.h"

namespace velmor::storage::directory {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // close(2) with its result: a failed close after writing may mean lost bytes.
  std::expected<void, int> close_checked();

 private:
  int fd_ = -1;
};

// The kind a system error maps to (ENOENT NotFound, EACCES/EPERM
// PermissionDenied, EEXIST AlreadyExists, EAGAIN/ETIMEDOUT Unavailable,
// EINVAL InvalidObjectName, ENOSPC/EDQUOT NoSpace, EINTR Interrupted, ENOTDIR
// Corruption (a component on the way is not a directory), else Unknown).
BackendErrorKind backend_error_kind_from_errno(int err);
// The system's own text for `err`, after the path it concerns.
BackendError errno_error(int err, std::string_view path);

std::expected<void, int> write_all(int fd, BytesView bytes);
// Writes all of `bytes` at `offset` (positioned writes, the file offset untouched).
std::expected<void, int> pwrite_all(int fd, BytesView bytes, std::uint64_t offset);
std::expected<Bytes, int> read_all(int fd);

// The identity of a database root (device and inode), taken the first time
// the root is seen. A writer checks it before it creates or syncs anything:
// a root removed or replaced while the database is open is refused (its
// error names the path), and nothing is created at the old path, where a
// fresh directory would receive writes that the open database never finds.
class RootPin {
 public:
  explicit RootPin(std::string root) : root_(std::move(root)) {}
  // Pins the root when it exists and is not pinned yet. A missing root
  // before anything was pinned is no error: the first open creates it.
  std::expected<void, BackendError> check() const;
  // Whether a root was pinned. Once it was, no write makes the root again:
  // a database directory removed while open stays removed.
  bool pinned() const;

 private:
  std::string root_;
  mutable std::mutex mutex_;
  mutable std::optional<std::pair<dev_t, ino_t>> identity_;
};

// A directory chain from the root down to an object's parent directory. Each
// level stays open so that the deletion can remove emptied parents and the
// durable paths can sync the directories whose entries they changed.
struct DirectoryChain {
  std::vector<Fd> fds;                  // fds[0] is the root
  std::vector<std::string> components;  // components[i] names fds[i + 1] in fds[i]
  std::vector<bool> created;            // created[i]: components[i] was made by this walk
  bool root_created = false;

  int leaf() const { return fds.back().get(); }
  // Syncs every directory that gained an entry while walking (the root's
  // parent included when the root was made), deepest first.
  std::expected<void, BackendError> sync_created(const std::string& root) const;
};

// The directories of one backend whose own entry, in their parent, a
// durable publication has synced. A durable publication must make every
// directory on its object's path durable, but a directory's entry needs its
// parent synced once, not at every publication below it: with this record a
// publication syncs its leaf (the new name) and only the parents of the
// directories not known durable yet. A directory is known by its device and
// inode, entered only after its parent's sync while it still exists; every
// removal of a directory by this backend goes through `remove_directory`,
// which forgets it under the same lock, so a directory made again in its
// place (even one given the same inode) is synced again.
class DurableDirectories {
 public:
  // Syncs what makes an entry just placed in the chain's leaf durable: the
  // leaf, the parent of each directory of the chain not yet known durable
  // (every one the walk made among them), and the root's parent when the
  // walk made the root. The first failure is returned with its path.
  std::expected<void, BackendError> sync_path(const DirectoryChain& chain, const std::string& root);
  // Removes the empty directory `name` in `parent`; 0 or the errno.
  int remove_directory(int parent, const char* name);
  // How many directories are known durable, and how many directory syncs
  // `sync_path` has issued (for tests).
  std::size_t known_count() const;
  std::uint64_t syncs_issued() const;

 private:
  using Identity = std::pair<dev_t, ino_t>;
  mutable std::mutex mutex_;
  std::set<Identity> known_;
  std::uint64_t syncs_ = 0;
};

// Opens the root (creating it, one level, when `create`) and each component
// below it, creating missing ones when `create`. Symbolic links fail with
// "directory path {} is a symlink", other non-directories with "directory
// path {} is not a directory" (Corruption); a missing directory without
// `create` is the NotFound error.
// With `create` but not `create_root`, a missing root is the NotFound error
// and only the levels below it are made.
std::expected<DirectoryChain, BackendError> open_directory_chain(const std::string& root,
                                                                 const std::vector<std::string>& components,
                                                                 bool create, bool create_root = true);

// The text of a path below the root for messages: "<root>/<a>/<b>".
std::string join_path(const std::string& root, const std::vector<std::string>& components, std::string_view last);

// Syncs the directory open at `fd`.
std::expected<void, int> sync_fd(int fd);

}  // namespace velmor::storage::directory
