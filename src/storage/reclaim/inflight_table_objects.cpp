/*
 * Counts how many live guards hold each object name under one mutex, so a name stays listed until
 * its last guard lets go.
 */
#include "storage/reclaim/inflight_table_objects.h"

namespace velmor::storage {

InflightTableObjects::Guard& InflightTableObjects::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Overwriting the names still held would leave their counts raised for good.
    release();
    owner_ = std::move(other.owner_);
    names_ = std::move(other.names_);
  }
  return *this;
}

// Repeat calls do nothing, because the first clears the owner.
void InflightTableObjects::Guard::release() {
  if (owner_) owner_->release(names_);
  owner_.reset();
  names_.clear();
}

InflightTableObjects::Guard InflightTableObjects::retain(std::vector<std::string> names) {
  {
    std::lock_guard lock(mutex_);
    // A name listed twice counts twice; release walks the same list.
    for (const auto& name : names) ++counts_[name];
  }
  Guard guard;
  guard.owner_ = shared_from_this();
  guard.names_ = std::move(names);
  return guard;
}

void InflightTableObjects::release(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  for (const auto& name : names) {
    auto found = counts_.find(name);
    if (found == counts_.end()) continue;
    // Two holders: 2 to 1 keeps the name, 1 to 0 erases it, so presence means held.
    if (--found->second == 0) counts_.erase(found);
  }
}

bool InflightTableObjects::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return counts_.find(name) != counts_.end();
}

std::vector<std::string> InflightTableObjects::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(counts_.size());
  for (const auto& [name, count] : counts_) out.push_back(name);
  return out;
}

}  // namespace velmor::storage
