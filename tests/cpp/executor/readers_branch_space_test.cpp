// Readers of the branch and space commands.

#include <gtest/gtest.h>

#include "executor/command/records/branch_commands.h"
#include "executor/command/records/space_commands.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;

// Runs the branch and space readers on object and array arguments and compares the fields or the
// refusal messages. A branch command names its branches explicitly and needs them, whereas a space
// command has an optional branch in the first position and, except for SpaceList, a required space
// in the second. That leading optional field explains the lengths reported for short arrays. Two
// fields have defaults, the merge strategy and the force flag, and the tests check that each
// applies when the field is left out.
TEST(BranchReaders, BranchListHasNoFields) {
  expect_accepted(CommandKind::BranchList, {"{}", "[]"});
  expect_refusals({
      {CommandKind::BranchList, R"({"branch": "main"})", "unknown field `branch`, there are no fields"},
      {CommandKind::BranchList, R"(["main"])", "invalid length 1, expected 0 elements in sequence"},
  });
}

TEST(BranchReaders, SingleBranchCommandsNeedTheBranch) {
  for (CommandKind kind : {CommandKind::BranchGet, CommandKind::BranchCreate, CommandKind::BranchDelete}) {
    // An empty branch name passes the reader, which looks only at presence and type.
    expect_accepted(kind, {R"({"branch": ""})", R"(["feature"])"});
    expect_refusals({
        {kind, "{}", "missing field `branch`"},
        {kind, R"({"branch": null})", "invalid type: null, expected a string"},
        {kind, R"({"space": "s"})", "unknown field `space`, expected `branch`"},
        {kind, R"(["a", "b"])", "invalid length 2, expected 1 element in sequence"},
    });
  }
  // The message for a short array contains the command's name, so it cannot be part of the shared
  // table in the loop.
  EXPECT_EQ(read_error(CommandKind::BranchGet, "[]"),
            "invalid length 0, expected struct variant Command::BranchGet with 1 element");
  EXPECT_EQ(read_error(CommandKind::BranchDelete, "[]"),
            "invalid length 0, expected struct variant Command::BranchDelete with 1 element");
  // Spaces and letter case survive, so the reader neither trims nor normalises the name.
  EXPECT_EQ(read_ok<cmd::BranchCreate>(CommandKind::BranchCreate, R"({"branch": " F "})").branch, " F ");
}

TEST(BranchReaders, DiffTimestampIsOptional) {
  // The keys are given in reverse, so matching them by order instead of by name would swap the two
  // branches.
  auto d = read_ok<cmd::BranchDiff>(CommandKind::BranchDiff, R"({"branch_b": "b", "branch_a": "a", "at_timestamp": null})");
  EXPECT_EQ(d.branch_a, "a");
  EXPECT_EQ(d.branch_b, "b");
  EXPECT_FALSE(d.at_timestamp);
  EXPECT_EQ(read_ok<cmd::BranchDiff>(CommandKind::BranchDiff, R"(["a", "b", 5])").at_timestamp, 5u);
  // A second at_timestamp is a duplicate even though the first was null. With ["a"] the missing
  // branch_b is at position 1, which is the length reported.
  expect_refusals({
      {CommandKind::BranchDiff, R"({"branch_a": "a", "branch_b": "b", "at_timestamp": null, "at_timestamp": 5})",
       "duplicate field `at_timestamp`"},
      {CommandKind::BranchDiff, R"({"branch_b": "b"})", "missing field `branch_a`"},
      {CommandKind::BranchDiff, R"({"branch_a": "a"})", "missing field `branch_b`"},
      {CommandKind::BranchDiff, R"(["a"])", "invalid length 1, expected struct variant Command::BranchDiff with 3 elements"},
      {CommandKind::BranchDiff, R"(["a", "b", 1, 2])", "invalid length 4, expected 3 elements in sequence"},
      {CommandKind::BranchDiff, R"({"at": 1})", "unknown field `at`, expected one of `branch_a`, `branch_b`, `at_timestamp`"},
  });
}

TEST(BranchReaders, ForkCommands) {
  // Version 0 is a valid number and must not be taken for a missing version.
  auto v = read_ok<cmd::BranchForkAtVersion>(CommandKind::BranchForkAtVersion, R"({"source": "s", "branch": "b", "version": 0})");
  EXPECT_EQ(v.source, "s");
  EXPECT_EQ(v.branch, "b");
  EXPECT_EQ(v.version, 0u);
  auto t = read_ok<cmd::BranchForkAtTimestamp>(CommandKind::BranchForkAtTimestamp, R"(["s", "b", 17])");
  EXPECT_EQ(t.timestamp, 17u);
  auto c = read_ok<cmd::BranchForkCurrent>(CommandKind::BranchForkCurrent, R"(["s", "b"])");
  EXPECT_EQ(c.source, "s");
  EXPECT_EQ(c.branch, "b");
  // Two wordings cover bad numbers: -1 is an integer outside the unsigned range and so an invalid
  // value, while 1.5 is not an integer and so an invalid type. Keys are case-sensitive, so
  // "Source" is unknown. An unknown key is also reported ahead of missing fields, as the last case
  // shows.
  expect_refusals({
      {CommandKind::BranchForkAtVersion, R"({"version": 1})", "missing field `source`"},
      {CommandKind::BranchForkAtVersion, R"({"source": "s", "version": 1})", "missing field `branch`"},
      {CommandKind::BranchForkAtVersion, R"({"source": "s", "branch": "b"})", "missing field `version`"},
      {CommandKind::BranchForkAtVersion, R"({"source": "s", "branch": "b", "version": -1})",
       "invalid value: integer `-1`, expected u64"},
      {CommandKind::BranchForkAtVersion, R"({"source": "s", "branch": "b", "version": 1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {CommandKind::BranchForkAtTimestamp, R"(["s", "b"])",
       "invalid length 2, expected struct variant Command::BranchForkAtTimestamp with 3 elements"},
      {CommandKind::BranchForkCurrent, R"({"Source": "s"})", "unknown field `Source`, expected `source` or `branch`"},
      {CommandKind::BranchForkCurrent, R"(["s"])",
       "invalid length 1, expected struct variant Command::BranchForkCurrent with 2 elements"},
      {CommandKind::BranchForkCurrent, R"(["s", "b", "c"])", "invalid length 3, expected 2 elements in sequence"},
      {CommandKind::BranchForkAtTimestamp, R"({"timestamp": 1, "x": 1})",
       "unknown field `x`, expected one of `source`, `branch`, `timestamp`"},
  });
}

TEST(BranchReaders, MergeAndPreviewStrategyDefaultsToStrict) {
  for (CommandKind kind : {CommandKind::BranchMerge, CommandKind::BranchPreview}) {
    // The name is needed only for the short-array message, the one text that differs between the
    // two commands.
    const std::string name = kind == CommandKind::BranchMerge ? "BranchMerge" : "BranchPreview";
    // The strategy may be left out but not set to null, in either form. Repeating it is refused
    // even when both values agree.
    expect_refusals({
        {kind, R"({"target": "t"})", "missing field `source`"},
        {kind, R"({"source": "s"})", "missing field `target`"},
        {kind, R"({"source": "s", "target": "t", "strategy": null})", "invalid type: null, expected string or map"},
        {kind, R"({"source": "s", "target": "t", "strategy": "strict", "strategy": "strict"})",
         "duplicate field `strategy`"},
        {kind, R"(["s", "t", null])", "invalid type: null, expected string or map"},
        {kind, R"(["s", "t", "strict", 1])", "invalid length 4, expected 3 elements in sequence"},
        {kind, R"({"x": 1})", "unknown field `x`, expected one of `source`, `target`, `strategy`"},
    });
    EXPECT_EQ(read_error(kind, R"(["s"])"), "invalid length 1, expected struct variant Command::" + name + " with 3 elements");
  }
  auto m = read_ok<cmd::BranchMerge>(CommandKind::BranchMerge, R"({"source": "s", "target": "t"})");
  EXPECT_EQ(m.strategy, MergeStrategy::Strict);
  // An array may stop after the target, and the default then applies as it does for an object
  // without the key.
  EXPECT_EQ(read_ok<cmd::BranchMerge>(CommandKind::BranchMerge, R"(["s", "t"])").strategy, MergeStrategy::Strict);
  EXPECT_EQ(read_ok<cmd::BranchMerge>(CommandKind::BranchMerge, R"(["s", "t", "source_wins"])").strategy,
            MergeStrategy::SourceWins);
  // The map form with a null inside gives the same strategy as the plain word used for the merge
  // above.
  EXPECT_EQ(read_ok<cmd::BranchPreview>(CommandKind::BranchPreview,
                                        R"({"strategy": {"source_wins": null}, "source": "s", "target": "t"})")
                .strategy,
            MergeStrategy::SourceWins);
}

TEST(SpaceReaders, SpaceListAndTheRequiredSpace) {
  expect_accepted(CommandKind::SpaceList, {"{}", "[]", "[null]"});
  // SpaceList takes a branch only, so a second element is too many, whereas the other space
  // commands read it as the space.
  EXPECT_EQ(read_error(CommandKind::SpaceList, R"(["b", "s"])"), "invalid length 2, expected 1 element in sequence");

  // The null holds the branch's place so that "s" is read as the space.
  auto created = read_ok<cmd::SpaceCreate>(CommandKind::SpaceCreate, R"([null, "s"])");
  EXPECT_FALSE(created.branch);
  EXPECT_EQ(created.space, "s");
  EXPECT_EQ(read_ok<cmd::SpaceExists>(CommandKind::SpaceExists, R"({"space": ""})").space, "");
  // The empty array reports length 1 and not 0: the absent branch at position 0 is passed over,
  // and the search ends at the required space at position 1.
  expect_refusals({
      {CommandKind::SpaceCreate, "{}", "missing field `space`"},
      {CommandKind::SpaceCreate, R"({"space": null})", "invalid type: null, expected a string"},
      // A lone text is the branch; the space is then missing.
      {CommandKind::SpaceCreate, R"(["s"])", "invalid length 1, expected struct variant Command::SpaceCreate with 2 elements"},
      {CommandKind::SpaceCreate, "[]", "invalid length 1, expected struct variant Command::SpaceCreate with 2 elements"},
      {CommandKind::SpaceExists, "[]", "invalid length 1, expected struct variant Command::SpaceExists with 2 elements"},
      {CommandKind::SpaceExists, R"([null, "s", null])", "invalid length 3, expected 2 elements in sequence"},
      {CommandKind::SpaceExists, R"({"name": "s"})", "unknown field `name`, expected `branch` or `space`"},
  });
}

TEST(SpaceReaders, SpaceDeleteForceDefaultsToFalse) {
  // With the flag left out, force is false, so a forced delete has to be asked for explicitly.
  auto plain = read_ok<cmd::SpaceDelete>(CommandKind::SpaceDelete, R"([null, "s"])");
  EXPECT_FALSE(plain.force);
  EXPECT_TRUE(read_ok<cmd::SpaceDelete>(CommandKind::SpaceDelete, R"([null, "s", true])").force);
  EXPECT_TRUE(read_ok<cmd::SpaceDelete>(CommandKind::SpaceDelete, R"({"force": true, "space": "s"})").force);
  // A miswritten "Force" is refused instead of being ignored; ignoring it would quietly turn a
  // forced delete into a plain one. The empty array again gives length 1, because the space at
  // position 1 is the first required field.
  expect_refusals({
      {CommandKind::SpaceDelete, R"({"space": "s", "Force": true})",
       "unknown field `Force`, expected one of `branch`, `space`, `force`"},
      {CommandKind::SpaceDelete, R"({"space": "s", "space": "s"})", "duplicate field `space`"},
      {CommandKind::SpaceDelete, "[]", "invalid length 1, expected struct variant Command::SpaceDelete with 3 elements"},
      {CommandKind::SpaceDelete, R"([null, "s", true, 1])", "invalid length 4, expected 3 elements in sequence"},
  });
}

}  // namespace
}  // namespace velmor::executor
