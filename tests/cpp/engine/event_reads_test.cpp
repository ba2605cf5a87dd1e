// Event reads: point reads now and in the past, counts, sequence ranges in
// both directions, time windows, listings after a cursor, event types, and
// what a damaged or deleted event row does to each of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "event_test_support.h"

namespace velmor::engine::testing {
namespace {

using EventReadsTest = EventDatabaseTest;

// Keeps the order of the page, so comparing the result also checks the direction of a reverse
// read.
std::vector<std::uint64_t> sequences(const EventPage& page) {
  std::vector<std::uint64_t> out;
  for (const VersionedEvent& event : page.events) out.push_back(event.event.sequence);
  return out;
}

// A page with more to come names its last event; a final page names none.
void expect_page(const EventPage& page, std::vector<std::uint64_t> expected, bool has_more) {
  EXPECT_EQ(sequences(page), expected);
  EXPECT_EQ(page.has_more, has_more);
  if (has_more) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. It stands before the
    // next line so that an empty optional is not dereferenced.
    ASSERT_TRUE(page.last_sequence.has_value());
    // back() needs a non-empty list, so a case that sets has_more must expect at least one
    // sequence. In a reverse page the last event is the lowest one: for {4, 3} it is 3.
    EXPECT_EQ(*page.last_sequence, expected.back());
  } else {
    EXPECT_FALSE(page.last_sequence.has_value());
  }
}

TEST_F(EventReadsTest, PointReadsNowAndAsOfAnEarlierCommit) {
  // On an empty log absence is an ordinary answer: an empty optional, false or a count of 0,
  // without an error.
  EXPECT_FALSE(must(event_get(scope(), 0)).has_value());
  EXPECT_FALSE(must(event_exists(scope(), 0)));
  EXPECT_EQ(must(event_count(scope())), 0u);
  EXPECT_EQ(must(event_count_as_of(scope(), 1)), 0u);

  const EventAppendReceipt first = append("a", R"({"v":1})");
  const EventAppendReceipt second = append("b", R"({"v":2})");
  EXPECT_TRUE(must(event_exists(scope(), 1)));
  EXPECT_FALSE(must(event_get(scope(), 2)).has_value()) << "at next_sequence";
  // The largest sequence a caller can pass, where sequence + 1 would wrap to 0. It must read as
  // absent, just like 2.
  EXPECT_FALSE(must(event_get(scope(), std::numeric_limits<std::uint64_t>::max())).has_value());
  EXPECT_EQ(must(event_count(scope())), 2u);

  // The second event belongs to a later commit, so the first commit's timestamp hides it. A commit
  // is visible at its own timestamp, which is why event 0 is found there and the counts below step
  // from 1 to 2.
  EXPECT_FALSE(must(event_get_as_of(scope(), 1, first.commit.timestamp)).has_value());
  const auto then = must(event_get_as_of(scope(), 0, first.commit.timestamp));
  ASSERT_TRUE(then.has_value());
  EXPECT_EQ(then->version, first.commit.version);
  EXPECT_EQ(must(event_count_as_of(scope(), first.commit.timestamp)), 1u);
  EXPECT_EQ(must(event_count_as_of(scope(), second.commit.timestamp)), 2u);

  // Another space of the branch has its own log.
  EXPECT_EQ(must(event_count(scope("other"))), 0u);
  EXPECT_FALSE(must(event_get(scope("other"), 0)).has_value());
}

TEST_F(EventReadsTest, SequenceRangesPageForwardAndBackward) {
  // Puts x at sequences 0, 2 and 4, and y at 1 and 3.
  append_all({"x", "y", "x", "y", "x"});
  struct Case {
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::optional<std::uint64_t> limit;
    bool reverse;
    std::optional<std::string> type;
    std::vector<std::uint64_t> expected;
    bool has_more;
  };
  // The start is included and the end is not, so {1, 3} yields 1 and 2. Bounds keep their meaning
  // in reverse: start 0 with limit 2 yields 4 and 3. The limit counts events that pass the type
  // filter, and has_more needs a further match: x with limit 2 leaves one, while limit 5 on five
  // events leaves none. An end past the log, reversed bounds or an unused type shorten or empty
  // the page without an error.
  const std::vector<Case> cases = {
      {0, std::nullopt, 2, true, std::nullopt, {4, 3}, true},
      {0, std::nullopt, 2, false, std::nullopt, {0, 1}, true},
      {0, std::nullopt, 5, false, std::nullopt, {0, 1, 2, 3, 4}, false},
      {0, std::nullopt, std::nullopt, true, std::nullopt, {4, 3, 2, 1, 0}, false},
      {1, 3, std::nullopt, false, std::nullopt, {1, 2}, false},
      {3, 100, std::nullopt, false, std::nullopt, {3, 4}, false},
      {3, 3, std::nullopt, false, std::nullopt, {}, false},
      {4, 2, std::nullopt, false, std::nullopt, {}, false},
      {5, std::nullopt, std::nullopt, false, std::nullopt, {}, false},
      {0, std::nullopt, 2, false, "x", {0, 2}, true},
      {0, std::nullopt, 2, true, "x", {4, 2}, true},
      {0, std::nullopt, std::nullopt, false, "y", {1, 3}, false},
      {0, std::nullopt, std::nullopt, false, "z", {}, false},
  };
  for (const Case& c : cases) {
    // Absent optionals print as 0 or a dash, so a missing end looks like an end of 0 in this
    // trace.
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " end " << c.end.value_or(0) << " limit "
                                      << c.limit.value_or(0) << " reverse " << c.reverse << " type "
                                      << c.type.value_or("-"));
    expect_page(must(event_range(scope(), c.start, c.end, c.limit, c.reverse, c.type)), c.expected, c.has_more);
  }
}

TEST_F(EventReadsTest, RangesReadWindowsLargerThanOneScan) {
  // A commit takes at most 4096 rows, two per event: three batches.
  const std::vector<std::string> batch(1500, "t");
  append_all(batch);
  append_all(batch);
  std::vector<std::string> tail(1100, "t");
  // Only sequence 4099 gets this type, so the filtered read at the end must pass over 4099 other
  // events to find its one match.
  tail.back() = "last";
  append_all(tail);
  const EventPage all = must(event_range(scope(), 0, std::nullopt, std::nullopt, false, std::nullopt));
  ASSERT_EQ(all.events.size(), 4100u);
  EXPECT_EQ(all.events.back().event.event_type, "last");
  // The window holds 4090 to 4099. The reverse read takes the top three, and 4096 below them makes
  // has_more true.
  expect_page(must(event_range(scope(), 4090, std::nullopt, 3, true, std::nullopt)), {4099, 4098, 4097}, true);
  expect_page(must(event_range(scope(), 0, std::nullopt, std::nullopt, false, "last")), {4099}, false);
}

TEST_F(EventReadsTest, TimeWindowsIncludeTheStartAndExcludeTheEnd) {
  // Sequences 0 to 3 get the timestamps 100 to 400. The bounds in the cases are timestamps, while
  // the expected lists hold sequences.
  replay({{"a", 100}, {"b", 200}, {"a", 300}, {"b", 400}});
  struct Case {
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::optional<std::uint64_t> limit;
    bool reverse;
    std::optional<std::string> type;
    std::vector<std::uint64_t> expected;
    bool has_more;
  };
  // The window {200, 400} takes 200 and leaves out 400, giving events 1 and 2. {101, 200} is empty
  // because 100 lies before it and 200 is its excluded end. Limit 1 on type b returns event 1 and
  // reports more, since event 3 also matches.
  const std::vector<Case> cases = {
      {200, 400, std::nullopt, false, std::nullopt, {1, 2}, false},
      {0, std::nullopt, std::nullopt, true, std::nullopt, {3, 2, 1, 0}, false},
      {0, std::nullopt, 1, true, std::nullopt, {3}, true},
      {100, 101, std::nullopt, false, std::nullopt, {0}, false},
      {101, 200, std::nullopt, false, std::nullopt, {}, false},
      {0, std::nullopt, 1, false, "b", {1}, true},
      {401, std::nullopt, std::nullopt, false, std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " end " << c.end.value_or(0));
    expect_page(must(event_range_by_time(scope(), c.start, c.end, c.limit, c.reverse, c.type)), c.expected,
                c.has_more);
  }
}

TEST_F(EventReadsTest, ListingContinuesAfterTheCursorAndReadsThePast) {
  // The two batches lay out a, b, a, b, a at sequences 0 to 4, and the first commit covers 0 to 2.
  const EventBatchResult first = append_all({"a", "b", "a"});
  append_all({"b", "a"});

  expect_page(must(event_list(scope(), std::nullopt, std::nullopt, 2, std::nullopt)), {0, 1}, true);
  // The cursor itself is excluded: after 1 comes 2. Handing a page's last_sequence back as the
  // cursor therefore neither repeats nor skips an event.
  expect_page(must(event_list(scope(), std::nullopt, 1, 2, std::nullopt)), {2, 3}, true);
  expect_page(must(event_list(scope(), std::nullopt, 3, 2, std::nullopt)), {4}, false);
  expect_page(must(event_list(scope(), "a", std::nullopt, 2, std::nullopt)), {0, 2}, true);
  // With a type filter the cursor is still a sequence of the log, not a position among the
  // matches: after 2, only 4 is left.
  expect_page(must(event_list(scope(), "a", 2, 2, std::nullopt)), {4}, false);
  expect_page(must(event_list(scope(), std::nullopt, 4, std::nullopt, std::nullopt)), {}, false);
  // As of the first commit, events 3 and 4 do not exist yet, so the page ends at 2 with nothing
  // more to come.
  expect_page(must(event_list(scope(), std::nullopt, std::nullopt, std::nullopt, first.commit->timestamp)), {0, 1, 2},
              false);
}

TEST_F(EventReadsTest, LimitZeroAnswersBeforeTheBranchIsLookedUp) {
  append("a");
  DataScope gone{"no-such-branch", "default", db(), db().control_plane()};
  expect_page(must(event_range(gone, 0, std::nullopt, 0, false, std::nullopt)), {}, false);
  expect_page(must(event_range_by_time(gone, 0, std::nullopt, 0, false, std::nullopt)), {}, false);
  expect_page(must(event_list(gone, std::nullopt, std::nullopt, 0, std::nullopt)), {}, false);
  // The log holds an event here, yet a zero limit still gives a final page, so has_more says
  // nothing about the log when the limit is 0.
  expect_page(must(event_list(scope(), std::nullopt, std::nullopt, 0, std::nullopt)), {}, false);

  // The same read with a limit of 1 does reach the branch lookup and fails, which shows that the
  // empty pages above were answered before it.
  auto missing = event_range(gone, 0, std::nullopt, 1, false, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "not_found.engine.branch");
  EXPECT_EQ(missing.error().message(), "branch `no-such-branch` does not exist");
}

TEST_F(EventReadsTest, TypesComeOutInByteOrderNowAndInThePast) {
  const EventBatchResult early = append_all({"b", "aa", "b"});
  append_all({"ab", "B"});
  // Bytes decide, not the alphabet: B is 0x42 and a is 0x61, so B comes first. The two b events
  // give one entry.
  EXPECT_EQ(must(event_list_types(scope())), (std::vector<std::string>{"B", "aa", "ab", "b"}));
  EXPECT_EQ(must(event_list_types_as_of(scope(), early.commit->timestamp)), (std::vector<std::string>{"aa", "b"}));
  EXPECT_TRUE(must(event_list_types(scope("other"))).empty());
}

TEST_F(EventReadsTest, TypeListingPagesThroughManyTypes) {
  std::vector<std::string> types;
  // Starting at 1000 keeps each number at four digits, so byte order and number order agree and
  // the first and last types are known.
  for (int i = 0; i < 600; ++i) types.push_back("type-" + std::to_string(1000 + i));
  types.push_back("type-1000");  // a second event of a type already listed
  append_all(types);
  const std::vector<std::string> listed = must(event_list_types(scope()));
  ASSERT_EQ(listed.size(), 600u);
  EXPECT_EQ(listed.front(), "type-1000");
  EXPECT_EQ(listed.back(), "type-1599");
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST_F(EventReadsTest, AnInvalidTypeInTheIndexIsReportedAsDamage) {
  append("good");
  // Writes an index key with a blank type directly, beside the valid entry of the appended event.
  put_raw(event_index_key_for(scope(), branch(), " ", 7), storage::Bytes{kEventTypeIndexMarker});
  auto listed = event_list_types(scope());
  // One bad key fails the whole listing; the valid type is not returned as a partial answer.
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code(), "data_loss.engine.event_index_key");
  EXPECT_EQ(listed.error().message(), "stored event type index key carries an invalid event type");
}

TEST_F(EventReadsTest, ADamagedEventFailsEveryReadThatTouchesIt) {
  append_all({"a", "b", "c"});
  storage::Bytes damaged = *raw(event_row(1));
  std::uint8_t& digit = damaged[damaged.size() - 2];  // the last digit of the event timestamp
  // The byte stays a digit: 9 becomes 8, because one higher would be a colon. The body still
  // parses, so the hash check is what fails.
  digit = digit == '9' ? '8' : static_cast<std::uint8_t>(digit + 1);
  put_raw(event_row(1), damaged);

  const auto expect_damage = [](const auto& result) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), "data_loss.engine.event_record");
    EXPECT_EQ(result.error().message(), "stored event hash does not match its content");
  };
  expect_damage(event_get(scope(), 1));
  // An existence check verifies the record too; the presence of the key is not enough.
  expect_damage(event_exists(scope(), 1));
  // Event 0 fills the limit of 1, but whether more follows is known only after looking at event 1.
  expect_damage(event_range(scope(), 0, std::nullopt, 1, false, std::nullopt));
  // The damaged event is of type b. Filtering for c does not spare it.
  expect_damage(event_range_by_time(scope(), 0, std::nullopt, std::nullopt, false, "c"));
  expect_damage(event_list(scope(), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  expect_damage(event_count_as_of(scope(), latest_timestamp()));
  // Reads that do not touch the row still answer.
  EXPECT_EQ(must(event_count(scope())), 3u);
  EXPECT_TRUE(must(event_get(scope(), 2)).has_value());
  expect_page(must(event_range(scope(), 2, std::nullopt, std::nullopt, false, std::nullopt)), {2}, false);

  // An empty value is still a row, so it reads as damage and not as a missing event.
  put_raw(event_row(2), storage::Bytes{});
  auto no_value = event_get(scope(), 2);
  ASSERT_FALSE(no_value.has_value());
  EXPECT_EQ(no_value.error().code(), "data_loss.engine.event_record");
}

TEST_F(EventReadsTest, DeletedEventRowsAreNotEvents) {
  append_all({"a", "b", "c"});
  delete_raw(event_row(1));
  EXPECT_FALSE(must(event_get(scope(), 1)).has_value());
  EXPECT_FALSE(must(event_exists(scope(), 1)));
  // The gap at sequence 1 is passed over, and the events around it keep their sequences.
  expect_page(must(event_range(scope(), 0, std::nullopt, std::nullopt, false, std::nullopt)), {0, 2}, false);
  expect_page(must(event_list(scope(), std::nullopt, std::nullopt, std::nullopt, std::nullopt)), {0, 2}, false);
  EXPECT_EQ(must(event_count(scope())), 3u) << "the count comes from the head";
  // A count in the past goes by the event rows, so it drops to 2 while the head still says 3.
  EXPECT_EQ(must(event_count_as_of(scope(), latest_timestamp())), 2u);
}

TEST_F(EventReadsTest, BranchComparisonSeesEventRowsUndecoded) {
  append("a");
  const EngineRow row = must(read_point_row(db().storage(), event_row(0), AsOfPoint::latest())).value();
  const EventChangeRow change = must(decode_event_change_row("default", row));
  // The suffix is the sequence in eight bytes, here that of event 0, without the part of the key
  // that names the branch and space.
  EXPECT_EQ(change.suffix, (storage::Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(change.value, row.value);
  EXPECT_EQ(change.version, row.commit_version);

  // The caller names the space it expects, and a row whose key belongs to another one is refused
  // as damage.
  auto foreign = decode_event_change_row("other", row);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().code(), "data_loss.engine.event_key");

  // Building a mutation reverses the decoding: the same branch, space and suffix must lead back to
  // the same row key. Without a value the mutation deletes that row.
  const RowMutation put = build_event_row_mutation(branch().storage_branch_id, "default", change.suffix, *row.value);
  EXPECT_EQ(put.kind, RowMutation::Kind::Put);
  EXPECT_EQ(put.row, event_row(0));
  EXPECT_EQ(build_event_row_mutation(branch().storage_branch_id, "default", change.suffix, std::nullopt).kind,
            RowMutation::Kind::Delete);
}

}  // namespace
}  // namespace velmor::engine::testing
