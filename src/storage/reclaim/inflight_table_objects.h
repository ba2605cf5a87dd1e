#pragma once
// The table objects being written or moved right now. A writer that builds
// table objects without the runtime mutex (a rewrite's outputs) registers
// each name before its first byte reaches the store and keeps the guard
// until the object is installed in a branch state under the mutex: every
// reclamation step treats a registered name as referenced, so an output
// that is listed before it is installed is never taken for garbage.
//
// Shared between threads; the set's own mutex is held only inside these calls.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::storage {

class InflightTableObjects : public std::enable_shared_from_this<InflightTableObjects> {
 public:
  // Releases its names when it goes.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release();
    const std::vector<std::string>& names() const { return names_; }

   private:
    friend class InflightTableObjects;
    std::shared_ptr<InflightTableObjects> owner_;
    std::vector<std::string> names_;
  };

  // Registers every name (a name registered twice needs both guards gone).
  Guard retain(std::vector<std::string> names);
  bool contains(std::string_view name) const;
  // The registered names, ascending.
  std::vector<std::string> names() const;

 private:
  void release(const std::vector<std::string>& names);

  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

using InflightTableObjectsPtr = std::shared_ptr<InflightTableObjects>;
inline InflightTableObjectsPtr new_inflight_table_objects() { return std::make_shared<InflightTableObjects>(); }

}  // namespace velmor::storage
