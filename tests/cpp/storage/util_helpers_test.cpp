/*
 * Tests small helpers of the storage layer one by one: field checks, key order, name and level
 * collection, timeline lookups, task and table selection, and write throttling. Each test feeds
 * hand-made values straight to the helpers and shares no state with the others. Many cases sit on
 * both sides of a limit, or pin which of several faults or equal candidates is reported first.
 * Types declared inside a test carry just the members that the helper under test needs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/branch/branch_selection.h"
#include "storage/base/bytes_preview.h"
#include "storage/base/level_summary.h"
#include "storage/format/field_checks.h"
#include "storage/keys/key_order.h"
#include "storage/keys/key_range.h"
#include "storage/lifecycle/maintenance_facts.h"
#include "storage/format/quarantine_inventory.h"
#include "storage/branch/table_selection.h"
#include "storage/commit/write_throttle_delay.h"

namespace velmor::storage {
namespace {

ObjectName name(const std::string& text) { return ObjectName::from_trusted(text); }

TEST(BytesPreview, BoundedHexWithLengthSuffix) {
  EXPECT_EQ(format_bytes_preview(Bytes{}), "");
  EXPECT_EQ(format_bytes_preview(Bytes{0x00, 0xFF, 0x10}), "00ff10");
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "0a";
  EXPECT_EQ(format_bytes_preview(Bytes(16, 0x0a)), sixteen);
  // The hex part stops after sixteen bytes, and the suffix gives the full length rather than the
  // number left out.
  EXPECT_EQ(format_bytes_preview(Bytes(17, 0x0a)), sixteen + "...(17 bytes)");
  EXPECT_TRUE(format_bytes_preview(Bytes(40, 0)).ends_with("...(40 bytes)"));
}

TEST(FieldHelpers, ObjectNamesFromBytesAndTexts) {
  EXPECT_EQ(owned_object_name_component(Bytes{}).error().kind(), ObjectNameViolation::Kind::Empty);
  // 1024 bytes is the longest component accepted; the error for one byte more reports the actual
  // length.
  EXPECT_TRUE(owned_object_name_component(Bytes(1024, 'a')).has_value());
  auto too_long = owned_object_name_component(Bytes(1025, 'a'));
  EXPECT_EQ(too_long.error().actual(), 1025u);
  EXPECT_TRUE(object_name_from_owned_text("tables/a/b").has_value());
  // The error names the offending byte, here the space between the letters.
  EXPECT_EQ(object_name_from_owned_text("a b").error().byte(), 0x20);
}

TEST(FieldHelpers, TableIdentityIsOneOpaqueComponent) {
  // Dots, spaces and non-ASCII text pass, even "..", because the identity is opaque; the last
  // entry is one two-byte UTF-8 character.
  for (const std::string ok : {"..", "a b", "t.1", "\xc3\xa9"}) EXPECT_TRUE(check_table_identity_text(ok).has_value()) << ok;
  EXPECT_EQ(check_table_identity_text("").error().message(),
            "table configuration field table_identity is invalid: must not be empty");
  EXPECT_EQ(check_table_identity_text("a/b").error().message(),
            "table configuration field table_identity is invalid: must be an opaque single component");
  // The explicit length keeps the NUL in the string. Built from the literal alone, the text would
  // end at "a" and be accepted.
  EXPECT_EQ(check_table_identity_text(std::string("a\0b", 3)).error().message(),
            "table configuration field table_identity is invalid: must be an opaque single component");
}

TEST(FieldHelpers, KeyRangeRules) {
  // Gives the name of the field a range was refused for. The range must have failed with
  // InvalidRange, since neither step is checked.
  const auto field = [](const std::expected<KeyRange, TableRuntimeError>& r) {
    return std::string(r.error().get_if<TableRuntimeError::InvalidRange>()->field.view());
  };
  // With both bounds empty, the first one is the one reported.
  EXPECT_EQ(field(new_key_range(Bytes{}, Bytes{})), "first_key");
  EXPECT_EQ(field(new_key_range(bytes_of("b"), Bytes{})), "last_key");
  // A prefix sorts before the longer key, so "ab" to "a" runs backwards. Both bounds are fine by
  // themselves, and the error names the range as a whole.
  EXPECT_EQ(field(new_key_range(bytes_of("ab"), bytes_of("a"))), "key_range");
  EXPECT_TRUE(new_key_range(bytes_of("a"), bytes_of("ab")).has_value());
  // Equal bounds are accepted: a range may cover a single key.
  EXPECT_TRUE(new_key_range(bytes_of("a"), bytes_of("a")).has_value());
  EXPECT_EQ(new_key_range(Bytes{}, Bytes{}).error().message(), "table range field first_key is invalid");
}

TEST(FieldHelpers, SnapshotRecoveryPair) {
  const DatabaseId db{};
  auto zero = new_snapshot_recovery_pair(0, 1, 1, db, "");
  EXPECT_EQ(zero.error().message(), "snapshot_id value is invalid");
  // The longest codec id accepted here is 255 bytes, while the quarantine inventory below takes
  // 256.
  EXPECT_TRUE(new_snapshot_recovery_pair(1, 1, 1, db, std::string(255, 'c')).has_value());
  EXPECT_EQ(new_snapshot_recovery_pair(1, 1, 1, db, std::string(256, 'c')).error().message(),
            "codec_id length is invalid");
  EXPECT_EQ(new_snapshot_recovery_pair(1, 1, 1, db, std::string("a\0b", 3)).error().message(),
            "codec_id is not valid UTF-8");
}

TEST(QuarantineInventoryRecord, EntriesAreCheckedAndSorted) {
  // A slash in the object id is refused, and so is ".."; the source object may be a path under a
  // prefix of its own.
  EXPECT_EQ(validate_inventory_entry("a/b", name("tables/x"), 1, 1).error().message(), "object_id value is invalid");
  EXPECT_FALSE(validate_inventory_entry("", name("tables/x"), 1, 1).has_value());
  EXPECT_FALSE(validate_inventory_entry("..", name("tables/x"), 1, 1).has_value());
  EXPECT_TRUE(validate_inventory_entry("obj", name("anything/at/all"), 1, 1).has_value());

  const DatabaseId db{};
  const BranchId branch{};
  // Given as b, a, c, so that the order of the result shows the sorting.
  std::vector<QuarantineInventoryEntry> entries = {
      {"b", name("src/b"), 1, 1}, {"a", name("src/a"), 1, 1}, {"c", name("src/c"), 1, 1}};
  auto sorted = new_sorted_quarantine_inventory(db, branch, "codec", entries);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(sorted->entries[0].object_id, "a");
  EXPECT_EQ(sorted->entries[2].object_id, "c");

  // Ids must be unique even when the sources differ, and in the next case sources must be unique
  // even when the ids differ.
  std::vector<QuarantineInventoryEntry> same_id = {{"a", name("src/a"), 1, 1}, {"a", name("src/b"), 1, 1}};
  EXPECT_EQ(new_sorted_quarantine_inventory(db, branch, "codec", same_id).error().message(),
            "object_id value is invalid");
  std::vector<QuarantineInventoryEntry> same_source = {{"a", name("src/a"), 1, 1}, {"b", name("src/a"), 1, 1}};
  EXPECT_EQ(new_sorted_quarantine_inventory(db, branch, "codec", same_source).error().message(),
            "source_object value is invalid");
  EXPECT_TRUE(new_sorted_quarantine_inventory(db, branch, "codec", {}).has_value());
  EXPECT_TRUE(new_sorted_quarantine_inventory(db, branch, std::string(256, 'c'), {}).has_value());
  EXPECT_EQ(new_sorted_quarantine_inventory(db, branch, std::string(257, 'c'), {}).error().message(),
            "codec_id length is invalid");
  EXPECT_EQ(new_sorted_quarantine_inventory(db, branch, view_of("x"), {})->codec_id, "x");

  std::vector<QuarantineInventoryEntry> unsorted = {{"b", name("src/b"), 1, 1}, {"a", name("src/a"), 1, 1}};
  // This constructor does not sort: entries out of order are refused, where
  // new_sorted_quarantine_inventory would put them right.
  EXPECT_EQ(new_quarantine_inventory(db, branch, "codec", unsorted).error().message(), "entry_order value is invalid");
}

TEST(KeyOrder, FirstDuplicateOrInversionIsReported) {
  const Bytes a = bytes_of("a"), ab = bytes_of("ab"), b = bytes_of("b");
  EXPECT_TRUE(check_strict_key_order(std::vector<Bytes>{}).has_value());
  EXPECT_TRUE(check_strict_key_order(std::vector<Bytes>{a, ab}).has_value());
  // The order is strict, so the second b counts as a duplicate and not as a valid neighbour.
  auto dup = check_strict_key_order(std::vector<Bytes>{a, b, b});
  ASSERT_TRUE(dup.error().is<TableRuntimeError::DuplicateInternalKey>());
  EXPECT_EQ(dup.error().get_if<TableRuntimeError::DuplicateInternalKey>()->key, b);
  auto inverted = check_strict_key_order(std::vector<Bytes>{b, a});
  const auto* order = inverted.error().get_if<TableRuntimeError::InvalidRowOrder>();
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->previous, b);
  EXPECT_EQ(order->current, a);
  // Keys are shown in hex: 62 is "b" and 61 is "a".
  EXPECT_EQ(inverted.error().message(), "table rows are out of order: previous key 62 sorts after current key 61");
}

struct Entry {
  std::shared_ptr<int> row;
  std::uint64_t sequence = 0;
};

TEST(CollectionHelpers, RowHandlesLevelSummariesAndNames) {
  std::map<std::string, Entry> table = {{"a", {std::make_shared<int>(1), 5}}, {"b", {std::make_shared<int>(2), 1}}};
  EXPECT_EQ(collect_row_handles(table, std::nullopt).size(), 2u);
  // The bound is exclusive: the row at sequence 5 is left out and the one at sequence 1 stays.
  auto bounded = collect_row_handles(table, 5);
  ASSERT_EQ(bounded.size(), 1u);
  EXPECT_EQ(*bounded[0], 2);
  EXPECT_TRUE(collect_row_handles(table, 1).empty());

  const std::vector<std::vector<int>> only_level_zero = {{1, 2}};
  // Level zero is left out of the summary, so its two tables do not show up.
  EXPECT_TRUE(summarize_own_levels(only_level_zero).empty());
  const std::vector<std::vector<int>> gaps = {{1}, {}, {1, 2}, {}, {3}};
  // Each pair is a table count and then its level: two tables on level 2, one on level 4. The
  // empty levels 1 and 3 are skipped.
  EXPECT_EQ(summarize_own_levels(gaps), (std::vector<LevelTableCount>{{2, 2}, {1, 4}}));
  // Inherited levels arrive as counts, but the rules are the same: the 5 on level 0 is ignored,
  // the empty level 1 is skipped, and level 2 has three.
  EXPECT_EQ(summarize_inherited_levels({5, 0, 3}), (std::vector<LevelTableCount>{{3, 2}}));

  struct Descriptor {
    std::uint64_t commit_min;
  };
  const std::vector<std::vector<Descriptor>> levels = {{{5}, {20}}, {{10}}};
  // The bound is inclusive and applies across levels: 5 from the first level and 10 from the
  // second are kept, 20 is dropped.
  auto kept = collect_tables_at_or_below_version(levels, 10);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1]->commit_min, 10u);

  const std::map<std::string, int> objects = {{"wal/1", 0}, {"wal", 0}, {"walx", 0}, {"tables/a", 0}};
  // The prefix is matched as plain text and not by path component, so "walx" is found along with
  // "wal/1".
  EXPECT_EQ(collect_names_with_prefix(objects, "wal"), (std::vector<std::string>{"wal", "wal/1", "walx"}));
  EXPECT_EQ(collect_names_with_prefix(objects, "").size(), 4u);
  EXPECT_TRUE(collect_names_with_prefix(objects, "wal/1/2").empty());

  EXPECT_TRUE(removable_parent_directories("tables").empty());
  // Deepest first, the order in which nested directories can be removed. The root "tables" is not
  // offered.
  EXPECT_EQ(removable_parent_directories("tables/b/l0000"),
            (std::vector<std::string>{"tables/b/l0000", "tables/b"}));
}

TEST(BranchCollectionHelpers, TimelineLookupsAndIds) {
  // The third number is the commit version that the lookups search by; the first two are what a
  // lookup returns.
  const std::vector<TimelineVersionEntry> entries = {
      {1, 100, 2, 0}, {0, 0, 4, 0}, {1, 300, 6, 0}, {1, 400, 8, 0}};
  // The answers follow the order of the requests, which need not be sorted. Versions 5, 1 and 9
  // have no entry and give {0, 0}, just like version 4, whose entry holds zeros.
  const std::vector<std::uint64_t> requested = {6, 4, 5, 1, 8, 9};
  auto found = lookup_timeline_versions(requested, entries, entries.size());
  EXPECT_EQ(found, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                       {1, 300}, {0, 0}, {0, 0}, {0, 0}, {1, 400}, {0, 0}}));
  // Above the eligible bound nothing is known, even though the index holds it.
  const std::vector<std::uint64_t> eight = {8};
  // The last argument is how many entries from the front are eligible; 3 leaves out the fourth
  // entry, which is version 8.
  EXPECT_EQ(lookup_timeline_versions(eight, entries, 3)[0], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(lookup_timeline_versions(eight, entries, 0)[0], (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  const std::vector<std::uint64_t> two = {2};
  EXPECT_EQ(lookup_timeline_versions(two, entries, 1)[0], (std::pair<std::uint64_t, std::uint64_t>{1, 100}));

  const std::vector<TimelineVersionEntry> around = {{1, 1, 10, 0}, {1, 2, 11, 0}};
  // Strictly after: the entry at version 10 itself is not returned.
  auto after = timeline_entries_after_version(around, 10);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].commit_version, 11u);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> facts = {{7, 9}};
  // A pending entry takes the fact's two numbers as its last two members and leaves the first two
  // at zero.
  EXPECT_EQ(pending_timeline_entries(facts)[0], (TimelineVersionEntry{0, 0, 7, 9}));

  // Two ids of 16 bytes back to back, marked in their first bytes at offsets 0 and 16.
  Bytes run(32, 0);
  run[0] = 1;
  run[16] = 2;
  auto ids = split_flushed_branch_ids(run);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].bytes()[0], 1);
  EXPECT_EQ(ids[1].bytes()[0], 2);

  struct Registered {
    BranchId branch_id;
    std::uint8_t status;
  };
  // Status values 1 and 2 both count as flagged, so neither id is collected.
  const std::vector<Registered> all_gone = {{ids[0], 1}, {ids[1], 2}};
  EXPECT_TRUE(collect_unflagged_branch_ids(all_gone).empty());

  struct Descriptor {
    int id;
    std::uint8_t deleted;
  };
  const std::vector<Descriptor> registry = {{1, 1}, {2, 0}};
  // The explicit return type hands back the registry's own element; with a deduced one the lambda
  // would return a copy.
  auto identity = [](const Descriptor& d) -> const Descriptor& { return d; };
  // The flag decides whether deleted entries are included: without them descriptor 2 is left, with
  // them both are.
  EXPECT_EQ(select_branch_descriptors(registry, false, identity).size(), 1u);
  EXPECT_EQ(select_branch_descriptors(registry, true, identity).size(), 2u);
}

TEST(MaintenanceHelpers, SweepCandidatesFaultKindsAndMissingFacts) {
  struct Listed {
    std::optional<std::string> object_name;
    ObjectDisposition classification;
  };
  using D = ObjectDisposition;
  // The first object is unreachable but has no name, so there is nothing to collect for it.
  std::vector<Listed> listing = {
      {std::nullopt, D::Unreachable}, {"tables/a", D::Reachable}, {"tables/b", D::Unreachable}};
  EXPECT_EQ(collect_unreachable_object_names(listing), (std::vector<std::string>{"tables/b"}));

  // Indexed by the internal kind. Kinds 5 and 6 are both reported as 5, so from 7 on the reported
  // number is one lower: 13 becomes 12.
  const std::vector<std::uint8_t> reported = {0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10, 11, 12};
  for (std::uint8_t internal = 0; internal < 14; ++internal) {
    EXPECT_EQ(reported_recovery_fault_kind(internal), reported[internal]) << int(internal);
  }

  const std::vector<std::uint8_t> codes = {3, 35, 1};
  // No bit set means that no fact is present, and the codes come back in the order given.
  EXPECT_EQ(missing_fact_codes(codes, 0), codes);
  EXPECT_TRUE(missing_fact_codes(codes, 0xffffffffu).empty());
  // A code is looked up by its value modulo 32, so 35 lands on bit 3.
  EXPECT_EQ(missing_fact_codes(codes, 1u << 3), (std::vector<std::uint8_t>{1}));  // 3 and 35 share a bit

}

TEST(SelectionFolds, CompactionWindow) {
  constexpr std::uint64_t MiB = 1 << 20;
  const std::vector<WindowTable> small = {{3 * MiB, 1}, {4 * MiB, 1}};
  // 3 + 4 = 7 MiB fit into one table of 16 MiB, so merging the two saves one table.
  EXPECT_EQ(select_compaction_window(small, 16 * MiB), (CompactionWindow{0, 2, 1, 7 * MiB, 2}));
  const std::vector<WindowTable> big = {{20 * MiB, 1}, {20 * MiB, 1}};
  // 40 MiB would need at least three tables of 16 MiB, so merging these two saves nothing.
  EXPECT_FALSE(select_compaction_window(big, 16 * MiB).has_value());
  const std::vector<WindowTable> one = {{1, 1}};
  // A window needs at least two tables, since one table alone leaves nothing to merge.
  EXPECT_FALSE(select_compaction_window(one, 16 * MiB).has_value());

  // Five small tables: a window of four saves three, never five.
  const std::vector<WindowTable> five(5, WindowTable{MiB, 1});
  auto chosen = select_compaction_window(five, 16 * MiB);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->length, 4u);
  // Windows of four can start at 0 or at 1 and save the same number of tables; the earlier start
  // is kept.
  EXPECT_EQ(chosen->start, 0u);
  EXPECT_EQ(chosen->tables_saved, 3u);

  // Equal windows: the first one wins.
  const std::vector<WindowTable> equal = {{MiB, 1}, {MiB, 1}, {100 * MiB, 1}, {MiB, 1}, {MiB, 1}};
  auto first = select_compaction_window(equal, 16 * MiB);
  EXPECT_EQ(first->start, 0u);
  EXPECT_EQ(first->length, 2u);
  // Zero-byte windows are skipped.
  const std::vector<WindowTable> empty = {{0, 0}, {0, 0}};
  EXPECT_FALSE(select_compaction_window(empty, MiB).has_value());
}

TEST(SelectionFolds, NewestTableVersionAtOrBelow) {
  struct Table {
    std::uint64_t commit_min, commit_max;
  };
  struct Layer {
    std::uint64_t fork_version;
    InheritedLayerStatus status;
    std::vector<std::vector<Table>> levels;
  };
  const std::vector<Layer> layers = {{1000, InheritedLayerStatus::Active, {{{50, 200}, {120, 130}}}},
                                     {1000, InheritedLayerStatus::Inactive, {{{1, 999}}}}};
  // The table 50 to 200 spans the bound, so the answer is capped at 100; the table 120 to 130
  // starts above it and adds nothing.
  EXPECT_EQ(newest_table_version_at_or_below(layers, 0, 100, 0), 100u);
  // Without a bound, the highest commit_max of the active layer wins, which is 200.
  EXPECT_EQ(newest_table_version_at_or_below(layers, 0, std::nullopt, 0), 200u);
  EXPECT_EQ(newest_table_version_at_or_below(layers, 1, 100, 7), 7u);  // the inactive layer is skipped
  // A start index past the last layer is allowed and gives back the value passed in.
  EXPECT_EQ(newest_table_version_at_or_below(layers, 5, 100, 7), 7u);
}

TEST(SelectionFolds, RetentionLaneTask) {
  const auto task = [](MaintenanceTaskKind kind, std::uint8_t priority, std::uint64_t sequence, bool running) {
    PendingMaintenanceTask t;
    t.request.kind = kind;
    t.request.priority = priority;
    t.sequence = sequence;
    t.running = running;
    return t;
  };
  // The flush has the smallest priority number but is not part of this lane. Among the rest, a
  // lower number goes first and a lower sequence breaks the tie: (3, 3) beats (3, 4) and (5, 2).
  const std::vector<PendingMaintenanceTask> queue = {
      task(MaintenanceTaskKind::Flush, 0, 1, false), task(MaintenanceTaskKind::Retention, 5, 2, false),
      task(MaintenanceTaskKind::SnapshotPruning, 3, 3, false), task(MaintenanceTaskKind::Retention, 3, 4, false)};
  auto choice = select_retention_lane_task(queue, std::nullopt);
  ASSERT_TRUE(choice.has_value());
  // The position is an index into the whole queue, counting tasks that are not in the lane.
  EXPECT_EQ(choice->position, 2u);
  EXPECT_EQ(choice->task->request.kind, MaintenanceTaskKind::SnapshotPruning);

  std::vector<PendingMaintenanceTask> busy = queue;
  // A lane task that is already running blocks a new choice, whatever its place in the queue.
  busy.push_back(task(MaintenanceTaskKind::Retention, 0, 9, true));
  EXPECT_FALSE(select_retention_lane_task(busy, std::nullopt).has_value());
  // An earlier choice with priority 1, sequence 1 and position 99. It has no task, so only its
  // position may be read back.
  const RetentionLaneChoice initial{1, 1, 99, nullptr};
  EXPECT_EQ(select_retention_lane_task(busy, initial)->position, 99u);
  EXPECT_EQ(select_retention_lane_task(queue, initial)->position, 99u);  // nothing strictly smaller
}

TEST(WriteThrottle, GradedDelayAndTokenBucket) {
  WriteThrottleConfig config;
  config.enabled = true;
  config.soft_ratio_permille = 800;
  config.max_delay_millis = 1000;
  config.max_graded_delay_millis = 250;
  config.max_rate = 1000;
  EXPECT_EQ(graded_throttle_delay_millis(config, true, 800), 0u);
  // Halfway between the soft ratio of 800 and full, the delay is at the graded maximum; the full
  // 1000 ms come at 1000 permille, and a higher ratio adds nothing.
  EXPECT_EQ(graded_throttle_delay_millis(config, true, 900), 250u);
  EXPECT_EQ(graded_throttle_delay_millis(config, true, 1000), 1000u);
  EXPECT_EQ(graded_throttle_delay_millis(config, true, 1200), 1000u);
  EXPECT_EQ(graded_throttle_delay_millis(config, false, 1000), 0u);
  config.enabled = false;
  EXPECT_EQ(graded_throttle_delay_millis(config, true, 1000), 0u);
  config.enabled = true;

  // Part milliseconds are cut off and not rounded: 2000 + 3.999999 gives 2003.
  EXPECT_EQ(wait_millis(std::chrono::seconds(2) + std::chrono::nanoseconds(3'999'999)), 2003u);

  // The token bucket here answers five seconds whatever it is asked, so a shorter delay must come
  // from the rate check or the cap.
  WriteThrottleState engaged{true, 1000, [](std::uint64_t, std::uint64_t) { return std::chrono::seconds(5); }};
  std::vector<int> outcomes = {1, 2, 3};
  const std::vector<std::uint64_t> sizes = {10, 20};
  std::vector<ThrottledMemberResult<int, std::string>> results;
  const auto pressure = [](const int&) { return std::pair<bool, std::uint16_t>{true, 1000}; };
  assemble_member_results(outcomes, sizes, config, engaged, std::string("group"), pressure, results);
  ASSERT_EQ(results.size(), 2u);  // three members, two sizes
  EXPECT_EQ(results[0].delay_millis, 0u);  // the current rate is at the max rate
  EXPECT_EQ(results[1].group, "group");

  // Below the maximum rate of 1000 the bucket is consulted, unlike in the first call.
  engaged.current_rate = 10;
  results.clear();
  assemble_member_results(outcomes, sizes, config, engaged, std::string("g"), pressure, results);
  EXPECT_EQ(results[0].delay_millis, 250u);  // the bucket's 5 s capped at the graded maximum
}

}  // namespace
}  // namespace velmor::storage
