#pragma once
// A file layer that plays a power loss. Installed under the directory
// backend (storage/backend/file_io.h), it keeps, for every file it saw
// written, the bytes the last sync made durable, and for every directory
// the entries its last sync made durable; everything else the disk holds
// is not yet synced. crash_image() writes, into a fresh directory, what a
// power loss at that moment could leave: the unsynced changes dropped,
// kept, or torn (each 512-byte sector of a file old or new in any mix, so
// pages land in any order and unwritten extensions read as zeros; the size
// anywhere between the synced and the current one; each unsynced entry of a
// directory, a new name or a removed or replaced one, there or not).
//
// The layer serialises every call it sees, so an image taken from a hook
// (on_call, before the call runs) sees no write half done. It keys files by
// device, inode and birth time, so hard links share their state, and a file
// given the inode of a removed or replaced one (which a directory's durable
// entries may still name) is a file of its own.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/backend/file_io.h"
#include "storage/base/bytes.h"

namespace velmor::storage::testing {

// What becomes of the writes and entries not yet synced: all lost, all
// kept, written back in order and cut at a point (a torn tail: the sectors
// before it new, the rest as synced, the size anywhere between), or each
// sector new or old in any mix (pages in any order, holes left as zeros).
enum class CrashFate : std::uint8_t { DropUnsynced, KeepUnsynced, TornTail, Torn };

inline const char* crash_fate_name(CrashFate fate) {
  switch (fate) {
    case CrashFate::DropUnsynced: return "drop";
    case CrashFate::KeepUnsynced: return "keep";
    case CrashFate::TornTail: return "torn tail";
    case CrashFate::Torn: return "torn";
  }
  return "?";
}

class PowerLossLayer final : public FileIo {
 public:
  // The database directory whose crash images are taken; the layer is
  // installed for the whole process while it lives.
  explicit PowerLossLayer(std::filesystem::path root) : root_(std::move(root)) { previous_ = exchange_file_io(this); }
  ~PowerLossLayer() override { exchange_file_io(previous_); }
  PowerLossLayer(const PowerLossLayer&) = delete;
  PowerLossLayer& operator=(const PowerLossLayer&) = delete;

  // Runs before every call the layer sees, with the call's number (from 0),
  // under the layer's lock: a crash point.
  void on_call(std::function<void(std::uint64_t)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Completed data syncs (fdatasync, the log's own sync), counted.
  std::uint64_t data_syncs() const {
    std::lock_guard lock(mutex_);
    return data_syncs_;
  }
  // Whether every file under `folder` of the root holds exactly the bytes
  // its last sync made durable: nothing written there is waiting for a sync.
  bool folder_synced(const std::string& folder) const {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / folder, ec)) {
      const std::optional<Seen> seen = seen_at(AT_FDCWD, entry.path().c_str());
      if (!seen || !S_ISREG(seen->mode)) continue;
      const auto found = durable_files_.find(seen->id);
      if (found == durable_files_.end()) continue;  // not written while the layer watched
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const Bytes now = read_fd(fd, seen->size);
      ::close(fd);
      if (now != found->second) return false;
    }
    return true;
  }

  // What a power loss now could leave of the root, written into `target`
  // (which must not exist). Safe from a hook, or while nothing writes.
  void crash_image(const std::filesystem::path& target, CrashFate fate, std::uint64_t seed) {
    std::lock_guard lock(mutex_);
    std::mt19937_64 rng(seed);
    std::filesystem::create_directories(target);
    const std::optional<Seen> root = seen_at(AT_FDCWD, root_.c_str());
    if (!root) return;
    image_directory(root_.string(), root->id, target, fate, rng);
  }

  ssize_t write(int fd, const void* data, std::size_t length) override {
    std::lock_guard lock(mutex_);
    before_call();
    note_write(fd, ::lseek(fd, 0, SEEK_CUR));
    return ::write(fd, data, length);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
    std::lock_guard lock(mutex_);
    before_call();
    note_write(fd, offset);
    return ::pwrite(fd, data, length, offset);
  }
  int fsync(int fd) override {
    std::lock_guard lock(mutex_);
    before_call();
    if (::fsync(fd) != 0) return -1;
    note_sync(fd);
    return 0;
  }
  int fdatasync(int fd) override {
    std::lock_guard lock(mutex_);
    before_call();
    if (::fdatasync(fd) != 0) return -1;
    note_sync(fd);
    ++data_syncs_;
    return 0;
  }
  int ftruncate(int fd, off_t size) override {
    std::lock_guard lock(mutex_);
    before_call();
    note_write(fd, 1);
    return ::ftruncate(fd, size);
  }
  int fallocate(int fd, off_t offset, off_t length) override {
    std::lock_guard lock(mutex_);
    before_call();
    note_write(fd, 1);
    return ::posix_fallocate(fd, offset, length);
  }
  // The zeros change no byte the file reads; the sync after them makes the
  // file durable as it stands, appends written before it included. Not
  // counted with the data syncs, which count the log's own.
  int fill_zeros(int fd, off_t offset, off_t length) override {
    std::lock_guard lock(mutex_);
    before_call();
    note_write(fd, 1);
    const int err = FileIo::fill_zeros(fd, offset, length);
    if (err == 0) note_sync(fd);
    return err;
  }

 private:
  // A file: its device and inode, and its birth time, which tells it from an
  // earlier file that had the inode (zero where the file system keeps none).
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t born_seconds = 0;
    std::uint32_t born_nanoseconds = 0;
    auto operator<=>(const Identity&) const = default;
    bool born_known() const { return born_seconds != 0 || born_nanoseconds != 0; }
  };
  struct Seen {
    Identity id;
    mode_t mode = 0;
    std::uint64_t size = 0;
  };
  struct Entry {
    Identity id;
    bool directory = false;
  };
  using Entries = std::map<std::string, Entry>;

  // The file at `path` below `dir` ("" for `dir` itself), a final link not
  // followed; none when it is gone.
  static std::optional<Seen> seen_at(int dir, const char* path) {
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | (path[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(dir, path, flags, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &sx) != 0) return std::nullopt;
    Seen seen;
    seen.id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    seen.id.inode = sx.stx_ino;
    if ((sx.stx_mask & STATX_BTIME) != 0) {
      seen.id.born_seconds = sx.stx_btime.tv_sec;
      seen.id.born_nanoseconds = sx.stx_btime.tv_nsec;
    }
    seen.mode = sx.stx_mode;
    seen.size = sx.stx_size;
    return seen;
  }

  void before_call() {
    if (hook_) hook_(calls_);
    ++calls_;
  }

  // A file first seen by a write was made since the layer came: nothing of
  // it is durable yet. Where the file system keeps no birth time, a file
  // written from offset 0 while empty is taken for a new file that took the
  // inode of a removed one.
  void note_write(int fd, off_t offset) {
    const std::optional<Seen> seen = seen_at(fd, "");
    if (!seen || !S_ISREG(seen->mode)) return;
    auto found = durable_files_.find(seen->id);
    if (found == durable_files_.end()) {
      durable_files_.emplace(seen->id, Bytes{});
    } else if (!seen->id.born_known() && seen->size == 0 && offset == 0) {
      found->second.clear();
    }
  }

  void note_sync(int fd) {
    const std::optional<Seen> seen = seen_at(fd, "");
    if (!seen) return;
    if (S_ISDIR(seen->mode)) {
      const int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dup >= 0) durable_dirs_[seen->id] = list_fd(dup);
      return;
    }
    if (!S_ISREG(seen->mode)) return;
    // The writer's descriptor may be write-only: read through a fresh open
    // of the same file.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return;
    durable_files_[seen->id] = read_fd(reader, seen->size);
    ::close(reader);
  }

  // Takes the descriptor.
  static Entries list_fd(int fd) {
    Entries out;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return out;
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::optional<Seen> seen = seen_at(::dirfd(dir), e->d_name);
      if (!seen) continue;
      out[name] = Entry{seen->id, S_ISDIR(seen->mode)};
    }
    ::closedir(dir);
    return out;
  }

  static Bytes read_fd(int fd, std::uint64_t size) {
    Bytes out(size);
    std::uint64_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    out.resize(done);
    return out;
  }

  static std::optional<Bytes> read_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    Bytes out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out = read_fd(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    return out;
  }

  void image_directory(const std::string& source, Identity id, const std::filesystem::path& target, CrashFate fate,
                       std::mt19937_64& rng) {
    Entries current;
    if (!source.empty()) {
      const int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) current = list_fd(fd);
    }
    const auto durable_found = durable_dirs_.find(id);
    const Entries durable = durable_found == durable_dirs_.end() ? Entries{} : durable_found->second;
    std::map<std::string, int> names;
    for (const auto& [name, e] : current) names[name] |= 1;
    for (const auto& [name, e] : durable) names[name] |= 2;
    for (const auto& [name, seen] : names) {
      const auto now = current.find(name);
      const auto then = durable.find(name);
      std::optional<Entry> chosen;
      bool from_now = false;
      if (now != current.end() && then != durable.end() && now->second.id == then->second.id) {
        chosen = now->second;
        from_now = true;
      } else {
        const bool keep_new = fate == CrashFate::KeepUnsynced || (fate != CrashFate::DropUnsynced && rng() % 2 == 0);
        if (keep_new && now != current.end()) {
          chosen = now->second;
          from_now = true;
        } else if (!keep_new && then != durable.end()) {
          chosen = then->second;
        }
      }
      if (!chosen) continue;
      const std::string child_source = from_now ? source + "/" + name : std::string();
      const std::filesystem::path child_target = target / name;
      if (chosen->directory) {
        std::filesystem::create_directory(child_target);
        image_directory(child_source, chosen->id, child_target, fate, rng);
      } else {
        write_image_file(child_target, image_file(chosen->id, child_source, fate, rng));
      }
    }
  }

  Bytes image_file(Identity id, const std::string& source, CrashFate fate, std::mt19937_64& rng) {
    const auto found = durable_files_.find(id);
    std::optional<Bytes> now = source.empty() ? std::nullopt : read_path(source);
    if (found == durable_files_.end()) return now.value_or(Bytes{});  // never written through the layer
    const Bytes& then = found->second;
    if (!now || fate == CrashFate::DropUnsynced) return then;
    if (fate == CrashFate::KeepUnsynced) return *now;
    const std::uint64_t low = std::min(then.size(), now->size());
    const std::uint64_t high = std::max(then.size(), now->size());
    std::uint64_t size = high;
    // A file cut shorter (ftruncate) has its old size or its new one: the
    // size changes as one step. A file that grew may have any size between
    // as its writes reached the disk.
    const bool shrunk = now->size() < then.size();
    switch (shrunk ? rng() % 2 : rng() % 3) {
      case 0: size = low; break;
      case 1: size = high; break;
      default: size = low + (high == low ? 0 : rng() % (high - low + 1)); break;
    }
    Bytes out(size, 0);
    constexpr std::uint64_t kSector = 512;
    // A torn tail takes the new bytes up to a sector where writeback stopped.
    const std::uint64_t stop = high == 0 ? 0 : (rng() % (high / kSector + 1)) * kSector;
    for (std::uint64_t at = 0; at < size; at += kSector) {
      const bool fresh = fate == CrashFate::TornTail ? at < stop : rng() % 2 == 0;
      const Bytes& from = fresh ? *now : then;
      const std::uint64_t end = std::min(size, at + kSector);
      for (std::uint64_t i = at; i < end && i < from.size(); ++i) out[i] = from[i];
    }
    return out;
  }

  // Sparse: runs of zeros are left as holes, so reserved log space costs
  // the image nothing.
  static void write_image_file(const std::filesystem::path& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    constexpr std::size_t kPage = 4096;
    for (std::size_t at = 0; at < bytes.size(); at += kPage) {
      const std::size_t n = std::min(kPage, bytes.size() - at);
      bool zero = true;
      for (std::size_t i = 0; i < n && zero; ++i) zero = bytes[at + i] == 0;
      if (!zero) (void)::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at));
    }
    (void)::ftruncate(fd, static_cast<off_t>(bytes.size()));
    ::close(fd);
  }

  std::filesystem::path root_;
  FileIo* previous_ = nullptr;
  mutable std::recursive_mutex mutex_;
  std::function<void(std::uint64_t)> hook_;
  std::uint64_t calls_ = 0;
  std::uint64_t data_syncs_ = 0;
  std::map<Identity, Bytes> durable_files_;
  std::map<Identity, Entries> durable_dirs_;
};

}  // namespace velmor::storage::testing
