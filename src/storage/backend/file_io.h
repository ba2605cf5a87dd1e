#pragma once
// The file calls through which the directory backend changes and syncs the
// bytes of its files: writes, size changes and syncs. They are the calls a
// crash can cut short or undo, so they go through one interface that a test
// layer can sit under (to keep every write not yet synced apart and decide
// at a chosen crash point what survives). The process uses the system's own
// calls unless a layer is installed.
//
// Each call answers as the system call it stands for: the byte count or -1
// with errno set; fallocate answers 0 or the error number, as
// posix_fallocate does.

#include <sys/types.h>

#include <cstddef>

namespace velmor::storage {

class FileIo {
 public:
  virtual ~FileIo() = default;
  virtual ssize_t write(int fd, const void* data, std::size_t length);
  virtual ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset);
  virtual int fsync(int fd);  // files and directories
  virtual int fdatasync(int fd);
  virtual int ftruncate(int fd, off_t size);
  virtual int fallocate(int fd, off_t offset, off_t length);
  // Writes zeros over [offset, offset + length) of allocated space and syncs
  // the file's data; 0 or the error number. The sync goes through a
  // descriptor of its own: a sync reports a write-back error once to each
  // open descriptor, and a failed sync here may be that of other bytes
  // written back with the zeros, which a later sync through `fd` (or any
  // other descriptor) must still report. The zeros change no byte the file
  // reads (allocated space reads as zeros), so a layer that keeps the
  // file's contents may pass the call on whole; it is one call, to fail or
  // to crash at as a whole.
  virtual int fill_zeros(int fd, off_t offset, off_t length);
};

// The installed layer, or the system's calls.
FileIo& file_io();

// Installs `layer` for the whole process (nullptr: the system's calls again)
// and gives the one it replaces. For tests, between databases: a file
// written under one layer and synced under another is seen by neither whole.
FileIo* exchange_file_io(FileIo* layer);

}  // namespace velmor::storage
