// Event appends: the first event of a log, batches with refused items, one
// commit per call, rising timestamps, the head after a batch, replays from an
// artifact, and logs whose head was written in the older format.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/space/product_spaces.h"
#include "engine/space/space_catalog.h"
#include "event_test_support.h"

namespace velmor::engine::testing {
namespace {

using EventAppendTest = EventDatabaseTest;

// Serves below both as a last timestamp that nothing can exceed and as a next sequence that leaves
// no room for another event.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST_F(EventAppendTest, FirstAppendStartsTheChainAndRegistersTheSpaceInTheSameCommit) {
  // The space has to be absent beforehand, or finding it after the append would not show that the
  // append registered it.
  ASSERT_FALSE(must(space_exists(db().storage(), db().control_plane(), main_branch(), "audit")));

  const EventAppendReceipt receipt = append("login", R"({"user":"ann"})", "audit");
  EXPECT_EQ(receipt.sequence, 0u);
  EXPECT_EQ(receipt.event_type, "login");
  // Event row, type index row and head: the catalog rows are not counted.
  EXPECT_EQ(receipt.commit.put_count, 3u);
  EXPECT_EQ(receipt.commit.delete_count, 0u);
  EXPECT_TRUE(must(space_exists(db().storage(), db().control_plane(), main_branch(), "audit")));
  // The append's own version is the newest one, so no second commit followed it, for instance one
  // for the catalog.
  EXPECT_EQ(latest_version(), receipt.commit.version);
  auto index_history = read_history_rows(db().storage(), space_index_row(branch().storage_branch_id), true);
  ASSERT_TRUE(index_history.has_value() && !index_history->empty());
  // Registering the space in a commit of its own would give the index row a different version from
  // the receipt's.
  EXPECT_EQ(index_history->front().commit_version, receipt.commit.version) << "catalog and event rows share one commit";

  const auto event = must(event_get(scope("audit"), 0));
  ASSERT_TRUE(event.has_value());
  // The first event has no predecessor and links to the value-initialized hash, which is all zero
  // bytes.
  EXPECT_EQ(event->event.previous_hash, EventHash{});
  EXPECT_EQ(event->version, receipt.commit.version);
  EXPECT_EQ(event->timestamp, receipt.commit.timestamp);
  EXPECT_EQ(event->event.payload, payload(R"({"user":"ann"})"));
}

TEST_F(EventAppendTest, BatchAppendsTheValidItemsInOneCommitAndReportsTheOthers) {
  // This event takes sequence 0, so the batch has to continue an existing log and its first
  // accepted item gets sequence 1.
  append("warmup");
  std::vector<EventAppendItem> items = {
      {"a", payload(R"({"i":0})")},
      {"", payload("{}")},
      {"c", payload(R"({"i":2})")},
      {"d", payload("[1]")},
  };
  const EventBatchResult result = must(event_batch_append(scope(), std::move(items)));
  ASSERT_TRUE(result.commit.has_value());
  // Each accepted item puts an event row and a type index row, and the whole batch puts one head:
  // 2 * 2 + 1 = 5.
  EXPECT_EQ(result.commit->put_count, 5u);
  // Outcomes keep the positions of the input, refused items included. The indexes used below rely
  // on that, so the size is asserted first.
  ASSERT_EQ(result.items.size(), 4u);

  EXPECT_EQ(result.items[0].sequence, 1u);
  EXPECT_EQ(result.items[2].sequence, 2u) << "a refused item takes no sequence";
  // Indexes 0 and 2 are the accepted items. Both carry the version and timestamp of the shared
  // commit, while the timestamps inside the events differ, as the check further down shows.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(result.items[i].version, result.commit->version);
    EXPECT_EQ(result.items[i].timestamp, result.commit->timestamp);
    EXPECT_FALSE(result.items[i].error.has_value());
  }
  EXPECT_EQ(result.items[0].event_type, "a");
  EXPECT_EQ(result.items[2].event_type, "c");

  // A refused item reports its error in its own outcome and the call still succeeds, so one bad
  // item does not hold back its neighbours.
  ASSERT_TRUE(result.items[1].error.has_value());
  EXPECT_EQ(result.items[1].error->code, "invalid_argument.engine.event_type");
  EXPECT_EQ(result.items[1].error->message, "event type must not be empty");
  EXPECT_FALSE(result.items[1].sequence.has_value());
  ASSERT_TRUE(result.items[3].error.has_value());
  EXPECT_EQ(result.items[3].error->code, "invalid_argument.engine.event_payload");
  EXPECT_EQ(result.items[3].error->message, "event payload must be a JSON object");

  const auto first = must(event_get(scope(), 1));
  const auto second = must(event_get(scope(), 2));
  ASSERT_TRUE(first && second);
  // The events need distinct, rising timestamps of their own even though they were committed
  // together.
  EXPECT_LT(first->event.timestamp, second->event.timestamp);
  EXPECT_EQ(second->event.previous_hash, first->event.hash);
  // The warmup event plus two accepted items make three. The refused ones leave no gap in the
  // count.
  EXPECT_EQ(must(event_count(scope())), 3u);
}

// The import hands stored-form payload texts over without trees: the same
// outcomes, and events whose hashes cover the texts as the tree's writer
// would have written them.
TEST_F(EventAppendTest, TextPayloadsAppendTheEventsTheirTreesWould) {
  // Items 1 (empty type) and 3 (257-byte type) are refused, so items 0, 2 and 4 become sequences
  // 1, 2 and 3 after a warmup event. The accepted texts are already in stored form, because the
  // hash check below feeds them in unchanged.
  const std::vector<std::pair<std::string, std::string>> given = {
      {"a", R"({"i":0,"s":"x"})"},
      {"", "{}"},
      {"c", R"({"n":[1,-2,2.5,null],"z":{"y":true}})"},
      {std::string(257, 'x'), "{}"},
      {"e", "{}"},
  };
  std::vector<EventAppendItem> items;
  std::vector<EventAppendText> texts;
  for (const auto& [type, text] : given) {
    items.push_back({type, payload(text)});
    texts.push_back({type, text});
  }
  // Two separate spaces, each with one event at sequence 0, give both calls the same starting
  // state, so the resulting sequences can be compared directly.
  append("warmup", "{}", "texts");
  append("warmup", "{}", "trees");
  const EventBatchResult from_trees = must(event_batch_append(scope("trees"), std::move(items)));
  const EventBatchResult from_texts = must(event_batch_append_texts(scope("texts"), texts));
  ASSERT_TRUE(from_texts.commit.has_value());
  EXPECT_EQ(from_texts.commit->put_count, from_trees.commit->put_count);
  ASSERT_EQ(from_texts.items.size(), given.size());
  // Only sequence, type and error are compared. Version and timestamp belong to two different
  // commits and need not agree.
  for (std::size_t i = 0; i < given.size(); ++i) {
    const EventAppendOutcome& tree = from_trees.items[i];
    const EventAppendOutcome& text = from_texts.items[i];
    EXPECT_EQ(text.sequence, tree.sequence) << i;
    EXPECT_EQ(text.event_type, tree.event_type) << i;
    // Asserted rather than expected, because the next step dereferences both errors once the
    // tree's one is known to exist.
    ASSERT_EQ(text.error.has_value(), tree.error.has_value()) << i;
    if (tree.error) {
      EXPECT_EQ(*text.error, *tree.error) << i;
    }
  }

  // The walk starts from the hash of the warmup event, which is what the first appended text must
  // link to.
  EventHash previous = must(event_get(scope("texts"), 0))->event.hash;
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    const auto text = must(event_get(scope("texts"), sequence));
    const auto tree = must(event_get(scope("trees"), sequence));
    ASSERT_TRUE(text && tree);
    EXPECT_EQ(text->event.event_type, tree->event.event_type);
    EXPECT_EQ(text->event.payload, tree->event.payload);
    // Links are checked within the texts log only. The two logs have different timestamps, and so
    // different hashes, which is why the tree's hash is not used for comparison.
    EXPECT_EQ(text->event.previous_hash, previous);
    // Maps a sequence back to its source item past the refused ones: sequence 1 is item 0,
    // sequence 2 is item 2 and sequence 3 is item 4.
    const std::string& written = given[sequence == 1 ? 0 : sequence == 2 ? 2 : 4].second;
    // Recomputes the hash from the given text itself rather than from the payload read back, so
    // any difference in how the text was written would show here.
    EXPECT_EQ(text->event.hash, independent_event_hash(sequence, text->event.event_type, text->event.timestamp,
                                                       written, previous));
    previous = text->event.hash;
  }
  // After the loop the variable holds the hash of sequence 3, the last event, which the head must
  // name.
  EXPECT_EQ(must(load_event_metadata(scope("texts"), branch(), AsOfPoint::latest())).head_hash, previous);
}

TEST_F(EventAppendTest, NothingIsWrittenWhenNoItemIsAccepted) {
  append("warmup");
  // Version and head are captured after the warmup and compared again at the end, covering the
  // four calls in between: an empty batch, a fully refused batch and two refused single appends.
  const auto before = latest_version();
  const EventLogHead head_before = head();

  // An empty batch is a success without a commit and without outcomes, not an error.
  const EventBatchResult empty = must(event_batch_append(scope(), {}));
  EXPECT_FALSE(empty.commit.has_value());
  EXPECT_TRUE(empty.items.empty());

  // A type made only of whitespace is refused, and so is one of 257 bytes, a single byte over the
  // limit of 256.
  std::vector<EventAppendItem> refused = {{" \t", payload("{}")}, {std::string(257, 'x'), payload("{}")}};
  const EventBatchResult all_refused = must(event_batch_append(scope(), std::move(refused)));
  EXPECT_FALSE(all_refused.commit.has_value());
  ASSERT_EQ(all_refused.items.size(), 2u);
  EXPECT_EQ(all_refused.items[1].error->message, "event type exceeds the maximum length (257 bytes; the limit is 256)");
  ASSERT_EQ(all_refused.items[1].error->details.size(), 2u);
  EXPECT_EQ(all_refused.items[1].error->details[0].key, "actual_bytes");
  EXPECT_EQ(all_refused.items[1].error->details[0].value, "257");

  // A single append has no list of outcomes, so the refusal a batch would report per item comes
  // back as the error of the call.
  auto single = event_append(scope(), "ok", payload("[1]"));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().code(), "invalid_argument.engine.event_payload");
  EXPECT_EQ(single.error().message(), "event payload must be a JSON object");

  // The explicit length of 3 keeps the zero byte and the "b" after it. Built from the literal
  // alone, the string would end at the zero byte and become the acceptable type "a".
  auto nul = event_append(scope(), std::string("a\0b", 3), payload("{}"));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "event type contains an unsupported control byte");

  EXPECT_EQ(latest_version(), before);
  EXPECT_EQ(head(), head_before);
}

TEST_F(EventAppendTest, NextTimestampRisesStrictlyWhateverTheClockDoes) {
  EventLogHead empty;
  // With no earlier event there is no floor, so the clock reading of 500 is used as it is.
  EXPECT_EQ(next_event_timestamp(empty, 500), 500u);

  EventLogHead head;
  // Describes a log of one event stamped 1000. The result is the larger of the clock and 1001: a
  // clock of 2000 gives 2000, while clocks of 1000 and 10 both give 1001.
  head.next_sequence = 1;
  head.last_timestamp = 1000;
  EXPECT_EQ(next_event_timestamp(head, 2000), 2000u);
  EXPECT_EQ(next_event_timestamp(head, 1000), 1001u) << "same microsecond";
  EXPECT_EQ(next_event_timestamp(head, 10), 1001u) << "clock stepped back";
  // One more than the largest value would wrap round to 0, so the result stays at the maximum and
  // no longer rises.
  head.last_timestamp = kMax;
  EXPECT_EQ(next_event_timestamp(head, 10), kMax);

  // A batch appended within one microsecond still gets rising timestamps.
  append_all({"a", "b", "c", "d", "e", "f", "g", "h"});
  std::uint64_t previous = 0;
  for (std::uint64_t sequence = 0; sequence < 8; ++sequence) {
    const auto event = must(event_get(scope(), sequence));
    ASSERT_TRUE(event.has_value());
    // Sequence 0 has no earlier event to compare with.
    if (sequence > 0) {
      EXPECT_GT(event->event.timestamp, previous);
    }
    previous = event->event.timestamp;
  }
}

TEST_F(EventAppendTest, HeadAfterABatchNamesItsLastEvent) {
  append_all({"a", "b", "c"});
  const EventLogHead after = head();
  const auto last = must(event_get(scope(), 2));
  ASSERT_TRUE(last.has_value());
  // Three events take sequences 0 to 2, so the next one is 3. Timestamp and hash must be those of
  // sequence 2, since the following append builds on both.
  EXPECT_EQ(after.next_sequence, 3u);
  EXPECT_EQ(after.last_timestamp, last->event.timestamp);
  EXPECT_EQ(after.head_hash, last->event.hash);
  EXPECT_EQ(after.hash_version, 1u);
  // The encoded head has a fixed length. A row of 50 bytes is refused as having the wrong length
  // in the damaged head test.
  EXPECT_EQ(raw(head_row())->size(), 51u);
}

TEST_F(EventAppendTest, AppendsRejoinTheChainAfterTheHeadRowWasDeleted) {
  append("a");
  // Removes the row directly in storage. A head that is absent reads as a fresh log, not as an
  // error, although the event row of "a" was left in place.
  delete_raw(head_row());
  EXPECT_EQ(head(), EventLogHead::fresh());
  // A head deleted behind the service's back restarts the log at sequence 0.
  EXPECT_EQ(append("b").sequence, 0u);
}

TEST_F(EventAppendTest, RepeatedPayloadKeysAreStoredSoTheEventStillVerifies) {
  // Of the two values for "a" the last one, 3, is kept. The hash must cover the payload as stored:
  // if it covered the repeated key, the event read back would no longer match it and verification
  // would fail.
  const EventAppendReceipt receipt = append("t", R"({"b":1,"a":2,"a":3})");
  const auto event = must(event_get(scope(), receipt.sequence));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event.payload, payload(R"({"a":3,"b":1})"));
  EXPECT_TRUE(must(event_verify_chain(scope())).valid);
}

TEST_F(EventAppendTest, ALogWithNoSequenceLeftRefusesTheAppend) {
  EventLogHead exhausted;
  // The largest value is itself refused as a sequence. The timestamp is kept low so that the
  // sequence alone is what has run out.
  exhausted.next_sequence = kMax;
  exhausted.last_timestamp = 5;
  put_raw(head_row(), encode_event_log_head(exhausted));
  auto refused = event_append(scope(), "t", payload("{}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.event_batch");
  // The refusal must leave the head exactly as it was written.
  EXPECT_EQ(head(), exhausted);
}

TEST_F(EventAppendTest, DamagedHeadFailsTheWholeAppend) {
  append("a");
  // The leading byte 0x02 is the current format's, so this row passes as a version 2 head and
  // fails on its length, 50 bytes instead of 51.
  put_raw(head_row(), storage::Bytes(50, 0x02));
  auto failed = event_batch_append(scope(), {{"b", payload("{}")}});
  // The error belongs to the call and not to the item: without a readable head there is no
  // sequence or previous hash to give any item.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "data_loss.engine.event_metadata");
  EXPECT_EQ(failed.error().message(), "stored event metadata has the wrong length");
}

TEST_F(EventAppendTest, ReplayedEventsContinueTheLogWithTheirOwnTimestamps) {
  replay({{"x", 100}, {"y", 150}});
  const auto first = must(event_get(scope(), 0));
  ASSERT_TRUE(first.has_value());
  // A replayed event keeps the timestamp it came with instead of taking one from the clock.
  EXPECT_EQ(first->event.timestamp, 100u);
  // The last replayed timestamp becomes the floor that later events must exceed.
  EXPECT_EQ(head().last_timestamp, 150u);

  const auto before = latest_version();
  // The first list fails at once, as 150 does not exceed the floor of 150. In the second, the
  // first 200 would pass but the next 200 does not exceed it, and the whole list is refused.
  for (const auto& events : std::vector<std::vector<ReplayedEvent>>{
           {{"z", payload("{}"), 150}},                            // equal to the last timestamp
           {{"z", payload("{}"), 200}, {"z", payload("{}"), 200}},  // not rising within the list
       }) {
    auto refused = import_event_record(scope(), events);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "corruption.engine.artifact_payload");
    EXPECT_EQ(refused.error().message(), "replayed event timestamp regresses below the log's monotonic floor");
  }
  // The timestamp of 500 is above the floor, so the payload, an array instead of an object, is the
  // only ground for refusal.
  auto unreadable = import_event_record(scope(), {{"z", payload("[1]"), 500}});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().code(), "invalid_argument.engine.event_payload");
  EXPECT_EQ(latest_version(), before) << "a refused replay commits nothing";

  // 151 is the smallest timestamp allowed after 150. Its acceptance also shows that the refused
  // events at 200 and 500 did not raise the floor.
  replay({{"z", 151}});
  const auto third = must(event_get(scope(), 2));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->event.previous_hash, must(event_get(scope(), 1))->event.hash);
  EXPECT_TRUE(must(event_verify_chain(scope())).valid);
  // Replaying an empty list succeeds.
  EXPECT_TRUE(import_event_record(scope(), {}).has_value());
}

TEST_F(EventAppendTest, OlderFormatRowsAreReadAndTheNextAppendWritesTheNewHead) {
  // A log written by an older version: a version 1 record and a version 1
  // head with per-type summaries.
  StoredEventRecord old{"login", payload(R"({"n":1})"), 0, 40, {}, {}};
  // The hash has to be genuine, because the whole chain is verified at the end with this record as
  // its first link.
  old.hash = compute_event_hash(0, "login", old.payload, 40, old.previous_hash).value();
  std::string hash_json = "[";
  // Version 1 bodies hold a hash as a JSON array of 32 decimal numbers, so the bytes 0x0A and 0xFF
  // would appear as 10 and 255.
  for (std::size_t i = 0; i < 32; ++i) hash_json += (i ? "," : "") + std::to_string(old.hash[i]);
  hash_json += "]";
  std::string zeros = "[";
  for (std::size_t i = 0; i < 32; ++i) zeros += i ? ",0" : "0";
  zeros += "]";
  // The previous hash is written as 32 zeros, matching the empty one the hash above was computed
  // over.
  const std::string record_body = R"({"sequence":0,"event_type":"login","payload":{"n":1},"timestamp":40,"previous_hash":)" +
                                  zeros + ",\"hash\":" + hash_json + "}";
  const std::string head_body = "{\"next_sequence\":1,\"head_hash\":" + hash_json +
                                R"(,"hash_version":1,"summaries":{"login":{"count":1,"first_sequence":0,"last_sequence":0,"first_timestamp":40,"last_timestamp":40}}})";
  std::vector<RowMutation> rows;
  // A leading byte 0x01 marks both rows as version 1, followed directly by the JSON text.
  rows.push_back(RowMutation::put(event_row(0), storage::bytes_of("\x01" + record_body)));
  rows.push_back(RowMutation::put(head_row(), storage::bytes_of("\x01" + head_body)));
  write_raw(std::move(rows));

  // This head has no last timestamp at its top level. The value 40 stands only in the "login"
  // summary and in the event row.
  EXPECT_EQ(head().last_timestamp, 40u);
  EXPECT_EQ(append("logout").sequence, 1u);
  const storage::Bytes new_head = *raw(head_row());
  EXPECT_EQ(new_head.size(), 51u);
  // The append replaced the JSON head with one in the version 2 layout, of the same fixed length
  // as in a new log.
  EXPECT_EQ(new_head[0], 0x02);
  EXPECT_EQ((*raw(event_row(0)))[0], 0x01) << "older records stay as they are";

  // The chain now runs from a version 1 record to a newly written one, and the link between them
  // must hold across the two formats.
  const EventChainVerification verdict = must(event_verify_chain(scope()));
  EXPECT_TRUE(verdict.valid) << verdict.error.value_or("");
  EXPECT_EQ(verdict.length, 2u);
}

TEST_F(EventAppendTest, EmptyMutationListIsRefusedBeforeStorage) {
  // Unlike an empty batch of items, which succeeds without a commit, an empty list of mutations is
  // an error at this lower level.
  auto refused = commit_event_mutations(scope(), branch(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.event_batch");
  EXPECT_EQ(refused.error().message(), "event batch must contain at least one mutation");
}

}  // namespace
}  // namespace velmor::engine::testing
