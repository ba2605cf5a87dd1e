#pragma once
// Names and paths that cross the hub protocol: dataset names (slugs), hub
// branch names (slugs joined by "/") and the paths of objects inside a
// bundle. Each rule returns the first failure in a fixed order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::hub::protocol {

struct DatasetNameError {
  enum class Kind : std::uint8_t { Empty, TooLong, InvalidCharacter, LeadingHyphen, TrailingHyphen, DoubleHyphen };
  Kind kind = Kind::Empty;
  std::size_t length = 0;       // TooLong
  std::string character;        // InvalidCharacter: the character as UTF-8
  std::size_t offset = 0;       // InvalidCharacter
  std::string message() const;
  bool operator==(const DatasetNameError&) const = default;
};

struct BranchNameError {
  enum class Kind : std::uint8_t { Empty, TooLong, LeadingSlash, TrailingSlash, EmptySegment, InvalidSegment };
  Kind kind = Kind::Empty;
  std::size_t length = 0;         // TooLong
  std::string segment;            // InvalidSegment
  DatasetNameError segment_error; // InvalidSegment
  std::string message() const;
  bool operator==(const BranchNameError&) const = default;
};

struct ObjectPathError {
  enum class Kind : std::uint8_t { Empty, TooLong, LeadingSlash, Backslash, ParentSegment, EmptySegment, NulByte };
  Kind kind = Kind::Empty;
  std::size_t length = 0;  // TooLong
  std::size_t offset = 0;  // NulByte
  std::string message() const;
  bool operator==(const ObjectPathError&) const = default;
};

inline constexpr std::size_t kMaxDatasetNameBytes = 64;
inline constexpr std::size_t kMaxHubBranchNameBytes = 255;
inline constexpr std::size_t kMaxObjectPathBytes = 4096;

std::expected<void, DatasetNameError> validate_slug(std::string_view text);
std::expected<std::string, DatasetNameError> parse_dataset_name(std::string_view text);
std::expected<std::string, BranchNameError> parse_hub_branch_name(std::string_view text);
std::expected<std::string, ObjectPathError> parse_object_path(std::string_view text);

}  // namespace velmor::hub::protocol
