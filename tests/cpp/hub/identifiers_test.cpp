/*
 * Checks the text rules for dataset names, hub branch names and object paths, down to the exact
 * error wording. Each test runs a table of inputs through a small helper that turns a parse result
 * into "ok" or its message. Several inputs break two rules at once, so the tables also fix which
 * rule is reported first.
 */
#include <gtest/gtest.h>

#include "hub/protocol/identifiers.h"

namespace velmor::hub::protocol {
namespace {

std::string slug_message(std::string_view text) {
  auto r = parse_dataset_name(text);
  return r ? "ok" : r.error().message();
}

std::string branch_message(std::string_view text) {
  auto r = parse_hub_branch_name(text);
  return r ? "ok" : r.error().message();
}

std::string path_message(std::string_view text) {
  auto r = parse_object_path(text);
  return r ? "ok" : r.error().message();
}

TEST(DatasetNames, RulesApplyInOrder) {
  // A leading dash is reported before a bad character (-A), and a bad character before a double
  // dash (My--data). Offsets count bytes, and the message quotes the whole two-byte character
  // found at offset 4.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(64, 'a'), "ok"},
      {std::string(65, 'a'), "dataset name is 65 characters; max is 64"},
      {"", "dataset name is empty"},
      {"my--data", "dataset name must not contain `--`"},
      {"My--data", "dataset name contains invalid character `M` at byte offset 0"},
      {"-x", "dataset name must not start with `-`"},
      {"-A", "dataset name must not start with `-`"},
      {"x-", "dataset name must not end with `-`"},
      {"-", "dataset name must not start with `-`"},
      {"data\xc3\xa9", "dataset name contains invalid character `\xc3\xa9` at byte offset 4"},
      {"data_set", "dataset name contains invalid character `_` at byte offset 4"},
      {"a-b-9", "ok"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(slug_message(text), expected) << text;
}

TEST(HubBranchNames, SegmentsAreSlugs) {
  std::string long_valid;
  while (long_valid.size() < 255) long_valid += long_valid.empty() ? "a" : "/a";
  // The loop starts with one byte and adds two per turn, 1 + 2 * 127 = 255, so it lands exactly on
  // the limit. An even limit would be overshot by one.
  ASSERT_EQ(long_valid.size(), 255u);
  // Length comes before content, so 256 capital letters give the size message. Segments are then
  // judged from the left: A//b fails on A before its empty segment is reached. The offset in a
  // segment message counts from the start of that segment, hence 0 for Dev in main/Dev.
  const std::pair<std::string, std::string> cases[] = {
      {"main", "ok"},
      {"release/stable", "ok"},
      {"team-a/exp-1/run-3", "ok"},
      {long_valid, "ok"},
      {std::string(256, 'A'), "branch name is 256 bytes; max is 255"},
      {"", "branch name is empty"},
      {"a//b", "branch name must not contain `//` (empty segment)"},
      {"A//b", "invalid segment `A`: dataset name contains invalid character `A` at byte offset 0"},
      {"/a", "branch name must not start with `/`"},
      {"a/", "branch name must not end with `/`"},
      {"main/Dev", "invalid segment `Dev`: dataset name contains invalid character `D` at byte offset 0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(branch_message(text), expected) << text;
}

TEST(ObjectPaths, RelativeForwardSlashedAndWithoutTraversal) {
  // Two dots are refused as a whole segment, while one or three dots pass. The inputs with a NUL
  // give their length explicitly, since a plain literal would stop there: the second would shrink
  // to "a/" and fail as an empty segment instead.
  const std::pair<std::string, std::string> cases[] = {
      {"control/bundle.json", "ok"},
      {"a/./b", "ok"},
      {"a/.../b", "ok"},
      {"a/../b", "object path must not contain `..` segment (directory traversal)"},
      {"..", "object path must not contain `..` segment (directory traversal)"},
      {"a/", "object path contains empty segment (`//`)"},
      {"a//b", "object path contains empty segment (`//`)"},
      {std::string("a\\b\0", 4), "object path must not contain backslash (use forward slash)"},
      {std::string("a/\0/../b", 8), "object path contains NUL byte at offset 2"},
      {"/etc/passwd", "object path must not start with `/`"},
      {"", "object path is empty"},
      {std::string(4096, 'a'), "ok"},
      {std::string(4097, 'a'), "object path is 4097 bytes; max is 4096"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(path_message(text), expected) << text;
}

}  // namespace
}  // namespace velmor::hub::protocol
