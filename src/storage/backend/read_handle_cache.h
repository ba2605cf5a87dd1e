#pragma once
// Open read handles of the directory backend's immutable objects.
//
// A table object never changes once it is in place (it is published under a
// fresh name and only ever deleted), so its file may stay open: a block read
// is then one pread instead of opening the database root, every directory
// on the way and the file, and closing them again. The cache holds at most
// `capacity` handles, dropping the least recently used. The backend forgets
// a name whenever it deletes or replaces that object, so a later object of
// the same name is opened afresh. A file removed behind the backend's back
// stays readable through a handle already open, as it would for any reader
// holding it.
//
// Any thread may use the cache; its mutex is held only to look up, insert or
// drop an entry, never across a read.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "storage/backend/directory_files.h"

namespace velmor::storage::directory {

struct ReadHandle {
  Fd fd;
  std::uint64_t size = 0;  // the file's length when it was opened
  std::string path;        // for messages
};

class ReadHandleCache {
 public:
  explicit ReadHandleCache(std::size_t capacity) : capacity_(capacity) {}

  // The open handle of `name`, or null; a hit becomes the most recent.
  std::shared_ptr<const ReadHandle> find(const std::string& name);
  // Keeps `handle` for `name` (replacing any), dropping the oldest beyond
  // capacity. A reader still holding a dropped handle keeps it open.
  void insert(const std::string& name, std::shared_ptr<const ReadHandle> handle);
  void forget(const std::string& name);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const ReadHandle> handle;
    std::list<std::string>::iterator recency;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<std::string> recency_;  // most recent first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmor::storage::directory
