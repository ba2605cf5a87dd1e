// Row pruning in compaction: the field digest, the branch state
// fingerprint, every refusal of the pruning proof and of the row walk, the
// request checks, and a retained-history window that drops exactly the
// versions below its floor through the storage interface: in memory, and on
// disk across a close or a lost process.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "durable_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/maintenance_requests.h"
#include "storage/cache/cache_compaction.h"
#include "storage/cache/runtime_cell.h"
#include "storage/durable/durable_branch_flush.h"
#include "storage/durable/durable_compaction.h"
#include "storage/compaction/compaction_execute.h"
#include "storage/compaction/row_pruning_check.h"
#include "storage/errors/api_conversions.h"
#include "storage/read/timeline_index.h"
#include "storage/table/field_digest.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using table_test::make_row;
using table_test::test_branch;
using RefusalKind = RowPruningError::Kind;

// Turns a 32-byte digest into 64 lowercase hex digits, so a digest can be compared with a literal.
// The buffer of 3 holds two digits and the terminating zero that snprintf writes.
std::string hex(const std::array<std::uint8_t, 32>& d) {
  std::string out;
  char buf[3];
  for (std::uint8_t c : d) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// The name becomes the table's identity, so a CompactionTableRef that points at this table must
// carry bytes_of the same name. Callers pass rows in key order with the newest version of a key
// first.
TableDescriptor pruning_table(BranchLevel level, std::string name, std::vector<KeyedRow> rows) {
  return memory_table_descriptor(level, bytes_of(name), test_branch(), std::move(rows));
}

// Builds a state that valid_proof fits: highest commit version 20, the same as the proof's visible
// version, and timeline coverage from timestamp 0, which lies under the proof's timestamp floor of
// 100. max_levels matters to the elision modes, because it decides which output level counts as
// the bottommost.
BranchState pruning_state_with(TableLevels levels, std::uint64_t max_levels = 4) {
  BranchRuntimeConfig config;
  config.max_level_count = max_levels;
  BranchState s = new_branch_state(test_branch(), config);
  s.levels = std::move(levels);
  s.max_commit_version = 20;
  s.timeline_coverage = TimestampFloor{1, 0};
  return s;
}

// A proof every check accepts for `s`: floor 10, visible 20, timestamp floor 100.
VersionPruningProof valid_proof(const BranchState& s) {
  VersionPruningProof p;
  p.branch_id = s.branch_id;
  p.proof_epoch = 1;
  p.recovery_health_epoch = 1;
  // The fingerprint is taken from `s` as it is now. A test that changes the state has to do so
  // before calling this, or the proof comes out stale and hides the refusal the test is after.
  p.branch_state_fingerprint = branch_state_fingerprint(s);
  p.retained_version_floor = 10;
  p.visible_version = 20;
  // Equal to the version floor, which is the highest coverage the check accepts: 11 over a floor
  // of 10 is refused.
  p.table_manifest_coverage = 10;
  p.retained_timestamp_floor = 100;
  p.inherited_layers_known = true;
  p.shared_table_safety_known = true;
  p.recovery_health_confirmed = true;
  return p;
}

// Leaves the overlap tables empty. A test that wants rows seen in an overlap table rather than in
// an input fills `overlaps` itself.
CompactionCandidate candidate_of(std::vector<CompactionTableRef> inputs, BranchLevel output_level) {
  CompactionCandidate c;
  c.inputs = std::move(inputs);
  c.branch_id = test_branch();
  c.output_level = output_level;
  return c;
}

// The message of a refusal as it reads after check_pruning_proof or validate_compaction_request
// has wrapped it in the invalid-request error. check_pruning_elisions hands back the bare kind
// instead, so its test compares kinds and not texts.
std::string expected_text(RefusalKind kind) { return "branch compaction request is invalid: " + RowPruningError(kind).message(); }

TEST(FieldDigest, FieldsAreFollowedByTheirSeparator) {
  FieldDigest d;
  digest_field(d, bytes_of("a"));
  digest_field(d, bytes_of("b"));
  // A pinned digest: a change to the separator, the order of fields or the hash shows up here,
  // even when it is consistent with itself.
  EXPECT_EQ(hex(d.finish()), "600b849bf2e0b3ae8ff5512e29d5bbd02f8f83e9bebdbd5889214a11c832f623");
  // Field boundaries matter: "ab" as one field is not "a" then "b".
  FieldDigest one;
  digest_field(one, bytes_of("ab"));
  EXPECT_NE(hex(one.finish()), "600b849bf2e0b3ae8ff5512e29d5bbd02f8f83e9bebdbd5889214a11c832f623");
}

TEST(BranchStateFingerprint, StableNonzeroAndCoversRowsTablesAndLayers) {
  BranchState s = pruning_state_with({{pruning_table(0, "t", {make_row("a", 1, "x")})}, {}, {}, {}});
  const std::uint64_t f = branch_state_fingerprint(s);
  EXPECT_NE(f, 0u);
  EXPECT_EQ(branch_state_fingerprint(s), f);
  // The clone is another object with the same content, so the fingerprint has to come from content
  // and not from addresses.
  EXPECT_EQ(branch_state_fingerprint(clone_branch_state(s)), f);

  BranchState active = clone_branch_state(s);
  // The clone gets a mutable table of its own before the insert, so the new row cannot reach `s`,
  // whose fingerprint `f` is compared below.
  active.active = new_mutable_table();
  ASSERT_TRUE(mutable_table_insert(active.active, make_row("b", 2, "y")));
  EXPECT_NE(branch_state_fingerprint(active), f) << "an active row";

  // The value "z" has the same length, key and version as "x", and the table keeps the identity
  // "t". The two states differ in nothing but the value byte, which the fingerprint does not read
  // for a table in a level.
  BranchState other_row = pruning_state_with({{pruning_table(0, "t", {make_row("a", 1, "z")})}, {}, {}, {}});
  EXPECT_EQ(branch_state_fingerprint(other_row), f) << "level tables enter by their descriptor facts";
  BranchState other_table = pruning_state_with({{pruning_table(0, "u", {make_row("a", 1, "x")})}, {}, {}, {}});
  EXPECT_NE(branch_state_fingerprint(other_table), f) << "table identity";
  BranchState moved = pruning_state_with({{}, {pruning_table(1, "t", {make_row("a", 1, "x")})}, {}, {}});
  EXPECT_NE(branch_state_fingerprint(moved), f) << "level position";

  BranchState inherited = clone_branch_state(s);
  inherited.inherited.push_back(InheritedLayer{test_branch(3), 5, 0, InheritedLayerStatus::Active, {}, {}});
  const std::uint64_t with_layer = branch_state_fingerprint(inherited);
  EXPECT_NE(with_layer, f);
  // Compared with `with_layer` and not with `f`: the layer is present on both sides, so the fork
  // version alone accounts for the difference.
  inherited.inherited[0].fork_version = 6;
  EXPECT_NE(branch_state_fingerprint(inherited), with_layer) << "fork version";
}

TEST(RowPruningRows, RefusalsOfTheRowCheck) {
  // The same version 7 as in t1, but with expiry 50. Against the proof's cutoff of 60 it counts as
  // expired, so dropping the tombstone above it brings nothing back to readers.
  KeyedRow expired = make_row("a", 7, "old");
  expired.row.expiry = 50;
  // The position in this list is the level number. t1 and t2 both put tombstone 10 over version 7
  // of "a"; they differ in whether that older version has expired.
  const TableLevels levels = {
      {},
      {pruning_table(1, "t1", {make_row("a", 10, "", 0, true), make_row("a", 7, "old")})},
      {pruning_table(2, "t2", {make_row("a", 10, "", 0, true), expired})},
  };
  // The tombstone at version 10 and timestamp 100 lies below both floors, 12 and 1000, so
  // tombstone elision would drop it. The cases move one floor at a time to show that both must be
  // passed.
  VersionPruningProof proof;
  proof.branch_id = test_branch();
  proof.visible_version = 20;
  proof.retained_version_floor = 12;
  proof.retained_timestamp_floor = 1000;
  proof.tombstone_elision_allowed = true;
  proof.ttl_cutoff = 60;
  // Works on a copy, so each case starts from the same proof and differs from it by the one change
  // it names.
  const std::function<VersionPruningProof(const std::function<void(VersionPruningProof&)>&)> with =
      [&](const std::function<void(VersionPruningProof&)>& change) {
        VersionPruningProof p = proof;
        change(p);
        return p;
      };
  VersionPruningProof no_cutoff = proof;
  no_cutoff.ttl_cutoff.reset();
  CompactionCandidate overlap_only = candidate_of({}, 2);
  // `expected` is empty where the mode may go ahead. `configured_levels` decides the bottommost
  // level: output 5 is the last of 6 levels and qualifies, while with 7 levels a level 6 lies
  // under it and could still hold older rows.
  struct Case {
    std::string name;
    RowPruningMode mode;
    std::uint64_t configured_levels;
    CompactionCandidate candidate;
    VersionPruningProof proof;
    std::optional<RefusalKind> expected;
  };
  const CompactionTableRef t1{1, 0, bytes_of("t1")};
  const CompactionTableRef t2{2, 0, bytes_of("t2")};
  // t1 is listed as an overlap and not as an input. The tombstone and version 7 must be found
  // there too, since a table that is not rewritten goes on holding its old version after the
  // tombstone is gone.
  overlap_only.overlaps = {t1};
  // Some cases show the order of the checks. KeepAll passes with a reference to level 9 because it
  // never looks at the tables, while PruneVersions is refused for the same reference. A proof with
  // no cutoff is refused for that even when the output is not bottommost, so the cutoff is checked
  // first. With visible version 9 the floor of 12 stands above it, yet the refusal is about the
  // row at version 10: this function walks rows and leaves the proof's own facts to
  // check_pruning_proof. With floor 5 the tombstone at 10 is kept, so version 7 stays covered.
  const std::vector<Case> cases = {
      {"version pruning scans its candidate too", RowPruningMode::PruneVersions, 7, candidate_of({{9, 0, {}}}, 1), proof,
       RefusalKind::CandidateMissingLevel},
      {"version pruning over rows the proof saw", RowPruningMode::PruneVersions, 7, candidate_of({t1, t2}, 1), proof,
       std::nullopt},
      {"a row newer than the proof's visible version", RowPruningMode::PruneVersions, 7, candidate_of({t1}, 1),
       with([](VersionPruningProof& p) { p.visible_version = 9; }), RefusalKind::ProofVisibleVersionBelowState},
      {"rows of another branch", RowPruningMode::ElideExpired, 3, candidate_of({t2}, 2),
       with([](VersionPruningProof& p) { p.branch_id = test_branch(9); }), RefusalKind::ProofBranchMismatch},
      {"keep all reads nothing", RowPruningMode::KeepAll, 7, candidate_of({{9, 0, {}}}, 1), proof, std::nullopt},
      {"bottommost: output 5 of 6 levels", RowPruningMode::ElideTombstones, 6, candidate_of({}, 5), proof, std::nullopt},
      {"output 5 of 7 levels", RowPruningMode::ElideTombstones, 7, candidate_of({}, 5), proof,
       RefusalKind::TombstoneElisionNotBottommost},
      {"no tombstone elision in the proof", RowPruningMode::ElideTombstones, 6, candidate_of({}, 5),
       with([](VersionPruningProof& p) { p.tombstone_elision_allowed = false; }), RefusalKind::TombstoneElisionMissing},
      {"tombstone 10 below the floor over live 7", RowPruningMode::ElideTombstones, 3, candidate_of({t1}, 2), proof,
       RefusalKind::TombstoneResurrectionRisk},
      {"the same over live 7 in an overlap table", RowPruningMode::ElideTombstones, 3,
       overlap_only, proof, RefusalKind::TombstoneResurrectionRisk},
      {"version 7 expired at the cutoff", RowPruningMode::ElideTombstones, 3, candidate_of({t2}, 2), proof,
       std::nullopt},
      {"expired but no TTL cutoff", RowPruningMode::ElideTombstones, 3, candidate_of({t2}, 2),
       no_cutoff, RefusalKind::TombstoneResurrectionRisk},
      {"tombstone above the version floor", RowPruningMode::ElideTombstones, 3, candidate_of({t1}, 2),
       with([](VersionPruningProof& p) { p.retained_version_floor = 5; }), std::nullopt},
      {"tombstone above the timestamp floor", RowPruningMode::ElideTombstones, 3, candidate_of({t1}, 2),
       with([](VersionPruningProof& p) { p.retained_timestamp_floor = 100; }), std::nullopt},
      {"level 9 of 3", RowPruningMode::ElideTombstones, 3, candidate_of({{9, 0, {}}}, 2), proof,
       RefusalKind::CandidateMissingLevel},
      {"position 1 of a one-table level", RowPruningMode::ElideTombstones, 3, candidate_of({{1, 1, {}}}, 2), proof,
       RefusalKind::CandidateMissingTable},
      {"expired rows without a cutoff", RowPruningMode::ElideExpired, 3, candidate_of({}, 2),
       no_cutoff, RefusalKind::TtlElisionMissing},
      {"expired rows without a cutoff, not bottommost", RowPruningMode::ElideExpired, 3, candidate_of({}, 1),
       no_cutoff, RefusalKind::TtlElisionMissing},
      {"expired rows not bottommost", RowPruningMode::ElideExpired, 3, candidate_of({}, 1), proof,
       RefusalKind::TtlElisionNotBottommost},
      {"expired rows bottommost", RowPruningMode::ElideExpired, 3, candidate_of({}, 2), proof, std::nullopt},
  };
  for (const Case& c : cases) {
    auto verdict = check_pruning_elisions(levels, c.configured_levels, c.candidate, c.mode, c.proof);
    // Two layers: the outer result says whether the walk could run, and the optional inside it
    // carries the refusal. A refused candidate is therefore still a successful call.
    ASSERT_TRUE(verdict) << c.name;
    EXPECT_EQ(*verdict, c.expected) << c.name;
  }
}

TEST(RowPruningProofCheck, EveryRefusalWithItsCodeAndText) {
  // Version 12 stands above the floor of 10 and version 3 below it, both under the visible version
  // 20, so the unchanged proof passes the row walk as well.
  const BranchState base = pruning_state_with({{pruning_table(0, "t", {make_row("a", 12, "x"), make_row("a", 3, "y")})}, {}, {}, {}});
  struct Case {
    std::string name;
    std::function<void(VersionPruningProof&)> proof_change;
    std::function<void(BranchState&)> state_change;  // the proof is retaken after it
    std::optional<RefusalKind> expected;
    std::string code;
  };
  // A generic lambda, so the one object converts to both function types, the one over a proof and
  // the one over a state.
  auto none = [](auto&) {};
  // Limits come in pairs, one value that passes and its neighbour that does not: floor 20 and 21
  // against visible 20, pinned view 10 and 9 against floor 10, TTL cutoff 100 and 101 against
  // timestamp floor 100, coverage from timestamp 100 and 101 against the same floor. Two different
  // causes, recovery epoch 0 and unconfirmed health, share one kind and one code.
  const std::vector<Case> cases = {
      {"valid", none, none, std::nullopt, ""},
      {"proof epoch 0", [](auto& p) { p.proof_epoch = 0; }, none, RefusalKind::ProofEpochInvalid,
       "failed_precondition.branch.row_pruning_proof_epoch_invalid"},
      {"recovery epoch 0", [](auto& p) { p.recovery_health_epoch = 0; }, none, RefusalKind::ProofUnsafeRecoveryHealth,
       "failed_precondition.branch.row_pruning_proof_unsafe_recovery_health"},
      {"fingerprint 0", [](auto& p) { p.branch_state_fingerprint = 0; }, none, RefusalKind::ProofFingerprintInvalid,
       "failed_precondition.branch.row_pruning_proof_fingerprint_invalid"},
      {"floor above visible", [](auto& p) { p.retained_version_floor = 21; }, none, RefusalKind::RetainedFloorAboveVisible,
       "failed_precondition.branch.row_pruning_retained_floor_above_visible"},
      {"floor equal to visible", [](auto& p) { p.retained_version_floor = 20; }, none, std::nullopt, ""},
      {"pinned view below floor", [](auto& p) { p.pinned_view_version = 9; }, none, RefusalKind::PinnedViewBelowFloor,
       "failed_precondition.branch.row_pruning_pinned_view_below_floor"},
      {"pinned view at floor", [](auto& p) { p.pinned_view_version = 10; }, none, std::nullopt, ""},
      {"manifest coverage beyond floor", [](auto& p) { p.table_manifest_coverage = 11; }, none,
       RefusalKind::TableManifestCoverageBeyondFloor, "failed_precondition.branch.row_pruning_table_manifest_coverage_beyond_floor"},
      {"TTL cutoff above timestamp floor", [](auto& p) { p.ttl_cutoff = 101; }, none, RefusalKind::TtlCutoffExceedsTimestampFloor,
       "failed_precondition.branch.row_pruning_ttl_cutoff_exceeds_timestamp_floor"},
      {"TTL cutoff at timestamp floor", [](auto& p) { p.ttl_cutoff = 100; }, none, std::nullopt, ""},
      {"other branch", [](auto& p) { p.branch_id = test_branch(9); }, none, RefusalKind::ProofBranchMismatch,
       "failed_precondition.branch.row_pruning_proof_branch_mismatch"},
      {"stale fingerprint", [](auto& p) { p.branch_state_fingerprint += 1; }, none, RefusalKind::ProofStale,
       "failed_precondition.branch.row_pruning_proof_stale"},
      {"state newer than the proof", none, [](BranchState& s) { s.max_commit_version = 21; },
       RefusalKind::ProofVisibleVersionBelowState, "failed_precondition.branch.row_pruning_proof_visible_version_below_state"},
      {"no timestamp floor", [](auto& p) { p.retained_timestamp_floor.reset(); }, none,
       RefusalKind::RetainedTimestampFloorMissing, "failed_precondition.branch.row_pruning_retained_timestamp_floor_missing"},
      {"no timestamp coverage", none, [](BranchState& s) { s.timeline_coverage = TimestampFloor{0, 0}; },
       RefusalKind::TimestampFloorWithoutCoverage, "failed_precondition.branch.row_pruning_timestamp_floor_without_coverage"},
      {"coverage from after the floor", none, [](BranchState& s) { s.timeline_coverage = TimestampFloor{2, 101}; },
       RefusalKind::TimestampFloorWithoutCoverage, "failed_precondition.branch.row_pruning_timestamp_floor_without_coverage"},
      {"coverage from the floor", none, [](BranchState& s) { s.timeline_coverage = TimestampFloor{2, 100}; },
       std::nullopt, ""},
      {"inherited layers unknown", [](auto& p) { p.inherited_layers_known = false; }, none,
       RefusalKind::InheritedLayerUnknown, "failed_precondition.branch.row_pruning_inherited_layer_unknown"},
      {"an inherited layer", none,
       [](BranchState& s) { s.inherited.push_back(InheritedLayer{test_branch(3), 5, 0, InheritedLayerStatus::Active, {}, {}}); },
       RefusalKind::InheritedLayerUnsafe, "failed_precondition.branch.row_pruning_inherited_layer_unsafe"},
      {"shared tables unknown", [](auto& p) { p.shared_table_safety_known = false; }, none,
       RefusalKind::SharedTableSafetyUnknown, "failed_precondition.branch.row_pruning_shared_table_safety_unknown"},
      {"recovery health not confirmed", [](auto& p) { p.recovery_health_confirmed = false; }, none,
       RefusalKind::ProofUnsafeRecoveryHealth, "failed_precondition.branch.row_pruning_proof_unsafe_recovery_health"},
  };
  const CompactionCandidate candidate = candidate_of({{0, 0, bytes_of("t")}}, 1);
  for (const Case& c : cases) {
    BranchState s = clone_branch_state(base);
    // The order matters. The state changes first, so that the proof's fingerprint matches it and
    // the case fails for its own reason instead of as stale. The proof changes last, so that
    // valid_proof does not overwrite the change.
    c.state_change(s);
    VersionPruningProof p = valid_proof(s);
    c.proof_change(p);
    auto checked = check_pruning_proof(p, s, candidate, RowPruningMode::PruneVersions);
    if (!c.expected) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds no error.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
      continue;
    }
    // ASSERT leaves the test on failure, which keeps the error() calls below from running on a
    // successful result. The price is that the remaining cases are not run.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message(), expected_text(*c.expected)) << c.name;
    // The text alone would not show that the error keeps its typed reason. The stable code is
    // derived from that reason, so the lookup has to succeed before the code can be compared.
    const auto* invalid = checked.error().get_if<BranchRuntimeError::InvalidCompaction>();
    ASSERT_NE(invalid, nullptr) << c.name;
    EXPECT_EQ(row_pruning_error_code(invalid->reason), c.code) << c.name;
  }
  // KeepAll examines only the proof's own facts.
  VersionPruningProof stale = valid_proof(base);
  // Adding 1 keeps the value away from what the state gives. PruneVersions refuses this proof as
  // stale; KeepAll lets it pass, but still refuses it once the epoch below is 0.
  stale.branch_state_fingerprint += 1;
  EXPECT_TRUE(check_pruning_proof(stale, base, candidate, RowPruningMode::KeepAll));
  stale.proof_epoch = 0;
  EXPECT_FALSE(check_pruning_proof(stale, base, candidate, RowPruningMode::KeepAll));
  // The row check runs last, for tombstone elision.
  BranchState tomb = pruning_state_with({{pruning_table(0, "t", {make_row("a", 9, "", 0, true), make_row("a", 3, "y")})}, {}, {}, {}}, 1);
  // Built on a state configured with one level, so output level 0 is the bottommost and the
  // elision gets as far as the row walk. There tombstone 9 lies under floor 10, its timestamp 90
  // under 100, and live version 3 would show again.
  VersionPruningProof elide = valid_proof(tomb);
  elide.tombstone_elision_allowed = true;
  auto risk = check_pruning_proof(elide, tomb, candidate_of({{0, 0, bytes_of("t")}}, 0), RowPruningMode::ElideTombstones);
  ASSERT_FALSE(risk);
  EXPECT_EQ(risk.error().message(), expected_text(RefusalKind::TombstoneResurrectionRisk));
}

// Compaction of level 0 into level 1 of a state whose key "a" has versions
// 3, 6, 9, 12 and 15 (timestamps ten times the version) in three tables.
BranchState versioned_state() {
  // The tables go from newest to oldest within level 0, and "a" is spread over all three, so no
  // single table shows which of its versions is the newest below the floor. The rewrite has to
  // merge them to find out.
  return pruning_state_with({{pruning_table(0, "t3", {make_row("a", 15, "a15"), make_row("b", 2, "b2")}),
                      pruning_table(0, "t2", {make_row("a", 12, "a12"), make_row("a", 9, "a9")}),
                      pruning_table(0, "t1", {make_row("a", 6, "a6"), make_row("a", 3, "a3")})},
                     {}, {}, {}});
}

// Sets neither a proof nor a retention mode. The default mode is keep-all, which is why the first
// request in the next test is refused as soon as a proof is attached.
CompactionRequest l0_request(const BranchState& s) {
  CompactionRequest r;
  r.branch_id = s.branch_id;
  r.target = CompactionTarget{CompactionTarget::Kind::CompactL0};
  r.table_identity = "out";
  return r;
}

TEST(RowPruningRequest, ProofPresenceFollowsTheMode) {
  BranchState s = versioned_state();
  CompactionRequest keep = l0_request(s);
  keep.proof = valid_proof(s);
  // Both directions are refused: a proof nobody would use, and pruning without a proof. The state
  // and the proof are valid in each case, so the pairing of mode and proof is what decides.
  auto refused = validate_compaction_request(s, keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "branch compaction request is invalid: branch compaction keep-all request must not carry a pruning proof");
  CompactionRequest prune = l0_request(s);
  prune.row_retention = RowPruningMode::PruneVersions;
  auto missing = validate_compaction_request(s, prune);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), expected_text(RefusalKind::ProofMissing));
  prune.proof = valid_proof(s);
  EXPECT_TRUE(validate_compaction_request(s, prune));
}

TEST(RowPruningRewrite, DropsOlderVersionsBelowTheFloorOnlyUnderACurrentProof) {
  BranchState s = versioned_state();
  CompactionRequest request = l0_request(s);
  request.row_retention = RowPruningMode::PruneVersions;
  request.proof = valid_proof(s);  // floor 10, timestamp floor 100
  // The plan is made from `s` and used again further down against a changed state, which is how a
  // plan that has gone out of date reaches the executor.
  auto plan = plan_compaction(s, request);
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<TableArtifact> outputs;
  // Takes ownership of each finished table. The test keeps them in the order they arrive, so the
  // rows read back later come in output order.
  CompactionOutputSink sink = [&](TableArtifact a) {
    outputs.push_back(std::move(a));
    return true;
  };
  auto ran = execute_compaction_plan(s, request, *plan, std::nullopt, 0, sink);
  ASSERT_TRUE(ran) << ran.error().message();
  // The call can succeed without a result, so the inner value is checked before it is read.
  ASSERT_TRUE(*ran);
  // Versions 15 and 12 stand at or above the floor, 9 is the newest below
  // it (what a read at the floor needs); 6 and 3 go. "b" keeps its one version.
  EXPECT_EQ((*ran)->rows_pruned, 2u);
  // One entry with count 2: the dropped rows are grouped by reason, and both went for the same
  // one. The total in rows_pruned has to agree with it.
  EXPECT_EQ((*ran)->drops_by_reason, (std::vector<PrunedRowCount>{{2, static_cast<std::uint8_t>(RowDecision::PrunedVersion)}}));
  std::vector<std::string> kept;
  for (const auto& a : outputs) {
    // Values are gathered over all output tables, so the check does not depend on how many tables
    // the rewrite chose to write.
    for (const KeyedRow& r : table_test::artifact_rows(a)) kept.push_back(std::string(r.row.value.begin(), r.row.value.end()));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"a15", "a12", "a9", "b2"}));

  // The pruning policy names the outputs: another floor writes other tables.
  RowPruner low;
  // Two pruners that differ in the floor alone, 10 and 11. If their fingerprints were equal,
  // outputs holding different rows could end up under the same name.
  low.branch_id = test_branch();
  low.retained_floor = 10;
  RowPruner high = low;
  high.retained_floor = 11;
  EXPECT_NE(rewrite_parameter_fingerprint(1, std::nullopt, &low), rewrite_parameter_fingerprint(1, std::nullopt, &high));
  EXPECT_NE(rewrite_parameter_fingerprint(1, std::nullopt, &low), rewrite_parameter_fingerprint(1, std::nullopt));
  EXPECT_EQ(rewrite_parameter_fingerprint(0, std::nullopt, &low), 0x359600403f0b5aedull) << "keep-all carries none";

  // A row committed after the proof was taken makes it stale: nothing is built.
  BranchState changed = clone_branch_state(s);
  // The row has version 16, below the proof's visible version 20, and max_commit_version is left
  // at 20. Comparing versions would therefore find nothing wrong; the fingerprint is what notices
  // the row.
  changed.active = new_mutable_table();
  ASSERT_TRUE(mutable_table_insert(changed.active, make_row("c", 16, "c16")));
  // Emptied first, because the earlier run left its tables here and the last expectation reads an
  // empty list as proof that nothing was built.
  outputs.clear();
  auto stale = execute_compaction_plan(changed, request, *plan, std::nullopt, 0, sink);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), expected_text(RefusalKind::ProofStale));
  EXPECT_TRUE(outputs.empty());
}

// ---- the proof's construction and its full check ----------------------------

// The proof as a pass takes it, then built by the three steps in order.
VersionPruningProof built_proof(const BranchState& s) {
  VersionPruningProof p = valid_proof(s);
  // The flags valid_proof sets are cleared again, so that a flag found set at the end can only
  // come from its step.
  p.inherited_layers_known = false;
  p.shared_table_safety_known = false;
  p.recovery_health_confirmed = false;
  // Each step checks the proof it is given and returns a new one, so the result of one is the
  // input of the next. EXPECT is used because the ASSERT macros need a function that returns void.
  auto a = mark_inherited_layers_known(p);
  EXPECT_TRUE(a);
  auto b2 = mark_shared_table_safety_known(*a);
  EXPECT_TRUE(b2);
  auto c = set_recovery_health_confirmed(*b2, true);
  EXPECT_TRUE(c);
  return *c;
}

TEST(PruningProofConstruction, StepsSetTheirFlagsAndRunTheOwnChecks) {
  const BranchState s = pruning_state_with({{pruning_table(0, "t", {make_row("a", 12, "x")})}, {}, {}, {}});
  VersionPruningProof p = built_proof(s);
  EXPECT_TRUE(p.inherited_layers_known && p.shared_table_safety_known && p.recovery_health_confirmed);
  // Equality with valid_proof shows that the steps touch nothing but their flags.
  EXPECT_EQ(p, valid_proof(s));
  // Passing false is accepted by the step and recorded as an unconfirmed flag. Refusing such a
  // proof is left to check_pruning_proof.
  EXPECT_FALSE(set_recovery_health_confirmed(p, false)->recovery_health_confirmed);
  struct Case {
    std::string name;
    std::function<void(VersionPruningProof&)> change;
    RefusalKind expected;
  };
  const std::vector<Case> cases = {
      {"epoch not valid", [](auto& v) { v.proof_epoch = 0; }, RefusalKind::ProofEpochInvalid},
      {"recovery health unsafe", [](auto& v) { v.recovery_health_epoch = 0; }, RefusalKind::ProofUnsafeRecoveryHealth},
      {"fingerprint 0", [](auto& v) { v.branch_state_fingerprint = 0; }, RefusalKind::ProofFingerprintInvalid},
      {"floor above visible", [](auto& v) { v.retained_version_floor = 21; }, RefusalKind::RetainedFloorAboveVisible},
      {"pinned below floor", [](auto& v) { v.pinned_view_version = 9; }, RefusalKind::PinnedViewBelowFloor},
      {"coverage beyond floor", [](auto& v) { v.table_manifest_coverage = 11; }, RefusalKind::TableManifestCoverageBeyondFloor},
      {"TTL above timestamp floor", [](auto& v) { v.ttl_cutoff = 101; }, RefusalKind::TtlCutoffExceedsTimestampFloor},
  };
  const CompactionCandidate candidate = candidate_of({{0, 0, bytes_of("t")}}, 1);
  for (const Case& c : cases) {
    // Starts from the finished proof with its flags set, so the one broken fact is the only cause
    // for refusal.
    VersionPruningProof bad = p;
    c.change(bad);
    // Every step runs the whole set of own checks, so a bad proof is stopped with the same message
    // at whichever step it meets first.
    for (const auto& step : {mark_inherited_layers_known(bad), mark_shared_table_safety_known(bad),
                             set_recovery_health_confirmed(bad, true)}) {
      ASSERT_FALSE(step) << c.name;
      EXPECT_EQ(step.error().message(), expected_text(c.expected)) << c.name;
    }
    // The full check gives the same refusal in both modes, so the proof's own facts are looked at
    // before it is compared with the state. A fingerprint of 0, for one, is reported as invalid
    // and not as stale.
    for (RowPruningMode mode : {RowPruningMode::KeepAll, RowPruningMode::PruneVersions}) {
      auto full = check_pruning_proof(bad, s, candidate, mode);
      ASSERT_FALSE(full) << c.name;
      EXPECT_EQ(full.error().message(), expected_text(c.expected)) << c.name;
    }
  }
  // Edges that pass: floor at visible, pinned view and coverage at the floor.
  VersionPruningProof edges = p;
  edges.pinned_view_version = 10;
  edges.ttl_cutoff = 100;
  EXPECT_TRUE(mark_inherited_layers_known(edges));
  // With the floor raised to the visible version 20, the pinned view has to follow: left at 10 it
  // would be below the floor and refused. The coverage may stay at 10, as it must only not exceed
  // the floor.
  edges.retained_version_floor = 20;
  edges.pinned_view_version = 20;
  EXPECT_TRUE(mark_inherited_layers_known(edges));
}

// The proof a compaction takes over a branch's history: none while recovery
// is unhealthy or another branch shares the tables; otherwise built by the
// steps, every flag set.
TEST(PruningProofConstruction, TheRetainedHistoryProofIsBuiltByTheSteps) {
  BranchState s = pruning_state_with({{pruning_table(0, "t", {make_row("a", 12, "x")})}, {}, {}, {}});
  s.timeline = std::make_shared<TimelineIndex>();
  // Has to come before the appends, since it marks the index complete only while it is empty. The
  // loop then dates versions 1 to 20 with timestamps 10 to 200.
  mark_timeline_index_complete_if_empty(*s.timeline);
  for (std::uint64_t v = 1; v <= 20; ++v) timeline_index_append(*s.timeline, v, v * 10);
  // The two flags are turned off one at a time, so either is enough to withhold the proof. A
  // window of 20 over highest version 20 leaves a floor of 0, with nothing to prune, and gives no
  // proof either.
  EXPECT_FALSE(build_version_pruning_proof(s, 5, false, true));
  EXPECT_FALSE(build_version_pruning_proof(s, 5, true, false));
  EXPECT_FALSE(build_version_pruning_proof(s, 20, true, true));
  auto proof = build_version_pruning_proof(s, 5, true, true);
  ASSERT_TRUE(proof);
  // Highest version 20 less the window of 5 gives 15, and the timeline dates version 15 at 150.
  // The proof then passes the full check against the same state.
  EXPECT_EQ(proof->retained_version_floor, 15u);
  EXPECT_EQ(proof->retained_timestamp_floor, 150u);
  EXPECT_TRUE(proof->inherited_layers_known && proof->shared_table_safety_known && proof->recovery_health_confirmed);
  EXPECT_TRUE(check_pruning_proof(*proof, s, candidate_of({{0, 0, bytes_of("t")}}, 1), RowPruningMode::PruneVersions));
}

TEST(PruningProofCheck, FullCheckAgainstTheStateAndItsRows) {
  const BranchState base = pruning_state_with({{pruning_table(0, "t", {make_row("a", 12, "x"), make_row("a", 3, "y")})}, {}, {}, {}});
  struct Case {
    std::string name;
    std::function<void(VersionPruningProof&)> proof_change;
    std::function<void(BranchState&)> state_change;
    std::optional<RefusalKind> expected;
  };
  auto none = [](auto&) {};
  // The TTL case has a cutoff with no timestamp floor to measure it against. The own checks let
  // that pass, as the KeepAll call at the end of the loop shows, and the missing floor is refused
  // only once the mode prunes.
  const std::vector<Case> cases = {
      {"valid", none, none, std::nullopt},
      {"TTL cutoff but no timestamp floor",
       [](auto& v) {
         v.retained_timestamp_floor.reset();
         v.ttl_cutoff = 50;
       },
       none, RefusalKind::RetainedTimestampFloorMissing},
      {"health not confirmed", [](auto& v) { v.recovery_health_confirmed = false; }, none,
       RefusalKind::ProofUnsafeRecoveryHealth},
      // The state says version 20 at most, yet a table holds 25: the
      // proof never saw that row, and only the scan of its tables finds it.
      {"a row the proof did not see", none,
       [](BranchState& st) { st.levels = TableLevels{{pruning_table(0, "t", {make_row("a", 25, "new")})}, {}, {}, {}}; },
       RefusalKind::ProofVisibleVersionBelowState},
  };
  const CompactionCandidate candidate = candidate_of({{0, 0, bytes_of("t")}}, 1);
  for (const Case& c : cases) {
    BranchState s = clone_branch_state(base);
    c.state_change(s);
    // Taken after the state change, so the fingerprint fits the new tables. For the row at version
    // 25 this leaves both the fingerprint and max_commit_version in agreement with the proof, and
    // the walk over the rows has to find it.
    VersionPruningProof p = built_proof(s);
    c.proof_change(p);
    auto checked = check_pruning_proof(p, s, candidate, RowPruningMode::PruneVersions);
    if (!c.expected) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message(), expected_text(*c.expected)) << c.name;
    // Keep-all holds only the proof's own facts.
    EXPECT_TRUE(check_pruning_proof(p, s, candidate, RowPruningMode::KeepAll)) << c.name;
  }
  // A table of another branch among the candidate's tables.
  BranchState s = clone_branch_state(base);
  KeyedRow foreign = make_row("a", 5, "f");
  // Only the row's key names branch 9; pruning_table still builds the table for test_branch(). The
  // refusal therefore comes from reading the row and not from the table's description.
  foreign.row.key.branch_id = test_branch(9);
  s.levels = TableLevels{{pruning_table(0, "f", {foreign})}, {}, {}, {}};
  const VersionPruningProof p = built_proof(s);
  auto refused = check_pruning_proof(p, s, candidate_of({{0, 0, bytes_of("f")}}, 1), RowPruningMode::PruneVersions);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), expected_text(RefusalKind::ProofBranchMismatch));
}

// ---- through the storage interface ----------------------------------------

using testing::b;
using testing::main_branch;
using testing::value_at;

// One step of a workload. With `flush_after` set the flush follows the commit, so the flushed
// table includes this write.
struct Write {
  std::string key;
  std::optional<std::string> value;  // none: delete
  bool flush_after = false;
};

// A flush asked for in this way may be followed by compaction of level 0, so histories read later
// can already be pruned. Tests that need every version to be there pass another flush function to
// apply_writes.
void flush_by_request(const StorageRuntime& rt) {
  auto flushed = run_maintenance(rt, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush});
  EXPECT_TRUE(flushed) << flushed.error().message();
}

// Commits `writes` on the main branch, flushing where asked; returns the
// commit versions in order.
std::vector<std::uint64_t> apply_writes(const StorageRuntime& rt, const std::vector<Write>& writes,
                                        void (*flush)(const StorageRuntime&) = flush_by_request) {
  std::vector<std::uint64_t> versions;
  for (const Write& w : writes) {
    const CommitReceipt r = w.value ? testing::put(rt, main_branch(), w.key, *w.value)
                                    : testing::del(rt, main_branch(), w.key);
    // The versions come from the receipts, not from counting, so the floors worked out from them
    // stay right even if the runtime uses commit versions for other purposes.
    versions.push_back(r.commit_version.value);
    if (w.flush_after) flush(rt);
  }
  return versions;
}

// Must name every key the workload writes: the read, count and history helpers below look at these
// keys and no others.
const std::vector<std::string> kKeys = {"a", "b", "c", "d"};

std::vector<Write> workload() {
  // Sixteen writes, each value used once, so a read tells exactly which write it saw. The last
  // write is flushed, which leaves no row outside the tables when compaction starts. Numbering the
  // writes 1 to 16 with a floor of 10, "a" keeps a7, a6 and a5, plus a4 as its newest value below
  // the floor, and loses a1 to a3; "c" loses c1.
  return {
      {"a", "a1"}, {"b", "b1"}, {"a", "a2", true}, {"c", "c1"},  {"a", "a3"}, {"b", std::nullopt, true},
      {"a", "a4"}, {"d", "d1"}, {"c", "c2", true}, {"a", "a5"},  {"b", "b2"}, {"c", std::nullopt},
      {"a", "a6", true}, {"d", "d2"}, {"a", "a7"}, {"c", "c3", true},
  };
}

// Each key's value at each version from `from` to `to`.
std::map<std::pair<std::string, std::uint64_t>, std::string> reads(const StorageRuntime& rt, std::uint64_t from,
                                                                    std::uint64_t to) {
  std::map<std::pair<std::string, std::uint64_t>, std::string> out;
  for (const std::string& k : kKeys) {
    for (std::uint64_t v = from; v <= to; ++v) out[{k, v}] = value_at(rt, main_branch(), k, ReadTarget::at_version(v));
    // Version 0 serves as the slot for a read without a version, the current value. It stays free
    // as long as `from` is above 0, so one map comparison covers both old and current reads.
    out[{k, 0}] = value_at(rt, main_branch(), k);
  }
  return out;
}

// Counts deletions as rows too, since a history lists them with the "<deleted>" marker. Without
// pruning, the total equals the number of writes.
std::uint64_t history_rows(const StorageRuntime& rt) {
  std::uint64_t n = 0;
  for (const std::string& k : kKeys) n += testing::history(rt, main_branch(), k).size();
  return n;
}

std::map<std::string, std::vector<std::string>> histories(const StorageRuntime& rt) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& k : kKeys) out[k] = testing::history(rt, main_branch(), k);
  return out;
}

// Each key keeps every version at or above the floor, its deletions, and
// its newest value below the floor; every older value is gone.
void expect_pruned_history(const StorageRuntime& rt, const std::map<std::string, std::vector<std::string>>& before,
                           std::uint64_t floor) {
  // Works out the expected history from the one read before the compaction. That history may have
  // been pruned earlier under a lower floor; applying the rule again gives the same result,
  // because what was dropped then would be dropped now.
  for (const std::string& k : kKeys) {
    std::vector<std::string> expected;
    bool kept_below = false;
    for (const std::string& line : before.at(k)) {  // newest first, "version@timestamp=value"
      const std::uint64_t v = std::stoull(line.substr(0, line.find('@')));
      const bool deleted = line.ends_with("=<deleted>");
      // A deletion below the floor is kept without setting `kept_below`. For "b", with floor 10
      // and the writes b1 at 2, a deletion at 6 and b2 at 11, all three lines stay: the deletion
      // by itself, and b1 as the newest value below the floor.
      if (v >= floor || deleted) {
        expected.push_back(line);
      } else if (!kept_below) {
        expected.push_back(line);
        kept_below = true;
      }
    }
    EXPECT_EQ(testing::history(rt, main_branch(), k), expected) << k;
  }
}

TEST(RowPruningRuntime, WindowFloorDropsExactlyTheVersionsBelowIt) {
  constexpr std::uint64_t kWindow = 6;
  OpenOptions options;
  options.retained_history_window = kWindow;
  testing::OpenedRuntime opened = testing::open_cache(options);
  const StorageRuntime& rt = *opened.runtime;
  const std::vector<std::uint64_t> versions = apply_writes(rt, workload());
  const std::uint64_t latest = versions.back();
  const std::uint64_t floor = latest - kWindow;
  // Without at least one version under the floor, compaction would have nothing to drop and the
  // test would show nothing.
  ASSERT_GT(floor, versions.front());
  // Recorded before the compaction and starting at the floor itself, since that is the oldest
  // version readers are still promised.
  const auto before = reads(rt, floor, latest);
  std::map<std::string, std::vector<std::string>> history_before;
  for (const std::string& k : kKeys) history_before[k] = testing::history(rt, main_branch(), k);

  auto compacted = run_maintenance(rt, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(compacted) << compacted.error().message();

  EXPECT_EQ(reads(rt, floor, latest), before) << "reads at and above the floor are unchanged";
  // Reads below the floor are refused rather than answered from what is left.
  const std::string below = value_at(rt, main_branch(), "a", ReadTarget::at_version(floor - 1));
  // value_at gives back the error text when a read is refused, so a refusal can be searched for
  // like any other result.
  EXPECT_NE(below.find("commit version was pruned below the retained history floor"), std::string::npos) << below;
  EXPECT_EQ(value_at(rt, main_branch(), "a", ReadTarget::at_version(floor)), before.at({"a", floor}));
  // The history is newest first, so back() is the newest value below the floor, or a deletion kept
  // there. It is stored still, but its own time lies under the floor.
  const std::string line = testing::history(rt, main_branch(), "a").back();  // the oldest version kept
  // stoull stops at the first character that is not a digit, so the text after '@' yields the
  // timestamp without cutting off "=value".
  const std::uint64_t oldest_timestamp = std::stoull(line.substr(line.find('@') + 1));
  const std::string by_time = value_at(rt, main_branch(), "a", ReadTarget::at_timestamp(oldest_timestamp));
  // The row is still in the table and the read is refused all the same: it is kept to answer reads
  // at the floor, not reads at its own time.
  EXPECT_NE(by_time.find("retained"), std::string::npos) << "a time below the floor is refused too: " << by_time;

  expect_pruned_history(rt, history_before, floor);
}

TEST(RowPruningRuntime, AWindowIsNonzeroInEveryMode) {
  for (const OpenMode mode : {OpenMode::Cache, OpenMode::DurableLocalStandard, OpenMode::DurableLocalAlways}) {
    OpenOptions options;
    options.mode = mode;
    options.retained_history_window = 0;
    auto refused = validate_storage_config(options);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("retained history window must be greater than zero"), std::string::npos)
        << refused.error().message();
    // The same options pass once the window is 4, so the zero window was the one cause of the
    // refusal in this mode.
    options.retained_history_window = 4;
    EXPECT_TRUE(validate_storage_config(options));
  }
  OpenOptions zero;
  zero.retained_history_window = 0;
  // Opening a runtime runs into the same rule, so a zero window is stopped even when the caller
  // never validated the options.
  auto refused = open_cache_runtime(zero);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("retained history window must be greater than zero"), std::string::npos)
      << refused.error().message();
}

TEST(RowPruningRuntime, NoWindowKeepsEveryVersion) {
  testing::OpenedRuntime opened = testing::open_cache();
  const StorageRuntime& rt = *opened.runtime;
  const std::vector<std::uint64_t> versions = apply_writes(rt, workload());
  // Reads begin at the first version here, since without a window there is no floor and every
  // version has to stay readable.
  const auto before = reads(rt, versions.front(), versions.back());
  const std::uint64_t rows_before = history_rows(rt);
  auto compacted = run_maintenance(rt, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(compacted) << compacted.error().message();
  EXPECT_EQ(reads(rt, versions.front(), versions.back()), before);
  // The count adds what reads by version cannot show, such as a row that was written twice into
  // the output.
  EXPECT_EQ(history_rows(rt), rows_before);
}

TEST(RowPruningRuntime, AForkKeepsItsHistoryWhenItsSourceIsPruned) {
  OpenOptions options;
  options.retained_history_window = 2;
  testing::OpenedRuntime opened = testing::open_cache(options);
  const StorageRuntime& rt = *opened.runtime;
  // Nothing is flushed before the fork: a flush lets a background compaction
  // prune the source before the child exists, and the fork would then
  // inherit a history that is already cut.
  const std::vector<std::uint64_t> versions = apply_writes(rt, workload(), [](const StorageRuntime&) {});
  const BranchId child = testing::branch_of(0x42);
  ASSERT_TRUE(testing::fork_from_head(rt, main_branch(), child));
  std::map<std::pair<std::string, std::uint64_t>, std::string> child_before;
  for (const std::string& k : kKeys) {
    for (std::uint64_t v = versions.front(); v <= versions.back(); ++v) {
      // The child is read at every version from the first write on, far below the source's coming
      // floor of latest minus 2, because those are the reads that pruning the source could spoil.
      child_before[{k, v}] = value_at(rt, child, k, ReadTarget::at_version(v));
    }
  }
  const std::uint64_t rows_before = history_rows(rt);
  ASSERT_EQ(rows_before, versions.size()) << "the source keeps every version until the fork exists";
  // The flush waits until the fork exists. It moves the source's rows into a table, which the
  // compaction can then prune.
  flush_by_request(rt);
  auto compacted = run_maintenance(rt, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(compacted) << compacted.error().message();
  // The source has to shrink for the next loop to mean anything: unchanged reads in the child
  // count only if the source really lost rows.
  EXPECT_LT(history_rows(rt), rows_before) << "the source dropped its old versions";
  for (const auto& [at, value] : child_before) {
    EXPECT_EQ(value_at(rt, child, at.first, ReadTarget::at_version(at.second)), value) << at.first << "@" << at.second;
  }
}


// ---- a durable database ------------------------------------------------------

constexpr std::string_view kBelowFloor = "commit version was pruned below the retained history floor";

// A durable flush that leaves level 0 for a later compaction to take.
void flush_only(const StorageRuntime& rt) {
  auto shell = rt.shell();
  LockedRuntime lock = shell->runtime->lock();
  // The active table is rotated out first, so that the flush has a finished table to write. ASSERT
  // in a helper leaves the helper alone, and the calling test goes on after the failure is
  // recorded.
  ASSERT_TRUE(rotate_cache_active_table(lock.core(), main_branch()));
  auto flushed = flush_durable_branch(*lock.durable(), lock.core(), main_branch());
  ASSERT_TRUE(flushed) << flushed.error().message();
}

// Shares its signature with compact_released, so a test can pick either way of compacting through
// one function pointer.
void compact_by_request(const StorageRuntime& rt) {
  auto compacted = run_maintenance(rt, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction});
  ASSERT_TRUE(compacted) << compacted.error().message();
}

// The queued task's run: each step planned under the mutex, its outputs
// built with the mutex let go (here: on the same thread), then installed.
void compact_released(const StorageRuntime& rt) {
  auto shell = rt.shell();
  LockedRuntime lock = shell->runtime->lock();
  // Runs the work at once and never lets the mutex go. That drives the split into plan, build and
  // install without another thread getting in between.
  const MutexRelease run_inline = [](const std::function<void()>& work) { work(); };
  auto ran = compact_durable_branch_unlocked(*lock.durable(), lock.core(), main_branch(), kCompactionStepsPerRun,
                                             run_inline, {});
  ASSERT_TRUE(ran) << ran.error().message();
}

class DurableRowPruning : public DurableDirectoryTest {
 protected:
  // An empty window opens the database without retained-history pruning. 64ull << 20 is 67108864,
  // that is 64 MiB.
  static OpenOptions options(std::optional<std::uint64_t> window) {
    OpenOptions o = durable_options(64ull << 20);
    o.retained_history_window = window;
    return o;
  }
  // Each directory name under `root_` is a database of its own. Opening the same name again meets
  // whatever the earlier runtime left on disk.
  testing::OpenedRuntime open_in(const std::string& dir, std::optional<std::uint64_t> window) {
    return open_durable(options(window), new_object_backend(BackendChoice::LocalDirectory, root_ / dir));
  }
};

TEST_F(DurableRowPruning, TheFloorAndThePrunedTablesSurviveACloseOrALostProcess) {
  constexpr std::uint64_t kWindow = 6;
  // Flushed by request, level 0 is compacted (and pruned) as it piles up,
  // holding the runtime; flushed alone, it is left to the released run.
  struct Case {
    // Also used as the directory name, so it has to differ between cases: a repeated name would
    // reopen the database of an earlier case.
    const char* name;
    void (*flush)(const StorageRuntime&);
    void (*compact)(const StorageRuntime&);
    bool clean_close;
  };
  const std::vector<Case> cases = {
      {"request-closed", flush_by_request, compact_by_request, true},
      {"request-dropped", flush_by_request, compact_by_request, false},
      {"released-closed", flush_only, compact_released, true},
      {"released-dropped", flush_only, compact_released, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block, because the values must outlive the first runtime and be
    // compared with what the reopened ones answer.
    std::uint64_t floor = 0;
    std::uint64_t latest = 0;
    std::map<std::pair<std::string, std::uint64_t>, std::string> before;
    std::map<std::string, std::vector<std::string>> pruned;
    {
      testing::OpenedRuntime rt = open_in(c.name, kWindow);
      ASSERT_TRUE(rt.runtime);
      const std::vector<std::uint64_t> versions = apply_writes(*rt.runtime, workload(), c.flush);
      latest = versions.back();
      floor = latest - kWindow;
      ASSERT_GT(floor, versions.front());
      before = reads(*rt.runtime, floor, latest);
      const auto history_before = histories(*rt.runtime);
      c.compact(*rt.runtime);
      EXPECT_EQ(reads(*rt.runtime, floor, latest), before);
      expect_pruned_history(*rt.runtime, history_before, floor);
      pruned = histories(*rt.runtime);
      // With flushes by request some pruning may have happened before this point. The comparison
      // makes sure that the compaction called here dropped something as well, so the reopen below
      // checks a floor that has just been raised.
      ASSERT_NE(pruned, history_before) << "the compaction dropped old versions";
      if (c.clean_close) {
        close_durable(rt);
      } else {
        // Overwriting the handle releases the runtime without close_durable, so the next open has
        // to work from what is already on disk.
        rt = testing::OpenedRuntime{};  // no close: the next open recovers
      }
    }
    // Reopened with the window and without one: the floor came back with the
    // tables it was pruned for, so nothing below it is answered from them.
    for (const std::optional<std::uint64_t> window : {std::optional<std::uint64_t>(kWindow), std::optional<std::uint64_t>()}) {
      testing::OpenedRuntime again = open_in(c.name, window);
      ASSERT_TRUE(again.runtime);
      EXPECT_EQ(reads(*again.runtime, floor, latest), before);
      // Equality in both directions: the reopen brings back no dropped version and prunes nothing
      // further.
      EXPECT_EQ(histories(*again.runtime), pruned);
      const std::string below = value_at(*again.runtime, main_branch(), "a", ReadTarget::at_version(floor - 1));
      // In the pass without a window no floor can be derived from the options, so this refusal has
      // to come from the floor stored with the database.
      EXPECT_NE(below.find(kBelowFloor), std::string::npos) << below;
      // Closed so that the second pass can open the same directory. A case that dropped its
      // runtime thus recovers in the first pass, and the second pass opens after a clean close.
      close_durable(again);
    }
  }
}

TEST_F(DurableRowPruning, PruningGoesOnAfterAReopenAndRaisesTheFloor) {
  constexpr std::uint64_t kWindow = 4;
  std::uint64_t first_floor = 0;
  {
    testing::OpenedRuntime rt = open_in("db", kWindow);
    ASSERT_TRUE(rt.runtime);
    // The floor of the first session, kept to show later that the second session's floor is
    // higher. With versions 1 to 16 it is 16 - 4 = 12.
    first_floor = apply_writes(*rt.runtime, workload()).back() - kWindow;
    compact_by_request(*rt.runtime);
    close_durable(rt);
  }
  {
    // Never pruned before the window is set: the next open's timeline must
    // still date a floor.
    testing::OpenedRuntime rt = open_in("fresh", std::nullopt);
    ASSERT_TRUE(rt.runtime);
    // Written with no window, so this history goes into the second session unpruned, and the first
    // floor it ever gets is computed after a reopen.
    apply_writes(*rt.runtime, workload());
    close_durable(rt);
  }
  for (const std::string dir : {"db", "fresh"}) {
    SCOPED_TRACE(dir);
    testing::OpenedRuntime rt = open_in(dir, kWindow);
    ASSERT_TRUE(rt.runtime);
    const std::vector<std::uint64_t> versions = apply_writes(*rt.runtime, workload());
    const std::uint64_t floor = versions.back() - kWindow;
    // Commit versions go on from the earlier session, so the newer floor must be above the old
    // one. The value from "db" serves for "fresh" too, since both ran the same workload first.
    ASSERT_GT(floor, first_floor);
    const auto before = reads(*rt.runtime, floor, versions.back());
    // Read after the new writes and before the compaction. It spans both sessions, so the expected
    // result includes dropping versions that the first session still had to keep.
    const auto history_before = histories(*rt.runtime);
    compact_by_request(*rt.runtime);
    EXPECT_EQ(reads(*rt.runtime, floor, versions.back()), before);
    expect_pruned_history(*rt.runtime, history_before, floor);
    const std::string below = value_at(*rt.runtime, main_branch(), "a", ReadTarget::at_version(floor - 1));
    EXPECT_NE(below.find(kBelowFloor), std::string::npos) << below;
    close_durable(rt);
  }
}

// A fork reads its source's history as of the fork version (through its
// layer, or its materialized copy), so the source keeps that history while
// the fork lives, even after its own compactions stopped sharing tables with
// the fork; the fork offers nothing below the floor its source had at the
// fork, before and after a reopen.
TEST_F(DurableRowPruning, ALiveForkKeepsItsSourcesHistory) {
  const BranchId child = testing::branch_of(0x42);
  std::map<std::pair<std::string, std::uint64_t>, std::string> child_before;
  std::uint64_t fork_version = 0;
  std::uint64_t main_rows = 0;
  {
    testing::OpenedRuntime rt = open_in("db", 2);
    ASSERT_TRUE(rt.runtime);
    const std::vector<std::uint64_t> versions = apply_writes(*rt.runtime, workload());
    fork_version = versions.back();
    ASSERT_TRUE(testing::fork_from_head(*rt.runtime, main_branch(), child));
    // Counted right after the fork. Flushes by request may have pruned the source before that, so
    // this count, and not the number of writes, is the base for the comparison below.
    const std::uint64_t rows_at_fork = history_rows(*rt.runtime);
    for (const std::string& k : kKeys) {
      for (std::uint64_t v = versions.front(); v <= fork_version; ++v) {
        // Some of these reads may be refusals, for versions already below the source's floor when
        // the fork was made. The text is stored either way, so the fork must later give the same
        // values and the same refusals.
        child_before[{k, v}] = value_at(*rt.runtime, child, k, ReadTarget::at_version(v));
      }
    }
    // Three rounds move the source's head well past the fork and rewrite its tables each time. By
    // the window of 2 alone, the floor would by then be far above the fork version.
    for (int round = 0; round < 3; ++round) {
      apply_writes(*rt.runtime, workload());
      compact_by_request(*rt.runtime);
    }
    main_rows = history_rows(*rt.runtime);
    // Each round adds 16 rows, so the count has to be the count at the fork plus 48.
    EXPECT_EQ(main_rows, rows_at_fork + 3 * workload().size()) << "the source keeps every version since the fork";
    const std::string at_fork = value_at(*rt.runtime, main_branch(), "a", ReadTarget::at_version(fork_version));
    // A read of the source at the fork version is still answered, so its floor has not moved past
    // that version while the fork lives.
    EXPECT_EQ(at_fork.find(kBelowFloor), std::string::npos) << at_fork;
    close_durable(rt);
  }
  testing::OpenedRuntime again = open_in("db", 2);
  ASSERT_TRUE(again.runtime);
  for (const auto& [at, value] : child_before) {
    EXPECT_EQ(value_at(*again.runtime, child, at.first, ReadTarget::at_version(at.second)), value)
        << at.first << "@" << at.second;
  }
  // The reopen must not prune either: the live fork has to be known again before anything is
  // dropped from the source.
  EXPECT_EQ(history_rows(*again.runtime), main_rows);
  close_durable(again);
}

// A fork taken while a pruning step's outputs are built with the mutex let
// go: the step was proven on a branch without forks, so it is dropped, not
// installed, and the fork reads what it was taken at, after a reopen too.
TEST_F(DurableRowPruning, AForkTakenWhileAPruningStepIsBuiltKeepsItsSourcesHistory) {
  const BranchId child = testing::branch_of(0x43);
  std::map<std::pair<std::string, std::uint64_t>, std::string> at_fork;
  std::uint64_t main_rows = 0;
  {
    testing::OpenedRuntime rt = open_in("db", 2);
    ASSERT_TRUE(rt.runtime);
    // flush_only leaves level 0 as it is, so there is pruning work left for the step below, and
    // every version can still be read from the source.
    const std::vector<std::uint64_t> versions = apply_writes(*rt.runtime, workload(), flush_only);
    for (const std::string& k : kKeys) {
      for (std::uint64_t v = versions.front(); v <= versions.back(); ++v) {
        // Read from the source, as the child does not exist yet. The fork is later taken from the
        // same head, so the child has to give the same answers at these versions.
        at_fork[{k, v}] = value_at(*rt.runtime, main_branch(), k, ReadTarget::at_version(v));
      }
    }
    main_rows = history_rows(*rt.runtime);
    {
      auto shell = rt.runtime->shell();
      // The inner block ends the lock's life before the test reads histories and closes the
      // runtime again.
      LockedRuntime lock = shell->runtime->lock();
      bool forked = false;
      // Stands in for the way a queued task lets the mutex go. The outputs are built first and the
      // fork is taken after them, both while unlocked, so the fork falls between the build and the
      // install.
      const MutexRelease fork_meanwhile = [&](const std::function<void()>& work) {
        lock.unlocked([&] {
          work();
          // The callback may run again for a later step. The fork is taken the first time only,
          // because the child's id can be used for one branch.
          if (forked) return;
          forked = true;
          auto fork = testing::fork_from_head(*rt.runtime, main_branch(), child);
          EXPECT_TRUE(fork) << fork.error().message();
        });
      };
      auto ran = compact_durable_branch_unlocked(*lock.durable(), lock.core(), main_branch(), kCompactionStepsPerRun,
                                                 fork_meanwhile, {});
      ASSERT_TRUE(ran) << ran.error().message();
      // If no step was built, the callback never ran and no fork was taken, and the expectations
      // below would prove nothing about the race.
      ASSERT_TRUE(forked) << "a step was built";
    }
    // Equal to the count before the compaction, so the step planned before the fork dropped no row
    // from the source, even though its outputs were already built.
    EXPECT_EQ(history_rows(*rt.runtime), main_rows) << "the source keeps every version its fork was taken at";
    close_durable(rt);
  }
  testing::OpenedRuntime again = open_in("db", 2);
  ASSERT_TRUE(again.runtime);
  EXPECT_EQ(history_rows(*again.runtime), main_rows);
  for (const auto& [at, value] : at_fork) {
    // The expected values were read from the source before the fork and are now compared with the
    // child after a reopen, so both the fork and its stored form must carry the whole history.
    EXPECT_EQ(value_at(*again.runtime, child, at.first, ReadTarget::at_version(at.second)), value)
        << at.first << "@" << at.second;
  }
  close_durable(again);
}

}  // namespace
}  // namespace velmor::storage
