#include "storage/backend/directory_backend.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>

#include "storage/backend/directory_files.h"
#include "storage/backend/file_io.h"
#include "storage/backend/memory_backend.h"
#include "storage/names/object_family.h"
#include "storage/names/object_layout.h"
#include "storage/backend/read_handle_cache.h"
#include "storage/format/object_size_bounds.h"

namespace velmor::storage {

using directory::DirectoryChain;
using directory::errno_error;
using directory::Fd;
using directory::join_path;
using directory::open_directory_chain;

namespace {

// Retries of a write whose directory vanished under a concurrent prune
// (deletes prune emptied directories, so under a churn of creates and deletes
// in one directory several rounds can each lose the race).
constexpr int kWriteAttempts = 16;

struct SplitName {
  std::vector<std::string> directories;
  std::string file;  // last component with the object-file suffix
};

SplitName split_object_name(const ObjectName& name) {
  SplitName out;
  std::string_view rest = name.view();
  for (;;) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    out.directories.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  out.file = std::string(rest) + std::string(LocalBackend::kObjectFileSuffix);
  return out;
}

bool is_writer_lock(const ObjectName& name) { return name == writer_lock_object_name(); }

BackendError writer_lock_refusal(std::string_view operation, const ObjectName& name) {
  return BackendError(BackendErrorKind::PermissionDenied,
                      std::string(operation) + " cannot mutate reserved writer lock object " + name.text());
}

// Either name being the writer lock refuses an operation between two objects
// before anything is touched.
std::optional<PublishError> writer_lock_pair_refusal(std::string_view verb, const ObjectName& source,
                                                     const ObjectName& target) {
  for (const ObjectName* name : {&source, &target}) {
    if (is_writer_lock(*name)) {
      return PublishError(*name, PublishErrorKind::FailedBeforeVisibility, writer_lock_refusal(verb, *name));
    }
  }
  return std::nullopt;
}

// A name for a temporary file beside `file`, unique in this process and
// unlikely to meet another process's (which the writer lock excludes anyway).
std::string temporary_file_name(const std::string& file) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint32_t salt = [] {
    std::uint32_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) value = static_cast<std::uint32_t>(::time(nullptr));
    return value;
  }();
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%d.%08x.%llu", static_cast<int>(::getpid()), salt,
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return file + suffix + std::string(LocalBackend::kTemporaryFileSuffix);
}

bool all_of_class(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_decimal(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_decimal(c) || (c >= 'a' && c <= 'f'); }
bool is_name_byte(char c) {
  return is_decimal(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

// renameat2 with RENAME_NOREPLACE; where the file system lacks it, a hard link
// followed by removing the source gives the same no-replace guarantee.
int rename_noreplace(int dir, const char* from, const char* to) {
  if (::syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  ::unlinkat(dir, from, 0);
  return 0;
}

// The file named `file` in `dir` as an object file: missing is NotFound, a
// symbolic link or non-file is Corruption.
std::expected<struct stat, BackendError> stat_object_file(int dir, const std::string& file, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno_error(errno, path));
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(BackendError(BackendErrorKind::Corruption, "object path " + path + " is a symlink"));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(BackendError(BackendErrorKind::Corruption, "object path " + path + " is not a file"));
  }
  return st;
}

// Opens an existing object file with `flags` (never creating it). The open
// does not block, so a FIFO put in an object's place is refused as not a file
// instead of waiting for a writer.
std::expected<Fd, BackendError> open_object_file(int dir, const std::string& file, const std::string& path,
                                                 int flags) {
  const int fd = ::openat(dir, file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      return std::unexpected(BackendError(BackendErrorKind::Corruption, "object path " + path + " is a symlink"));
    }
    return std::unexpected(errno_error(err, path));
  }
  Fd out(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error(errno, path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(BackendError(BackendErrorKind::Corruption, "object path " + path + " is not a file"));
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return std::unexpected(errno_error(errno, path));
  return out;
}

// How a placement of new bytes under a name failed: before anything became
// visible, or after the bytes became visible but before they were durable.
struct PlaceFailure {
  BackendError error;
  bool visible = false;
  bool exists = false;  // the name was taken and the mode refuses to replace
};

enum class Placement : std::uint8_t { NoReplace, Replace };

// Writes `bytes` to a temporary file beside the object, optionally syncs it,
// and renames it into place; with `durable` the directories whose entries
// changed are synced after. A temporary file is never left behind by a
// failure here (only by a crash, and the next open removes it). The root is
// made only with `create_root`: a write must not bring back a database
// directory that another program removed after the open pinned it.
std::expected<std::uint64_t, PlaceFailure> place_object_file(const std::string& root, const ObjectName& name,
                                                             BytesView bytes, Placement placement, bool durable,
                                                             bool create_root, directory::DurableDirectories& dirs) {
  const SplitName split = split_object_name(name);
  for (int attempt = 0;; ++attempt) {
    auto chain = open_directory_chain(root, split.directories, true, create_root);
    if (!chain) {
      // A parent removed while the chain was being made: walk it again.
      if (chain.error().kind() == BackendErrorKind::NotFound && attempt + 1 < kWriteAttempts) continue;
      return std::unexpected(PlaceFailure{std::move(chain.error())});
    }
    const int dir = chain->leaf();
    const std::string path = join_path(root, split.directories, split.file);

    // An existing symbolic link or non-file at the name is refused before
    // anything is written; an existing object is refused when not replacing.
    struct stat st {};
    if (::fstatat(dir, split.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return std::unexpected(
            PlaceFailure{BackendError(BackendErrorKind::Corruption, "object path " + path + " is a symlink")});
      }
      if (!S_ISREG(st.st_mode)) {
        return std::unexpected(
            PlaceFailure{BackendError(BackendErrorKind::Corruption, "object path " + path + " is not a file")});
      }
      if (placement == Placement::NoReplace) {
        return std::unexpected(PlaceFailure{
            BackendError(BackendErrorKind::AlreadyExists, "object " + name.text() + " already exists"), false, true});
      }
    }

    const std::string temp = temporary_file_name(split.file);
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ENOENT && attempt + 1 < kWriteAttempts) continue;  // the directory was pruned meanwhile
      return std::unexpected(PlaceFailure{errno_error(err, join_path(root, split.directories, temp))});
    }
    auto fail_before = [&](int err) {
      ::unlinkat(dir, temp.c_str(), 0);
      return std::unexpected(PlaceFailure{errno_error(err, path)});
    };
    if (auto w = directory::write_all(fd.get(), bytes); !w) return fail_before(w.error());
    if (durable) {
      if (auto s = directory::sync_fd(fd.get()); !s) return fail_before(s.error());
    }
    if (auto c = fd.close_checked(); !c) return fail_before(c.error());

    if (placement == Placement::NoReplace) {
      if (const int err = rename_noreplace(dir, temp.c_str(), split.file.c_str()); err != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        if (err == EEXIST) {
          return std::unexpected(PlaceFailure{
              BackendError(BackendErrorKind::AlreadyExists, "object " + name.text() + " already exists"), false, true});
        }
        return std::unexpected(PlaceFailure{errno_error(err, path)});
      }
    } else if (::renameat(dir, temp.c_str(), dir, split.file.c_str()) != 0) {
      return fail_before(errno);
    }

    // A later durable_sync syncs the file and its own directory only: the
    // directories this placement created are made durable now, and a durable
    // placement also makes durable whatever part of its path an earlier,
    // non-durable write may have made.
    if (auto s = durable ? dirs.sync_path(*chain, root) : chain->sync_created(root); !s) {
      return std::unexpected(PlaceFailure{std::move(s.error()), true});
    }
    return bytes.size();
  }
}

// Removes the emptied parents of a deleted object, deepest first, while they
// lie at least two components below the root; the first failure (typically
// a directory that is not empty) ends the walk silently.
void remove_empty_parent_directories(const DirectoryChain& chain, directory::DurableDirectories& dirs) {
  for (std::size_t i = chain.components.size(); i >= 2; --i) {
    if (const int err = dirs.remove_directory(chain.fds[i - 1].get(), chain.components[i - 1].c_str());
        err != 0 && err != ENOENT) {
      return;
    }
  }
}

class LocalWriterLockGuard final : public WriterLockGuard {
 public:
  explicit LocalWriterLockGuard(Fd fd) : fd_(std::move(fd)) {}
  ~LocalWriterLockGuard() override {
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    ::fcntl(fd_.get(), F_OFD_SETLK, &unlock);  // closing releases it anyway
  }

 private:
  Fd fd_;
};

class LocalAppender final : public ObjectAppender {
 public:
  LocalAppender(Fd fd, std::uint64_t position, std::string path, std::shared_ptr<const directory::RootPin> pin)
      : fd_(std::move(fd)), position_(position), path_(std::move(path)), pin_(std::move(pin)) {}
  LocalAppender(const LocalAppender&) = delete;
  LocalAppender& operator=(const LocalAppender&) = delete;

  // Positioned writes: the object may be longer than the running position
  // (space reserved ahead), and the bytes go at the position, not at its end.
  // Writes, never stores through a mapping: a file that refuses the bytes
  // (made immutable, an I/O error, no block left for a sparse page) answers
  // an error here, where a store would raise a signal that kills the host.
  std::expected<Append, BackendError> append(BytesView bytes) override {
    if (auto w = directory::pwrite_all(fd_.get(), bytes, position_); !w) {
      return std::unexpected(errno_error(w.error(), path_));
    }
    const std::uint64_t before = position_;
    const std::uint64_t length = bytes.size();
    position_ = length > ~std::uint64_t{0} - before ? ~std::uint64_t{0} : before + length;
    return Append{before, length, position_};
  }

  // The file's entry is durable since its publication; its data and size are
  // what an append changes.
  // A file of a removed database directory syncs without complaint, so the
  // root is checked too: bytes nobody will find again are not reported
  // durable.
  std::expected<void, BackendError> sync() override {
    if (file_io().fdatasync(fd_.get()) != 0) return std::unexpected(errno_error(errno, path_));
    return pin_->check();
  }

  // Allocated, not sparse: a sparse extension would leave the block
  // allocation to the sync of each later append. Written space is then
  // filled with zeros and synced: allocated blocks never written are marked
  // unwritten, and the first write into one changes that mark, metadata the
  // data sync after it must commit (a journal commit on each append's sync).
  // Written once here, the blocks leave the appends' syncs nothing but their
  // data to write. The allocation comes first, whole: the size jumps to
  // `to_size` at once, so a crash during the fill leaves the log followed by
  // zeros up to a reservation boundary, as a crash after a plain allocation
  // does.
  std::expected<void, BackendError> reserve(std::uint64_t from_size, std::uint64_t to_size, Space space) override {
    if (to_size <= from_size) return {};
    if (auto pinned = pin_->check(); !pinned) return std::unexpected(std::move(pinned.error()));
    const int err =
        file_io().fallocate(fd_.get(), static_cast<off_t>(from_size), static_cast<off_t>(to_size - from_size));
    if (err == 0) {
      if (space == Space::Allocated) return {};
      const int filled = file_io().fill_zeros(fd_.get(), static_cast<off_t>(from_size),
                                              static_cast<off_t>(to_size - from_size));
      if (filled == 0) return {};
      give_back(from_size);
      return std::unexpected(errno_error(filled, path_));
    }
    // A failure part way may have grown the file: give the partial space back.
    give_back(from_size);
    return std::unexpected(errno_error(err, path_));
  }

  std::expected<void, BackendError> cut(std::uint64_t size) override {
    if (file_io().ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return std::unexpected(errno_error(errno, path_));
    return {};
  }

  // An unlinked file, or one another file was renamed over, has no link left.
  // Only the link count is asked for: a query of the file's timestamps (as
  // fstat makes) has the kernel stamp the next write with a fine-grained
  // time, which dirties the inode, and the data sync after it then commits
  // inode metadata again, the cost reserved space saves.
  std::expected<Named, BackendError> still_named() override {
    struct statx stx {};
    if (::statx(fd_.get(), "", AT_EMPTY_PATH, STATX_NLINK, &stx) == 0 && (stx.stx_mask & STATX_NLINK) != 0) {
      return stx.stx_nlink == 0 ? Named::No : Named::Yes;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errno_error(errno, path_));
    return st.st_nlink == 0 ? Named::No : Named::Yes;
  }

 private:
  void give_back(std::uint64_t size) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) != size) {
      (void)file_io().ftruncate(fd_.get(), static_cast<off_t>(size));
    }
  }

  Fd fd_;
  std::uint64_t position_;
  std::string path_;
  std::shared_ptr<const directory::RootPin> pin_;
};

std::string root_text(const std::filesystem::path& root) { return root.string(); }

// An existing object file opened with `flags`, with the directory chain that
// leads to it and its path for messages.
struct OpenedObject {
  DirectoryChain chain;
  Fd fd;
  std::string path;
};

std::expected<OpenedObject, BackendError> open_existing_object(const std::string& root, const ObjectName& name,
                                                               int flags) {
  const SplitName split = split_object_name(name);
  auto chain = open_directory_chain(root, split.directories, false);
  if (!chain) return std::unexpected(std::move(chain.error()));
  std::string path = join_path(root, split.directories, split.file);
  auto fd = open_object_file(chain->leaf(), split.file, path, flags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return OpenedObject{std::move(*chain), std::move(*fd), std::move(path)};
}

// A quarter of the open-file limit, so kept handles never crowd out the
// files the process opens for itself.
std::size_t read_handle_capacity() {
  struct rlimit limit {};
  std::uint64_t quarter = 256;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) quarter = limit.rlim_cur / 4;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(quarter, 64, LocalBackend::kReadHandleCapacity));
}

}  // namespace

LocalBackend::LocalBackend(std::filesystem::path root)
    : root_(std::move(root)),
      pin_(std::make_shared<const directory::RootPin>(root_text(root_))),
      handles_(std::make_shared<directory::ReadHandleCache>(read_handle_capacity())),
      dirs_(std::make_shared<directory::DurableDirectories>()) {
  (void)pin_->check();
}

std::expected<std::shared_ptr<const directory::ReadHandle>, BackendError> LocalBackend::read_handle(
    const ObjectName& name) const {
  const bool immutable = object_family_of(name.view()) == ObjectFamily::Tables;
  std::string key;
  if (immutable) {
    key = std::string(name.text());
    if (auto kept = handles_->find(key)) return kept;
  }
  auto object = open_existing_object(root_text(root_), name, O_RDONLY);
  if (!object) return std::unexpected(std::move(object.error()));
  struct stat st {};
  if (::fstat(object->fd.get(), &st) != 0) return std::unexpected(errno_error(errno, object->path));
  auto handle = std::make_shared<const directory::ReadHandle>(
      directory::ReadHandle{std::move(object->fd), static_cast<std::uint64_t>(st.st_size), std::move(object->path)});
  if (immutable) handles_->insert(key, handle);
  return handle;
}

std::expected<Bytes, BackendError> LocalBackend::read_object(const ObjectName& name) const {
  auto object = open_existing_object(root_text(root_), name, O_RDONLY);
  if (!object) return std::unexpected(std::move(object.error()));
  if (const auto largest = largest_object_bytes(name.view())) {
    struct stat st {};
    if (::fstat(object->fd.get(), &st) != 0) return std::unexpected(errno_error(errno, object->path));
    if (static_cast<std::uint64_t>(st.st_size) > *largest) {
      return std::unexpected(BackendError(BackendErrorKind::Corruption,
                                          "object path " + object->path + " is " + std::to_string(st.st_size) +
                                              " bytes, more than any object of its family holds"));
    }
  }
  auto bytes = directory::read_all(object->fd.get());
  if (!bytes) return std::unexpected(errno_error(bytes.error(), object->path));
  return std::move(*bytes);
}

std::expected<Bytes, BackendError> LocalBackend::read_range(const ObjectName& name, std::uint64_t offset,
                                                            std::uint64_t length) const {
  Bytes out;
  if (auto read = read_range_into(name, offset, length, out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<void, BackendError> LocalBackend::read_range_into(const ObjectName& name, std::uint64_t offset,
                                                                std::uint64_t length, Bytes& out) const {
  if (length > ~std::uint64_t{0} - offset) {
    return std::unexpected(BackendError(BackendErrorKind::InvalidRange,
                                        "range " + std::to_string(offset) + ".. overflows for object " + name.text()));
  }
  auto handle = read_handle(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const int fd = (*handle)->fd.get();
  const std::string& path = (*handle)->path;
  const std::uint64_t size = (*handle)->size;
  if (offset >= size) {
    out.clear();
    return {};
  }
  const std::uint64_t want = std::min(length, size - offset);
  // Only bytes past what `out` already held are zeroed first.
  out.resize(static_cast<std::size_t>(want));
  std::uint64_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(fd, out.data() + done, static_cast<std::size_t>(want - done),
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno, path));
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(static_cast<std::size_t>(done));
  return {};
}

std::expected<std::optional<MappedObjectRange>, BackendError> LocalBackend::map_range(const ObjectName& name,
                                                                                    std::uint64_t offset,
                                                                                    std::uint64_t length) const {
  if (object_family_of(name.view()) != ObjectFamily::Tables || length == 0) return std::optional<MappedObjectRange>();
  auto handle = read_handle(name);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const std::uint64_t size = (*handle)->size;
  if (offset > size || length > size - offset) {
    return std::unexpected(BackendError(BackendErrorKind::InvalidRange, "range " + std::to_string(offset) + "+" +
                                                                            std::to_string(length) +
                                                                            " exceeds object " + name.text()));
  }
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset - offset % page;
  const std::uint64_t span = length + (offset - start);
  // Pages are mapped as they are touched (the kernel maps the cached pages
  // around each fault), not all up front: a count that takes runs of blocks
  // from a table's index skips most of a span it mapped, and a walk through
  // every block pays no more either way.
  void* at = ::mmap(nullptr, static_cast<std::size_t>(span), PROT_READ, MAP_PRIVATE,
                    (*handle)->fd.get(), static_cast<off_t>(start));
  // A mapping refused (address space, a file system without mmap) leaves
  // the reader to its range reads.
  if (at == MAP_FAILED) return std::optional<MappedObjectRange>();
  std::shared_ptr<const void> owner(at, [span](const void* p) { ::munmap(const_cast<void*>(p), static_cast<std::size_t>(span)); });
  const BytesView bytes(static_cast<const std::uint8_t*>(at) + (offset - start), static_cast<std::size_t>(length));
  return std::optional<MappedObjectRange>(MappedObjectRange{std::move(owner), bytes});
}

BackendError LocalBackend::root_gone_or(BackendError failure) const {
  if (failure.kind() != BackendErrorKind::NotFound) return failure;
  if (auto pinned = pin_->check(); !pinned) return std::move(pinned.error());
  return failure;
}

std::expected<BackendMetadata, BackendError> LocalBackend::write_object(const ObjectName& name, BytesView bytes) {
  if (is_writer_lock(name)) return std::unexpected(writer_lock_refusal("write", name));
  if (auto pinned = pin_->check(); !pinned) return std::unexpected(std::move(pinned.error()));
  auto placed = place_object_file(root_text(root_), name, bytes, Placement::NoReplace, false, !pin_->pinned(), *dirs_);
  if (!placed) return std::unexpected(root_gone_or(std::move(placed.error().error)));
  return BackendMetadata{*placed, std::nullopt};
}

std::expected<DeleteOutcome, DeleteError> LocalBackend::delete_object(const ObjectName& name) {
  return std::move(delete_objects(std::span(&name, 1)).front());
}

// Every name is unlinked first; then each directory that lost an entry is
// synced once, and only then are emptied parents removed. A failed sync
// leaves every removal from that directory unconfirmed.
std::vector<std::expected<DeleteOutcome, DeleteError>> LocalBackend::delete_objects(std::span<const ObjectName> names) {
  std::vector<std::expected<DeleteOutcome, DeleteError>> out;
  out.reserve(names.size());
  const std::string root = root_text(root_);
  // The open directories by their path, and which answers a sync of each confirms.
  std::map<std::string, DirectoryChain> chains;
  std::map<std::string, std::vector<std::size_t>> removed_from;
  for (const ObjectName& name : names) {
    if (is_writer_lock(name)) {
      out.push_back(std::unexpected(DeleteError(name, DeleteErrorKind::FailedBeforeRemoval, writer_lock_refusal("delete", name))));
      continue;
    }
    handles_->forget(std::string(name.text()));
    const SplitName split = split_object_name(name);
    const std::string directory = join_path(root, split.directories, "");
    auto found = chains.find(directory);
    if (found == chains.end()) {
      auto chain = open_directory_chain(root, split.directories, false);
      if (!chain) {
        if (chain.error().kind() == BackendErrorKind::NotFound) {
          out.push_back(DeleteOutcome{name, true, PublishDurability::Durable});
        } else {
          out.push_back(std::unexpected(DeleteError(name, DeleteErrorKind::FailedBeforeRemoval, std::move(chain.error()))));
        }
        continue;
      }
      found = chains.emplace(directory, std::move(*chain)).first;
    }
    const int dir = found->second.leaf();
    const std::string path = join_path(root, split.directories, split.file);
    if (auto st = stat_object_file(dir, split.file, path); !st) {
      if (st.error().kind() == BackendErrorKind::NotFound) {
        out.push_back(DeleteOutcome{name, true, PublishDurability::Durable});
      } else {
        out.push_back(std::unexpected(DeleteError(name, DeleteErrorKind::FailedBeforeRemoval, std::move(st.error()))));
      }
      continue;
    }
    if (::unlinkat(dir, split.file.c_str(), 0) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        out.push_back(DeleteOutcome{name, true, PublishDurability::Durable});
      } else {
        out.push_back(std::unexpected(DeleteError(name, DeleteErrorKind::FailedBeforeRemoval, errno_error(err, path))));
      }
      continue;
    }
    removed_from[directory].push_back(out.size());
    out.push_back(DeleteOutcome{name, false, PublishDurability::Durable});
  }
  for (const auto& [directory, answers] : removed_from) {
    const DirectoryChain& chain = chains.at(directory);
    if (auto s = directory::sync_fd(chain.leaf()); !s) {
      for (std::size_t i : answers) {
        out[i] = std::unexpected(DeleteError(names[i], DeleteErrorKind::RemovedDurabilityUnconfirmed,
                                             errno_error(s.error(), directory)));
      }
      continue;
    }
    remove_empty_parent_directories(chain, *dirs_);
  }
  return out;
}

std::expected<BackendMetadata, BackendError> LocalBackend::object_metadata(const ObjectName& name) const {
  const std::string root = root_text(root_);
  const SplitName split = split_object_name(name);
  auto chain = open_directory_chain(root, split.directories, false);
  if (!chain) return std::unexpected(std::move(chain.error()));
  auto st = stat_object_file(chain->leaf(), split.file, join_path(root, split.directories, split.file));
  if (!st) return std::unexpected(std::move(st.error()));
  return BackendMetadata{static_cast<std::uint64_t>(st->st_size), std::nullopt};
}

std::expected<BackendMetadata, BackendError> LocalBackend::append_object(const ObjectName& name, BytesView bytes) {
  if (is_writer_lock(name)) return std::unexpected(writer_lock_refusal("append", name));
  if (auto pinned = pin_->check(); !pinned) return std::unexpected(std::move(pinned.error()));
  auto object = open_existing_object(root_text(root_), name, O_WRONLY | O_APPEND);
  if (!object) return std::unexpected(std::move(object.error()));
  if (auto w = directory::write_all(object->fd.get(), bytes); !w) {
    return std::unexpected(errno_error(w.error(), object->path));
  }
  struct stat st {};
  if (::fstat(object->fd.get(), &st) != 0) return std::unexpected(errno_error(errno, object->path));
  return BackendMetadata{static_cast<std::uint64_t>(st.st_size), std::nullopt};
}

std::expected<void, BackendError> LocalBackend::durable_sync(const ObjectName& name) {
  if (auto pinned = pin_->check(); !pinned) return std::unexpected(std::move(pinned.error()));
  auto object = open_existing_object(root_text(root_), name, O_RDONLY);
  if (!object) return std::unexpected(std::move(object.error()));
  if (auto s = directory::sync_fd(object->fd.get()); !s) return std::unexpected(errno_error(s.error(), object->path));
  if (auto s = directory::sync_fd(object->chain.leaf()); !s) {
    return std::unexpected(errno_error(s.error(), object->path + " (directory)"));
  }
  return {};
}

// A manifest staging makes every table it lists durable first, often a
// few of one level's directory: the directory is synced once for all of
// them rather than once each.
std::expected<void, BackendError> LocalBackend::durable_sync_all(std::span<const ObjectName> names) {
  if (names.size() < 2) return names.empty() ? std::expected<void, BackendError>{} : durable_sync(names.front());
  if (auto pinned = pin_->check(); !pinned) return std::unexpected(std::move(pinned.error()));
  // Each directory with the first object synced in it, which a failure of
  // the directory's sync names (as durable_sync does).
  struct Directory {
    std::vector<std::string> components;
    std::string object_path;
    Fd fd;
  };
  std::vector<Directory> directories;
  for (const ObjectName& name : names) {
    auto object = open_existing_object(root_text(root_), name, O_RDONLY);
    if (!object) return std::unexpected(std::move(object.error()));
    if (auto s = directory::sync_fd(object->fd.get()); !s) return std::unexpected(errno_error(s.error(), object->path));
    std::vector<std::string> components = split_object_name(name).directories;
    const bool seen = std::any_of(directories.begin(), directories.end(),
                                  [&](const Directory& d) { return d.components == components; });
    if (!seen) {
      directories.push_back(Directory{std::move(components), std::move(object->path), std::move(object->chain.fds.back())});
    }
  }
  for (const Directory& d : directories) {
    if (auto s = directory::sync_fd(d.fd.get()); !s) {
      return std::unexpected(errno_error(s.error(), d.object_path + " (directory)"));
    }
  }
  return {};
}

std::expected<std::unique_ptr<ObjectAppender>, BackendError> LocalBackend::open_append(const ObjectName& name,
                                                                                       std::uint64_t start_position) {
  if (is_writer_lock(name)) return std::unexpected(writer_lock_refusal("append", name));
  if (auto pinned = pin_->check(); !pinned) return std::unexpected(std::move(pinned.error()));
  auto object = open_existing_object(root_text(root_), name, O_WRONLY);
  if (!object) return std::unexpected(std::move(object.error()));
  return std::make_unique<LocalAppender>(std::move(object->fd), start_position, std::move(object->path), pin_);
}

std::expected<PublishOutcome, PublishError> LocalBackend::publish_object(const ObjectName& name, BytesView bytes,
                                                                         PublishMode mode) {
  if (is_writer_lock(name)) {
    return std::unexpected(
        PublishError(name, PublishErrorKind::FailedBeforeVisibility, writer_lock_refusal("publish", name)));
  }
  if (auto pinned = pin_->check(); !pinned) {
    return std::unexpected(PublishError(name, PublishErrorKind::FailedBeforeVisibility, std::move(pinned.error())));
  }
  const bool durable = mode != PublishMode::NonDurable;
  const Placement placement = mode == PublishMode::Create ? Placement::NoReplace : Placement::Replace;
  if (placement == Placement::Replace) handles_->forget(std::string(name.text()));
  auto placed = place_object_file(root_text(root_), name, bytes, placement, durable, !pin_->pinned(), *dirs_);
  if (!placed) {
    PlaceFailure& failure = placed.error();
    failure.error = root_gone_or(std::move(failure.error));
    const PublishErrorKind kind = failure.exists    ? PublishErrorKind::PreconditionFailed
                                  : failure.visible ? PublishErrorKind::VisibleDurabilityUnconfirmed
                                                    : PublishErrorKind::FailedBeforeVisibility;
    return std::unexpected(PublishError(name, kind, std::move(failure.error)));
  }
  return PublishOutcome{name, BackendMetadata{*placed, std::nullopt},
                        durable ? PublishDurability::Durable : PublishDurability::NonDurable};
}

std::expected<PublishOutcome, PublishError> LocalBackend::link_object(const ObjectName& source,
                                                                      const ObjectName& target) {
  if (auto refused = writer_lock_pair_refusal("link", source, target)) return std::unexpected(std::move(*refused));
  return std::unexpected(PublishError::unsupported(target, BackendCapability::DurableLink));
}

std::expected<PublishOutcome, PublishError> LocalBackend::publish_durable_copy(const ObjectName& source,
                                                                            const ObjectName& target) {
  const ObjectCopy copy{source, target};
  return std::move(publish_durable_copies(std::span(&copy, 1)).front());
}

// Every copy is linked first; then each directory that gained a name is
// synced once (with any directory made for it). A failed sync leaves every
// link into that directory visible but unconfirmed.
std::vector<std::expected<PublishOutcome, PublishError>> LocalBackend::publish_durable_copies(
    std::span<const ObjectCopy> copies) {
  std::vector<std::expected<PublishOutcome, PublishError>> out;
  out.reserve(copies.size());
  const std::string root = root_text(root_);
  std::map<std::string, DirectoryChain> targets;
  std::map<std::string, std::vector<std::size_t>> linked_into;
  for (const ObjectCopy& copy : copies) {
    const ObjectName& source = copy.source;
    const ObjectName& target = copy.target;
    auto fail = [&](PublishErrorKind kind, BackendError error) {
      out.push_back(std::unexpected(PublishError(target, kind, std::move(error))));
    };
    if (auto refused = writer_lock_pair_refusal("copy", source, target)) {
      out.push_back(std::unexpected(std::move(*refused)));
      continue;
    }
    if (auto pinned = pin_->check(); !pinned) {
      fail(PublishErrorKind::FailedBeforeVisibility, std::move(pinned.error()));
      continue;
    }
    const SplitName from = split_object_name(source);
    const SplitName to = split_object_name(target);
    auto from_chain = open_directory_chain(root, from.directories, false);
    if (!from_chain) {
      fail(PublishErrorKind::FailedBeforeVisibility, std::move(from_chain.error()));
      continue;
    }
    const std::string from_path = join_path(root, from.directories, from.file);
    auto st = stat_object_file(from_chain->leaf(), from.file, from_path);
    if (!st) {
      fail(PublishErrorKind::FailedBeforeVisibility, std::move(st.error()));
      continue;
    }
    const std::string directory = join_path(root, to.directories, "");
    auto found = targets.find(directory);
    if (found == targets.end()) {
      auto to_chain = open_directory_chain(root, to.directories, true, !pin_->pinned());
      if (!to_chain) {
        fail(PublishErrorKind::FailedBeforeVisibility, root_gone_or(std::move(to_chain.error())));
        continue;
      }
      found = targets.emplace(directory, std::move(*to_chain)).first;
    }
    const std::string to_path = join_path(root, to.directories, to.file);
    if (::linkat(from_chain->leaf(), from.file.c_str(), found->second.leaf(), to.file.c_str(), 0) != 0) {
      const int err = errno;
      if (err == EEXIST) {
        fail(PublishErrorKind::PreconditionFailed,
             BackendError(BackendErrorKind::AlreadyExists, "object " + target.text() + " already exists"));
      } else if (err == EXDEV || err == EMLINK || err == EPERM || err == EOPNOTSUPP) {
        // The names cannot share the file here: write the bytes instead.
        out.push_back(ObjectBackend::publish_durable_copy(source, target));
      } else {
        fail(PublishErrorKind::FailedBeforeVisibility, errno_error(err, to_path));
      }
      continue;
    }
    linked_into[directory].push_back(out.size());
    out.push_back(PublishOutcome{target, BackendMetadata{static_cast<std::uint64_t>(st->st_size), std::nullopt},
                                 PublishDurability::Durable});
  }
  // The bytes are already durable; the new names and any directory made
  // for them are made so now.
  for (const auto& [directory, answers] : linked_into) {
    if (auto s = dirs_->sync_path(targets.at(directory), root); !s) {
      for (std::size_t i : answers) {
        out[i] = std::unexpected(PublishError(copies[i].target, PublishErrorKind::VisibleDurabilityUnconfirmed, s.error()));
      }
    }
  }
  return out;
}

std::expected<std::unique_ptr<WriterLockGuard>, BackendError> LocalBackend::acquire_writer_lock(
    const ObjectName& lock) {
  const ObjectName expected = writer_lock_object_name();
  if (lock != expected) {
    return std::unexpected(BackendError(BackendErrorKind::InvalidObjectName,
                                        "single-writer lock must use object " + expected.text() + ", got " +
                                            lock.text()));
  }
  if (auto pinned = pin_->check(); !pinned) return std::unexpected(std::move(pinned.error()));
  const std::string root = root_text(root_);
  const SplitName split = split_object_name(expected);
  auto chain = open_directory_chain(root, split.directories, true);
  if (!chain) return std::unexpected(std::move(chain.error()));
  const int dir = chain->leaf();
  const std::string path = join_path(root, split.directories, split.file);
  struct stat st {};
  if (::fstatat(dir, split.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(BackendError(BackendErrorKind::Corruption, "writer lock path " + path + " is a symlink"));
    }
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(BackendError(BackendErrorKind::Corruption, "writer lock path " + path + " is not a file"));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(errno_error(errno, path));
  }
  Fd fd(::openat(dir, split.file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) {
      return std::unexpected(BackendError(BackendErrorKind::Corruption, "writer lock path " + path + " is a symlink"));
    }
    return std::unexpected(errno_error(err, path));
  }
  // An open-file-description lock belongs to this open of the file, not to
  // the process: a second open in this same process is refused as well.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;
  if (::fcntl(fd.get(), F_OFD_SETLK, &whole) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      return std::unexpected(BackendError(BackendErrorKind::AlreadyExists, "writer lock is held by another opener"));
    }
    return std::unexpected(errno_error(err, path));
  }
  auto guard = std::make_unique<LocalWriterLockGuard>(std::move(fd));
  // A database directory made by this open survives a crash from here on.
  if (auto synced = chain->sync_created(root); !synced) return std::unexpected(std::move(synced.error()));
  // Leftovers are cleared only in a directory known to be a database; a new
  // one has none, and nothing of anyone else's is ever removed.
  if (holds_manifest()) {
    if (auto cleared = remove_temporary_files(); !cleared) return std::unexpected(std::move(cleared.error()));
  }
  return guard;
}

bool LocalBackend::is_temporary_file_name(std::string_view file) {
  if (!file.ends_with(kTemporaryFileSuffix)) return false;
  file.remove_suffix(kTemporaryFileSuffix.size());
  // Counter, salt and process id, from the end.
  const auto take_field = [&file](bool (*accept)(char), std::size_t exact) -> bool {
    const auto dot = file.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view field = file.substr(dot + 1);
    if (!all_of_class(field, accept) || (exact != 0 && field.size() != exact)) return false;
    file = file.substr(0, dot);
    return true;
  };
  if (!take_field(is_decimal, 0) || !take_field(is_lower_hex, 8) || !take_field(is_decimal, 0)) return false;
  if (!file.ends_with(kObjectFileSuffix)) return false;
  file.remove_suffix(kObjectFileSuffix.size());
  return all_of_class(file, is_name_byte) && file != "." && file != "..";
}

std::filesystem::path resolve_database_root(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec) || ec) return path;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return path;
  return canonical;
}

BackendHandle new_object_backend(BackendChoice choice, const std::filesystem::path& root) {
  if (choice == BackendChoice::LocalDirectory) return std::make_shared<LocalBackend>(root);
  return new_memory_backend();
}

}  // namespace velmor::storage
