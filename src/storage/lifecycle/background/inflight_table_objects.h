#pragma once
// Registries of table objects in flight. A flush or rewrite registers the
// names of the table objects it writes, so the table-object sweep spares
// them until the task ends; a sweep claims the names it moves, so no output
// with one of those names is published meanwhile.
//
// A sweep's claim and a writer's registration exclude each other, decided
// under the registry's mutex: a sweep cannot claim a name a writer holds,
// and a writer cannot register a name a sweep holds. Without that, a writer
// whose output name already exists (a leftover of an earlier attempt) could
// take the object over while a sweep that judged it unreachable moves it
// away, and a manifest would then list an object that is gone.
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
#include <set>
#include <string>
#include <vector>

namespace velmor::storage {

struct InflightTableObjects {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, std::uint64_t> counts;  // byte-wise order, shorter first
  std::set<std::string> swept;                  // claimed by a sweep (also counted)
};

class InflightGuard {
 public:
  // A writer's guard registers the outputs it writes; a sweep's claims the
  // objects it moves.
  enum class Role : std::uint8_t { Writer, Sweep };
  explicit InflightGuard(std::shared_ptr<InflightTableObjects> registry, Role role = Role::Writer)
      : registry_(std::move(registry)), role_(role) {}
  ~InflightGuard();
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;

  // Counts `name` in the registry and remembers it for the guard's end;
  // false (and nothing counted) where the other role holds it.
  bool retain(std::string name);
  // The names this guard registered, in registration order.
  std::vector<std::string> names() const;
  const std::shared_ptr<InflightTableObjects>& registry() const { return registry_; }

 private:
  friend void release_inflight_guard(InflightGuard& guard);
  friend bool retain_inflight_table_object(InflightGuard& guard, std::string name);
  std::shared_ptr<InflightTableObjects> registry_;
  Role role_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::vector<std::string> names_;
};

std::shared_ptr<InflightTableObjects> new_inflight_table_objects();
// A writer's guard registers `name` unless a sweep holds it; a sweep's guard
// claims it unless anyone else holds it. False when refused.
bool retain_inflight_table_object(InflightGuard& guard, std::string name);
// Releases the guard's names now (its end does the same; a second release
// finds nothing left).
void release_inflight_guard(InflightGuard& guard);
// Every name of the registry, in key order; empty when poisoned.
std::vector<std::string> tracked_object_names_snapshot(InflightTableObjects& registry);

}  // namespace velmor::storage
