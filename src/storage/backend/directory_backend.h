#pragma once
// LocalBackend: the object backend of a durable database. Every object is one
// file under the database directory: each component of its name a directory,
// the last one a file named after it with the suffix ".object@" appended
// ("manifest/current" lives in "<root>/manifest/current.object@"). Files
// without that suffix are not objects and listings skip them. Symbolic links
// anywhere under the root are refused, never followed.
//
// Paths are built only from validated object names (no empty, "." or ".."
// component, a closed byte set), and every step below the root is opened with
// O_NOFOLLOW relative to its parent directory, so no name can reach outside
// the root.
//
// Durability on Linux:
// - publish_object writes a temporary file beside the target (its name ends
//   with ".tmp@", so listings skip it), syncs it, renames it into place and
//   syncs the directory (and every directory the publication created). Create
//   never replaces an existing object: it answers precondition_failed.
// - durable_sync syncs the file and its directory entry; durable_sync_all
//   syncs every file, then each of their directories once.
// - delete_object unlinks the file and syncs its directory: the outcome is
//   Durable.
// - write_object never replaces an object (AlreadyExists); its bytes appear
//   whole or not at all, but are not synced (the directories it created
//   are). A crash may leave the name with fewer bytes until durable_sync.
// - read_range keeps the files of table objects open (a quarter of the
//   process's open-file limit, from 64 to kReadHandleCapacity of them), since
//   they never change once in place; a delete or replacement through the
//   backend closes the name's handle.
// - An append handle (open_append) writes at its running position, so it
//   can fill space reserved ahead (reserve: allocated with posix_fallocate,
//   reading as zeros) and give the unused rest back (cut: ftruncate). Its
//   sync is a data sync: the file's entry is durable since its publication.
// - acquire_writer_lock takes an open-file-description lock on locks/writer,
//   so a second opener in this process is refused as well as one in another
//   process; the lock is released when the guard is dropped. Once the lock is
//   held, and when the directory holds the database manifest, the temporary
//   files an interrupted publication left behind are removed (nobody else
//   may be writing then): only inside the family folders, and only files
//   named exactly as a publication names them.
// - Only the family folders directly below the root ("manifest", "wal", ...)
//   are the database's: listings, pruning and that cleanup never enter any
//   other entry of the directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "storage/backend/object_backend.h"

namespace velmor::storage {

namespace directory {
class RootPin;
class ReadHandleCache;
class DurableDirectories;
struct ReadHandle;
}  // namespace directory

class LocalBackend final : public ObjectBackend {
 public:
  // ReadObject..AppendObject (bits 0-6), DurablePublish (9), DurableSync (11),
  // SingleWriterLock (12).
  static constexpr CapabilityMask kCapabilities = 0x1A7F;
  static constexpr std::string_view kObjectFileSuffix = ".object@";
  static constexpr std::string_view kTemporaryFileSuffix = ".tmp@";
  static constexpr std::size_t kReadHandleCapacity = 1024;

  explicit LocalBackend(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  CapabilityMask capabilities() const override { return kCapabilities; }
  std::expected<Bytes, BackendError> read_object(const ObjectName& name) const override;
  std::expected<Bytes, BackendError> read_range(const ObjectName& name, std::uint64_t offset,
                                                std::uint64_t length) const override;
  std::expected<void, BackendError> read_range_into(const ObjectName& name, std::uint64_t offset,
                                                    std::uint64_t length, Bytes& out) const override;
  // Table objects only (they never change once named): a private read-only
  // mapping of the range, its pages read in at once.
  std::expected<std::optional<MappedObjectRange>, BackendError> map_range(const ObjectName& name,
                                                                          std::uint64_t offset,
                                                                          std::uint64_t length) const override;
  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& name, BytesView bytes) override;
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& name) override;
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& prefix) const override;
  std::expected<BackendMetadata, BackendError> object_metadata(const ObjectName& name) const override;
  std::uint64_t prune_empty_directories(const ObjectPrefix& prefix) override;
  std::expected<std::unique_ptr<WriterLockGuard>, BackendError> acquire_writer_lock(const ObjectName& lock) override;
  std::expected<BackendMetadata, BackendError> append_object(const ObjectName& name, BytesView bytes) override;
  std::expected<void, BackendError> durable_sync(const ObjectName& name) override;
  std::expected<void, BackendError> durable_sync_all(std::span<const ObjectName> names) override;
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& name,
                                                                           std::uint64_t start_position) override;
  bool reserves_append_space() const override { return true; }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& name, BytesView bytes,
                                                             PublishMode mode) override;
  std::expected<PublishOutcome, PublishError> link_object(const ObjectName& source,
                                                          const ObjectName& target) override;
  // Links the source file under the target name (its bytes were synced when
  // it was published and are never changed), then syncs the target's
  // directories. Falls back to writing the bytes when the two names cannot
  // share a file (another file system, a link count at its limit).
  std::expected<PublishOutcome, PublishError> publish_durable_copy(const ObjectName& source,
                                                                   const ObjectName& target) override;
  bool copies_share_bytes() const override { return true; }
  // The same links and unlinks, with one sync per directory for the whole batch.
  std::vector<std::expected<PublishOutcome, PublishError>> publish_durable_copies(
      std::span<const ObjectCopy> copies) override;
  std::vector<std::expected<DeleteOutcome, DeleteError>> delete_objects(std::span<const ObjectName> names) override;

  // Removes the leftover temporary files in the family folders; gives the
  // count. acquire_writer_lock calls it once the lock is held, when the
  // directory holds the manifest.
  std::expected<std::uint64_t, BackendError> remove_temporary_files();
  // Whether "manifest/current" has its file under the root.
  bool holds_manifest() const;
  // Whether `file` is named as a publication names its temporary files:
  // an object file's name, ".<pid>.<8 hex digits>.<counter>", then ".tmp@".
  static bool is_temporary_file_name(std::string_view file);

  // The record of directories whose entries durable publications synced.
  const directory::DurableDirectories& durable_directories() const { return *dirs_; }

 private:
  // The open file of `name`: kept in the cache for a table object, opened
  // for this one read otherwise.
  std::expected<std::shared_ptr<const directory::ReadHandle>, BackendError> read_handle(const ObjectName& name) const;
  // A write's failure, or the root's own when the root went away meanwhile
  // (which names the directory as removed or replaced while open).
  BackendError root_gone_or(BackendError failure) const;

  std::filesystem::path root_;
  std::shared_ptr<const directory::RootPin> pin_;
  std::shared_ptr<directory::ReadHandleCache> handles_;
  std::shared_ptr<directory::DurableDirectories> dirs_;
};

// The database directory as the engine open uses it: a symbolic link is
// replaced by its canonical target; anything else (or a failed lookup) is
// kept exactly as given.
std::filesystem::path resolve_database_root(const std::filesystem::path& path);

// What a directory holds, as the open of a database decides from it.
enum class DatabaseDirectoryState : std::uint8_t {
  Missing = 0,     // nothing at the path
  Empty = 1,       // an empty directory
  Database = 2,    // the database manifest's file is there
  Unfinished = 3,  // a creation cut short before its manifest: only the lock
                   // folder and file, and the manifest folder with temporary files
  Foreign = 4,     // anything else: a directory that is not a database's
  ManifestLost = 5,  // objects in the family folders but no manifest: a
                     // damaged database, which its open reports
};

// Looks only at the root's own entries and the manifest's file; a symbolic
// link or non-directory at `root` fails as the directory chain does.
std::expected<DatabaseDirectoryState, BackendError> database_directory_state(const std::filesystem::path& root);

// Which backend an open builds: the local directory backend over a database
// root (the durable open) or a fresh, empty in-memory backend.
enum class BackendChoice : std::uint8_t { LocalDirectory = 0, Memory = 1 };

// A shared handle over the chosen backend; `root` is used by LocalDirectory
// only (resolve it first with resolve_database_root).
BackendHandle new_object_backend(BackendChoice choice, const std::filesystem::path& root = {});

}  // namespace velmor::storage
