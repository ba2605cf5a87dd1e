/*
 * Counts the table objects that writers and sweeps hold by name, so that neither role takes a name
 * the other has. Retaining updates the registry first and the guard's own list second, each under
 * its own mutex and never both at once; releasing empties the list first and then undoes the
 * counts.
 */
#include "storage/lifecycle/background/inflight_table_objects.h"

#include <exception>

namespace velmor::storage {
namespace {

// Sets `flag` when the scope it guards is left by an exception: the state
// it protects may be half-updated.
class PoisonInflightOnUnwind {
 public:
  explicit PoisonInflightOnUnwind(bool& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonInflightOnUnwind() {
    // Compared with the count at construction, so an exception already in flight when the scope
    // was entered does not poison.
    if (std::uncaught_exceptions() > exceptions_) flag_ = true;
  }

 private:
  bool& flag_;
  int exceptions_;
};

}  // namespace

std::shared_ptr<InflightTableObjects> new_inflight_table_objects() {
  return std::make_shared<InflightTableObjects>();
}

InflightGuard::~InflightGuard() { release_inflight_guard(*this); }

bool InflightGuard::retain(std::string name) { return retain_inflight_table_object(*this, std::move(name)); }

std::vector<std::string> InflightGuard::names() const {
  std::lock_guard lock(mutex_);
  // Agrees with the release, which skips a poisoned guard.
  return poisoned_ ? std::vector<std::string>{} : names_;
}

bool retain_inflight_table_object(InflightGuard& guard, std::string name) {
  if (guard.registry_) {
    InflightTableObjects& registry = *guard.registry_;
    std::lock_guard lock(registry.mutex);
    if (!registry.poisoned) {
      PoisonInflightOnUnwind poison(registry.poisoned);
      const auto held = registry.counts.find(name);
      if (guard.role_ == InflightGuard::Role::Sweep) {
        // Any count refuses the claim, including one from another sweep or from this guard itself.
        if (held != registry.counts.end()) return false;
        registry.swept.insert(name);
        registry.counts.emplace(name, 1);
      } else {
        if (registry.swept.contains(name)) return false;
        std::uint64_t& count = held != registry.counts.end() ? held->second : registry.counts[name];
        // Stays at the maximum instead of wrapping to 0.
        if (count != UINT64_MAX) ++count;
      }
    }
  }
  std::lock_guard lock(guard.mutex_);
  if (guard.poisoned_) return true;
  PoisonInflightOnUnwind poison(guard.poisoned_);
  guard.names_.push_back(std::move(name));
  return true;
}

void release_inflight_guard(InflightGuard& guard) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(guard.mutex_);
    if (guard.poisoned_) return;
    // Taking the list leaves the guard empty, so a second release, such as the destructor's after
    // an explicit one, lowers nothing twice.
    names.swap(guard.names_);
  }
  if (!guard.registry_) return;
  InflightTableObjects& registry = *guard.registry_;
  for (const std::string& name : names) {
    std::lock_guard lock(registry.mutex);
    if (registry.poisoned) continue;
    auto it = registry.counts.find(name);
    if (it == registry.counts.end()) continue;
    // The last holder removes the entry, since a sweep's claim tests for presence and not for a
    // count of 0. Two writers on one name go 2, 1, gone.
    if (it->second <= 1) {
      registry.counts.erase(it);
    } else {
      --it->second;
    }
    if (guard.role_ == InflightGuard::Role::Sweep) registry.swept.erase(name);
  }
}

std::vector<std::string> tracked_object_names_snapshot(InflightTableObjects& registry) {
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> names;
  if (registry.poisoned) return names;
  names.reserve(registry.counts.size());
  for (const auto& [name, count] : registry.counts) names.push_back(name);
  return names;
}

}  // namespace velmor::storage
