// The batch summary rule, the slot list and the item records of the kv,
// JSON-document and event batches.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/panic.h"
#include "executor/batch/batch_slots.h"
#include "executor/batch/write_outcomes.h"
#include "executor/output/event_outputs.h"
#include "executor/output/json_outputs.h"
#include "executor/output/kv_outputs.h"

namespace velmor::executor {
namespace {

// Exercises the pure building blocks of batch output: items are made by hand, passed to
// build_batch_result or a BatchSlots list, and the summary is compared with what the items imply.
// The remaining tests build item and delete records through the output functions and compare the
// JSON text they write, along with hash text and the fields of event items. The two helpers below
// supply commits and items that differ only in what a test varies. No state is shared between
// tests.
CommitInfo commit(std::uint64_t version, std::optional<std::uint64_t> committed_at = 100) {
  // Timestamp repeats the version and the counts are fixed, so two calls with equal arguments
  // compare equal; tests rely on that when they expect commit(5) back.
  return CommitInfo{.version = version, .timestamp = version, .committed_at = committed_at,
                    .durability = engine::Durability::NotDurable, .put_count = 1, .delete_count = 0};
}

// Index, result and error keep their defaults here; a test that needs to recognise an item sets
// its index afterwards.
BatchItemResult<KvKeyResult> item(BatchItemStatus status, bool applied, std::optional<CommitInfo> c = std::nullopt) {
  BatchItemResult<KvKeyResult> result;
  result.status = status;
  result.applied = applied;
  result.commit = c;
  return result;
}

// These name item statuses. Batch statuses are a separate enum and stay spelled out in the tables,
// since both have an Ok and an Error.
constexpr auto Ok = BatchItemStatus::Ok;
constexpr auto Miss = BatchItemStatus::Miss;
constexpr auto Err = BatchItemStatus::Error;

// The batch is applied as soon as one item is. It is Ok when all items are Ok and agree on
// applied, Error when all failed, and Partial otherwise. An empty batch counts as Ok and not
// applied.
TEST(BatchSummary, StatusAndAppliedFollowTheItems) {
  struct Case {
    std::vector<std::pair<BatchItemStatus, bool>> items;
    BatchStatus status;
    bool applied;
  };
  // Two rows are easy to get wrong: two misses give Partial rather than Ok or Error, and two Ok
  // items of which one applied also give Partial, because their applied flags differ.
  const std::vector<Case> cases = {
      {{}, BatchStatus::Ok, false},
      {{{Err, false}, {Err, false}}, BatchStatus::Error, false},
      {{{Err, false}, {Ok, true}}, BatchStatus::Partial, true},
      {{{Miss, false}, {Miss, false}}, BatchStatus::Partial, false},
      {{{Ok, false}, {Miss, false}}, BatchStatus::Partial, false},
      {{{Ok, true}, {Ok, false}}, BatchStatus::Partial, true},
      {{{Ok, true}, {Ok, true}}, BatchStatus::Ok, true},
      {{{Ok, false}, {Ok, false}}, BatchStatus::Ok, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<BatchItemResult<KvKeyResult>> items;
    for (auto [status, applied] : cases[i].items) items.push_back(item(status, applied));
    // The items are moved into the result, so the vector is rebuilt for each case.
    auto result = build_batch_result(BatchMode::Itemwise, std::move(items));
    EXPECT_EQ(result.status, cases[i].status) << "case " << i;
    EXPECT_EQ(result.applied, cases[i].applied) << "case " << i;
    EXPECT_EQ(result.mode, BatchMode::Itemwise);
  }
}

TEST(BatchSummary, CommitIsSharedOnlyWhenEveryItemCommitAgrees) {
  // The middle item has no commit and is passed over: only commits that are present have to agree,
  // here 5 and 5.
  auto shared = build_batch_result(BatchMode::Itemwise,
                                   std::vector{item(Ok, true, commit(5)), item(Ok, false), item(Ok, true, commit(5))});
  // Stops the test before the optional is dereferenced on the next line.
  ASSERT_TRUE(shared.commit.has_value());
  EXPECT_EQ(*shared.commit, commit(5));

  // With versions 5 and 6 there is no single commit to report, so the batch reports none rather
  // than picking one.
  auto versions_differ =
      build_batch_result(BatchMode::Itemwise, std::vector{item(Ok, true, commit(5)), item(Ok, true, commit(6))});
  EXPECT_FALSE(versions_differ.commit.has_value());

  // committed_at is part of the comparison: absent and present differ.
  auto instants_differ = build_batch_result(
      BatchMode::Itemwise, std::vector{item(Ok, true, commit(5, 100)), item(Ok, true, commit(5, std::nullopt))});
  EXPECT_FALSE(instants_differ.commit.has_value());

  auto none = build_batch_result(BatchMode::Itemwise, std::vector{item(Ok, false), item(Miss, false)});
  EXPECT_FALSE(none.commit.has_value());
}

TEST(BatchSlots, CollectsInSlotOrderAndNamesAnEmptySlot) {
  // Slots are addressed 0 and 1 and may be filled in any order. Here 1 is filled before 0, yet
  // collecting returns them by slot number.
  BatchSlots<KvKeyResult> slots(2);
  auto second = item(Ok, false);
  second.index = 1;
  slots.fill(1, second);
  auto first = item(Err, false);
  slots.fill(0, item(Ok, true));
  slots.fill(0, first);  // a later fill replaces the earlier one
  auto items = collect_batch_slots(std::move(slots), "batch result");
  ASSERT_EQ(items.size(), 2u);
  // Slot 0 first held an Ok item; reading Err shows that the second fill won.
  EXPECT_EQ(items[0].status, Err);
  EXPECT_EQ(items[1].index, 1u);

  // Slot 1 stays empty on purpose, so collecting has to panic instead of returning a short or
  // defaulted list.
  BatchSlots<KvKeyResult> unfilled(2);
  unfilled.fill(0, item(Ok, false));
  // Caught by hand because the message is checked as well as the type. FAIL() ends the test if no
  // panic comes.
  try {
    collect_batch_slots(std::move(unfilled), "JSON batch result");
    FAIL() << "an empty slot must be a defect";
  } catch (const PanicError& defect) {
    // The label handed to collect_batch_slots is woven into the message, which tells the reader
    // which kind of batch broke.
    EXPECT_NE(std::string(defect.what()).find("all JSON batch result slots are filled"), std::string::npos);
  }
  // A list of one slot accepts index 0 only, so index 1 is the first one out of range.
  BatchSlots<KvKeyResult> small(1);
  EXPECT_THROW(small.fill(1, item(Ok, false)), PanicError);
}

TEST(BatchItems, WrittenWithEveryMemberInOrder) {
  // The key travels as base64: the single byte 'k' (0x6B) becomes "aw==". Members without a value
  // are written as null, not dropped, so consumers see the same shape for hits and misses.
  auto miss = kv_batch_get_item(3, Bytes{'k'}, std::nullopt);
  std::string text;
  ASSERT_TRUE(miss.write(text));
  EXPECT_EQ(text,
            R"({"index":3,"status":"miss","applied":false,"effect":null,"commit":null,)"
            R"("result":{"key":"aw==","found":false,"value":null,"version":null,"timestamp":null},"error":null})");

  auto json_miss = json_batch_get_item(0, std::nullopt);
  // The buffer is reused, so it is emptied first to leave just the second record for the
  // comparison.
  text.clear();
  ASSERT_TRUE(json_miss.write(text));
  EXPECT_EQ(text,
            R"({"index":0,"status":"miss","applied":false,"effect":null,"commit":null,)"
            R"("result":{"found":false,"value":null,"version":null,"timestamp":null,"document_version":null},"error":null})");
}

TEST(EventOutputs, HashesAreLowerCaseHexHighNibbleFirst) {
  std::array<std::uint8_t, 32> hash{};
  hash[0] = 0xAB;
  hash[1] = 0x0F;
  hash[31] = 0x10;
  const std::string hex = encode_hash_hex(hash);
  // Two digits for each of 32 bytes. The length is asserted first because substr(60) throws on a
  // string shorter than 60.
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "ab0f");
  // Characters 60 to 63 are bytes 30 and 31, that is 0x00 and 0x10; swapped nibbles would give
  // "0001".
  EXPECT_EQ(hex.substr(60), "0010");
}

TEST(EventOutputs, BatchItemWithoutSequenceIsNotApplied) {
  // The sequence is left unset, and its presence decides whether the event counts as appended.
  engine::EventAppendOutcome outcome;
  outcome.event_type = "t";
  // A commit is passed in even though nothing was appended; the item must drop it, or it would
  // claim a commit it had no part in.
  auto not_appended = event_batch_item(2, outcome, commit(9));
  EXPECT_EQ(not_appended.status, Ok);
  EXPECT_FALSE(not_appended.applied);
  EXPECT_FALSE(not_appended.effect.has_value());
  EXPECT_FALSE(not_appended.commit.has_value());

  outcome.sequence = 4;
  auto appended = event_batch_item(2, outcome, commit(9));
  EXPECT_TRUE(appended.applied);
  EXPECT_EQ(appended.commit, commit(9));
  EXPECT_EQ(appended.effect, appended_event_effect());
}

// Delete results omit the commit member when there is none, unlike the batch items above, which
// write it as null.
TEST(WriteOutcomes, DeleteResultLeavesOutAnAbsentCommit) {
  std::string text;
  ASSERT_TRUE(json_delete_output("d", false, std::nullopt).write(text));
  EXPECT_EQ(text, R"({"key":"d","effect":{"applied":false,"kind":"not_found","matched":false,"affected_count":0}})");
  text.clear();
  // The extra parentheses keep the macro from splitting the braced initializer at its commas.
  ASSERT_TRUE((KvDeleteResult{Bytes{}, delete_effect(true), commit(2)}.write(text)));
  // A find result of 0 means the text starts with this prefix; the commit's own members are left
  // unchecked. An empty key is still written, as "".
  EXPECT_EQ(text.find(R"({"key":"","effect":{"applied":true,"kind":"deleted","matched":true,"affected_count":1},"commit":{)"), 0u);
}

}  // namespace
}  // namespace velmor::executor
