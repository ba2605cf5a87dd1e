// Readers of the system, administration and hub commands.

#include <gtest/gtest.h>

#include "executor/command/records/hub_commands.h"
#include "executor/command/records/system_commands.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;

// Feeds JSON arguments to the readers of the system and hub commands and checks the fields read or
// the exact refusal text. Arguments come in two forms, an object with named keys or an array whose
// elements follow the field order, and both must lead to the same command. Optional fields may be
// left out or null, fields with a default may be left out but not null, and required fields must
// be present with the right type. The refusal tables pair a command and its input with the full
// message, so wording and the order in which faults are found are fixed too. The commands listed
// here take no fields at all.
constexpr CommandKind kFieldless[] = {CommandKind::Ping, CommandKind::ConfigGet, CommandKind::IpcStatus,
                                      CommandKind::IpcStop, CommandKind::RemoteGet};

TEST(SystemReaders, CommandsWithoutFieldsRefuseEveryKeyAndElement) {
  for (CommandKind kind : kFieldless) {
    expect_accepted(kind, {"{}", "[]"});
    // The key alone causes the refusal; its value, here an empty object, plays no part in the
    // message.
    EXPECT_EQ(read_error(kind, R"({"x": {}})"), "unknown field `x`, there are no fields");
    EXPECT_EQ(read_error(kind, R"({"branch": "main"})"), "unknown field `branch`, there are no fields");
    // A null still counts as an element, although elsewhere it can stand for an absent field. The
    // message gives the full length, 3 in the next case, and not just the first element too many.
    EXPECT_EQ(read_error(kind, "[null]"), "invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(read_error(kind, "[null, null, null]"), "invalid length 3, expected 0 elements in sequence");
  }
}

TEST(SystemReaders, BranchOnlyCommands) {
  // The three commands share one shape, a single optional branch, so they must give the same
  // answers apart from the command they yield.
  for (CommandKind kind : {CommandKind::Info, CommandKind::Health, CommandKind::Metrics}) {
    expect_accepted(kind, {"{}", "[]", "[null]", R"(["main"])", R"({"branch": null})"});
    // The duplicate is refused although the first branch was null. A reader therefore has to
    // remember that it saw the key; testing whether the field holds a value would miss this case.
    expect_refusals({
        {kind, R"({"space": "s"})", "unknown field `space`, expected `branch`"},
        {kind, R"({"branch": null, "branch": "b"})", "duplicate field `branch`"},
        {kind, R"(["a", "b"])", "invalid length 2, expected 1 element in sequence"},
        {kind, R"([5])", "invalid type: integer `5`, expected a string"},
    });
  }
  EXPECT_EQ(read_ok<cmd::Health>(CommandKind::Health, R"({"branch": "b"})").branch, "b");
  // An explicit null leaves the branch unset, just as leaving the key out does.
  EXPECT_FALSE(read_ok<cmd::Info>(CommandKind::Info, R"({"branch": null})").branch);
}

TEST(SystemReaders, StorageAuditDefaultsToFalse) {
  auto plain = read_ok<cmd::Storage>(CommandKind::Storage, "{}");
  EXPECT_FALSE(plain.branch);
  EXPECT_FALSE(plain.audit);
  // Elements are taken by position, so null has to hold the branch's place for true to reach
  // audit.
  auto audited = read_ok<cmd::Storage>(CommandKind::Storage, "[null, true]");
  EXPECT_FALSE(audited.branch);
  EXPECT_TRUE(audited.audit);
  EXPECT_TRUE(read_ok<cmd::Storage>(CommandKind::Storage, R"({"audit": true, "branch": "b"})").audit);
  // The audit flag has a default but is not nullable: leaving it out gives false, while null is
  // refused. In [null, null] the first null is accepted as the branch and the second is the one
  // reported.
  expect_refusals({
      {CommandKind::Storage, R"({"audit": null})", "invalid type: null, expected a boolean"},
      {CommandKind::Storage, R"({"audit": "true"})", "invalid type: string \"true\", expected a boolean"},
      {CommandKind::Storage, R"({"space": 1})", "unknown field `space`, expected `branch` or `audit`"},
      {CommandKind::Storage, "[null, true, 1]", "invalid length 3, expected 2 elements in sequence"},
      {CommandKind::Storage, "[null, null]", "invalid type: null, expected a boolean"},
  });
}

TEST(SystemReaders, DescribeAndConfigureGetKey) {
  // The array may end early when only optional fields remain, so one element sets the branch and
  // leaves the space unset.
  auto d = read_ok<cmd::Describe>(CommandKind::Describe, R"(["b"])");
  EXPECT_EQ(d.branch, "b");
  EXPECT_FALSE(d.space);
  EXPECT_EQ(read_error(CommandKind::Describe, R"({"graph": 1})"), "unknown field `graph`, expected `branch` or `space`");
  // An empty key is an unknown key like any other, and its name shows as a pair of backticks with
  // nothing between them.
  EXPECT_EQ(read_error(CommandKind::Describe, R"({"": 1})"), "unknown field ``, expected `branch` or `space`");

  // The reader checks that the key is present and is a string, not what it contains, so an empty
  // one passes here.
  EXPECT_EQ(read_ok<cmd::ConfigureGetKey>(CommandKind::ConfigureGetKey, R"({"key": ""})").key, "");
  EXPECT_EQ(read_ok<cmd::ConfigureGetKey>(CommandKind::ConfigureGetKey, R"(["hub.url"])").key, "hub.url");
  // Length errors have two wordings. Too few elements name the command and its full field count,
  // while too many say only how many were expected.
  expect_refusals({
      {CommandKind::ConfigureGetKey, "{}", "missing field `key`"},
      {CommandKind::ConfigureGetKey, R"({"name": "x"})", "unknown field `name`, expected `key`"},
      {CommandKind::ConfigureGetKey, R"({"key": null})", "invalid type: null, expected a string"},
      {CommandKind::ConfigureGetKey, "[]", "invalid length 0, expected struct variant Command::ConfigureGetKey with 1 element"},
      {CommandKind::ConfigureGetKey, R"(["k", 1])", "invalid length 2, expected 1 element in sequence"},
  });
}

TEST(HubReaders, CloneNeedsDatasetAndDestination) {
  // Keys may come in any order; the destination precedes the dataset here.
  auto c = read_ok<cmd::HubClone>(CommandKind::HubClone, R"({"dest": "/tmp/x", "dataset": "d"})");
  EXPECT_EQ(c.dataset, "d");
  EXPECT_EQ(c.dest, "/tmp/x");
  EXPECT_FALSE(c.branch);
  EXPECT_FALSE(c.hub_url);
  // The positions are dataset, branch, dest, hub_url. Leaving out the null would shift the path
  // into the branch.
  auto a = read_ok<cmd::HubClone>(CommandKind::HubClone, R"(["d", null, "/tmp/x", "https://hub"])");
  EXPECT_EQ(a.hub_url, "https://hub");
  EXPECT_FALSE(a.branch);
  // Missing fields are reported in field order, so {} names dataset and not dest. In arrays the
  // length is the position of the first required element not found: with ["d"] the absent branch
  // is passed over and dest, at position 2 counted from zero, is missing, hence 2 and not 1.
  expect_refusals({
      {CommandKind::HubClone, "{}", "missing field `dataset`"},
      {CommandKind::HubClone, R"({"dest": "x"})", "missing field `dataset`"},
      {CommandKind::HubClone, R"({"dataset": "d"})", "missing field `dest`"},
      {CommandKind::HubClone, R"({"hub_url": null, "hub_url": "u"})", "duplicate field `hub_url`"},
      {CommandKind::HubClone, "[]", "invalid length 0, expected struct variant Command::HubClone with 4 elements"},
      {CommandKind::HubClone, R"(["d"])", "invalid length 2, expected struct variant Command::HubClone with 4 elements"},
      // The second element is the branch, so the destination is missing.
      {CommandKind::HubClone, R"(["d", "/tmp/x"])",
       "invalid length 2, expected struct variant Command::HubClone with 4 elements"},
      {CommandKind::HubClone, R"(["d", null, "x", null, null])", "invalid length 5, expected 4 elements in sequence"},
      {CommandKind::HubClone, R"({"src": 1})", "unknown field `src`, expected one of `dataset`, `branch`, `dest`, `hub_url`"},
  });
}

TEST(HubReaders, ListDatasetsFiltersAndSort) {
  // With no input the three lists are empty and not unset, whereas every other filter has no
  // value.
  auto empty = read_ok<cmd::HubListDatasets>(CommandKind::HubListDatasets, "{}");
  EXPECT_TRUE(empty.tasks.empty() && empty.tags.empty() && empty.primitives.empty());
  EXPECT_FALSE(empty.hub_url || empty.license || empty.size_min_bytes || empty.size_max_bytes || empty.sort ||
               empty.limit || empty.offset);

  // The reader takes values as they come: the repeated tag is kept, and a minimum size above the
  // maximum is accepted. The sort is given as a map with one key, which means the same as the
  // plain word.
  auto full = read_ok<cmd::HubListDatasets>(
      CommandKind::HubListDatasets,
      R"({"tags": ["a", "b", "a"], "sort": {"recent": {}}, "limit": 1000, "offset": 0,
          "size_min_bytes": 18446744073709551615, "size_max_bytes": 1, "license": "mit", "primitives": []})");
  EXPECT_EQ(full.tags, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(full.sort, HubDatasetSort::Recent);
  EXPECT_EQ(full.limit, 1000u);
  EXPECT_EQ(full.offset, 0u);
  // This is the largest unsigned 64-bit value, so the number must not pass through a signed or
  // floating type on its way in.
  EXPECT_EQ(full.size_min_bytes, 18446744073709551615ull);
  EXPECT_EQ(full.license, "mit");

  // A list must be written as [] to be skipped in an array, since null is refused for it. The
  // license is the fifth element, and the five fields after it stay unset.
  auto arr = read_ok<cmd::HubListDatasets>(CommandKind::HubListDatasets, R"([null, [], [], [], "apache-2.0"])");
  EXPECT_EQ(arr.license, "apache-2.0");
  EXPECT_FALSE(read_ok<cmd::HubListDatasets>(CommandKind::HubListDatasets, R"({"sort": null})").sort);

  // The names stand in the order of the array positions, so reordering the fields would change
  // both this message and the meaning of arrays.
  const std::string keys =
      "one of `hub_url`, `tasks`, `tags`, `primitives`, `license`, `size_min_bytes`, `size_max_bytes`, `sort`, "
      "`limit`, `offset`";
  // Variant names are case-sensitive, so "Recent" is not "recent", and a map must hold exactly one
  // key. A size of -1 counts as a bad value and not as a bad type, because it is an integer
  // outside the range.
  expect_refusals({
      {CommandKind::HubListDatasets, R"({"tasks": null})", "invalid type: null, expected a sequence"},
      {CommandKind::HubListDatasets, R"({"tags": "nlp"})", "invalid type: string \"nlp\", expected a sequence"},
      {CommandKind::HubListDatasets, R"({"tags": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {CommandKind::HubListDatasets, R"({"tags": [], "tags": []})", "duplicate field `tags`"},
      {CommandKind::HubListDatasets, R"({"sort": "Recent"})",
       "unknown variant `Recent`, expected one of `downloads`, `recent`, `name`, `size`"},
      {CommandKind::HubListDatasets, R"({"sort": 1})", "invalid type: integer `1`, expected string or map"},
      {CommandKind::HubListDatasets, R"({"sort": {"recent": null, "name": null}})",
       "invalid value: map, expected map with a single key"},
      {CommandKind::HubListDatasets, R"({"size_min_bytes": -1})", "invalid value: integer `-1`, expected u64"},
      {CommandKind::HubListDatasets, "[null, null]", "invalid type: null, expected a sequence"},
      {CommandKind::HubListDatasets, "[null, [], [], [], null, null, null, null, null, null, null]",
       "invalid length 11, expected 10 elements in sequence"},
  });
  EXPECT_EQ(read_error(CommandKind::HubListDatasets, R"({"page": 1})"), "unknown field `page`, expected " + keys);
}

TEST(HubReaders, InfoGetDatasetRefsAndYanked) {
  expect_accepted(CommandKind::HubInfo, {"{}", "[]", R"(["https://h"])"});
  // The since field is plain text to the reader, so "not a time" is accepted, while the number 5
  // in the table below is refused for its type.
  expect_accepted(CommandKind::HubListYanked, {"{}", "[]", R"({"since": "not a time"})", R"([null, "u"])"});
  EXPECT_EQ(read_ok<cmd::HubGetDataset>(CommandKind::HubGetDataset, R"({"name": ""})").name, "");
  // The dataset is called "dataset" here but "name" in HubGetDataset. Each command refuses the
  // other's key, as the table below shows.
  auto refs = read_ok<cmd::HubListRefs>(CommandKind::HubListRefs, R"(["d", "u"])");
  EXPECT_EQ(refs.dataset, "d");
  EXPECT_EQ(refs.hub_url, "u");
  expect_refusals({
      {CommandKind::HubInfo, R"([null, null])", "invalid length 2, expected 1 element in sequence"},
      {CommandKind::HubInfo, R"({"url": 1})", "unknown field `url`, expected `hub_url`"},
      {CommandKind::HubGetDataset, R"({"dataset": "d"})", "unknown field `dataset`, expected `name` or `hub_url`"},
      {CommandKind::HubGetDataset, R"({"name": null})", "invalid type: null, expected a string"},
      {CommandKind::HubGetDataset, "{}", "missing field `name`"},
      {CommandKind::HubGetDataset, "[]", "invalid length 0, expected struct variant Command::HubGetDataset with 2 elements"},
      {CommandKind::HubListRefs, R"({"name": "d"})", "unknown field `name`, expected `dataset` or `hub_url`"},
      {CommandKind::HubListRefs, "{}", "missing field `dataset`"},
      {CommandKind::HubListRefs, "[]", "invalid length 0, expected struct variant Command::HubListRefs with 2 elements"},
      {CommandKind::HubListRefs, R"(["d", null, null])", "invalid length 3, expected 2 elements in sequence"},
      {CommandKind::HubListYanked, R"([null, null, null])", "invalid length 3, expected 2 elements in sequence"},
      {CommandKind::HubListYanked, R"({"since": 5})", "invalid type: integer `5`, expected a string"},
  });
}

}  // namespace
}  // namespace velmor::executor
