#include "storage/backend/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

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

FileIo& file_io() {
  FileIo* layer = installed.load(std::memory_order_acquire);
  return layer != nullptr ? *layer : system_file_io();
}

FileIo* exchange_file_io(FileIo* layer) { return installed.exchange(layer, std::memory_order_acq_rel); }

}  // namespace velmor::storage
