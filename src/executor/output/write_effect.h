#pragma once
// What one write did.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::executor {

enum class WriteEffectKind : std::uint8_t { Created, Updated, Deleted, Unchanged, NotFound };

std::string_view wire_name(WriteEffectKind value);

struct WriteEffect {
  bool applied = false;  // the write changed stored data
  WriteEffectKind kind = WriteEffectKind::Unchanged;
  bool matched = false;  // the write found an existing target
  std::uint64_t affected_count = 0;

  void write(std::string& out) const;

  friend bool operator==(const WriteEffect&, const WriteEffect&) = default;
};

}  // namespace velmor::executor
