// Readers of the event commands.

#include <gtest/gtest.h>

#include "executor/command/records/event_commands.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;

// The payload may be null, and yet it is required: what counts is whether the field is given, not
// what it holds. A null payload is read as a null value, while leaving out the key is refused.
TEST(EventReaders, AppendTakesAnyPayloadButNeedsTheKey) {
  auto nul = read_ok<cmd::EventAppend>(CommandKind::EventAppend, R"({"event_type": "t", "payload": null})");
  EXPECT_EQ(nul.event_type, "t");
  EXPECT_TRUE(nul.payload.is_null());
  // Payload objects come out ordered by key, the last repeated key winning.
  auto obj = read_ok<cmd::EventAppend>(CommandKind::EventAppend,
                                       R"({"payload": {"b": 1, "a": {"y": 1, "x": 2}, "b": 2.5}, "event_type": ""})");
  // Three things happen to the payload: the second "b" replaces the first, so 2.5 remains and not
  // 1; "a" moves ahead of "b"; and the inner object is sorted as well.
  EXPECT_EQ(obj.payload, parse_json(R"({"a": {"x": 2, "y": 1}, "b": 2.5})"));
  ASSERT_TRUE(obj.payload.is_object());
  EXPECT_EQ(obj.payload.as_object().front().first, "a");
  EXPECT_EQ(obj.payload.as_object().size(), 2u);
  // Scalars and arrays pass as payloads just as objects do. Each one is set unquoted into the
  // text, so the text sample has to bring its own quotes.
  for (std::string_view payload : {R"("text")", "-3", "[1, {}]", "true"}) {
    expect_accepted(CommandKind::EventAppend, {R"({"event_type": "t", "payload": )" + std::string(payload) + "}"});
  }
  // The array rows show the required position moving on: [null] lacks event_type at position 2,
  // and with "t" given the payload is missing at position 3. There too the payload must be
  // present, even if only as null.
  expect_refusals({
      {CommandKind::EventAppend, R"({"event_type": "t"})", "missing field `payload`"},
      {CommandKind::EventAppend, "{}", "missing field `event_type`"},
      {CommandKind::EventAppend, R"({"payload": null, "payload": 1})", "duplicate field `payload`"},
      {CommandKind::EventAppend, R"({"event_type": null, "payload": 1})", "invalid type: null, expected a string"},
      {CommandKind::EventAppend, R"([null, null, "t"])",
       "invalid length 3, expected struct variant Command::EventAppend with 4 elements"},
      {CommandKind::EventAppend, R"([null])", "invalid length 2, expected struct variant Command::EventAppend with 4 elements"},
      {CommandKind::EventAppend, R"([null, null, "t", 1, 2])", "invalid length 5, expected 4 elements in sequence"},
      {CommandKind::EventAppend, R"({"sequence": 1})",
       "unknown field `sequence`, expected one of `branch`, `space`, `event_type`, `payload`"},
  });
}

TEST(EventReaders, BatchAppendEntries) {
  // Entries are more lenient than the command around them: an unknown key such as "ts" is skipped,
  // even when repeated with different types. Each entry may choose its own form, so an object and
  // an array can share one list.
  auto batch = read_ok<cmd::EventBatchAppend>(
      CommandKind::EventBatchAppend,
      R"({"entries": [{"event_type": "a", "payload": 1, "ts": 5, "ts": [1]}, ["b", null]]})");
  ASSERT_EQ(batch.entries.size(), 2u);
  EXPECT_EQ(batch.entries[0].event_type, "a");
  EXPECT_EQ(batch.entries[0].payload, json::Value(std::uint64_t{1}));
  EXPECT_EQ(batch.entries[1].event_type, "b");
  EXPECT_TRUE(batch.entries[1].payload.is_null());
  // An empty list is accepted, but the field itself may not be left out, as the first refusal
  // below shows.
  EXPECT_TRUE(read_ok<cmd::EventBatchAppend>(CommandKind::EventBatchAppend, R"({"entries": []})").entries.empty());
  // One bad entry refuses the whole command, even with good ones on both sides of it. The leniency
  // inside entries covers unknown keys only: a repeated event_type is still a duplicate, and "ts"
  // beside `entries` is still unknown. Both entry fields are required, so a short entry array
  // reports its real length, 0 or 1.
  expect_refusals({
      {CommandKind::EventBatchAppend, "{}", "missing field `entries`"},
      {CommandKind::EventBatchAppend, R"({"entries": "x"})", "invalid type: string \"x\", expected a sequence"},
      {CommandKind::EventBatchAppend, R"({"entries": [], "ts": 1})",
       "unknown field `ts`, expected one of `branch`, `space`, `entries`"},
      {CommandKind::EventBatchAppend, R"({"entries": [{}]})", "missing field `event_type`"},
      {CommandKind::EventBatchAppend, R"({"entries": [{"payload": 1}]})", "missing field `event_type`"},
      {CommandKind::EventBatchAppend,
       R"({"entries": [{"event_type": "a", "payload": 1}, {"event_type": "b"}, {"event_type": "c", "payload": 3}]})",
       "missing field `payload`"},
      {CommandKind::EventBatchAppend, R"({"entries": [["a"]]})",
       "invalid length 1, expected struct BatchEventEntry with 2 elements"},
      {CommandKind::EventBatchAppend, R"({"entries": [[]]})",
       "invalid length 0, expected struct BatchEventEntry with 2 elements"},
      {CommandKind::EventBatchAppend, R"({"entries": [["a", 1, 2]]})", "invalid length 3, expected 2 elements in sequence"},
      {CommandKind::EventBatchAppend, R"({"entries": [null]})", "invalid type: null, expected struct BatchEventEntry"},
      {CommandKind::EventBatchAppend, R"({"entries": [{"event_type": "a", "event_type": "b"}]})",
       "duplicate field `event_type`"},
      {CommandKind::EventBatchAppend, R"([null])",
       "invalid length 2, expected struct variant Command::EventBatchAppend with 3 elements"},
  });
}

TEST(EventReaders, PointReadsAndCount) {
  // as_of and as_of_time may be given together; the reader does not make them exclude each other.
  // Sequence 0 is an ordinary value and not a sign for "unset".
  auto get = read_ok<cmd::EventGet>(CommandKind::EventGet, R"({"sequence": 0, "as_of": 7, "as_of_time": 5})");
  EXPECT_EQ(get.sequence, 0u);
  EXPECT_EQ(get.as_of, 7u);
  EXPECT_EQ(get.as_of_time, 5u);
  auto arr = read_ok<cmd::EventGet>(CommandKind::EventGet, R"([null, null, 4])");
  EXPECT_EQ(arr.sequence, 4u);
  EXPECT_FALSE(arr.as_of);
  auto exists = read_ok<cmd::EventExists>(CommandKind::EventExists, R"([null, null, 12])");
  EXPECT_FALSE(exists.branch);
  EXPECT_EQ(exists.sequence, 12u);
  // None of the count's fields is required, so the empty array is a complete command with four
  // unset fields.
  auto count = read_ok<cmd::EventCount>(CommandKind::EventCount, "[]");
  EXPECT_FALSE(count.branch || count.space || count.as_of || count.as_of_time);
  // Extra elements are refused even if they are null: five nulls for EventCount's four fields give
  // length 5. The commands do not share one field list, so `as_of` is known to EventGet but not to
  // EventExists.
  expect_refusals({
      {CommandKind::EventGet, "{}", "missing field `sequence`"},
      {CommandKind::EventGet, R"({"sequence": -1})", "invalid value: integer `-1`, expected u64"},
      {CommandKind::EventGet, R"({"sequence": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {CommandKind::EventGet, R"([null, null])", "invalid length 2, expected struct variant Command::EventGet with 5 elements"},
      {CommandKind::EventExists, R"({"sequence": 1, "as_of": 1})",
       "unknown field `as_of`, expected one of `branch`, `space`, `sequence`"},
      {CommandKind::EventExists, "[]", "invalid length 2, expected struct variant Command::EventExists with 3 elements"},
      {CommandKind::EventCount, "[null, null, null, null, null]", "invalid length 5, expected 4 elements in sequence"},
      {CommandKind::EventCount, R"({"branch": null, "branch": null})", "duplicate field `branch`"},
  });
}

TEST(EventReaders, RangesNeedStartAndDirection) {
  // There is no default direction; it has to be given along with the start. The other five fields
  // stay unset when left out.
  auto r = read_ok<cmd::EventRange>(CommandKind::EventRange, R"({"start_seq": 0, "direction": "forward"})");
  EXPECT_EQ(r.start_seq, 0u);
  EXPECT_EQ(r.direction, EventDirection::Forward);
  EXPECT_FALSE(r.branch || r.space || r.end_seq || r.limit || r.event_type);
  // Direction sits at position 5, behind the optional end and limit, so an array must fill those
  // two with null to reach it. Only event_type, which comes last, can be dropped.
  auto rev = read_ok<cmd::EventRange>(CommandKind::EventRange, R"([null, null, 7, null, null, "reverse"])");
  EXPECT_EQ(rev.start_seq, 7u);
  EXPECT_EQ(rev.direction, EventDirection::Reverse);
  // The single-key object form works for direction as well, with either an empty object or null
  // under the word.
  EXPECT_EQ(read_ok<cmd::EventRange>(CommandKind::EventRange, R"({"start_seq": 1, "direction": {"reverse": {}}})").direction,
            EventDirection::Reverse);
  // The reader checks types and not sense: a start of 10 after an end of 5, a limit of 0 and an
  // empty event type are all kept as given. Whoever uses the record cannot assume that the range
  // is in order.
  auto t = read_ok<cmd::EventRangeByTime>(CommandKind::EventRangeByTime,
                                          R"({"start_ts": 10, "end_ts": 5, "limit": 0, "direction": {"reverse": null}, "event_type": ""})");
  EXPECT_EQ(t.start_ts, 10u);
  EXPECT_EQ(t.end_ts, 5u);
  EXPECT_EQ(t.limit, 0u);
  EXPECT_EQ(t.event_type, "");

  // The array rows show how the reported position skips optional fields: [] stops at start_seq,
  // position 2, while [null, null, 7] passes over the absent end and limit and stops at direction,
  // position 5. A fourth or fifth null therefore changes nothing. The nine-element row gives its
  // real length, 9, because it is too long. Null does not satisfy the required start or direction.
  expect_refusals({
      {CommandKind::EventRange, R"({"start_seq": 0})", "missing field `direction`"},
      {CommandKind::EventRange, "{}", "missing field `start_seq`"},
      {CommandKind::EventRangeByTime, R"({"direction": "forward"})", "missing field `start_ts`"},
      {CommandKind::EventRange, R"({"start_seq": 0, "direction": null})", "invalid type: null, expected string or map"},
      {CommandKind::EventRange, R"({"start_seq": 0, "direction": 0})", "invalid type: integer `0`, expected string or map"},
      {CommandKind::EventRange, R"({"start_seq": 0, "direction": "Forward"})",
       "unknown variant `Forward`, expected `forward` or `reverse`"},
      {CommandKind::EventRange, R"({"start_seq": null, "direction": "forward"})", "invalid type: null, expected u64"},
      {CommandKind::EventRange, "[]", "invalid length 2, expected struct variant Command::EventRange with 7 elements"},
      {CommandKind::EventRange, "[null, null, 7]", "invalid length 5, expected struct variant Command::EventRange with 7 elements"},
      {CommandKind::EventRange, "[null, null, 7, null, null]",
       "invalid length 5, expected struct variant Command::EventRange with 7 elements"},
      {CommandKind::EventRangeByTime, "[null, null, 7, null]",
       "invalid length 5, expected struct variant Command::EventRangeByTime with 7 elements"},
      {CommandKind::EventRange, R"([null, null, 7, null, null, "reverse", null, null, null])",
       "invalid length 9, expected 7 elements in sequence"},
      {CommandKind::EventRange, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `start_seq`, `end_seq`, `limit`, `direction`, `event_type`"},
      {CommandKind::EventRangeByTime, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `start_ts`, `end_ts`, `limit`, `direction`, `event_type`"},
  });
}

TEST(EventReaders, ListTakesCursorAsASecondKeyOfAfterSequence) {
  // Both keys fill the same field, so code that uses the record cannot tell which one was sent.
  auto by_cursor = read_ok<cmd::EventList>(CommandKind::EventList, R"({"cursor": 42})");
  EXPECT_EQ(by_cursor.after_sequence, 42u);
  EXPECT_EQ(read_ok<cmd::EventList>(CommandKind::EventList, R"({"after_sequence": 42})").after_sequence, 42u);
  // In the array form the shared field has a single position, the fifth. There are thus seven
  // positions although the object form knows eight keys. Seven different values are used so that
  // two swapped fields would show.
  auto arr = read_ok<cmd::EventList>(CommandKind::EventList, R"(["b", "s", "t", 10, 3, 4, 5])");
  EXPECT_EQ(arr.branch, "b");
  EXPECT_EQ(arr.space, "s");
  EXPECT_EQ(arr.event_type, "t");
  EXPECT_EQ(arr.limit, 10u);
  EXPECT_EQ(arr.after_sequence, 3u);
  EXPECT_EQ(arr.as_of, 4u);
  EXPECT_EQ(arr.as_of_time, 5u);
  expect_accepted(CommandKind::EventList, {"{}", "[]"});
  // The two keys count as one field: giving both is a repetition, reported under `after_sequence`
  // even when `cursor` came second, and a null in the first still counts as given. The list of
  // expected names shows both keys, and an eighth array element is refused because the second key
  // adds no position.
  expect_refusals({
      {CommandKind::EventList, R"({"cursor": 1, "after_sequence": 2})", "duplicate field `after_sequence`"},
      {CommandKind::EventList, R"({"after_sequence": null, "cursor": 2})", "duplicate field `after_sequence`"},
      {CommandKind::EventList, R"({"cursor": "YQ=="})", "invalid type: string \"YQ==\", expected u64"},
      {CommandKind::EventList, R"({"x": 1})",
       "unknown field `x`, expected one of `branch`, `space`, `event_type`, `limit`, `after_sequence`, `cursor`, "
       "`as_of`, `as_of_time`"},
      {CommandKind::EventList, R"(["b", "s", "t", 10, 3, 4, 5, 6])", "invalid length 8, expected 7 elements in sequence"},
  });
}

TEST(EventReaders, ListTypesAndVerifyChain) {
  // These commands have only optional fields, so both empty forms are accepted.
  expect_accepted(CommandKind::EventListTypes, {"{}", "[]", R"({"as_of": 1, "as_of_time": 2})"});
  expect_accepted(CommandKind::EventVerifyChain, {"{}", "[]", R"(["b", "s"])"});
  // The two field lists differ: `as_of` belongs to the type listing but not to the chain check,
  // whose two names are joined with "or". Neither command takes a limit, unlike EventList.
  expect_refusals({
      {CommandKind::EventListTypes, R"({"limit": 1})", "unknown field `limit`, expected one of `branch`, `space`, `as_of`, `as_of_time`"},
      {CommandKind::EventListTypes, "[null, null, null, null, null]", "invalid length 5, expected 4 elements in sequence"},
      {CommandKind::EventVerifyChain, R"({"limit": 1})", "unknown field `limit`, expected `branch` or `space`"},
      {CommandKind::EventVerifyChain, "[null, null, null]", "invalid length 3, expected 2 elements in sequence"},
  });
}

}  // namespace
}  // namespace velmor::executor
