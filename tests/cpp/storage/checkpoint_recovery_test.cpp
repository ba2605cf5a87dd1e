// What an open checks of a checkpoint snapshot before and while it decodes
// it (section kinds, repeated sections, the decode budget, commits above the
// snapshot watermark), how timeline segments that are gone fail a strict open
// and cost a lossy one exactly their group, and the health the recorded
// faults give.

#include <gtest/gtest.h>

#include "storage/checkpoint/checkpoint.h"
#include "storage/checkpoint/checkpoint_recovery.h"
#include "storage/errors/storage_format_error.h"
#include "storage/flush/table_manifest_recovery.h"
#include "storage/format/snapshot_rows.h"
#include "storage/format/timeline_segment.h"
#include "storage/lifecycle/storage_budget.h"
#include "storage/runtime/recovery_request.h"
#include "runtime_fixture.h"
#include "storage/base/byte_io.h"
#include "wal_test_support.h"

namespace velmor::storage {
namespace {

using L = LifecycleError;
using velmor::storage::testing::branch_of;

// The payload is all zero bytes, so the callers vary only a section's kind and its length; nothing
// here stands for decodable content.
SnapshotSection section(std::uint8_t kind, std::size_t bytes = 4) { return SnapshotSection{kind, Bytes(bytes, 0)}; }

// Builds a ledger whose generated-artifact pool holds exactly the given number of bytes, the other
// settings staying at their defaults, so a test can work at the pool's edge with small numbers.
std::shared_ptr<StorageBudgetLedger> ledger_with_artifact_limit(std::uint64_t limit) {
  StorageBudget budget = default_storage_budget();
  // The total shrinks by as much as the pool does, which leaves the room outside this pool
  // unchanged. This has to come before the pool is overwritten, because it reads the old pool
  // size: with a pool of P bytes and a limit of 1000, the total drops by P - 1000.
  budget.total_bytes -= budget.generated_artifact_bytes - limit;
  budget.generated_artifact_bytes = limit;
  auto ledger = new_storage_budget_ledger(budget);
  EXPECT_TRUE(ledger.has_value()) << (ledger ? "" : ledger.error().message());
  return *ledger;
}

// Picks out the bare reason from the three error types that these tests compare by reason. Another
// type yields its full message, so an unexpected error fails the comparison with readable text
// instead of a null dereference.
std::string reason_of(const LifecycleError& e) {
  if (const auto* f = e.get_if<L::RecoveryFailed>()) return std::string(f->reason.view());
  if (const auto* c = e.get_if<L::RecoveryCorruption>()) return std::string(c->reason.view());
  if (const auto* b = e.get_if<L::StorageBudgetExceeded>()) return std::string(b->reason.view());
  return e.message();
}

// Two checks that run on undecoded sections: first which kinds may appear and how often, then
// whether their payload sizes together fit the decode budget.
TEST(CheckpointRecoverySections, KindsRepeatsAndTheDecodeBudget) {
  struct Case {
    const char* name;
    std::vector<SnapshotSection> sections;
    // Empty when the sections must be accepted; otherwise the exact reason of the refusal.
    std::optional<std::string> refusal;
  };
  // The accepted list names kind 1 twice, so repeating a kind is not refused as such; the refusals
  // cover kinds 4 and 5. The two kind 5 sections have another section between them, so a check
  // that compared only neighbours would fail this case.
  const std::vector<Case> cases = {
      {"no sections", {}, std::nullopt},
      {"one of each kind", {section(1), section(2), section(3), section(4), section(5), section(1)}, std::nullopt},
      {"unknown kind 6", {section(1), section(6)}, "snapshot section failed to decode during recovery"},
      {"kind 0", {section(0)}, "snapshot section failed to decode during recovery"},
      {"two segment sections", {section(5), section(1), section(5)},
       "snapshot carries more than one timeline segment section"},
      {"two flushed-branch sections", {section(4), section(4)},
       "snapshot carries more than one durable-base branch section"},
  };
  for (const Case& c : cases) {
    auto checked = check_snapshot_sections(c.sections);
    // Fatal on purpose: the lines below read the error, which exists only if the check refused.
    ASSERT_EQ(checked.has_value(), !c.refusal) << c.name;
    if (!c.refusal) continue;
    EXPECT_EQ(reason_of(checked.error()), *c.refusal) << c.name;
    // Applies only to refusals reported as corruption; a refusal of another type is held to its
    // reason alone.
    if (const auto* corrupt = checked.error().get_if<L::RecoveryCorruption>()) {
      // The format error is kept: the field names what was wrong.
      ASSERT_TRUE(corrupt->source) << c.name;
      EXPECT_NE(corrupt->source->message().find("snapshot section kind"), std::string::npos)
          << corrupt->source->message();
    }
  }

  // The decode budget: the payloads' sum against the generated-artifact pool,
  // nothing left charged. A pool smaller than the container's payload
  // ceiling still admits what a checkpoint may hold, so a database with a
  // small budget opens its own checkpoints.
  auto ledger = ledger_with_artifact_limit(1000);
  EXPECT_TRUE(reserve_recovery_decode_budget(*ledger, std::vector<SnapshotSection>{}).has_value());
  // 600 + 401 = 1001 bytes, one more than the pool of 1000, and still admitted: the payload
  // ceiling, not the smaller pool, is the bound that counts here.
  EXPECT_TRUE(reserve_recovery_decode_budget(*ledger, std::vector{section(1, 600), section(5, 401)}).has_value());
  EXPECT_TRUE(reserve_recovery_decode_budget(*ledger, std::vector{section(1, kMaxSnapshotPayload)}).has_value());
  // One byte past the ceiling. Neither section is too large alone, so this refusal shows that the
  // payloads are summed over the sections.
  auto over = reserve_recovery_decode_budget(*ledger, std::vector{section(1, kMaxSnapshotPayload), section(5, 1)});
  ASSERT_FALSE(over.has_value());
  const auto* exceeded = over.error().get_if<L::StorageBudgetExceeded>();
  ASSERT_NE(exceeded, nullptr) << over.error().message();
  EXPECT_EQ(exceeded->pool, BudgetPool::GeneratedArtifact);
  EXPECT_EQ(exceeded->reason.view(), "checkpoint recovery decode exceeds storage budget");
  // Read after three admitted calls and one refused call, so it covers both ways out.
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), 0u);
}

// A snapshot to publish must fit the generated-artifact pool: each section
// counts its payload and its kind byte. Nothing is charged.
TEST(CheckpointArtifactBudget, SectionsAndKindBytesMustFitThePool) {
  // One ledger serves the whole table. If an accepted case left a charge, {600, 398} would fill
  // the pool and the later {999} would be refused.
  auto ledger = ledger_with_artifact_limit(1000);
  struct Case {
    std::vector<std::uint64_t> payloads;
    std::string outcome;  // "ok" or the refusal's reason
  };
  // One byte is added per payload: {600, 399} gives 601 + 400 = 1001 and is refused, while {999}
  // gives 1000 and just fits. UINT64_MAX - 2 gives 2^64 - 2, a valid size that is merely too
  // large. {5, UINT64_MAX - 6} gives 6 + (2^64 - 6), which would wrap to 0 and look like an empty
  // artifact if the overflow went unnoticed.
  const std::vector<Case> cases = {
      {{}, "ok"},
      {{600, 398}, "ok"},  // 601 + 399: the whole pool
      {{600, 399}, "checkpoint artifact exceeds storage budget"},
      {{999}, "ok"},
      {{1000}, "checkpoint artifact exceeds storage budget"},
      {{UINT64_MAX - 2}, "checkpoint artifact exceeds storage budget"},
      {{UINT64_MAX - 1}, "checkpoint artifact size overflowed"},  // the sum reaches 2^64 - 1
      {{5, UINT64_MAX - 6}, "checkpoint artifact size overflowed"},
      {{UINT64_MAX}, "checkpoint artifact size overflowed"},
  };
  for (const Case& c : cases) {
    auto checked = check_checkpoint_artifact_budget(*ledger, c.payloads);
    if (c.outcome == "ok") {
      EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error().message());
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.outcome;
    // The two refusals have different error types: a size that was computed and is too large names
    // the pool and its limit, while a sum that overflowed is a failed publication.
    if (const auto* exceeded = checked.error().get_if<L::StorageBudgetExceeded>()) {
      EXPECT_EQ(exceeded->pool, BudgetPool::GeneratedArtifact);
      EXPECT_EQ(exceeded->limit_bytes, 1000u);
      EXPECT_EQ(exceeded->reason.view(), c.outcome);
    } else {
      const auto* failed = checked.error().get_if<L::CheckpointPublicationFailed>();
      ASSERT_NE(failed, nullptr) << checked.error().message();
      EXPECT_EQ(failed->reason.view(), c.outcome);
    }
  }
  EXPECT_EQ(storage_budget_charged_bytes(*ledger), 0u);
}

// Segments for two branches: a's group references the full segment 0
// (commits 1 to 65,536) and segment 1 (65,537); b's references segment 2
// (65,538).
class CheckpointRecoverySegments : public ::testing::Test {
 protected:
  // Replaces the backend and all references, so a test may call it again to undo earlier drops.
  void SetUp() override {
    backend = wal_test::appending_backend();
    std::vector<TimelineSegmentEntry> full;
    for (std::uint64_t v = 1; v <= kFull; ++v) full.push_back({v, v * 10, std::nullopt});
    // The 7 and the ordinal together name the object, and drop() has to use the same 7 to find it
    // again.
    auto s0 = publish_timeline_segment(*backend, 7, 0, full);
    auto s1 = publish_timeline_segment(*backend, 7, 1, {{kFull + 1, 1, std::nullopt}});
    auto s2 = publish_timeline_segment(*backend, 7, 2, {{kFull + 2, 2, std::nullopt}});
    // Stops here if a publication failed, since the next line dereferences the three results.
    ASSERT_TRUE(s0 && s1 && s2);
    refs = {*s0, *s1, *s2};
  }

  // The section carries references only; the entries stay in the backend's objects. It is
  // therefore the same before and after a drop, which is how a snapshot comes to name a segment
  // that is gone.
  std::vector<SnapshotSection> sections() const {
    std::vector<TimelineSegmentGroup> groups = {{a, {refs[0], refs[1]}}, {b, {refs[2]}}};
    auto encoded = encode_timeline_segments_section(groups);
    EXPECT_TRUE(encoded.has_value()) << (encoded ? "" : encoded.error().message());
    return {*encoded};
  }

  // Deletes the stored object and leaves refs alone, so the encoded section still points to it.
  void drop(std::uint32_t ordinal) {
    ASSERT_TRUE(backend->delete_object(*timeline_segment_object_name(7, ordinal)).has_value());
  }

  static constexpr std::uint64_t kFull = 65536;
  const BranchId a = branch_of(0xa1);
  const BranchId b = branch_of(0xb2);
  std::shared_ptr<MemoryBackend> backend;
  std::vector<StoredTimelineSegmentRef> refs;
};

// Each case recovers the same section from a fresh backend, with at most one segment removed, and
// compares the groups that come back and the faults recorded.
TEST_F(CheckpointRecoverySegments, LostSegmentsFailStrictAndCostALossyOpenTheirGroup) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> dropped;
    bool lossy;
    std::uint64_t watermark;
    std::optional<std::string> refusal;
    std::vector<BranchId> groups;  // the groups recovered, in order
  };
  // The highest commit is 65,538, the single entry of b. A watermark of 65,538 admits it and
  // 65,537 refuses the whole recovery, although every entry of a would still fit.
  const std::vector<Case> cases = {
      {"watermark at the last entry", std::nullopt, false, kFull + 2, std::nullopt, {a, b}},
      {"entry above the watermark", std::nullopt, false, kFull + 1, "timeline segment entry exceeds snapshot watermark",
       {}},
      {"strict, second segment of a gone", 1u, false, kFull + 2,
       "snapshot references a timeline segment that is missing or corrupt", {}},
      // Not even the entries of a's first segment come back.
      {"lossy, second segment of a gone", 1u, true, kFull + 2, std::nullopt, {b}},
  };
  for (const Case& c : cases) {
    // The fixture has already run this once, but a dropped segment stays dropped, so each case
    // needs a new backend.
    SetUp();
    if (c.dropped) drop(*c.dropped);
    TableManifestFaults faults;
    faults.lossy = c.lossy;
    // Room for more faults than a case can cause, so the fault limit plays no part until the last
    // block.
    faults.max_faults = 4;
    auto recovered = recover_snapshot_timeline_segments(*backend, faults, sections(), c.watermark);
    ASSERT_EQ(recovered.has_value(), !c.refusal) << c.name;
    if (c.refusal) {
      EXPECT_EQ(reason_of(recovered.error()), *c.refusal) << c.name;
      continue;
    }
    std::vector<BranchId> got;
    for (const RecoveredTimelineGroup& g : *recovered) got.push_back(g.branch_id);
    EXPECT_EQ(got, c.groups) << c.name;
    // A lossy open reports what it gave up: one fault whose detail names the branch of the lost
    // group.
    if (c.lossy && c.dropped) {
      ASSERT_EQ(faults.faults.size(), 1u) << c.name;
      EXPECT_EQ(faults.faults[0].kind, 4) << c.name;
      EXPECT_EQ(faults.faults[0].message.view(), "snapshot references a timeline segment that is missing or corrupt");
      EXPECT_EQ(faults.faults[0].detail, a.to_string()) << c.name;
    } else {
      EXPECT_TRUE(faults.faults.empty()) << c.name;
    }
    if (!c.dropped) {
      // The entries of a come from two segments joined in order: 65,536 from the first and one
      // from the second, 65,537 in all, ending with commit 65,537. Without a drop, index 0 is sure
      // to be a.
      EXPECT_EQ((*recovered)[0].entries.size(), kFull + 1) << c.name;
      EXPECT_EQ((*recovered)[0].entries.back().commit_version, kFull + 1) << c.name;
    }
  }

  // Two lost groups with room for one fault: the second fails the open.
  SetUp();
  // Ordinal 1 belongs to a and ordinal 2 to b, so both groups are lost and each needs a fault of
  // its own.
  drop(1);
  drop(2);
  TableManifestFaults one;
  one.lossy = true;
  one.max_faults = 1;
  auto over = recover_snapshot_timeline_segments(*backend, one, sections(), kFull + 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(reason_of(over.error()), "recovery fault limit exceeded");
  // The fault recorded before the limit was hit stays in the list, and the refused one is not
  // added.
  EXPECT_EQ(one.faults.size(), 1u);
}

TEST(CheckpointRecoveryTimelineSections, EntriesAboveTheWatermarkAreRefused) {
  const BranchId a = branch_of(0xa1);
  // A kind-2 section: one group of a with commits 3 and 5.
  Bytes payload;
  // Little-endian layout: a 32-bit group count, the branch's bytes, a 32-bit entry count, then two
  // 64-bit numbers per entry with the commit first. The entry count of 2 has to match the pairs
  // (3, 30) and (5, 50) written by the loop.
  put_u32_le(payload, 1);
  payload.insert(payload.end(), a.bytes().begin(), a.bytes().end());
  put_u32_le(payload, 2);
  for (std::uint64_t v : {3, 30, 5, 50}) put_u64_le(payload, v);
  const std::vector<SnapshotSection> sections = {SnapshotSection{2, payload}};
  // The watermark is inclusive: commit 5 passes at 5.
  auto at = collect_timeline_sections(sections, 5);
  ASSERT_TRUE(at.has_value()) << at.error().message();
  ASSERT_EQ(at->size(), 1u);
  EXPECT_EQ((*at)[0].entries.size(), 2u);
  // At 4 only commit 5 is too high, yet the whole call is refused; commit 3 is not returned alone.
  auto above = collect_timeline_sections(sections, 4);
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(reason_of(above.error()), "timeline section entry exceeds snapshot watermark");
}

// What an open asks of recovery is checked before anything is read, in a
// fixed order; the section limit holds before any section is decoded, and a
// degraded health always names what was lost.
TEST(RecoveryRequestChecks, TheRequestTheSectionLimitAndTheHealth) {
  // A default plan is strict, as the request derived from it shows below.
  DurableOpenPlan plan;
  const RecoveryRequest from_plan = recovery_request_for_plan(plan);
  EXPECT_EQ(from_plan.table_identity_prefix, "lifecycle-checkpoint");
  EXPECT_EQ(from_plan.max_faults, plan.facts.config.max_recovery_faults);
  EXPECT_EQ(from_plan.max_snapshot_sections, 4096u);
  EXPECT_FALSE(from_plan.lossy);
  // The unchanged request must pass first; only then can a refusal below be put down to the edit
  // made to it.
  ASSERT_TRUE(check_recovery_request(from_plan, plan).has_value());

  // Edits a copy, so the cases don't affect one another.
  auto changed = [&](auto edit) {
    RecoveryRequest r = from_plan;
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    RecoveryRequest request;
    std::string refusal;
    std::string code;
  };
  // Later lines pick the case with both limits at zero by index 3 and the lossy one as the last,
  // so keep those positions when adding cases.
  const std::vector<Case> cases = {
      {"empty identity prefix", changed([](RecoveryRequest& r) { r.table_identity_prefix.clear(); }),
       "must not be empty", "invalid_argument.lifecycle.config"},
      {"identity prefix of two components", changed([](RecoveryRequest& r) { r.table_identity_prefix = "a/b"; }),
       "must be an opaque single component", "invalid_argument.lifecycle.config"},
      {"no fault allowed", changed([](RecoveryRequest& r) { r.max_faults = 0; }), "must be nonzero",
       "invalid_argument.lifecycle.config"},
      {"no section allowed, no fault either",
       changed([](RecoveryRequest& r) {
         r.max_snapshot_sections = 0;
         r.max_faults = 0;
       }),
       "must be nonzero", "invalid_argument.lifecycle.config"},
      {"table object references",
       changed([](RecoveryRequest& r) { r.table_object_reference_count = 1; }),
       "table object recovery references require a table manifest", "corruption.lifecycle.recovery"},
      {"lossy request, strict plan", changed([](RecoveryRequest& r) { r.lossy = true; }),
       "lossy recovery request requires lossy open plan", "invalid_argument.lifecycle.open_plan"},
  };
  for (const Case& c : cases) {
    auto refused = check_recovery_request(c.request, plan);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_NE(refused.error().message().find(c.refusal), std::string::npos) << c.name << ": " << refused.error().message();
    EXPECT_EQ(refused.error().code(), c.code) << c.name;
  }
  // Both limits are refused with the same text, so the message cannot tell which check fired
  // first; the field name can.
  const auto both_zero = check_recovery_request(cases[3].request, plan);
  ASSERT_FALSE(both_zero.has_value());
  const auto* field = both_zero.error().get_if<LifecycleError::InvalidConfig>();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->field.view(), "max_faults");  // checked before the section limit
  DurableOpenPlan lossy_plan;
  lossy_plan.lossy_recovery_enabled = true;
  // The same lossy request is accepted once the plan allows loss, so the refusal above depends on
  // the pair and not on the request alone.
  EXPECT_TRUE(check_recovery_request(cases.back().request, lossy_plan).has_value());

  // The limit is inclusive: 4096 sections pass and 4097 do not.
  EXPECT_TRUE(check_snapshot_section_count(4096, 4096).has_value());
  auto over = check_snapshot_section_count(4097, 4096);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(reason_of(over.error()), "snapshot section count exceeds lifecycle recovery limit");

  EXPECT_TRUE(check_recovered_health(RecoveryHealth::healthy()).has_value());
  EXPECT_TRUE(check_recovered_health(RecoveryHealth::degraded(0, {RecoveryFault{StaticText("f"), {}, 0, 12}})).has_value());
  // Degraded with an empty fault list is the contradiction refused here; the line above passes
  // with a single fault.
  auto nameless = check_recovered_health(RecoveryHealth::degraded(1, {}));
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(reason_of(nameless.error()), "degraded recovery health requires at least one fault");
}

TEST(RecoveryFaultHealth, LevelsFollowTheWorstFaultAndStrictNeverDegrades) {
  auto fault = [](std::uint8_t kind) { return RecoveryFault{StaticText("f"), {}, 0, kind}; };
  struct Case {
    const char* name;
    bool lossy;
    std::vector<std::uint8_t> kinds;
    // A lower number is the worse level: kind 10 alone gives 2, and adding kind 12 brings the
    // result to 0.
    std::optional<std::uint8_t> level;  // none: healthy or refused
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no fault", false, {}, std::nullopt, false},
      {"quarantine only", true, {10}, 2, false},
      {"quarantine and torn tail", true, {10, 12}, 0, false},
      {"maintenance only", true, {9}, 1, false},
      {"lost commits", true, {13}, 0, false},
      {"strict with a fault", false, {6}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    std::vector<RecoveryFault> faults;
    for (std::uint8_t k : c.kinds) faults.push_back(fault(k));
    auto health = recovery_health_from_faults(c.lossy, faults);
    ASSERT_EQ(health.has_value(), !c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(reason_of(health.error()), "strict recovery cannot return degraded health") << c.name;
      EXPECT_EQ(health.error().code(), "corruption.lifecycle.recovery") << c.name;
      continue;
    }
    if (!c.level) {
      EXPECT_EQ(*health, RecoveryHealth::healthy()) << c.name;
      continue;
    }
    EXPECT_EQ(health->kind, RecoveryHealth::Kind::Degraded) << c.name;
    EXPECT_EQ(health->level, *c.level) << c.name;
    // The health keeps the full list in its order, not just the fault that set the level.
    EXPECT_EQ(health->faults, faults) << c.name;
  }

  // Every fault goes through the limit; a fault with a branch names it.
  TableManifestFaults faults;
  faults.lossy = true;
  faults.max_faults = 1;
  // Takes the only slot; with no branch given, the detail stays empty.
  ASSERT_TRUE(record_recovery_fault(faults, 12, "partial WAL tail repaired with data loss").has_value());
  EXPECT_EQ(faults.faults[0].detail, "");
  auto over = record_recovery_fault(faults, 4, "manifest-listed snapshot is missing", branch_of(3));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(reason_of(over.error()), "recovery fault limit exceeded");
  // Raised so that a slot is free: the next refusal can then come only from the empty reason, not
  // from the limit.
  faults.max_faults = 2;
  auto empty = record_recovery_fault(faults, 4, StaticText(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(reason_of(empty.error()), "recovery fault reason must not be empty");
  // Still fits under the limit of 2 and lands at index 1, which shows that neither refused call
  // left an entry behind.
  ASSERT_TRUE(record_recovery_fault(faults, 4, "manifest-listed snapshot is missing", branch_of(3)).has_value());
  EXPECT_EQ(faults.faults[1].detail, branch_of(3).to_string());
}

}  // namespace
}  // namespace velmor::storage
