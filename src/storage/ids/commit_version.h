#pragma once
// CommitVersion numbers the commits of one database: versions start at 1 and
// rise by one per commit across all branches. 0 never names a commit; it is
// still a representable value (reads use it as "before any commit").

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace velmor::storage {

struct CommitVersion {
  std::uint64_t value = 0;

  constexpr CommitVersion() = default;
  constexpr explicit CommitVersion(std::uint64_t v) : value(v) {}

  static constexpr CommitVersion max() { return CommitVersion{~std::uint64_t{0}}; }

  // Plain decimal, no separators or padding.
  std::string to_string() const { return std::to_string(value); }
  // CommitVersion(n)
  std::string debug_string() const;

  constexpr auto operator<=>(const CommitVersion&) const = default;
  constexpr bool operator==(const CommitVersion&) const = default;
};

// Appends the decimal text of `version` to `sink`.
void format_commit_version(CommitVersion version, std::string& sink);

}  // namespace velmor::storage

template <>
struct std::hash<velmor::storage::CommitVersion> {
  std::size_t operator()(const velmor::storage::CommitVersion& v) const noexcept {
    return std::hash<std::uint64_t>{}(v.value);
  }
};
