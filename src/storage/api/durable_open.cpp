#include "storage/api/durable_open.h"

#include <sys/stat.h>

namespace velmor::storage {

namespace {

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

}  // namespace

std::expected<void, StorageApiError> reject_legacy_layout(const std::filesystem::path& path) {
  if (regular_file_at(path / "velmor.toml") || regular_file_at(path / "MANIFEST")) {
    return std::unexpected(
        StorageApiError{StorageApiError::IncompatibleLayout{"directory holds a pre-V1 database layout"}});
  }
  return {};
}

std::expected<std::pair<RuntimeDescriptor, std::unique_ptr<StorageRuntime>>, StorageApiError> open_durable_runtime(
    const OpenOptions& options, BackendHandle backend) {
  (void)backend;
  if (auto ok = validate_storage_config(options); !ok) return std::unexpected(ok.error());
  return std::unexpected(StorageApiError{
      StorageApiError::UnsupportedCapability{"durable_local", "durable databases are not available in this build"}});
}

}  // namespace velmor::storage
