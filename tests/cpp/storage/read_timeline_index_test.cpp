#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "storage/format/timeline_segment.h"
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

// A gathered batch merges exactly as the same entries given as a span: moved
// whole into an empty index, merged into one that already holds entries,
// dropped whole when unsorted or in conflict.
TEST(TimelineIndex, GatheredBatchMergesAsTheSameSpanWould) {
  struct Case {
    const char* what;
    std::vector<TimelineEntry> held;  // merged first, as a span
    std::vector<TimelineEntry> batch;
  };
  std::vector<TimelineEntry> instants = entries({{4, 40}, {6, 60}});
  instants[1].instant = 600;
  const std::vector<Case> cases = {
      {"into an empty index", {}, entries({{2, 20}, {3, 30}, {9, 90}})},
      {"timestamps that dip", {}, entries({{2, 20}, {3, 10}})},
      {"with an instant", {}, instants},
      {"repeated version", {}, entries({{2, 20}, {2, 20}})},
      {"descending", {}, entries({{3, 30}, {2, 20}})},
      {"into held entries", entries({{3, 30}, {7, 70}}), entries({{1, 10}, {5, 50}, {9, 90}})},
      {"conflicting timestamp", entries({{3, 30}}), entries({{3, 31}, {5, 50}})},
      {"empty batch", {}, {}},
  };
  for (const Case& c : cases) {
    TimelineIndex by_span;
    TimelineIndex by_batch;
    if (!c.held.empty()) {
      timeline_index_merge(by_span, c.held);
      timeline_index_merge(by_batch, c.held);
    }
    timeline_index_merge(by_span, c.batch);
    std::vector<TimelineSlot> slots;
    for (const TimelineEntry& e : c.batch) slots.push_back(TimelineSlot{e.commit_version, e.timestamp, e.instant.value_or(0)});
    TimelineBatch batch;
    for (const TimelineSlot& slot : slots) batch.push_back(slot);
    timeline_index_merge(by_batch, std::move(batch));
    // The same slots appended in two pieces: the order checks carry across
    // the cut (it falls between the two entries of the short cases).
    TimelineIndex by_pieces;
    if (!c.held.empty()) timeline_index_merge(by_pieces, c.held);
    TimelineBatch pieces;
    const std::size_t cut = slots.size() / 2;
    pieces.append(std::span<const TimelineSlot>(slots).first(cut));
    pieces.append(std::span<const TimelineSlot>(slots).subspan(cut));
    timeline_index_merge(by_pieces, std::move(pieces));
    for (const TimelineIndex* built : {&by_batch, &by_pieces}) {
      const char* how = built == &by_batch ? "pushed" : "appended";
      EXPECT_EQ(built->complete(), by_span.complete()) << c.what << " " << how;
      EXPECT_EQ(built->timestamps_monotone(), by_span.timestamps_monotone()) << c.what << " " << how;
      EXPECT_EQ(built->generation(), by_span.generation()) << c.what << " " << how;
      EXPECT_EQ(timeline_index_entries(*built, std::nullopt), timeline_index_entries(by_span, std::nullopt))
          << c.what << " " << how;
    }
  }
}

TEST(TimelineIndex, SummaryTakesTheEndsOrScansTimestampsThatDip) {
  using S = TimelineIndexSummary;
  struct Case {
    const char* what;
    std::vector<TimelineEntry> merged;
    std::optional<std::uint64_t> bound;
    S expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt, S{}},
      {"monotone", entries({{2, 10}, {5, 10}, {9, 40}}), std::nullopt, S{10, 40, 2, 9}},
      {"monotone, bounded", entries({{2, 10}, {5, 20}, {9, 40}}), 6, S{10, 20, 2, 5}},
      {"bound below every entry", entries({{2, 10}, {5, 20}}), 1, S{}},
      {"dips", entries({{1, 50}, {2, 20}, {3, 70}, {4, 60}}), std::nullopt, S{20, 70, 1, 4}},
      {"dips, bounded", entries({{1, 50}, {2, 20}, {3, 70}, {4, 10}}), 2, S{20, 50, 1, 2}},
  };
  for (const Case& c : cases) {
    TimelineIndex index;
    if (c.merged.empty()) {
      mark_timeline_index_complete_if_empty(index);
    } else {
      timeline_index_merge(index, c.merged);
    }
    EXPECT_EQ(timeline_index_summary(index, c.bound), c.expected) << c.what;
  }

  TimelineIndex incomplete;
  timeline_index_append(incomplete, 4, 40);
  timeline_index_append(incomplete, 2, 20);  // below the last and unknown
  EXPECT_FALSE(timeline_index_summary(incomplete, std::nullopt).has_value());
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

// Every dated commit records its instant right after its entry: a commit
// made while a checkpoint writes its segments must not make the index
// refuse them, or every checkpoint under load writes the whole timeline
// again. An instant on an entry the checkpoint covered still does.
TEST(TimelineIndex, AnInstantOnACommitAfterTheCheckpointKeepsItsSegmentsForTheNext) {
  TimelineIndex index;
  std::vector<TimelineEntry> first;
  for (std::uint64_t v = 1; v <= 100; ++v) first.push_back(TimelineEntry{v, v, v});
  timeline_index_merge(index, first);
  auto covered = timeline_checkpoint_delta(index, 100);
  ASSERT_TRUE(covered && covered->tail);
  timeline_index_append(index, 101, 101);
  timeline_index_record(index, 101, 101);
  const TimelineSegmentRef tail{1, 100, 100, {7}};
  timeline_adopt_published_segments(index, covered->generation, {}, tail);
  auto next = timeline_checkpoint_delta(index, 100);
  ASSERT_TRUE(next && next->tail);
  ASSERT_TRUE(std::holds_alternative<TimelineSegmentRef>(*next->tail));
  EXPECT_EQ(std::get<TimelineSegmentRef>(*next->tail), tail);

  // A late instant on an entry the delta covered changes what its segments
  // would hold: they are not adopted.
  TimelineIndex undated;
  std::vector<TimelineEntry> plain;
  for (std::uint64_t v = 1; v <= 10; ++v) plain.push_back(TimelineEntry{v, v, std::nullopt});
  timeline_index_merge(undated, plain);
  auto before = timeline_checkpoint_delta(undated, 10);
  timeline_index_record(undated, 5, 55);
  timeline_adopt_published_segments(undated, before->generation, {}, TimelineSegmentRef{1, 10, 10, {7}});
  auto after = timeline_checkpoint_delta(undated, 10);
  ASSERT_TRUE(after && after->tail);
  EXPECT_TRUE(std::holds_alternative<std::vector<TimelineEntry>>(*after->tail));
}

// A one-row commit puts its version and instant into the timeline in one
// step; the index must end exactly as after the append and the record that
// other commits make: new versions across several runs (undated ones, a
// timestamp that dips), a repeat with the same or another timestamp or
// instant, an unseen version below the last, and a checkpoint whose tail
// segment is adopted midway.
TEST(TimelineIndex, AppendWithInstantEndsAsAnAppendAndARecordWould) {
  struct Step {
    std::uint64_t version, timestamp, instant;
  };
  std::vector<Step> steps;
  for (std::uint64_t v = 1; v <= 150; ++v) steps.push_back({v, 10 * v, v % 7 == 0 ? 0 : 1000 + v});
  steps.push_back({151, 5, 2000});      // the timestamp dips
  steps.push_back({151, 5, 2000});      // the same commit again
  steps.push_back({151, 5, 2001});      // another instant for a known version
  steps.push_back({152, 1600, 0});      // undated
  steps.push_back({152, 1600, 2002});   // dated afterwards
  steps.push_back({152, 1700, 2002});   // another timestamp for a known version
  steps.push_back({140, 1400, 2003});   // below the last, and known
  steps.push_back({120, 1, 2004});      // below the last, with another timestamp
  TimelineIndex apart;
  TimelineIndex together;
  for (TimelineIndex* index : {&apart, &together}) mark_timeline_index_complete_if_empty(*index);
  // Adopts the delta's tail as published, so the next delta hands the
  // cached reference back while the tail is unchanged.
  auto checkpoint = [&](TimelineIndex& index) {
    auto delta = timeline_checkpoint_delta(index, UINT64_MAX);
    ASSERT_TRUE(delta && delta->tail);
    const auto& tail = std::get<std::vector<TimelineEntry>>(*delta->tail);
    timeline_adopt_published_segments(
        index, delta->generation, {},
        TimelineSegmentRef{tail.front().commit_version, tail.back().commit_version, tail.size(), {9}});
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    timeline_index_append(apart, s.version, s.timestamp);
    if (s.instant != 0) timeline_index_record(apart, s.version, s.instant);
    timeline_index_append_with_instant(together, s.version, s.timestamp, s.instant);
    if (i == 70 || i == 140) {
      checkpoint(apart);
      checkpoint(together);
    }
    ASSERT_EQ(together.complete(), apart.complete()) << "step " << i;
    ASSERT_EQ(together.timestamps_monotone(), apart.timestamps_monotone()) << "step " << i;
    ASSERT_EQ(together.generation(), apart.generation()) << "step " << i;
    ASSERT_EQ(timeline_index_entries(together, std::nullopt), timeline_index_entries(apart, std::nullopt))
        << "step " << i;
    const auto a = timeline_checkpoint_delta(apart, UINT64_MAX);
    const auto t = timeline_checkpoint_delta(together, UINT64_MAX);
    ASSERT_EQ(t.has_value(), a.has_value()) << "step " << i;
    if (a) {
      ASSERT_EQ(t->tail, a->tail) << "step " << i;
    }
  }
  EXPECT_FALSE(together.complete()) << "the conflicting repeats were seen";
}

// Commits are kept as 32-bit offsets within runs of 64, a run holding a
// value that does not fit keeps full slots, and older runs are bit-packed
// around a line. Every slot must come back exactly whatever the values, as
// pushed and after instants recorded later (which unpack a packed run and
// can widen one midway): gaps of 2^32 and more, timestamps going back or
// scattered over the whole range, instants absent or near the top.
TEST(TimelineSlots, EverySlotComesBackExactlyWhateverItsValues) {
  struct Case {
    const char* name;
    std::uint64_t version_step;     // added at every commit
    std::uint64_t big_gap_every;    // a gap of 2^40 every n commits (0: never)
    bool timestamps_go_back;        // now and then a timestamp below the run's first
    std::uint64_t instant_base;     // 0: no instants at push time
    bool scattered = false;         // timestamps anywhere in the 64-bit range
  };
  const Case cases[] = {
      {"small offsets", 1, 0, false, 0},
      {"version gaps past 32 bits", 3, 37, false, 0},
      {"timestamps going back", 1, 0, true, 0},
      {"instants near the top of the range", 2, 0, false, UINT64_MAX - 100000},
      {"everything at once", 5, 50, true, 1},
      {"timestamps scattered over 64 bits", 1, 0, false, 0, true},
  };
  for (const Case& c : cases) {
    TimelineSlots slots;
    std::vector<TimelineSlot> model;
    std::uint64_t version = 1;
    std::uint64_t timestamp = 1'000'000;
    for (std::uint64_t i = 0; i < 300; ++i) {
      version += c.version_step;
      if (c.big_gap_every != 0 && i % c.big_gap_every == c.big_gap_every - 1) version += std::uint64_t{1} << 40;
      timestamp += 7;
      std::uint64_t ts = c.timestamps_go_back && i % 11 == 5 ? timestamp - 5000 : timestamp;
      if (c.scattered) ts = (i * 0x9E3779B97F4A7C15ull) ^ (i % 7 == 0 ? UINT64_MAX : 0);
      const std::uint64_t instant = c.instant_base != 0 && i % 3 != 0 ? c.instant_base + i * 13 : 0;
      slots.push_back(TimelineSlot{version, ts, instant});
      model.push_back(TimelineSlot{version, ts, instant});
    }
    auto expect_model = [&](const char* when) {
      ASSERT_EQ(slots.size(), model.size()) << c.name;
      for (std::size_t i = 0; i < model.size(); ++i) {
        const TimelineSlot got = slots.at(i);
        EXPECT_EQ(got.commit_version, model[i].commit_version) << c.name << " " << when << " at " << i;
        EXPECT_EQ(got.timestamp, model[i].timestamp) << c.name << " " << when << " at " << i;
        EXPECT_EQ(got.instant, model[i].instant) << c.name << " " << when << " at " << i;
        EXPECT_EQ(slots.version(i), model[i].commit_version) << c.name << " " << when << " at " << i;
        EXPECT_EQ(slots.timestamp(i), model[i].timestamp) << c.name << " " << when << " at " << i;
      }
    };
    expect_model("as pushed");
    // Instants recorded afterwards, one of them far from the run's others;
    // the runs of the first three are packed by now.
    for (std::size_t i : {0u, 3u, 64u, 65u, 130u, 299u}) {
      const std::uint64_t instant = i == 65 ? (std::uint64_t{1} << 50) : 9'000'000 + i;
      slots.set_instant(i, instant);
      model[i].instant = instant;
    }
    expect_model("after instants");
    // Later pushes pack the runs behind them; the unpacked ones stay right.
    for (std::uint64_t i = 0; i < 200; ++i) {
      version += c.version_step;
      slots.push_back(TimelineSlot{version, 5, 0});
      model.push_back(TimelineSlot{version, 5, 0});
    }
    expect_model("after more pushes");
  }
}

// Slots appended in pieces of any size hold what pushing them one by one
// holds: whole runs packed as they go in, the pieces' cuts inside a run or
// on its edge, runs with values too wide for offsets, and the newest runs
// still taking instants and further pushes afterwards.
TEST(TimelineSlots, AppendInPiecesHoldsWhatPushesWould) {
  std::vector<TimelineSlot> model;
  std::uint64_t version = 0;
  for (std::uint64_t i = 0; i < 1500; ++i) {
    version += i % 97 == 96 ? (std::uint64_t{1} << 40) : 1 + i % 3;
    const std::uint64_t ts = i % 211 < 64 ? (i * 0x9E3779B97F4A7C15ull) : 1'000'000 + 7 * i;
    const std::uint64_t instant = i % 5 == 0 ? UINT64_MAX - 3 * i : 0;
    model.push_back(TimelineSlot{version, ts, instant});
  }
  const std::vector<std::vector<std::size_t>> cuts = {
      {1500}, {1, 1499}, {64, 64, 1372}, {63, 130, 1, 1306}, {129, 128, 129, 1114}, {200, 1300}, {700, 700, 100},
  };
  for (const std::vector<std::size_t>& pieces : cuts) {
    std::string what = "pieces";
    for (std::size_t n : pieces) what += " " + std::to_string(n);
    TimelineSlots slots;
    std::size_t at = 0;
    for (std::size_t n : pieces) {
      slots.append(std::span<const TimelineSlot>(model).subspan(at, n));
      at += n;
    }
    std::vector<TimelineSlot> expected = model;
    auto expect_model = [&](const char* when) {
      ASSERT_EQ(slots.size(), expected.size()) << what << " " << when;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const TimelineSlot got = slots.at(i);
        ASSERT_EQ(got.commit_version, expected[i].commit_version) << what << " " << when << " at " << i;
        ASSERT_EQ(got.timestamp, expected[i].timestamp) << what << " " << when << " at " << i;
        ASSERT_EQ(got.instant, expected[i].instant) << what << " " << when << " at " << i;
      }
    };
    expect_model("as appended");
    for (std::size_t i : {5u, 700u, 1437u, 1499u}) {
      slots.set_instant(i, 42 + i);
      expected[i].instant = 42 + i;
    }
    for (std::uint64_t i = 0; i < 100; ++i) {
      const TimelineSlot next{expected.back().commit_version + 1, 3, 0};
      slots.push_back(next);
      expected.push_back(next);
    }
    expect_model("after instants and pushes");
  }
}

// The index over widened runs answers as over compact ones.
TEST(TimelineIndex, LookupsAcrossRunsWithWideValues) {
  TimelineIndex index;
  mark_timeline_index_complete_if_empty(index);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> commits;
  std::uint64_t version = 10;
  for (std::uint64_t i = 0; i < 200; ++i) {
    version += i == 100 ? (std::uint64_t{1} << 33) : 2;
    const std::uint64_t ts = i == 150 ? (std::uint64_t{1} << 45) + i : 1000 + i * 10;
    commits.emplace_back(version, ts);
    timeline_index_append(index, version, ts);
  }
  for (auto [v, t] : commits) {
    const TimelineLookup found = timeline_index_lookup(index, v, std::nullopt);
    EXPECT_EQ(found.kind, TimelineLookupKind::Found) << v;
    EXPECT_EQ(found.timestamp, t) << v;
    if (v != commits.back().first) {
      EXPECT_EQ(timeline_index_lookup(index, v + 1, std::nullopt).kind, TimelineLookupKind::Absent) << v;
    }
  }
  // Past the newest commit the index cannot say.
  EXPECT_EQ(timeline_index_lookup(index, commits.back().first + 1, std::nullopt).kind, TimelineLookupKind::Unknown);
  // Timestamps rise except at 150 (far ahead), so the timestamp rule is off.
  EXPECT_FALSE(index.timestamps_monotone());
  const auto all = timeline_index_entries(index, std::nullopt);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), commits.size());
  for (std::size_t i = 0; i < commits.size(); ++i) {
    EXPECT_EQ((*all)[i].commit_version, commits[i].first);
    EXPECT_EQ((*all)[i].timestamp, commits[i].second);
  }
  const auto bounded = timeline_index_entries(index, commits[120].first);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->size(), 121u);
}

TEST(TimelineIndex, SegmentEntryIsThreeLittleEndianWords) {
  // A one-entry segment: the 32-byte header, the entry, the CRC.
  auto encoded = encode_timeline_segment({TimelineSegmentEntry{1, 0x0203, std::nullopt}});
  ASSERT_TRUE(encoded.has_value());
  const Bytes& out = *encoded;
  ASSERT_EQ(out.size(), 32u + 24u + 4u);
  EXPECT_EQ(out[32], 1);
  EXPECT_EQ(out[40], 0x03);
  EXPECT_EQ(out[41], 0x02);
  EXPECT_EQ(Bytes(out.begin() + 48, out.begin() + 56), Bytes(8, 0));
}

// The visiting reader hands over exactly what the copying one returns, at
// every bound, and nothing at all from an index that cannot answer.
TEST(TimelineIndex, VisitGivesTheSameEntriesAsTheCopyingReader) {
  TimelineIndex index;
  timeline_index_merge(index, std::vector<TimelineEntry>{{2, 10, 1000}, {4, 20, std::nullopt}, {6, 30, 7}});
  for (const std::optional<std::uint64_t> bound : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1},
                                                   std::optional<std::uint64_t>{4}, std::optional<std::uint64_t>{5},
                                                   std::optional<std::uint64_t>{9}}) {
    std::size_t announced = 99;
    std::vector<TimelineEntry> seen;
    ASSERT_TRUE(timeline_index_visit(
        index, bound, [&](std::size_t n) { announced = n; }, [&](const TimelineEntry& e) { seen.push_back(e); }));
    EXPECT_EQ(seen, *timeline_index_entries(index, bound)) << bound.value_or(0);
    EXPECT_EQ(announced, seen.size()) << bound.value_or(0);
  }

  TimelineIndex incomplete;
  timeline_index_append(incomplete, 4, 40);
  timeline_index_append(incomplete, 2, 20);  // below the last and unknown
  bool called = false;
  EXPECT_FALSE(timeline_index_visit(
      incomplete, std::nullopt, [&](std::size_t) { called = true; }, [&](const TimelineEntry&) { called = true; }));
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace velmor::storage
