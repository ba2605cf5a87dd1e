/*
 * Builds two small lists: the nonzero level counts, and a directory with its ancestors, deepest
 * first.
 */
#include "storage/base/level_summary.h"

#include <algorithm>

namespace velmor::storage {
namespace {

std::size_t component_count(std::string_view path) {
  if (path.empty()) return 0;
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

}  // namespace

std::vector<LevelTableCount> summarize_inherited_levels(std::vector<std::uint64_t> counts) {
  std::vector<LevelTableCount> out;
  for (std::size_t index = 1; index < counts.size(); ++index) {
    if (counts[index] == 0) continue;
    // Tested after the zero skip, so an empty level past 255 passes, while a nonzero one panics
    // before the cast could truncate its index.
    if (index > 255) velmor::panic("branch level fits in u8");
    out.push_back(LevelTableCount{counts[index], static_cast<std::uint8_t>(index)});
  }
  return out;
}

std::vector<std::string> removable_parent_directories(std::string_view relative_directory) {
  std::vector<std::string> out;
  std::string_view path = relative_directory;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // For a/b/c/ this yields a/b/c, then a/b, and stops at a. Two components guarantee a slash, so
  // rfind finds one and the path shrinks every round.
  while (component_count(path) >= 2) {
    out.emplace_back(path);
    path = path.substr(0, path.rfind('/'));
  }
  return out;
}

}  // namespace velmor::storage
