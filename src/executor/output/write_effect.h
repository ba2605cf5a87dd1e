#pragma once
// What one write did.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/text_cursor.h"

namespace velmor::executor {

enum class WriteEffectKind : std::uint8_t { Created, Updated, Deleted, Unchanged, NotFound };

std::string_view wire_name(WriteEffectKind value);

struct WriteEffect {
  bool applied = false;  // the write changed stored data
  WriteEffectKind kind = WriteEffectKind::Unchanged;
  bool matched = false;  // the write found an existing target
  std::uint64_t affected_count = 0;

  void write(std::string& out) const;

  // The longest text write_to gives, and the writing itself through a cursor
  // with that much room, for records that write an effect among their own
  // members in one piece.
  static constexpr std::size_t kLongestName = 9;  // "unchanged", "not_found"
  static constexpr std::size_t kLongestText =
      std::string_view(R"({"applied":false,"kind":"","matched":false,"affected_count":})").size() + kLongestName +
      json::kLongestU64;
  void write_to(json::TextCursor& text) const;

  friend bool operator==(const WriteEffect&, const WriteEffect&) = default;
};

}  // namespace velmor::executor
