// Table manifests that cannot be recovered at open: a strict open fails
// with the manifest's error; a lossy open records a fault naming the branch,
// opens with that branch short of its manifest's tables and every other
// branch exact, and refuses writes while degraded. Which failures a lossy
// open tolerates, and how many.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "durable_test_support.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/flush/table_manifest_recovery.h"
#include "storage/manifest/table_manifest_objects.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;
using L = LifecycleError;

class LossyManifestOpen : public DurableDirectoryTest {
 protected:
  const BranchId side = branch_of(0x44);
  std::map<std::string, std::string> main_rows;
  std::map<std::string, std::string> side_rows;

  static OpenOptions options(bool strict) {
    OpenOptions o = durable_options(4ull << 20);
    o.strict_recovery = strict;
    return o;
  }

  // Both branches write several times the budget, so both flush tables and
  // list them in their manifests; close checkpoints and truncates the log.
  void SetUp() override {
    DurableDirectoryTest::SetUp();
    OpenedRuntime rt = open_durable(options(true));
    ASSERT_TRUE(rt.runtime);
    ASSERT_TRUE(create_branch(*rt.runtime, side));
    for (int i = 0; i < 1500; ++i) {
      const std::string key = numbered_key(i % 500);
      main_rows[key] = round_value(i / 500, i % 500) + std::string(3000, 'm');
      put(*rt.runtime, main_branch(), key, main_rows[key]);
      if (i % 2 == 0) {
        side_rows[key] = round_value(i, i % 500) + std::string(3000, 's');
        put(*rt.runtime, side, key, side_rows[key]);
      }
    }
    close_durable(rt);
    for (const BranchId& branch : {main_branch(), side}) {
      auto manifest = read_branch_table_manifest(*backend_, branch);
      ASSERT_TRUE(manifest.has_value() && manifest->has_value()) << branch.to_string();
      ASSERT_FALSE((*manifest)->levels.empty()) << "tables were flushed";
    }
  }

  std::string first_table_object(const BranchId& branch) const {
    auto manifest = read_branch_table_manifest(*backend_, branch);
    for (const TableManifestLevel& level : (*manifest)->levels) {
      if (!level.tables.empty()) return level.tables.front().table_object;
    }
    return {};
  }

  std::filesystem::path manifest_file(const BranchId& branch) const {
    return root_ / "tables" / branch.to_string() / "manifest.object@";
  }

  // The strict open's refusal: the manifest error under the lifecycle layer.
  void expect_strict_refusal(const char* reason) {
    auto refused = open_durable_runtime(options(true), new_object_backend(BackendChoice::LocalDirectory, root_));
    ASSERT_FALSE(refused.has_value());
    const auto* lower = refused.error().get_if<StorageApiError::LowerLayer>();
    ASSERT_NE(lower, nullptr) << refused.error().message();
    ASSERT_TRUE(lower->inner_code.has_value());
    EXPECT_EQ(lower->inner_code->view(), "corruption.lifecycle.table_manifest");
    const auto* source = error_as<LifecycleError>(lower->source.get());
    ASSERT_NE(source, nullptr);
    const auto* mismatch = source->get_if<L::TableManifestRecoveryMismatch>();
    ASSERT_NE(mismatch, nullptr) << source->message();
    EXPECT_EQ(mismatch->reason.view(), reason);
  }

  // A lossy open: one fault naming `lost`, every row of `kept` exact, and
  // the lost branch's reads answer without error, each value one it wrote.
  void expect_lossy_open(const BranchId& lost, std::uint8_t kind, const char* reason) {
    OpenedRuntime rt = open_durable(options(false));
    ASSERT_TRUE(rt.runtime);
    const RecoveryHealth health = rt.runtime->recovery_health();
    EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded);
    EXPECT_EQ(health.level, 0);
    ASSERT_FALSE(health.faults.empty());
    EXPECT_EQ(health.faults[0].message.view(), reason);
    EXPECT_EQ(health.faults[0].detail, lost.to_string());
    EXPECT_EQ(health.faults[0].flag, 1);
    EXPECT_EQ(health.faults[0].kind, kind);
    // The checkpoint stored the branch as a delta over the tables now lost:
    // that is recorded too, and is the only other fault.
    for (std::size_t i = 1; i < health.faults.size(); ++i) EXPECT_EQ(health.faults[i].kind, 6) << i;
    EXPECT_LE(health.faults.size(), 2u);

    const bool main_lost = lost == main_branch();
    const BranchId kept = main_lost ? side : main_branch();
    for (const auto& [key, value] : main_lost ? side_rows : main_rows) {
      EXPECT_EQ(value_at(*rt.runtime, kept, key), value) << key;
    }
    int missing = 0;
    for (const auto& [key, value] : main_lost ? main_rows : side_rows) {
      const std::string got = value_at(*rt.runtime, lost, key);
      ASSERT_FALSE(got.starts_with("<error")) << key << ": " << got;
      if (got != value) ++missing;
    }
    EXPECT_GT(missing, 0) << "the lost branch came back short of its manifest's tables";

    // Degraded at level 0: no write is admitted.
    auto refused = commit_batch(*rt.runtime, batch(kept, {CommitMutation::put(space(), b("new"), b("v"))}));
    EXPECT_FALSE(refused.has_value());
    close_durable(rt);
  }
};

TEST_F(LossyManifestOpen, MissingTableObject) {
  const std::string object = first_table_object(main_branch());
  ASSERT_FALSE(object.empty());
  ASSERT_TRUE(backend_->delete_object(name(object)).has_value());

  expect_strict_refusal("table manifest listed table object is missing");
  expect_lossy_open(main_branch(), kTableObjectFaultKind, "table manifest listed table object is missing");
}

// A manifest that lists another branch's table objects (facts, bounds and
// all intact) would hand that branch's rows to this one: refused as a table
// object that fails validation.
TEST_F(LossyManifestOpen, ManifestListingAnotherBranchsTables) {
  auto main_manifest = read_branch_table_manifest(*backend_, main_branch());
  ASSERT_TRUE(main_manifest.has_value() && main_manifest->has_value());
  TableManifest borrowed = **main_manifest;
  borrowed.branch_id = side;
  // The objects themselves are copied into the side branch's namespace: the
  // names are the side's, the rows are main's.
  const std::string from = main_branch().to_string();
  const std::string to = side.to_string();
  for (TableManifestLevel& level : borrowed.levels) {
    for (TableManifestEntry& entry : level.tables) {
      const std::string original = entry.table_object;
      entry.table_object.replace(entry.table_object.find(from), from.size(), to);
      write_file(root_ / (entry.table_object + ".object@"), read_file(root_ / (original + ".object@")));
    }
  }
  auto side_manifest = read_branch_table_manifest(*backend_, side);
  ASSERT_TRUE(side_manifest.has_value() && side_manifest->has_value());
  borrowed.branch_generation = (*side_manifest)->branch_generation;
  borrowed.manifest_sequence = (*side_manifest)->manifest_sequence + 1;
  auto published = publish_branch_table_manifest(*backend_, side, borrowed);
  ASSERT_TRUE(published.has_value()) << published.error().message();

  expect_strict_refusal("table manifest listed table object failed validation");
  expect_lossy_open(side, kTableObjectFaultKind, "table manifest listed table object failed validation");
}

TEST_F(LossyManifestOpen, DamagedManifest) {
  const std::filesystem::path file = manifest_file(side);
  std::string bytes = read_file(file);
  ASSERT_GT(bytes.size(), 40u);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  write_file(file, bytes);

  // A strict open refuses it as a listed manifest it could not load, the
  // decode failure kept beneath.
  auto refused = open_durable_runtime(options(true), new_object_backend(BackendChoice::LocalDirectory, root_));
  ASSERT_FALSE(refused.has_value());
  const auto* lower = refused.error().get_if<StorageApiError::LowerLayer>();
  ASSERT_NE(lower, nullptr) << refused.error().message();
  ASSERT_TRUE(lower->inner_code.has_value());
  EXPECT_EQ(lower->inner_code->view(), "failed_precondition.lifecycle.service");
  const auto* source = error_as<LifecycleError>(lower->source.get());
  ASSERT_NE(source, nullptr);
  const auto* enumeration = source->get_if<L::LowerLayer>();
  ASSERT_NE(enumeration, nullptr) << source->message();
  EXPECT_EQ(enumeration->reason.view(), "branch table manifest enumeration failed");
  const auto* cause = error_as<LifecycleError>(enumeration->source.get());
  ASSERT_NE(cause, nullptr);
  const auto* mismatch = cause->get_if<L::TableManifestRecoveryMismatch>();
  ASSERT_NE(mismatch, nullptr) << cause->message();
  EXPECT_EQ(mismatch->reason.view(), "table manifest decode failed");

  expect_lossy_open(side, kManifestFaultKind, "table manifest decode failed");
}

// The checkpoint stores a branch with flushed tables as a delta over them:
// with its table manifest gone, the delta alone would pass for the branch.
// A strict open refuses; a lossy one names the branch in a delta-base fault
// and installs none of that branch's snapshot rows.
TEST_F(LossyManifestOpen, CheckpointDeltaWithoutItsBase) {
  ASSERT_TRUE(std::filesystem::remove(manifest_file(side)));

  auto refused = open_durable_runtime(options(true), new_object_backend(BackendChoice::LocalDirectory, root_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("strict recovery cannot return degraded health"), std::string::npos)
      << refused.error().message();

  OpenedRuntime rt = open_durable(options(false));
  ASSERT_TRUE(rt.runtime);
  const RecoveryHealth health = rt.runtime->recovery_health();
  EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded);
  EXPECT_EQ(health.level, 0);
  ASSERT_EQ(health.faults.size(), 1u);
  EXPECT_EQ(health.faults[0].kind, 6);
  EXPECT_EQ(health.faults[0].message.view(), "non-seeded branch's delta checkpoint table-manifest base is missing");
  EXPECT_EQ(health.faults[0].detail, side.to_string());
  for (const auto& [key, value] : main_rows) EXPECT_EQ(value_at(*rt.runtime, main_branch(), key), value) << key;
  close_durable(rt);
}

TEST(TableManifestFaultTolerance, WhatALossyOpenRecordsAndWhereItStops) {
  const BranchId branch = branch_of(0x45);
  const LifecycleError missing{L::TableManifestRecoveryMismatch{"table manifest listed table object is missing", {}}};
  const LifecycleError decode{L::TableManifestRecoveryMismatch{"table manifest decode failed", {}}};
  const LifecycleError install{L::TableManifestBranchInstallFailed{"table manifest branch recovery failed", {}}};
  const LifecycleError service =
      lifecycle_lower_layer(LowerLayerKind::Service, "table manifest listed table object read failed",
                            BackendError(BackendErrorKind::Unavailable, "injected"));

  struct Case {
    const char* name;
    bool lossy;
    LifecycleError error;
    std::optional<std::uint8_t> kind;  // none: the error is returned as it is
  };
  const std::vector<Case> cases = {
      {"strict open", false, missing, std::nullopt},
      {"lost object", true, missing, kTableObjectFaultKind},
      {"other mismatch", true, decode, kManifestFaultKind},
      {"install failure", true, install, kTableInstallFaultKind},
      {"object service failure", true, service, std::nullopt},
  };
  for (const Case& c : cases) {
    TableManifestFaults faults;
    faults.lossy = c.lossy;
    faults.max_faults = 4;
    auto tolerated = tolerate_table_manifest_failure(faults, branch, c.error);
    if (!c.kind) {
      ASSERT_FALSE(tolerated.has_value()) << c.name;
      EXPECT_EQ(tolerated.error().code(), c.error.code()) << c.name;
      EXPECT_EQ(tolerated.error().message(), c.error.message()) << c.name;
      EXPECT_TRUE(faults.faults.empty() && faults.without_manifest.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(tolerated.has_value()) << c.name;
    ASSERT_EQ(faults.faults.size(), 1u) << c.name;
    EXPECT_EQ(faults.faults[0].kind, *c.kind) << c.name;
    EXPECT_EQ(faults.faults[0].detail, branch.to_string()) << c.name;
    EXPECT_TRUE(faults.without_manifest.contains(branch)) << c.name;
  }

  // The limit: two faults fit, the third fails the open and is not recorded.
  TableManifestFaults faults;
  faults.lossy = true;
  faults.max_faults = 2;
  ASSERT_TRUE(tolerate_table_manifest_failure(faults, branch_of(1), missing).has_value());
  ASSERT_TRUE(tolerate_table_manifest_failure(faults, branch_of(2), install).has_value());
  auto over = tolerate_table_manifest_failure(faults, branch_of(3), decode);
  ASSERT_FALSE(over.has_value());
  const auto* failed = over.error().get_if<L::RecoveryFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason.view(), "recovery fault limit exceeded");
  EXPECT_EQ(over.error().code(), "corruption.lifecycle.recovery");
  EXPECT_EQ(faults.faults.size(), 2u);
  EXPECT_FALSE(faults.without_manifest.contains(branch_of(3)));
  EXPECT_EQ(table_manifest_fault_health(faults).level, 0);
  EXPECT_EQ(table_manifest_fault_health(TableManifestFaults{}), RecoveryHealth::healthy());
}

}  // namespace
}  // namespace velmor::storage
