#pragma once
// What one engine commit of a data write reports back to its caller: the
// commit's own facts plus how many of the caller's mutations were puts and
// deletes. Rows the commit adds to register a new space are not counted, so
// the counts always describe the caller's request alone.

#include <cstdint>
#include <optional>

#include "engine/persistence/storage_access.h"

namespace velmor::engine {

struct CommitReceipt {
  std::uint64_t version = 0;                  // the commit version
  std::uint64_t timestamp = 0;                // the commit timestamp; reads as of it see this commit
  std::optional<std::uint64_t> committed_at;  // wall-clock microseconds, when storage dated the commit
  Durability durability = Durability::NotDurable;  // the durability the commit reached
  std::uint64_t put_count = 0;
  std::uint64_t delete_count = 0;

  friend bool operator==(const CommitReceipt&, const CommitReceipt&) = default;
};

// The receipt of a commit with the caller's mutation counts.
inline CommitReceipt commit_receipt(const CommitPoint& point, std::uint64_t put_count, std::uint64_t delete_count) {
  return CommitReceipt{point.version, point.timestamp, point.committed_at, point.durability, put_count,
                       delete_count};
}

}  // namespace velmor::engine
