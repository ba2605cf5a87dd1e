#include <gtest/gtest.h>

#include "storage/read/timeline_index.h"

namespace velmor::storage {
namespace {

std::vector<TimelineEntry> entries(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> pairs) {
  std::vector<TimelineEntry> out;
  for (auto [v, t] : pairs) out.push_back(TimelineEntry{v, t, std::nullopt});
  return out;
}

TEST(TimelineIndex, MergeInsertsInOrderAndDropsConflictingOrUnsortedBatches) {
  TimelineIndex index;
  EXPECT_EQ(timeline_index_lookup(index, 1, std::nullopt).kind, TimelineLookupKind::Unknown);
  timeline_index_merge(index, entries({{3, 90}, {7, 110}}));
  timeline_index_merge(index, entries({{5, 100}}));
  EXPECT_TRUE(index.complete());
  EXPECT_EQ(*timeline_index_entries(index, std::nullopt), entries({{3, 90}, {5, 100}, {7, 110}}));

  const auto generation = index.generation();
  timeline_index_merge(index, entries({{5, 101}}));        // conflicting timestamp
  timeline_index_merge(index, entries({{9, 1}, {8, 2}}));  // descending batch
  EXPECT_EQ(index.generation(), generation);
  EXPECT_EQ(index.size(), 3u);

  TimelineIndex dips;
  timeline_index_merge(dips, entries({{1, 100}, {2, 100}, {3, 99}}));
  EXPECT_TRUE(dips.complete());
  EXPECT_FALSE(dips.timestamps_monotone());
  EXPECT_FALSE(timeline_index_lookup_timestamp(dips, 100, std::nullopt).has_value());
}

TEST(TimelineIndex, InstantsComeBackExactlyWhereTheyWereRecorded) {
  // Appended, merged and recorded instants, with undated commits between
  // them, read back through every reader that returns whole entries.
  TimelineIndex index;
  timeline_index_merge(index, std::vector<TimelineEntry>{{1, 10, 1000}, {2, 20, std::nullopt}});
  timeline_index_append(index, 3, 30);
  timeline_index_append(index, 4, 40);
  timeline_index_record(index, 4, UINT64_MAX);
  const std::vector<TimelineEntry> expected = {
      {1, 10, 1000}, {2, 20, std::nullopt}, {3, 30, std::nullopt}, {4, 40, UINT64_MAX}};
  EXPECT_EQ(*timeline_index_entries(index, std::nullopt), expected);
  const std::uint64_t versions[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(*timeline_commit_instants(index, versions, std::nullopt),
            (std::vector<std::optional<std::uint64_t>>{1000, std::nullopt, std::nullopt, UINT64_MAX, std::nullopt}));
  const auto resolved = timeline_index_lookup_timestamp(index, 45, std::nullopt);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->position, TimestampPosition::AfterLatest);
  EXPECT_EQ(resolved->entry, expected[3]);
  const auto delta = timeline_checkpoint_delta(index, 4);
  ASSERT_TRUE(delta.has_value() && delta->tail.has_value());
  EXPECT_EQ(std::get<std::vector<TimelineEntry>>(*delta->tail), expected);
}

TEST(TimelineIndex, LookupAnswersUnknownAbsentOrFoundWithinTheBound) {
  TimelineIndex index;
  mark_timeline_index_complete_if_empty(index);
  EXPECT_EQ(timeline_index_lookup(index, 0, std::nullopt).kind, TimelineLookupKind::Absent);
  EXPECT_EQ(timeline_index_lookup(index, 1, std::nullopt).kind, TimelineLookupKind::Unknown);
  timeline_index_append(index, 3, 30);
  timeline_index_append(index, 7, 70);
  EXPECT_EQ(timeline_index_lookup(index, 8, std::nullopt).kind, TimelineLookupKind::Unknown);
  EXPECT_EQ(timeline_index_lookup(index, 6, std::nullopt).kind, TimelineLookupKind::Absent);
  EXPECT_EQ(timeline_index_lookup(index, 7, 6).kind, TimelineLookupKind::Absent);
  auto found = timeline_index_lookup(index, 7, std::nullopt);
  EXPECT_EQ(found.kind, TimelineLookupKind::Found);
  EXPECT_EQ(found.timestamp, 70u);
}

TEST(TimelineIndex, AppendOfUnknownOrChangedVersionClearsCompleteness) {
  TimelineIndex index;
  mark_timeline_index_complete_if_empty(index);
  timeline_index_append(index, 7, 70);
  timeline_index_append(index, 7, 70);  // the same pair again: no change
  EXPECT_TRUE(index.complete());
  timeline_index_append(index, 8, 60);  // a newer version with a lower timestamp
  EXPECT_TRUE(index.complete());
  EXPECT_FALSE(index.timestamps_monotone());
  timeline_index_append(index, 5, 50);  // below the last and never seen
  EXPECT_FALSE(index.complete());
}

TEST(TimelineIndex, RecordingAConflictingInstantClearsCompleteness) {
  TimelineIndex index;
  timeline_index_merge(index, entries({{5, 50}}));
  timeline_index_record(index, 5, 1000);
  const auto generation = index.generation();
  timeline_index_record(index, 5, 1000);
  EXPECT_EQ(index.generation(), generation);
  timeline_index_record(index, 99, 1);  // unknown version: ignored
  EXPECT_TRUE(index.complete());
  timeline_index_record(index, 5, 1001);
  EXPECT_FALSE(index.complete());
  EXPECT_EQ(timeline_index_lookup(index, 5, std::nullopt).kind, TimelineLookupKind::Unknown);
}

TEST(TimelineIndex, TimestampRuleTakesTheHighestVersionAtATimestamp) {
  TimelineIndex index;
  timeline_index_merge(index, entries({{1, 100}, {2, 200}, {3, 200}, {4, 300}}));
  struct Case {
    std::uint64_t query;
    TimestampPosition position;
    std::uint64_t version;
  };
  for (const Case& c : {Case{99, TimestampPosition::BeforeEarliest, 0}, Case{100, TimestampPosition::Found, 1},
                        Case{250, TimestampPosition::Found, 3}, Case{200, TimestampPosition::Found, 3},
                        Case{300, TimestampPosition::Found, 4}, Case{301, TimestampPosition::AfterLatest, 4}}) {
    auto r = timeline_index_lookup_timestamp(index, c.query, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->position, c.position) << c.query;
    if (c.version) {
      EXPECT_EQ(r->entry->commit_version, c.version) << c.query;
    }
  }
  // With bound 2 the later versions do not exist for the reader.
  auto bounded = timeline_index_lookup_timestamp(index, 250, 2);
  EXPECT_EQ(bounded->position, TimestampPosition::AfterLatest);
  EXPECT_EQ(bounded->entry->commit_version, 2u);
}

TEST(TimelineIndex, DatedSuffixWalksInstantsUntilALaterOne) {
  TimelineIndex index;
  timeline_index_merge(index, entries({{1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  timeline_index_record(index, 3, 10);
  timeline_index_record(index, 4, 20);
  struct Case {
    std::uint64_t instant;
    DatedSuffixPosition position;
    std::uint64_t version;
  };
  for (const Case& c : {Case{5, DatedSuffixPosition::BeforeFirstDatedUndatedEarlier, 0},
                        Case{10, DatedSuffixPosition::Found, 3}, Case{15, DatedSuffixPosition::Found, 3},
                        Case{20, DatedSuffixPosition::Found, 4}, Case{25, DatedSuffixPosition::AfterLatestDated, 0}}) {
    auto r = timeline_dated_suffix(index, c.instant, std::nullopt);
    EXPECT_EQ(r->position, c.position) << c.instant;
    if (c.version) {
      EXPECT_EQ(r->entry->commit_version, c.version);
    }
  }
  TimelineIndex mixed;
  timeline_index_merge(mixed, std::vector<TimelineEntry>{{1, 1, 10}, {2, 2, std::nullopt}});
  EXPECT_EQ(timeline_dated_suffix(mixed, 10, std::nullopt)->position, DatedSuffixPosition::MixedDating);
  TimelineIndex unordered;
  timeline_index_merge(unordered, std::vector<TimelineEntry>{{1, 1, 10}, {2, 2, 30}, {3, 3, 20}});
  EXPECT_EQ(timeline_dated_suffix(unordered, 25, std::nullopt)->entry->commit_version, 1u);
}

TEST(TimelineIndex, CheckpointDeltaReusesAdoptedChunks) {
  TimelineIndex index;
  std::vector<TimelineEntry> many;
  for (std::uint64_t v = 1; v <= 2 * kTimelineChunkEntries; ++v) many.push_back(TimelineEntry{v, v, std::nullopt});
  timeline_index_merge(index, many);
  auto fresh = timeline_checkpoint_delta(index, UINT64_MAX);
  EXPECT_EQ(fresh->new_chunks.size(), 2u);
  EXPECT_FALSE(fresh->tail.has_value());

  TimelineSegmentRef first{1, kTimelineChunkEntries, kTimelineChunkEntries, {}};
  timeline_adopt_published_segments(index, fresh->generation, {first}, std::nullopt);
  auto reuse = timeline_checkpoint_delta(index, UINT64_MAX);
  EXPECT_EQ(reuse->reusable.size(), 1u);
  EXPECT_EQ(reuse->new_chunks.size(), 1u);

  // An instant in chunk 1 keeps chunk 0 sealed and lowers the changed segment.
  timeline_index_record(index, kTimelineChunkEntries + 5, 42);
  EXPECT_EQ(timeline_checkpoint_delta(index, UINT64_MAX)->reusable.size(), 1u);
  timeline_adopt_published_segments(index, fresh->generation, {first}, std::nullopt);  // stale generation
  EXPECT_EQ(timeline_checkpoint_delta(index, UINT64_MAX)->reusable.size(), 1u);
}

TEST(TimelineIndex, SegmentEntryIsThreeLittleEndianWords) {
  Bytes out;
  encode_timeline_segment_entry(out, TimelineEntry{1, 0x0203, std::nullopt});
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[8], 0x03);
  EXPECT_EQ(out[9], 0x02);
  EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(8, 0));
}

}  // namespace
}  // namespace velmor::storage
