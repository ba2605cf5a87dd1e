#include "storage/backend/directory_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "storage/backend/file_io.h"
#include "storage/base/outside_heap.h"

namespace velmor::storage::directory {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, int> Fd::close_checked() {
  const int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
  return {};
}

BackendErrorKind backend_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return BackendErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return BackendErrorKind::PermissionDenied;
    case EEXIST: return BackendErrorKind::AlreadyExists;
    case EAGAIN:
    case ETIMEDOUT: return BackendErrorKind::Unavailable;
    case EINVAL: return BackendErrorKind::InvalidObjectName;
    case ENOSPC:
    case EDQUOT: return BackendErrorKind::NoSpace;
    case EINTR: return BackendErrorKind::Interrupted;
    // A component on the way is a file: the path names something that is
    // not a directory tree, the same fault as a root that is a file.
    case ENOTDIR: return BackendErrorKind::Corruption;
    default: return BackendErrorKind::Unknown;
  }
}

BackendError errno_error(int err, std::string_view path) {
  std::string message(path);
  message += ": ";
  message += std::strerror(err);
  return BackendError(backend_error_kind_from_errno(err), std::move(message));
}

namespace {
// One write() call hands the kernel at most this much. The page cache
// throttles a single call of several MiB as one large burst of dirtied
// pages: writing 8 MiB files back to back took 20-30 ms per file in one
// call each, against 2-3 ms in calls of 1 MiB.
constexpr std::size_t kWriteCallBytes = std::size_t{1} << 20;
}  // namespace

std::expected<void, int> write_all(int fd, BytesView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t length = std::min(bytes.size() - done, kWriteCallBytes);
    const ssize_t n = file_io().write(fd, bytes.data() + done, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, int> pwrite_all(int fd, BytesView bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t length = std::min(bytes.size() - done, kWriteCallBytes);
    const ssize_t n = file_io().pwrite(fd, bytes.data() + done, length, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Bytes, int> read_all(int fd) {
  Bytes out;
  struct stat st {};
  // Large objects read whole (a snapshot, a log segment) are mostly read to
  // be checked and let go, so they are kept outside the heaps.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // The size the file has now is read straight into place; the loop
    // below takes whatever it grew by since (and finds the end).
    const auto size = static_cast<std::size_t>(st.st_size);
    reserve_outside_heap(out, size);
    out.resize(size);
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t n = ::read(fd, out.data() + filled, size - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    if (filled < size) return out;
  }
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

std::expected<void, int> sync_fd(int fd) {
  if (file_io().fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

std::string join_path(const std::string& root, const std::vector<std::string>& components, std::string_view last) {
  std::string out = root;
  for (const auto& c : components) {
    out += '/';
    out += c;
  }
  if (!last.empty()) {
    out += '/';
    out += last;
  }
  return out;
}

namespace {

BackendError directory_shape_error(int parent, const char* name, const std::string& path) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return BackendError(BackendErrorKind::Corruption, "directory path " + path + " is a symlink");
    if (!S_ISDIR(st.st_mode)) {
      return BackendError(BackendErrorKind::Corruption, "directory path " + path + " is not a directory");
    }
  }
  return errno_error(ENOTDIR, path);
}

std::expected<Fd, BackendError> open_root(const std::string& root, bool create, bool& created) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT || !create) return std::unexpected(errno_error(err, root));
      if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno_error(errno, root));
      created = true;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(BackendError(BackendErrorKind::Corruption, "directory path " + root + " is a symlink"));
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(
          BackendError(BackendErrorKind::Corruption, "directory path " + root + " is not a directory"));
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        return std::unexpected(
            BackendError(BackendErrorKind::Corruption, "directory path " + root + " is not a directory"));
      }
      return std::unexpected(errno_error(err, root));
    }
    return Fd(fd);
  }
  return std::unexpected(errno_error(ENOENT, root));
}

}  // namespace

namespace {

// A root the walk made is an entry of its parent, which is synced for it.
std::expected<void, BackendError> sync_root_parent(const std::string& root) {
  const std::string parent = std::filesystem::path(root).parent_path().string();
  const Fd fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno_error(errno, parent));
  if (auto s = sync_fd(fd.get()); !s) return std::unexpected(errno_error(s.error(), parent));
  return {};
}

std::expected<void, BackendError> sync_created_chain(const DirectoryChain& chain, const std::string& root) {
  for (std::size_t i = chain.fds.size(); i-- > 0;) {
    if (i >= chain.created.size() || !chain.created[i]) continue;
    if (auto s = sync_fd(chain.fds[i].get()); !s) {
      return std::unexpected(
          errno_error(s.error(), join_path(root, {chain.components.begin(), chain.components.begin() + i}, "")));
    }
  }
  if (chain.root_created) {
    if (auto s = sync_root_parent(root); !s) return s;
  }
  return {};
}

}  // namespace

std::expected<void, BackendError> DirectoryChain::sync_created(const std::string& root) const {
  return sync_created_chain(*this, root);
}

std::expected<void, BackendError> DurableDirectories::sync_path(const DirectoryChain& chain, const std::string& root) {
  const std::size_t n = chain.components.size();  // fds[i + 1] is named by components[i] in fds[i]
  std::vector<bool> sync(n + 1, false);
  sync[n] = true;  // the leaf holds the new entry
  std::vector<std::optional<Identity>> identity(n);
  for (std::size_t i = 0; i < n; ++i) {
    struct stat st {};
    if (::fstat(chain.fds[i + 1].get(), &st) == 0) identity[i] = Identity{st.st_dev, st.st_ino};
  }
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      const bool made = i < chain.created.size() && chain.created[i];
      if (made || !identity[i] || !known_.contains(*identity[i])) sync[i] = true;
    }
  }
  for (std::size_t i = n + 1; i-- > 0;) {
    if (!sync[i]) continue;
    {
      std::lock_guard lock(mutex_);
      ++syncs_;
    }
    if (auto s = sync_fd(chain.fds[i].get()); !s) {
      return std::unexpected(
          errno_error(s.error(), join_path(root, {chain.components.begin(), chain.components.begin() + i}, "")));
    }
  }
  if (chain.root_created) {
    if (auto s = sync_root_parent(root); !s) return s;
  }
  // Entered only while still linked: a directory removed since its parent's
  // sync (its link count is then 0) is not the one a later walk finds.
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < n; ++i) {
    struct stat st {};
    if (::fstat(chain.fds[i + 1].get(), &st) != 0 || st.st_nlink == 0) continue;
    known_.insert(Identity{st.st_dev, st.st_ino});
  }
  return {};
}

int DurableDirectories::remove_directory(int parent, const char* name) {
  std::lock_guard lock(mutex_);
  struct stat st {};
  const bool known = ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return errno;
  if (known) known_.erase(Identity{st.st_dev, st.st_ino});
  return 0;
}

std::size_t DurableDirectories::known_count() const {
  std::lock_guard lock(mutex_);
  return known_.size();
}

std::uint64_t DurableDirectories::syncs_issued() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

namespace {
constexpr int kChainAttempts = 16;
}  // namespace

std::expected<DirectoryChain, BackendError> open_directory_chain(const std::string& root,
                                                                 const std::vector<std::string>& components,
                                                                 bool create, bool create_root) {
  DirectoryChain chain;
  auto root_fd = open_root(root, create && create_root, chain.root_created);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  chain.fds.push_back(std::move(*root_fd));
  for (const auto& component : components) {
    const int parent = chain.fds.back().get();
    bool made = false;
    int fd = -1;
    // A concurrent delete may prune the directory between the mkdir and the
    // open; each round makes progress unless a prune lands in that window.
    for (int attempt = 0; attempt < kChainAttempts; ++attempt) {
      fd = ::openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) break;
      const int err = errno;
      const std::string path =
          join_path(root, std::vector<std::string>(chain.components.begin(), chain.components.end()), component);
      if (err == ELOOP || err == ENOTDIR) return std::unexpected(directory_shape_error(parent, component.c_str(), path));
      if (err != ENOENT || !create) return std::unexpected(errno_error(err, path));
      if (::mkdirat(parent, component.c_str(), 0755) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return std::unexpected(errno_error(errno, path));
      }
    }
    if (fd < 0) return std::unexpected(errno_error(ENOENT, join_path(root, chain.components, component)));
    chain.components.push_back(component);
    chain.created.push_back(made);
    chain.fds.emplace_back(fd);
  }
  return chain;
}

bool RootPin::pinned() const {
  std::lock_guard lock(mutex_);
  return identity_.has_value();
}

std::expected<void, BackendError> RootPin::check() const {
  struct stat st {};
  bool exists = ::lstat(root_.c_str(), &st) == 0;
  int err = exists ? 0 : errno;
  std::lock_guard lock(mutex_);
  if (!exists && identity_) {
    // Writers racing the first one may have looked before it made the root
    // and pinned it: a root made meanwhile is not a root removed while open.
    exists = ::lstat(root_.c_str(), &st) == 0;
    err = exists ? 0 : errno;
  }
  if (!exists) {
    if (err == ENOENT && !identity_) return {};
    if (err == ENOENT) {
      return std::unexpected(
          BackendError(BackendErrorKind::NotFound, "database directory " + root_ + " was removed while open"));
    }
    return std::unexpected(errno_error(err, root_));
  }
  if (!identity_) {
    identity_ = std::pair(st.st_dev, st.st_ino);
    return {};
  }
  if (*identity_ != std::pair(st.st_dev, st.st_ino)) {
    return std::unexpected(
        BackendError(BackendErrorKind::NotFound, "database directory " + root_ + " was replaced while open"));
  }
  return {};
}

}  // namespace velmor::storage::directory
