// The tree walks of the directory backend: listings, pruning of emptied
// directories and the removal of leftover temporary files.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/text/utf8.h"
#include "storage/backend/directory_backend.h"
#include "storage/backend/directory_files.h"

namespace velmor::storage {

using directory::errno_error;
using directory::Fd;
using directory::join_path;

namespace {

// A directory's entries (without "." and ".."), read through its own
// descriptor so the walk never follows a path twice.
std::expected<std::vector<std::string>, int> directory_entries(int dir) {
  const int copy = ::dup(dir);
  if (copy < 0) return std::unexpected(errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(err);
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(stream);
      if (err != 0) return std::unexpected(err);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class EntryKind : std::uint8_t { Missing, Link, Directory, File, Other };

EntryKind entry_kind(int dir, const std::string& name, int& err) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return EntryKind::Missing;
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

class ObjectWalk {
 public:
  ObjectWalk(const std::string& root, std::string_view prefix) : root_(root), prefix_(prefix) {}

  std::expected<void, BackendError> walk(int dir, std::vector<std::string>& path) {
    auto entries = directory_entries(dir);
    if (!entries) {
      if (entries.error() == ENOENT) return {};
      return std::unexpected(errno_error(entries.error(), join_path(root_, path, "")));
    }
    for (const auto& name : *entries) {
      int err = 0;
      switch (entry_kind(dir, name, err)) {
        case EntryKind::Missing:
          if (err == ENOENT) break;  // removed while walking
          return std::unexpected(errno_error(err, join_path(root_, path, name)));
        case EntryKind::Link:
          return std::unexpected(
              BackendError(BackendErrorKind::Corruption, "path " + join_path(root_, path, name) + " is a symlink"));
        case EntryKind::Directory: {
          Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!sub.valid()) {
            if (errno == ENOENT) break;
            return std::unexpected(errno_error(errno, join_path(root_, path, name)));
          }
          path.push_back(name);
          auto inner = walk(sub.get(), path);
          path.pop_back();
          if (!inner) return inner;
          break;
        }
        case EntryKind::File:
          if (auto added = add_object_file(path, name); !added) return added;
          break;
        case EntryKind::Other: break;
      }
    }
    return {};
  }

  std::vector<ObjectName> take() {
    std::sort(names_.begin(), names_.end());
    return std::move(names_);
  }

 private:
  std::expected<void, BackendError> add_object_file(const std::vector<std::string>& path, const std::string& file) {
    const std::string_view suffix = LocalBackend::kObjectFileSuffix;
    if (!is_valid_utf8(file) || file.size() < suffix.size() || !ends_with(file, suffix)) return {};
    const std::string full = join_path(root_, path, file);
    std::string name;
    for (const auto& component : path) {
      if (!is_valid_utf8(component)) {
        return std::unexpected(BackendError(BackendErrorKind::Corruption, "path " + full + " contains non-UTF-8 data"));
      }
      name += component;
      name += '/';
    }
    name += file.substr(0, file.size() - suffix.size());
    auto checked = ObjectName::from_text(std::move(name));
    if (!checked) {
      return std::unexpected(BackendError(BackendErrorKind::Corruption,
                                          "path " + full + " is not a valid object name: " + checked.error().message()));
    }
    if (checked->view().starts_with(prefix_)) names_.push_back(std::move(*checked));
    return {};
  }

  const std::string& root_;
  std::string_view prefix_;
  std::vector<ObjectName> names_;
};

// Removes the empty directories below `name` in `parent` (and `name` itself
// when it lies at least two components below the root); failures are ignored.
std::uint64_t prune_directory(int parent, const std::string& name, std::size_t depth,
                              directory::DurableDirectories& dirs) {
  std::uint64_t removed = 0;
  {
    Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return 0;
    auto entries = directory_entries(dir.get());
    if (entries) {
      for (const auto& child : *entries) {
        int err = 0;
        if (entry_kind(dir.get(), child, err) != EntryKind::Directory) continue;
        const std::uint64_t inner = prune_directory(dir.get(), child, depth + 1, dirs);
        removed = inner > ~std::uint64_t{0} - removed ? ~std::uint64_t{0} : removed + inner;
      }
    }
  }
  if (depth >= 2 && dirs.remove_directory(parent, name.c_str()) == 0 && removed != ~std::uint64_t{0}) ++removed;
  return removed;
}

std::expected<std::uint64_t, BackendError> remove_temporaries(int dir, const std::string& root,
                                                              std::vector<std::string>& path) {
  auto entries = directory_entries(dir);
  if (!entries) return std::unexpected(errno_error(entries.error(), join_path(root, path, "")));
  std::uint64_t removed = 0;
  for (const auto& name : *entries) {
    int err = 0;
    const EntryKind kind = entry_kind(dir, name, err);
    if (kind == EntryKind::Directory) {
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) continue;
      path.push_back(name);
      auto inner = remove_temporaries(sub.get(), root, path);
      path.pop_back();
      if (!inner) return inner;
      removed += *inner;
    } else if (kind == EntryKind::File && ends_with(name, LocalBackend::kTemporaryFileSuffix)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(errno_error(errno, join_path(root, path, name)));
      }
      ++removed;
    }
  }
  return removed;
}

std::expected<Fd, BackendError> open_existing_root(const std::string& root) {
  auto chain = directory::open_directory_chain(root, {}, false);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return std::move(chain->fds.front());
}

}  // namespace

std::expected<std::vector<ObjectName>, BackendError> LocalBackend::list_prefix(const ObjectPrefix& prefix) const {
  const std::string root = root_.string();
  auto root_fd = open_existing_root(root);
  if (!root_fd) {
    if (root_fd.error().kind() == BackendErrorKind::NotFound) return std::vector<ObjectName>{};
    return std::unexpected(std::move(root_fd.error()));
  }
  ObjectWalk walk(root, prefix.view());
  std::vector<std::string> path;
  if (auto walked = walk.walk(root_fd->get(), path); !walked) return std::unexpected(std::move(walked.error()));
  return walk.take();
}

std::uint64_t LocalBackend::prune_empty_directories(const ObjectPrefix& prefix) {
  std::vector<std::string> components;
  std::string_view rest = prefix.view();
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) components.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string root = root_.string();
  if (components.empty()) {
    auto root_fd = open_existing_root(root);
    if (!root_fd) return 0;
    auto entries = directory_entries(root_fd->get());
    if (!entries) return 0;
    std::uint64_t removed = 0;
    for (const auto& child : *entries) {
      int err = 0;
      if (entry_kind(root_fd->get(), child, err) == EntryKind::Directory) removed += prune_directory(root_fd->get(), child, 1, *dirs_);
    }
    return removed;
  }
  const std::string last = components.back();
  components.pop_back();
  auto chain = directory::open_directory_chain(root, components, false);
  if (!chain) return 0;
  int err = 0;
  if (entry_kind(chain->leaf(), last, err) != EntryKind::Directory) return 0;
  return prune_directory(chain->leaf(), last, components.size() + 1, *dirs_);
}

std::expected<std::uint64_t, BackendError> LocalBackend::remove_temporary_files() {
  const std::string root = root_.string();
  auto root_fd = open_existing_root(root);
  if (!root_fd) {
    if (root_fd.error().kind() == BackendErrorKind::NotFound) return 0;
    return std::unexpected(std::move(root_fd.error()));
  }
  std::vector<std::string> path;
  return remove_temporaries(root_fd->get(), root, path);
}

}  // namespace velmor::storage
