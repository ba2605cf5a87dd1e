#pragma once
// Small gatherings that several storage layers share. Every helper returns a
// new owned list in its input's order (an ordered map: ascending key order),
// leaves duplicates in place and reports no errors; texts and byte strings are
// copied, row handles are shared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/panic.h"

namespace velmor::storage {

// One entry of a level summary: how many tables a level holds.
struct LevelTableCount {
  std::uint64_t table_count = 0;
  std::uint8_t level = 0;
  bool operator==(const LevelTableCount&) const = default;
};

// Shared row handles of an in-memory table's ordered map (values carry `row`
// and `sequence`), in key order; with a bound, only entries inserted before it.
template <class Map>
auto collect_row_handles(const Map& map, std::optional<std::uint64_t> sequence_bound) {
  std::vector<decltype(map.begin()->second.row)> rows;
  for (const auto& [key, entry] : map) {
    if (sequence_bound && entry.sequence >= *sequence_bound) continue;
    rows.push_back(entry.row);
  }
  return rows;
}

// One entry per non-empty level above level 0 (level 0 overlaps and is held
// apart by the read view), ascending.
template <class Levels>
std::vector<LevelTableCount> summarize_own_levels(const Levels& levels) {
  std::vector<LevelTableCount> out;
  std::size_t index = 0;
  for (const auto& level : levels) {
    if (index > 0 && !level.empty()) {
      if (index > 255) velmor::panic("branch level fits in u8");
      out.push_back(LevelTableCount{static_cast<std::uint64_t>(level.size()), static_cast<std::uint8_t>(index)});
    }
    ++index;
  }
  return out;
}

// One entry per level above level 0 whose summed inherited count is nonzero.
std::vector<LevelTableCount> summarize_inherited_levels(std::vector<std::uint64_t> counts);

// References to the table descriptors, level by level, whose lowest commit
// version is at or below `version`.
template <class Levels>
auto collect_tables_at_or_below_version(const Levels& levels, std::uint64_t version) {
  using Descriptor = std::remove_cvref_t<decltype(*levels.begin()->begin())>;
  std::vector<const Descriptor*> out;
  for (const auto& level : levels) {
    for (const auto& descriptor : level) {
      if (descriptor.commit_min <= version) out.push_back(&descriptor);
    }
  }
  return out;
}

// Copies of the names of a name-keyed map that begin with `prefix` byte for
// byte (an empty prefix keeps every name), in map order.
template <class Map>
std::vector<std::string> collect_names_with_prefix(const Map& objects, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& [name, value] : objects) {
    const std::string_view n = name;
    if (n.size() >= prefix.size() && n.substr(0, prefix.size()) == prefix) out.emplace_back(n);
  }
  return out;
}

// The directory of a deleted object and its ancestors, nearest first, while
// they have at least two components: a level directory yields itself and its
// branch directory, never the family directory.
std::vector<std::string> removable_parent_directories(std::string_view relative_directory);

}  // namespace velmor::storage
