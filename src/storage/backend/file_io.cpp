/*
 * Forwards writes, size changes and syncs to the system unless another layer is installed. Callers
 * reach the current layer through file_io(), which reads one process-wide atomic pointer that
 * exchange_file_io swaps. Each method is a single forwarded call except fill_zeros, which loops
 * over writes and then syncs.
 */
#include "storage/backend/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>

namespace velmor::storage {
namespace {

FileIo& system_file_io() {
  static FileIo io;
  return io;
}

std::atomic<FileIo*> installed{nullptr};

}  // namespace

ssize_t FileIo::write(int fd, const void* data, std::size_t length) { return ::write(fd, data, length); }

ssize_t FileIo::pwrite(int fd, const void* data, std::size_t length, off_t offset) {
  return ::pwrite(fd, data, length, offset);
}

int FileIo::fsync(int fd) { return ::fsync(fd); }

int FileIo::fdatasync(int fd) { return ::fdatasync(fd); }

int FileIo::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }

int FileIo::fallocate(int fd, off_t offset, off_t length) { return ::posix_fallocate(fd, offset, length); }

int FileIo::fill_zeros(int fd, off_t offset, off_t length) {
  static const std::array<unsigned char, 256 * 1024> zeros{};
  const off_t end = offset + length;
  for (off_t at = offset; at < end;) {
    // The last part is cut to fit: 600 KiB goes out as 256, 256 and 88 KiB, or in more steps when
    // a write comes back short.
    const auto part = static_cast<std::size_t>(std::min<off_t>(end - at, static_cast<off_t>(zeros.size())));
    const ssize_t n = ::pwrite(fd, zeros.data(), part, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += n;
  }
  // Opening through /proc gives a new open file description; dup would share the one behind `fd`,
  // and with it the record of which write-back errors were already reported.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int sync_fd = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
  // Without a descriptor of its own the zeros wait for the next sync of the
  // file, which then writes them too: slower once, never wrong.
  if (sync_fd < 0) return 0;
  int err = 0;
  while (::fdatasync(sync_fd) != 0) {
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  ::close(sync_fd);
  return err;
}

FileIo& file_io() {
  FileIo* layer = installed.load(std::memory_order_acquire);
  return layer != nullptr ? *layer : system_file_io();
}

FileIo* exchange_file_io(FileIo* layer) { return installed.exchange(layer, std::memory_order_acq_rel); }

}  // namespace velmor::storage
