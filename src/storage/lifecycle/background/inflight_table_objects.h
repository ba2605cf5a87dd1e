#pragma once
// Registries of table objects in flight. A flush or rewrite registers the
// names of the table objects it writes, so the table-object sweep spares
// them until the task ends; a sweep registers the names it acts on, so no
// output with one of those names is published meanwhile.
//
// A name's count is how many live guards registered it (twice by one guard
// counts twice). A guard releases its names when it is dropped. Readers
// take a copy of the names; nobody keeps a registry locked.
//
// A registry or guard whose update failed half-way is poisoned: a poisoned
// registry skips counting (and reads as empty), a poisoned guard drops the
// names it is given and releases nothing. None of this is reported.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmor::storage {

struct InflightTableObjects {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, std::uint64_t> counts;  // byte-wise order, shorter first
};

class InflightGuard {
 public:
  explicit InflightGuard(std::shared_ptr<InflightTableObjects> registry) : registry_(std::move(registry)) {}
  ~InflightGuard();
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;

  // Counts `name` in the registry and remembers it for the guard's end.
  void retain(std::string name);
  // The names this guard registered, in registration order.
  std::vector<std::string> names() const;
  const std::shared_ptr<InflightTableObjects>& registry() const { return registry_; }

 private:
  friend void release_inflight_guard(InflightGuard& guard);
  friend void retain_inflight_table_object(InflightGuard& guard, std::string name);
  std::shared_ptr<InflightTableObjects> registry_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::vector<std::string> names_;
};

std::shared_ptr<InflightTableObjects> new_inflight_table_objects();
void retain_inflight_table_object(InflightGuard& guard, std::string name);
// Releases the guard's names now (its end does the same; a second release
// finds nothing left).
void release_inflight_guard(InflightGuard& guard);
// Every name of the registry, in key order; empty when poisoned.
std::vector<std::string> tracked_object_names_snapshot(InflightTableObjects& registry);

}  // namespace velmor::storage
