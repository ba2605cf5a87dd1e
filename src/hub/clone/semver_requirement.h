#pragma once
// Semantic-version requirements as bundles state them: comparators joined by
// commas, all of which must hold. A comparator is =, >, >=, <, <=, ~ or ^
// (none means ^) before a version whose minor and patch may be left out or
// written as a wildcard, or a lone wildcard.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::hub::clone {

struct SemVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // empty: a release
};

std::expected<SemVersion, std::string> parse_version(std::string_view text);

struct Comparator {
  enum class Op : std::uint8_t { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret, Wildcard };
  Op op = Op::Caret;
  std::uint64_t major = 0;
  std::optional<std::uint64_t> minor, patch;
  std::string pre;
};

struct VersionRequirement {
  std::vector<Comparator> comparators;
  bool matches(const SemVersion& version) const;
};

std::expected<VersionRequirement, std::string> parse_requirement(std::string_view text);

}  // namespace velmor::hub::clone
