// The tree walks of the directory backend: listings, pruning of emptied
// directories and the removal of leftover temporary files.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/text/utf8.h"
#include "storage/backend/directory_backend.h"
#include "storage/backend/directory_files.h"
#include "storage/names/object_family.h"

namespace velmor::storage {

using directory::errno_error;
using directory::Fd;
using directory::join_path;

namespace {

// A directory's entries (without "." and ".."), read through its own
// descriptor so the walk never follows a path twice.
std::expected<std::vector<std::string>, int> directory_entries(int dir) {
  // closedir below closes the descriptor the stream took over, so the stream gets a duplicate and
  // the caller's `dir` stays open for its openat and fstatat calls. A duplicate shares its read
  // position with the original, hence the rewind: without it a second listing through the same
  // descriptor would start where the first one ended.
  const int copy = ::dup(dir);
  if (copy < 0) return std::unexpected(errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    // Saved first, since the close may overwrite errno.
    const int err = errno;
    ::close(copy);
    return std::unexpected(err);
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on a failure, and only errno tells them apart. It
    // is cleared before each call so that a value left by an earlier call is not taken for a
    // failure.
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
    // Copied here because the entry's buffer may be reused by the next readdir.
    names.emplace_back(name);
  }
  // readdir promises no order; sorting makes the walks visit entries, and so meet the first error,
  // in the same order each time.
  std::sort(names.begin(), names.end());
  return names;
}

// Missing stands for every failed lookup, not just an absent entry; the errno beside it tells
// which. Other is what remains: sockets, pipes and devices.
enum class EntryKind : std::uint8_t { Missing, Link, Directory, File, Other };

// Looks at the entry itself, so a link is reported as Link whatever it points to. `err` is written
// only when the result is Missing.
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
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Collects the names of the objects below one or more starting directories: call walk for each
// start, then take once. It keeps a reference to the root's text and a view of the prefix, so both
// must outlive it.
class ObjectWalk {
 public:
  ObjectWalk(const std::string& root, std::string_view prefix) : root_(root), prefix_(prefix) {}

  // Depth first, one open descriptor per level. `path` must name `dir` relative to the root, as
  // object names are built from it; it is the same on return as on entry, on failure too. The
  // first error ends the whole walk.
  std::expected<void, BackendError> walk(int dir, std::vector<std::string>& path) {
    auto entries = directory_entries(dir);
    if (!entries) {
      // The directory was removed after it was opened: it counts as empty.
      if (entries.error() == ENOENT) return {};
      return std::unexpected(errno_error(entries.error(), join_path(root_, path, "")));
    }
    for (const auto& name : *entries) {
      int err = 0;
      switch (entry_kind(dir, name, err)) {
        case EntryKind::Missing:
          // The break leaves only the switch; the loop goes on with the next entry.
          if (err == ENOENT) break;  // removed while walking
          return std::unexpected(errno_error(err, join_path(root_, path, name)));
        case EntryKind::Link:
          // A link fails the listing even when its name lies outside the prefix, since the prefix
          // is compared only for object files.
          return std::unexpected(
              BackendError(BackendErrorKind::Corruption, "path " + join_path(root_, path, name) + " is a symlink"));
        case EntryKind::Directory: {
          // The entry may have been exchanged since its kind was read. With these flags the open
          // then fails instead of following a link.
          Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!sub.valid()) {
            if (errno == ENOENT) break;
            return std::unexpected(errno_error(errno, join_path(root_, path, name)));
          }
          path.push_back(name);
          auto inner = walk(sub.get(), path);
          // Popped before the result is looked at, so a failed inner walk leaves the path balanced
          // as well.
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
    // The order of the walk is not the order of the names: directory "a" is visited before file
    // "a.object@", which gives "a/b" before "a". Several starts also add to the same list. The
    // names are moved out, so a second call has nothing to give.
    std::sort(names_.begin(), names_.end());
    return std::move(names_);
  }

 private:
  std::expected<void, BackendError> add_object_file(const std::vector<std::string>& path, const std::string& file) {
    const std::string_view suffix = LocalBackend::kObjectFileSuffix;
    // A file whose name is not UTF-8 is passed over like any other non-object, whereas a directory
    // with such a name is an error below, once an object file is found under it.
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
    // With path {"manifest"} and file "current.object@", 15 bytes less the suffix's 8 leave
    // "current", giving "manifest/current". A file named just ".object@" leaves an empty last
    // component, which is left to the name check to judge.
    name += file.substr(0, file.size() - suffix.size());
    auto checked = ObjectName::from_text(std::move(name));
    if (!checked) {
      return std::unexpected(BackendError(BackendErrorKind::Corruption,
                                          "path " + full + " is not a valid object name: " + checked.error().message()));
    }
    // Compared last, so a malformed name is reported even outside the prefix. Prefix
    // "tables/b1/l0" walks all of "tables/b1", and this test drops a name such as "tables/b1/k7".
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
  // Children go first, so a directory that held only empty directories is itself empty by the time
  // its own removal is tried.
  std::uint64_t removed = 0;
  {
    Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return 0;
    auto entries = directory_entries(dir.get());
    if (entries) {
      for (const auto& child : *entries) {
        int err = 0;
        // Files need no check here: removing a directory that still holds one fails in the system
        // call, which also covers a file placed while the pruning runs.
        if (entry_kind(dir.get(), child, err) != EntryKind::Directory) continue;
        const std::uint64_t inner = prune_directory(dir.get(), child, depth + 1, dirs);
        // The sum stops at the largest value instead of wrapping around.
        removed = inner > ~std::uint64_t{0} - removed ? ~std::uint64_t{0} : removed + inner;
      }
    }
  }
  // `depth` counts components below the root: "tables" is 1 and stays, "tables/b1" is 2 and may
  // go. The removal stands before the test of the count, so a full counter stops the counting and
  // not the pruning. It goes through `dirs` so that the directory's record of being durable is
  // dropped with it.
  if (depth >= 2 && dirs.remove_directory(parent, name.c_str()) == 0 && removed != ~std::uint64_t{0}) ++removed;
  return removed;
}

// Removes, below the directory open at `dir`, the files named as a
// publication names its temporary files; nothing else is touched.
std::expected<std::uint64_t, BackendError> remove_temporaries(int dir, const std::string& root,
                                                              std::vector<std::string>& path) {
  auto entries = directory_entries(dir);
  if (!entries) {
    if (entries.error() == ENOENT) return 0;
    return std::unexpected(errno_error(entries.error(), join_path(root, path, "")));
  }
  std::uint64_t removed = 0;
  for (const auto& name : *entries) {
    int err = 0;
    // Links are neither followed nor reported here, unlike in a listing: an entry that is no
    // directory and no regular file is left alone.
    const EntryKind kind = entry_kind(dir, name, err);
    if (kind == EntryKind::Directory) {
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A subdirectory that cannot be opened is skipped, while a failed listing or unlink ends the
      // cleanup with its error; files unlinked by then stay removed.
      if (!sub.valid()) continue;
      path.push_back(name);
      auto inner = remove_temporaries(sub.get(), root, path);
      path.pop_back();
      if (!inner) return inner;
      removed += *inner;
    } else if (kind == EntryKind::File && LocalBackend::is_temporary_file_name(name)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(errno_error(errno, join_path(root, path, name)));
      }
      ++removed;
    }
  }
  return removed;
}

// The database's own folders: one per object family, directly below the
// root. Nothing else in the directory is the database's.
constexpr std::array<ObjectFamily, kObjectFamilyCount> kFamilies = {
    ObjectFamily::Manifest, ObjectFamily::Wal,        ObjectFamily::Tables, ObjectFamily::Snapshots, ObjectFamily::Timeline,
    ObjectFamily::Temporary, ObjectFamily::Quarantine, ObjectFamily::Locks, ObjectFamily::Meta,
};

bool is_family_folder(std::string_view name) {
  // The slash test keeps a whole object name from passing as the folder of its family.
  return name.find('/') == std::string_view::npos && object_family_of(name).has_value();
}

// The family folders whose word starts with `partial`, in byte order.
std::vector<std::string> family_folders_from(std::string_view partial) {
  std::vector<std::string> out;
  for (const ObjectFamily family : kFamilies) {
    const std::string_view word = family_word(family);
    // An empty `partial` matches every family, which is how the callers that want all folders use
    // it; "wa" keeps "wal".
    if (word.starts_with(partial)) out.emplace_back(word);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the root holds the database manifest's file: what makes a
// directory a database.
bool manifest_present(const std::string& root) {
  auto chain = directory::open_directory_chain(root, {std::string(family_word(ObjectFamily::Manifest))}, false);
  // Whatever keeps the folder from being opened, a link or a missing permission as much as its
  // absence, counts as no manifest.
  if (!chain) return false;
  int err = 0;
  // Only a regular file counts; its content is not read.
  return entry_kind(chain->leaf(), "current" + std::string(LocalBackend::kObjectFileSuffix), err) == EntryKind::File;
}

// The prefix's complete directory components ("tables/b1/l0" gives
// "tables", "b1") and the unfinished last one ("l0").
std::pair<std::vector<std::string>, std::string> prefix_directories(std::string_view rest) {
  std::vector<std::string> components;
  for (;;) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    // Empty pieces are dropped: "a//b" gives "a" and the unfinished "b". "wal/" gives the
    // component "wal" and an empty rest, while "wal" gives no component at all.
    if (slash > 0) components.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  return {std::move(components), std::string(rest)};
}

std::expected<Fd, BackendError> open_existing_root(const std::string& root) {
  // Without components the chain holds the root's descriptor alone, and a missing root is not
  // created but reported as NotFound.
  auto chain = directory::open_directory_chain(root, {}, false);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return std::move(chain->fds.front());
}

}  // namespace

// A listing walks only the folders its prefix can reach: the directory the
// prefix's complete components name, or, for a prefix within the first
// component, the family folders that component can begin.
std::expected<std::vector<ObjectName>, BackendError> LocalBackend::list_prefix(const ObjectPrefix& prefix) const {
  const std::string root = root_.string();
  auto [components, partial] = prefix_directories(prefix.view());
  std::vector<std::vector<std::string>> starts;
  // One walk serves all starts, so the result is sorted as a whole.
  ObjectWalk walk(root, prefix.view());
  if (!components.empty()) {
    starts.push_back(std::move(components));
  } else {
    // Within the root only the family folders are the database's: other
    // entries are neither walked nor judged.
    auto root_fd = open_existing_root(root);
    if (!root_fd) {
      // A root that does not exist yet lists as empty.
      if (root_fd.error().kind() == BackendErrorKind::NotFound) return std::vector<ObjectName>{};
      return std::unexpected(std::move(root_fd.error()));
    }
    for (auto& family : family_folders_from(partial)) {
      int err = 0;
      switch (entry_kind(root_fd->get(), family, err)) {
        case EntryKind::Missing:
          if (err == ENOENT) break;
          return std::unexpected(errno_error(err, join_path(root, {}, family)));
        case EntryKind::Link:
          return std::unexpected(
              BackendError(BackendErrorKind::Corruption, "path " + join_path(root, {}, family) + " is a symlink"));
        case EntryKind::Directory: starts.push_back({std::move(family)}); break;
        // A file in the place of a family folder is passed over here. When the prefix names the
        // folder in full ("wal/"), the chain opened below refuses it as Corruption.
        default: break;
      }
    }
  }
  for (auto& start : starts) {
    auto chain = directory::open_directory_chain(root, start, false);
    if (!chain) {
      // The named directory does not exist, or was removed since its kind was read: it has no
      // objects.
      if (chain.error().kind() == BackendErrorKind::NotFound) continue;
      return std::unexpected(std::move(chain.error()));
    }
    // `start` doubles as the walk's path, so names begin with the family folder and not at the
    // starting directory.
    if (auto walked = walk.walk(chain->leaf(), start); !walked) return std::unexpected(std::move(walked.error()));
  }
  return walk.take();
}

std::uint64_t LocalBackend::prune_empty_directories(const ObjectPrefix& prefix) {
  std::vector<std::string> components;
  std::string_view rest = prefix.view();
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // Unlike in a listing, the last piece is a whole directory name even without a slash after it:
    // "tables/b1" and "tables/b1/" prune the same directory, and "tables/b" does not reach
    // "tables/b1".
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
      if (!is_family_folder(child)) continue;
      // Depth 1 keeps the family folder itself; only directories below it can go.
      if (entry_kind(root_fd->get(), child, err) == EntryKind::Directory) removed += prune_directory(root_fd->get(), child, 1, *dirs_);
    }
    return removed;
  }
  // A directory is removed through its parent's descriptor, so the chain is opened only as far as
  // the parent.
  const std::string last = components.back();
  components.pop_back();
  auto chain = directory::open_directory_chain(root, components, false);
  if (!chain) return 0;
  int err = 0;
  if (entry_kind(chain->leaf(), last, err) != EntryKind::Directory) return 0;
  // `components` has lost its last piece by now: for "tables/b1" it holds one, the depth is 2 and
  // "b1" itself may be removed; for "tables" the depth is 1 and the folder stays.
  return prune_directory(chain->leaf(), last, components.size() + 1, *dirs_);
}

std::expected<std::uint64_t, BackendError> LocalBackend::remove_temporary_files() {
  const std::string root = root_.string();
  auto root_fd = open_existing_root(root);
  if (!root_fd) {
    if (root_fd.error().kind() == BackendErrorKind::NotFound) return 0;
    return std::unexpected(std::move(root_fd.error()));
  }
  std::uint64_t removed = 0;
  for (const auto& family : family_folders_from("")) {
    int err = 0;
    // A family folder that is missing, a link or a file is skipped without an error.
    if (entry_kind(root_fd->get(), family, err) != EntryKind::Directory) continue;
    Fd dir(::openat(root_fd->get(), family.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    std::vector<std::string> path{family};
    auto inner = remove_temporaries(dir.get(), root, path);
    if (!inner) return inner;
    removed += *inner;
  }
  return removed;
}

bool LocalBackend::holds_manifest() const { return manifest_present(root_.string()); }

std::expected<DatabaseDirectoryState, BackendError> database_directory_state(const std::filesystem::path& root) {
  const std::string text = root.string();
  struct stat st {};
  // Asked before the open so that an absent path is an answer and not an error; a link or a file
  // at the path is refused by the open that follows.
  if (::lstat(text.c_str(), &st) != 0) {
    if (errno == ENOENT) return DatabaseDirectoryState::Missing;
    return std::unexpected(errno_error(errno, text));
  }
  auto root_fd = open_existing_root(text);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  // The manifest decides before anything else is looked at: unrelated entries beside it do not
  // make the directory Foreign.
  if (manifest_present(text)) return DatabaseDirectoryState::Database;
  auto entries = directory_entries(root_fd->get());
  if (!entries) return std::unexpected(errno_error(entries.error(), text));
  if (entries->empty()) return DatabaseDirectoryState::Empty;
  // Objects in the family folders without a manifest: a database that lost
  // it, which its open reports as damage. Only the family folders are
  // walked, and a walk that fails is no evidence either way.
  for (const auto& family : family_folders_from("")) {
    // The lock file carries the object suffix too, so walking this folder would turn a creation
    // cut short after taking its lock into ManifestLost.
    if (family == family_word(ObjectFamily::Locks)) continue;
    int err = 0;
    if (entry_kind(root_fd->get(), family, err) != EntryKind::Directory) continue;
    Fd dir(::openat(root_fd->get(), family.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) continue;
    ObjectWalk walk(text, "");
    std::vector<std::string> path{family};
    // One object is enough, whatever else the root holds, since this comes before the test for
    // foreign entries. After a failed walk the checks below decide.
    if (auto walked = walk.walk(dir.get(), path); walked && !walk.take().empty()) {
      return DatabaseDirectoryState::ManifestLost;
    }
  }
  // Before its manifest is in place a creation has made at most the lock
  // folder with the lock file, and the manifest folder with a temporary file
  // of the manifest's publication; anything more is someone else's.
  const std::string locks(family_word(ObjectFamily::Locks));
  const std::string manifest(family_word(ObjectFamily::Manifest));
  for (const auto& name : *entries) {
    int err = 0;
    // A link or file under one of the two names is foreign as well, and so is a folder that
    // vanished since the root was listed.
    if ((name != locks && name != manifest) || entry_kind(root_fd->get(), name, err) != EntryKind::Directory) {
      return DatabaseDirectoryState::Foreign;
    }
    Fd dir(::openat(root_fd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return std::unexpected(errno_error(errno, join_path(text, {}, name)));
    auto inside = directory_entries(dir.get());
    if (!inside) return std::unexpected(errno_error(inside.error(), join_path(text, {}, name)));
    for (const auto& file : *inside) {
      const bool made_by_creation = name == locks ? file == "writer" + std::string(LocalBackend::kObjectFileSuffix)
                                                  : LocalBackend::is_temporary_file_name(file);
      // Each folder has its own rule: "writer.object@" is expected in the lock folder but makes
      // the directory Foreign when found in the manifest folder. The name alone is not enough; it
      // must be a regular file.
      if (!made_by_creation || entry_kind(dir.get(), file, err) != EntryKind::File) {
        return DatabaseDirectoryState::Foreign;
      }
    }
  }
  // Reached when the root has at least one entry and all of them passed; either folder may be
  // empty or absent.
  return DatabaseDirectoryState::Unfinished;
}

}  // namespace velmor::storage
