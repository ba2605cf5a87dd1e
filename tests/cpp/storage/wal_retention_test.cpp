/*
 * Builds small logs in an in-memory backend and checks which sealed segments a truncation may
 * delete, what it reports, and what the inventory and audit say about the rest. A fault-injecting
 * wrapper over the same memory lets the truncation tests refuse deletes, remove objects mid-walk
 * and count reads and listings. The remaining tests work on bytes and records alone: the stored
 * watermark, the row and timeline sections of a snapshot, and the gate that holds an unresolved
 * durable commit. Decoder tests start from valid bytes and damage one thing at a time, so each
 * refusal has one cause.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "storage/checkpoint/checkpoint.h"
#include "storage/base/byte_io.h"
#include "storage/format/snapshot_rows.h"
#include "storage/format/storage_row_codec.h"
#include "storage/wal/wal_open.h"
#include "storage/wal/wal_truncation.h"
#include "storage/wal/wal_unresolved.h"
#include "storage/wal/wal_watermark.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using namespace wal_test;
using Err = StorageFormatError;

const DatabaseId kRetentionDb = database(1);

// Decoding and loading treat the same bad bytes differently: decode returns the exact error, while
// load answers nullopt, as if no watermark were stored, and leaves one warning in the log.
TEST(WalWatermark, StoresLoadsAndDegradesOnUnreadableBytes) {
  auto backend = appending_backend();
  EXPECT_EQ(*load_wal_watermark(*backend), std::nullopt);
  backend->write_object(wal_watermark_object_name(), encode_wal_watermark(42));
  EXPECT_EQ(*load_wal_watermark(*backend), std::optional<std::uint64_t>(42));

  // The variant is the position of the expected alternative inside the error type, so one table
  // can compare errors of different types by index.
  struct Case {
    std::function<void(Bytes&)> damage;
    std::size_t variant;
  };
  // Each damage leaves the checks that come before it satisfied. The flip in byte 9, for example,
  // keeps the length, the magic and the version bytes at offset 4 intact, so only the checksum can
  // refuse it.
  const Case cases[] = {
      {[](Bytes& b) { b.push_back(0); }, Err::Variant(Err::InsufficientBytes{}).index()},
      {[](Bytes& b) { b[0] = 'X'; }, Err::Variant(Err::InvalidMagic{}).index()},
      // Version 0 of the watermark is a future format, not a pre-V1 one.
      {[](Bytes& b) { patch_u32_le(b, 4, 0); }, Err::Variant(Err::FutureFormat{}).index()},
      {[](Bytes& b) { b[9] ^= 1; }, Err::Variant(Err::ChecksumMismatch{}).index()},
  };
  for (const Case& c : cases) {
    Bytes bytes = encode_wal_watermark(42);
    c.damage(bytes);
    auto decoded = decode_wal_watermark(bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().index(), c.variant) << decoded.error().message();

    backend->write_object(wal_watermark_object_name(), bytes);
    std::vector<LogEvent> events;
    // The sink is made anew for each case and captures that case's events by reference, so the
    // count of one below means one warning per load, not one in total.
    ScopedLogSink sink([&](const LogEvent& e) { events.push_back(e); });
    auto loaded = load_wal_watermark(*backend);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, std::nullopt);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, LogLevel::Warn);
    EXPECT_EQ(events[0].target, "velmor_storage::service::wal");
  }
  // The encoder accepts zero and its bytes are otherwise well formed; it is the decoder that
  // refuses the value. A watermark of zero therefore can't be read back as a real one.
  Bytes zero = encode_wal_watermark(0);
  EXPECT_EQ(decode_wal_watermark(zero).error().get_if<Err::InvalidValue>()->field, "highest_commit_version");

  // A backend failure reading it fails the open rather than degrading.
  auto faulty = std::make_shared<FaultBackend>(backend);
  // The fault sits on the read itself, before there are bytes to judge. Taking this for an absent
  // watermark would hide a store that can't be read, so the error has to reach the caller.
  faulty->fail(FaultBackend::Op::Read, BackendError(BackendErrorKind::PermissionDenied, "denied"));
  EXPECT_FALSE(load_wal_watermark(*faulty).has_value());
}

// Segments 1 (commits up to 90), 2 (up to 120) and the active 3.
class WalTruncation : public ::testing::Test {
 protected:
  // Runs before each test and is called again by the table-driven ones, since a truncation deletes
  // what the next case needs. Every call builds a new memory, a new wrapper and a new service, so
  // no fault, hook or deletion carries over. Only segment 1 gets a side object. Opening with id 3
  // makes 3 the active segment, and 1 and 2 sealed.
  void SetUp() override {
    memory = appending_backend();
    memory->write_object(segment_name(1), segment_bytes(1, kRetentionDb, {commit(80), commit(90)}));
    memory->write_object(segment_name(2), segment_bytes(2, kRetentionDb, {commit(100), commit(120)}));
    memory->write_object(*meta_wal_segment_object_name(1), bytes_of("side"));
    backend = std::make_shared<FaultBackend>(memory);
    auto opened = open_wal_service(backend, kRetentionDb, 3, small_settings());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    wal.emplace(std::move(*opened));
  }
  // The store beneath the wrapper. Tests write, delete and look here directly, which neither
  // triggers the faults set on the wrapper nor adds to its call counts.
  std::shared_ptr<MemoryBackend> memory;
  std::shared_ptr<FaultBackend> backend;
  std::optional<WalService> wal;
};

TEST_F(WalTruncation, DeletesOnlyCoveredSealedSegmentsWithTheirSideObjects) {
  // Proof 100 covers segment 1, whose last commit is 90. Segment 2 holds commit 100 itself but
  // ends at 120, so it has to stay whole.
  auto report = truncate_wal_segments(*wal, 100);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->deleted, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(report->retained, (std::vector<std::uint64_t>{2, 3}));
  ASSERT_EQ(report->sidecars.size(), 1u);
  EXPECT_FALSE(std::get<DeleteOutcome>(report->sidecars[0].result).absent);
  EXPECT_FALSE(memory->object_metadata(segment_name(1)).has_value());
  EXPECT_FALSE(memory->object_metadata(*meta_wal_segment_object_name(1)).has_value());

  // The active segment is never deleted, even when every commit is covered.
  ASSERT_TRUE(append_commit_record(*wal, commit(130), false).has_value());
  auto all = truncate_wal_segments(*wal, 1000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->deleted, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(all->retained, (std::vector<std::uint64_t>{3}));
}

// A proof exactly at a segment's last commit covers the segment; one short
// of it does not. Deleting a segment whose last commit lies past the proof
// loses commits no checkpoint holds.
TEST_F(WalTruncation, AProofCoversASegmentExactlyAtItsLastCommit) {
  // The proof is the highest commit version known to be held elsewhere. The two lists together
  // name all three segments, so a segment missing from both would also show.
  struct Case {
    std::uint64_t proof;
    std::vector<std::uint64_t> deleted;
    std::vector<std::uint64_t> retained;
  };
  // Both sides of each boundary: 89 and 90 around the end of segment 1, 119 and 120 around the end
  // of segment 2. At 120 the active segment 3 remains alone.
  const Case cases[] = {
      {89, {}, {1, 2, 3}},
      {90, {1}, {2, 3}},
      {119, {1}, {2, 3}},
      {120, {1, 2}, {3}},
  };
  for (const Case& c : cases) {
    SetUp();
    auto report = truncate_wal_segments(*wal, c.proof);
    ASSERT_TRUE(report.has_value()) << c.proof << ": " << report.error().message();
    EXPECT_EQ(report->deleted, c.deleted) << "proof " << c.proof;
    EXPECT_EQ(report->retained, c.retained) << "proof " << c.proof;
    for (std::uint64_t id : c.retained) {
      EXPECT_TRUE(memory->object_metadata(segment_name(id)).has_value()) << "proof " << c.proof << " segment " << id;
    }
  }
}

// The maintenance pass a truncation becomes: a covered segment left behind
// fails it; a removed segment whose side object stayed behind completes it
// with an error naming the orphan, never silently.
TEST_F(WalTruncation, PassOutcomeNamesFailedSegmentsAndOrphanSidecars) {
  // The fault is run after the fixture is rebuilt, because it captures the test object and must
  // land on the new wrapper. The removed count is expected in both the objects affected and the
  // state changes of the pass.
  struct Case {
    const char* name;
    std::function<void()> fault;
    MaintenancePassStatus status;
    std::uint64_t removed;
    std::optional<std::string> error;
    bool incomplete;
  };
  const BackendError denied(BackendErrorKind::PermissionDenied, "denied");
  const Case cases[] = {
      {"clean", [] {}, MaintenancePassStatus::Completed, 1, std::nullopt, false},
      // The segment's delete succeeds, its side object's fails.
      {"sidecar left", [&] { backend->fail(FaultBackend::Op::Delete, denied, 1, 1); },
       MaintenancePassStatus::Completed, 1, "WAL truncation left an orphan segment metadata sidecar", false},
      {"segment left", [&] { backend->fail(FaultBackend::Op::Delete, denied); }, MaintenancePassStatus::Failed, 0,
       "WAL truncation failed to delete one or more covered segments", true},
  };
  for (const Case& c : cases) {
    SetUp();
    c.fault();
    // Proof 100 covers just segment 1, so the counts can only be 0 or 1. A failed delete is still
    // a successful call here: the report carries it, and the pass outcome turns it into a status.
    auto report = truncate_wal_segments(*wal, 100);
    ASSERT_TRUE(report.has_value()) << c.name << ": " << report.error().message();
    const MaintenancePassReport pass = wal_truncation_outcome(*report);
    EXPECT_EQ(pass_status(pass), c.status) << c.name;
    EXPECT_EQ(pass.objects_affected, c.removed) << c.name;
    EXPECT_EQ(pass.state_changes, c.removed) << c.name;
    EXPECT_EQ(pass.incomplete, c.incomplete) << c.name;
    ASSERT_EQ(pass.error.has_value(), c.error.has_value()) << c.name;
    if (c.error) {
      EXPECT_TRUE(pass.error->get_if<LifecycleError::MaintenanceTaskFailed>()) << c.name;
      EXPECT_NE(pass.error->message().find(*c.error), std::string::npos) << c.name << ": " << pass.error->message();
    }
  }
}

// Proof 1000 covers segments 1 and 2, yet 2 is listed as retained: after a delete whose durability
// is unconfirmed, the walk goes no further. Segment 1 counts as failed, not deleted, although the
// error kind says the object was removed. Going on could leave a gap in the log if the first
// removal were undone by a crash while a later one held.
TEST_F(WalTruncation, NonDurableDeleteStopsTheWalk) {
  backend->report_non_durable_deletes();
  auto report = truncate_wal_segments(*wal, 1000);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->failed, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(report->deleted.empty());
  EXPECT_EQ(report->retained, (std::vector<std::uint64_t>{2, 3}));
  const auto& failure = std::get<DeleteError>(report->failures[0].failure);
  EXPECT_EQ(failure.kind(), DeleteErrorKind::RemovedDurabilityUnconfirmed);
  EXPECT_EQ(failure.backend_error().text(), "durable cleanup requires a durable delete outcome");
}

TEST_F(WalTruncation, VanishedSegmentCountsAsDeletedAndDamagedOneAbortsTheTruncation) {
  // The hook removes segment 1 just as its metadata is asked for, so it vanishes after the
  // truncation has begun. It deletes through the memory, not the wrapper. The outcome is marked
  // absent, but the segment still counts as deleted since the goal is met.
  backend->before(FaultBackend::Op::Metadata, [this] { memory->delete_object(segment_name(1)); });
  auto report = truncate_wal_segments(*wal, 1000);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->deleted, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(report->delete_outcomes[0].outcome.absent);
  backend->before(FaultBackend::Op::Metadata, {});

  // Flipping the last byte damages the segment's content while its name and size stay plausible.
  // Its highest commit can't be established, so the call returns a format error instead of a
  // report, and the segment is kept even under a proof of 1000.
  Bytes damaged = segment_bytes(4, kRetentionDb, {commit(140)});
  damaged.back() ^= 1;
  memory->write_object(segment_name(4), damaged);
  wal->active_segment_id = 5;  // 4 now counts as sealed
  EXPECT_TRUE(truncate_wal_segments(*wal, 1000).error().is<WalServiceError::Format>());
  EXPECT_TRUE(memory->object_metadata(segment_name(4)).has_value());
}

TEST_F(WalTruncation, InventoryFactsAndAuditEntries) {
  ASSERT_TRUE(append_commit_record(*wal, commit(130), false).has_value());
  // The sizes of the sealed segments are taken from the store, but the active one counts by its
  // append offset. The expected total is s1 + s2 + that offset.
  const std::uint64_t s1 = memory->object_metadata(segment_name(1))->size_bytes;
  const std::uint64_t s2 = memory->object_metadata(segment_name(2))->size_bytes;
  auto facts = wal_inventory_facts(*wal);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(*facts, (WalInventoryFacts{3, s1 + s2 + wal->append_offset, 3, wal->append_offset,
                                       wal->unsynced_bytes, 1}));
  // Rotation keeps the cache current without listing again.
  const std::uint64_t sealed = wal->append_offset;
  ASSERT_TRUE(rotate_wal_segment(*wal).has_value());
  const int lists = backend->calls(FaultBackend::Op::List);
  auto after = wal_inventory_facts(*wal);
  EXPECT_EQ(backend->calls(FaultBackend::Op::List), lists);
  EXPECT_EQ(after->retained_segments, 4u);
  EXPECT_EQ(after->retained_bytes, s1 + s2 + sealed + kWalSegmentHeaderLen);

  // Segment 5 is written behind the service's back and still appears in the audit, so the audit
  // doesn't rest on the cached inventory alone. A segment without commits has no highest version
  // and just the header's length.
  memory->write_object(segment_name(5), segment_bytes(5, kRetentionDb, {}));
  auto audit = collect_wal_audit_entries(*wal);
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(*audit, (std::vector<WalAuditEntry>{{std::nullopt, kWalSegmentHeaderLen},
                                                {90, s1},
                                                {120, s2},
                                                {130, sealed},
                                                {std::nullopt, kWalSegmentHeaderLen}}));
}

// A sealed segment's highest commit comes from the service that sealed it;
// a segment of an earlier run is read back range by range. Neither is ever
// read whole: a segment can be tens of MiB, and the audit runs beside commits.
TEST_F(WalTruncation, SealedSegmentsAreJudgedWithoutReadingThemWhole) {
  using Op = FaultBackend::Op;
  ASSERT_TRUE(append_commit_record(*wal, commit(130), false).has_value());
  ASSERT_TRUE(rotate_wal_segment(*wal).has_value());  // 3 sealed here, 4 active
  const int whole = backend->calls(Op::Read);
  const int ranges = backend->calls(Op::ReadRange);
  auto audit = collect_wal_audit_entries(*wal);
  ASSERT_TRUE(audit.has_value());
  // Index 3, not 2, is segment 3: the entry of the empty active segment comes ahead of the sealed
  // ones.
  EXPECT_EQ((*audit)[3].max_commit_version, std::optional<std::uint64_t>(130));
  const int audit_ranges = backend->calls(Op::ReadRange) - ranges;
  EXPECT_GT(audit_ranges, 0) << "segments 1 and 2 are of an earlier run";

  auto report = truncate_wal_segments(*wal, 130);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->deleted, (std::vector<std::uint64_t>{1, 2, 3}));
  // The audit's range reads were spent on segments 1 and 2, and the truncation repeats them at the
  // same cost, hence exactly twice. One range read of segment 3 in the truncation would push the
  // count higher.
  EXPECT_EQ(backend->calls(Op::ReadRange) - ranges, 2 * audit_ranges) << "segment 3 is never read";
  EXPECT_EQ(backend->calls(Op::Read), whole);
  EXPECT_TRUE(wal->sealed_highest.empty()) << "what was deleted is forgotten";
}

TEST(WalTruncationCapability, NeedsDeleteObject) {
  auto backend = std::make_shared<FaultBackend>(appending_backend());
  auto opened = open_wal_service(backend, kRetentionDb, 1, small_settings());
  ASSERT_TRUE(opened.has_value());
  // The capability is withdrawn only after the open has succeeded, so the refusal must come from
  // the truncation's own check, before it relies on deleting.
  backend->set_capabilities(MemoryBackend::kAppendingCapabilities & ~capability_bit(BackendCapability::DeleteObject));
  EXPECT_EQ(truncate_wal_segments(*opened, 10).error().message(),
            "backend does not support WAL capability delete_object");
}

TEST(SnapshotRowsSection, RoundTripsAndBoundsTheCountFirst) {
  const BranchId b = wal_branch(3);
  std::vector<StorageRow> rows = {row(b, 1, 5, "a"), row(b, 2, 6, "b", "", true)};
  auto encoded = encode_snapshot_rows(rows);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->kind, 1);
  EXPECT_EQ(*decode_snapshot_rows(encoded->payload), rows);
  // Twelve bytes is the header alone: four of magic, a four-byte version and a four-byte row
  // count.
  EXPECT_EQ(encode_snapshot_rows({})->payload.size(), 12u);

  // Each row is its length then its stored form, whatever its key escapes
  // to, and the payload is sized exactly once (no doubling slack is held
  // while a checkpoint builds its snapshot).
  std::vector<StorageRow> escaped = {row(b, 3, 7, std::string("a\0b\0", 4), std::string(300, 'x')),
                                     row(b, 4, 8, std::string(2, '\0'), "", true)};
  auto payload = encode_snapshot_rows(escaped)->payload;
  Bytes expected = {'V', 'M', 'R', 'R', 1, 0, 0, 0, 2, 0, 0, 0};
  for (const StorageRow& r : escaped) {
    Bytes one;
    ASSERT_TRUE(encode_storage_row(r, one));
    put_u32_le(expected, static_cast<std::uint32_t>(one.size()));
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(payload.capacity(), payload.size());
  EXPECT_EQ(*decode_snapshot_rows(payload), escaped);

  // The count at offset 8 claims 1000 rows in a payload of 100 bytes. Each row needs at least its
  // four-byte length, so 12 + 1000 * 4 = 4012 bytes are required. The decoder refuses on that
  // figure, before a false count can size an allocation.
  Bytes claims = encode_snapshot_rows({})->payload;
  patch_u32_le(claims, 8, 1000);
  claims.resize(100, 0);
  auto bounded = decode_snapshot_rows(claims);
  EXPECT_EQ(bounded.error().get_if<Err::InsufficientBytes>()->needed, 4012u);
  Bytes v0 = encode_snapshot_rows({})->payload;
  // Unlike the watermark, version 0 here is reported as a format from before V1.
  patch_u32_le(v0, 4, 0);
  EXPECT_TRUE(decode_snapshot_rows(v0).error().is<Err::PreV1Format>());
  Bytes trailing = encoded->payload;
  trailing.push_back(0);
  EXPECT_TRUE(decode_snapshot_rows(trailing).error().is<Err::TrailingData>());
}

// Lays out a section by hand, without an encoder: the group count, then for each group its branch,
// its entry count and its entries. Version v is followed by v * 10 and, for kind 3 only, by v *
// 100. Version 2 gets 0 there instead, which the decoder must read as no commit time. Versions
// aren't checked, so bad groups can be built too.
Bytes timeline_section(std::uint8_t kind, const std::vector<std::vector<std::uint64_t>>& groups) {
  Bytes out;
  put_u32_le(out, static_cast<std::uint32_t>(groups.size()));
  std::uint8_t seed = 1;
  for (const auto& versions : groups) {
    put_bytes(out, wal_branch(seed++).bytes());
    put_u32_le(out, static_cast<std::uint32_t>(versions.size()));
    for (std::uint64_t v : versions) {
      put_u64_le(out, v);
      put_u64_le(out, v * 10);
      if (kind == 3) put_u64_le(out, v == 2 ? 0 : v * 100);
    }
  }
  return out;
}

TEST(SnapshotTimelineSection, DecodesBothKindsAndRefusesBadGroups) {
  auto three = decode_snapshot_timeline_section(timeline_section(3, {{1, 2}, {}}), 3);
  ASSERT_TRUE(three.has_value()) << three.error().message();
  ASSERT_EQ(three->size(), 2u);
  EXPECT_EQ((*three)[0].entries[0], (SnapshotTimelineEntry{1, 10, 100}));
  EXPECT_EQ((*three)[0].entries[1].committed_at, std::nullopt);
  EXPECT_TRUE((*three)[1].entries.empty());
  auto two = decode_snapshot_timeline_section(timeline_section(2, {{4}}), 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)[0].entries[0], (SnapshotTimelineEntry{4, 40, std::nullopt}));

  struct Case {
    Bytes payload;
    std::uint8_t kind;
    const char* field;
  };
  Bytes trailing = timeline_section(3, {{1}});
  trailing.push_back(0);
  // The first payload is a valid kind 3 section, so only the kind passed beside it is wrong. The
  // second repeats version 5, showing that equal neighbours are refused, and the third starts at
  // version 0, which is no valid commit.
  const Case cases[] = {
      {timeline_section(3, {{1}}), 4, "snapshot_timeline_section_kind"},
      {timeline_section(3, {{5, 5}}), 3, "timeline_entry_order"},
      {timeline_section(3, {{0, 1}}), 3, "timeline_commit_version"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_snapshot_timeline_section(c.payload, c.kind);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().get_if<Err::InvalidValue>()->field, std::string_view(c.field));
  }
  // Kept out of the table because leftover bytes are an invalid length, not an invalid value.
  EXPECT_EQ(decode_snapshot_timeline_section(trailing, 3).error().get_if<Err::InvalidLength>()->field,
            "timeline_section_trailing_bytes");
}

// Makes a record for a commit that is durable in the log but whose rows were not applied. The
// version alone tells two records apart here, as the timestamp is derived from it.
UnresolvedCommitRecord not_applied(std::uint64_t version) {
  auto record = unresolved_durable_not_applied(
      CommitFacts{std::nullopt, wal_branch(1), CommitVersion{version}, Timestamp{version * 10}}, Durability::Always,
      kDurableRowsRejectedReason);
  EXPECT_TRUE(record.has_value());
  return *record;
}

// The gate holds at most one record. Its range ends at the commit's own version and starts there
// too, unless the admission names an earlier start for the group. Each block uses a fresh gate,
// since a held record would refuse the next one.
TEST(UnresolvedAfterAppend, RecordsTheRangeOfTheCommitOrOfItsGroup) {
  {
    UnresolvedDurableGate gate;
    ASSERT_TRUE(record_unresolved_durable_commit_after_append({}, gate, not_applied(7)).has_value());
    auto held = unresolved_durable_commit(gate);
    EXPECT_EQ(held->value().range_start, CommitVersion{7});
    EXPECT_EQ(held->value().range_end, CommitVersion{7});
    const auto refusal = require_no_unresolved_durable_commit(gate);
    ASSERT_FALSE(refusal.has_value());
    EXPECT_NE(refusal.error().message().find("durable commit must be replayed or reconciled first"), std::string::npos)
        << refusal.error().message();
    // The same record again changes nothing; another is refused and the first stays.
    EXPECT_TRUE(record_unresolved_durable_commit_after_append({}, gate, not_applied(7)).has_value());
    EXPECT_FALSE(record_unresolved_durable_commit_after_append({}, gate, not_applied(8)).has_value());
    EXPECT_EQ(unresolved_durable_commit(gate)->value().range_end, CommitVersion{7});
  }
  {
    UnresolvedDurableGate gate;
    // A group admitted from version 10 whose commit 12 fails leaves 10 to 12 unresolved, not just
    // 12.
    const DurableCommitAdmission member{true, CommitVersion{10}};
    ASSERT_TRUE(record_unresolved_durable_commit_after_append(member, gate, not_applied(12)).has_value());
    EXPECT_EQ(unresolved_durable_commit(gate)->value().range_start, CommitVersion{10});
    EXPECT_EQ(unresolved_durable_commit(gate)->value().range_end, CommitVersion{12});
  }
  {
    UnresolvedDurableGate gate;
    // A group member without a known start falls back to its own version, giving 12 to 12.
    ASSERT_TRUE(record_unresolved_durable_commit_after_append({true, std::nullopt}, gate, not_applied(12)).has_value());
    EXPECT_EQ(unresolved_durable_commit(gate)->value().range_start, CommitVersion{12});
  }
  {
    UnresolvedDurableGate gate;
    auto refused = record_unresolved_durable_commit_after_append({true, CommitVersion{13}}, gate, not_applied(12));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("unresolved durable range must not start after its end"),
              std::string::npos);
    // The refused range of 13 to 12 must leave nothing behind: reading the gate succeeds and finds
    // it empty.
    EXPECT_FALSE(unresolved_durable_commit(gate)->has_value());
  }
}

}  // namespace
}  // namespace velmor::storage
