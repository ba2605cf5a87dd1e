#pragma once
// The commit a write made, as the outputs report it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/persistence/storage_access.h"

namespace velmor::executor {

struct CommitInfo {
  std::uint64_t version = 0;                  // the commit version
  std::uint64_t timestamp = 0;                // microseconds since the Unix epoch
  std::optional<std::uint64_t> committed_at{};  // null when the commit records none
  // The durability the commit reached, written under its name.
  engine::Durability durability = engine::Durability::NotDurable;
  std::uint64_t put_count = 0;
  std::uint64_t delete_count = 0;

  void write(std::string& out) const;

  friend bool operator==(const CommitInfo&, const CommitInfo&) = default;
};

}  // namespace velmor::executor
