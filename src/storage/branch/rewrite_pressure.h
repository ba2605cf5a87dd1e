#pragma once
// RewritePressure: a branch's strongest call for a rewrite of its tables;
// and the memo of its level part that the branch state keeps for the
// admission every commit passes.

#include <cstdint>
#include <optional>

#include "storage/errors/lifecycle_enums.h"

namespace velmor::storage {

// A branch's strongest rewrite pressure, as the branch state reports it.
struct RewritePressure {
  std::uint64_t score = 0;
  std::uint64_t tables = 0;
  std::uint64_t bytes = 0;
  PressureSeverity severity = PressureSeverity::None;
  bool on_level = true;       // a table level; otherwise an inherited layer
  std::uint8_t level = 0;     // on a level
  std::uint64_t layer = 0;    // on an inherited layer: its index

  friend bool operator==(const RewritePressure&, const RewritePressure&) = default;
};

// The level part of a branch's rewrite pressure as last graded, with what it
// was graded from. It depends on nothing else: the level tables (told by
// their list's revision), the level count, and the retained-history window
// with, where one is set, the branch's newest version.
struct LevelPressureMemo {
  bool graded = false;
  std::uint64_t levels_revision = 0;
  std::uint64_t max_level_count = 0;
  std::optional<std::uint64_t> window;
  std::optional<std::uint64_t> newest;  // none without a window
  std::optional<RewritePressure> pressure;
};

}  // namespace velmor::storage
