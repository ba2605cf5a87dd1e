#pragma once
// The commit a write made, as the outputs report it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/text_cursor.h"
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

  // The longest text write_to gives for this commit, and the writing itself
  // through a cursor with that much room, for records that write a commit
  // among their own members in one piece.
  std::size_t longest_text() const;
  void write_to(json::TextCursor& text) const;

  friend bool operator==(const CommitInfo&, const CommitInfo&) = default;
};

}  // namespace velmor::executor
