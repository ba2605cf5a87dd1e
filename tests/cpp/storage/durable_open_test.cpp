// The durable runtime over a real directory: create, commit, close and
// reopen; branches across reopens; damaged and torn WAL files; interrupted
// creation; the writer lock; catalog publication failures; concurrent
// committers on an "always" runtime.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "directory_test_support.h"
#include "forwarding_backend.h"
#include "runtime_fixture.h"
#include "storage/api/branch_timeline_api.h"
#include "storage/api/durable_open.h"
#include "storage/branch/materialization_task.h"
#include "storage/compaction/rewrite_publication.h"
#include "storage/names/object_layout.h"
#include "storage/branch/commit_guard.h"
#include "storage/runtime/durable_maintenance.h"
#include "storage/durable/durable_runtime.h"
#include "storage/errors/lifecycle_conversions.h"
#include "storage/lifecycle/budget_derivation.h"
#include "storage/lifecycle/storage_plan.h"
#include "storage/backend/object_publication.h"
#include "storage/base/storage_error.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/manifest/database_manifest_open.h"
#include "storage/manifest/database_manifest_service.h"
#include "storage/manifest/pending_releases_manifest.h"
#include "storage/manifest/table_manifest_objects.h"
#include "storage/wal/wal_seal.h"
#include "wait_until.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Delegates to a directory backend; can fail the publication of one object
// with a chosen kind. The runtime's own threads (the WAL timer) publish too,
// so the fault is set and read under a mutex.
class OpenFaultBackend final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  // With `after_rename`, the publication really happens, then the error.
  void fail_publish_of(std::optional<std::string> name,
                       PublishErrorKind kind = PublishErrorKind::FailedBeforeVisibility, bool after_rename = false) {
    std::lock_guard lock(mutex_);
    fail_publish_of_ = std::move(name);
    fail_kind_ = kind;
    fail_after_rename_ = after_rename;
  }

  void fail_delete_of(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    fail_delete_of_ = std::move(name);
  }
  std::expected<DeleteOutcome, DeleteError> delete_object(const ObjectName& n) override {
    {
      std::lock_guard lock(mutex_);
      if (fail_delete_of_ && n.text() == *fail_delete_of_) {
        return std::unexpected(DeleteError(n, DeleteErrorKind::FailedBeforeRemoval,
                                             BackendError(BackendErrorKind::Unavailable, "injected")));
      }
    }
    return inner().delete_object(n);
  }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    PublishErrorKind kind{};
    bool after_rename = false;
    {
      std::lock_guard lock(mutex_);
      if (!fail_publish_of_ || n.text() != *fail_publish_of_) return inner().publish_object(n, b, mode);
      kind = fail_kind_;
      after_rename = fail_after_rename_;
    }
    if (after_rename) (void)inner().publish_object(n, b, mode);
    return std::unexpected(PublishError(n, kind, BackendError(BackendErrorKind::Unavailable, "injected")));
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> fail_publish_of_;
  std::optional<std::string> fail_delete_of_;
  PublishErrorKind fail_kind_ = PublishErrorKind::FailedBeforeVisibility;
  bool fail_after_rename_ = false;
};

// Fails every read of one object and every listing under one prefix with a
// backend error, from construction on.
class ReadFaultBackend final : public ForwardingBackend {
 public:
  ReadFaultBackend(BackendHandle inner, std::string read, std::string list)
      : ForwardingBackend(std::move(inner)), read_(std::move(read)), list_(std::move(list)) {}
  std::expected<Bytes, BackendError> read_object(const ObjectName& n) const override {
    if (!read_.empty() && n.text() == read_) return std::unexpected(BackendError(BackendErrorKind::Unavailable, "injected"));
    return ForwardingBackend::read_object(n);
  }
  std::expected<std::vector<ObjectName>, BackendError> list_prefix(const ObjectPrefix& p) const override {
    if (!list_.empty() && p.text().starts_with(list_)) {
      return std::unexpected(BackendError(BackendErrorKind::Unavailable, "injected"));
    }
    return ForwardingBackend::list_prefix(p);
  }

 private:
  std::string read_;
  std::string list_;
};

// Reports what a directory backend reports, less the hidden capabilities.
class MaskedCapabilityBackend final : public ForwardingBackend {
 public:
  MaskedCapabilityBackend(BackendHandle inner, CapabilityMask hidden)
      : ForwardingBackend(std::move(inner)), hidden_(hidden) {}
  CapabilityMask capabilities() const override { return ForwardingBackend::capabilities() & ~hidden_; }

 private:
  CapabilityMask hidden_;
};

class DurableOpen : public TemporaryDirectoryTest {
 protected:
  void SetUp() override {
    TemporaryDirectoryTest::SetUp();
    std::filesystem::create_directories(root_);
  }

  OpenOptions options(bool always = false) const {
    OpenOptions o;
    o.wal_segment_size = segment_size_;
    o.mode = always ? OpenMode::DurableLocalAlways : OpenMode::DurableLocalStandard;
    o.memory_budget = memory_budget_;
    o.background_inline = 1;
    return o;
  }

  std::expected<OpenedRuntime, StorageApiError> try_open(bool always = false, BackendHandle backend = nullptr) {
    if (!backend) backend = new_object_backend(BackendChoice::LocalDirectory, root_);
    auto opened = open_durable_runtime(options(always), std::move(backend));
    if (!opened) return std::unexpected(opened.error());
    return OpenedRuntime{opened->first, std::move(opened->second)};
  }

  OpenedRuntime open(bool always = false, BackendHandle backend = nullptr) {
    auto opened = try_open(always, std::move(backend));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    if (!opened) return OpenedRuntime{};
    return std::move(*opened);
  }

  static void close(OpenedRuntime& rt) {
    auto closed = close_runtime(*rt.runtime);
    ASSERT_TRUE(closed.has_value()) << (closed ? "" : closed.error().message());
    EXPECT_TRUE(closed->close_steps.durable_state_synced);
    EXPECT_EQ(rt.runtime->kind(), RuntimeKind::Closed);
  }

  // A process that stops without closing: no close-time checkpoint, the
  // log keeps every commit (its appends reached the file).
  static void abandon(OpenedRuntime& rt) { rt = OpenedRuntime{}; }

  std::optional<std::uint64_t> segment_size_;
  std::uint64_t memory_budget_ = 256ull << 20;

  std::filesystem::path wal_file(int segment = 1) const {
    char name[32];
    std::snprintf(name, sizeof(name), "%016x.object@", segment);
    return root_ / "wal" / name;
  }
};


std::expected<BranchOperationOutcome, StorageApiError> branch_op(const StorageRuntime& rt, BranchOperationKind kind,
                                                                 const BranchId& id,
                                                                 std::optional<std::uint64_t> generation = {}) {
  BranchOperationRequest req;
  req.kind = kind;
  req.branch_id = id;
  req.generation = generation;
  return branch_operation(rt, req);
}

TEST_F(DurableOpen, CommitsCloseAndReopenWithEveryRowAndVersion) {
  CommitReceipt last;
  std::vector<std::string> before;
  {
    OpenedRuntime rt = open();
    EXPECT_TRUE(rt.descriptor.created);
    EXPECT_EQ(rt.runtime->kind(), RuntimeKind::Durable);
    put(*rt.runtime, main_branch(), "a", "1");
    put(*rt.runtime, main_branch(), "b", "2");
    put(*rt.runtime, main_branch(), "a", "3");
    last = del(*rt.runtime, main_branch(), "b");
    EXPECT_EQ(last.commit_version.value, 4u);
    EXPECT_EQ(last.durability, Durability::Standard);
    before = history(*rt.runtime, main_branch(), "a");
    close(rt);
  }
  OpenedRuntime rt = open();
  EXPECT_FALSE(rt.descriptor.created);
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "a"), "3");
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "b"), "<deleted>");
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "a", ReadTarget::at_version(2)), "1");
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "b", ReadTarget::at_version(3)), "2");
  EXPECT_EQ(history(*rt.runtime, main_branch(), "a"), before);
  // New commits continue above the old versions and timestamps.
  CommitReceipt next = put(*rt.runtime, main_branch(), "c", "4");
  EXPECT_EQ(next.commit_version.value, last.commit_version.value + 1);
  EXPECT_GT(next.timestamp.value, last.timestamp.value);
  close(rt);
  OpenedRuntime again = open();
  EXPECT_EQ(value_at(*again.runtime, main_branch(), "c"), "4");
}

TEST_F(DurableOpen, BranchesForksDeletesAndRecreationsSurviveReopen) {
  const BranchId side = branch_of(0x22);
  const BranchId fork = branch_of(0x33);
  const BranchId gone = branch_of(0x44);
  {
    OpenedRuntime rt = open();
    const StorageRuntime& h = *rt.runtime;
    put(h, main_branch(), "m", "main-1");
    ASSERT_TRUE(create_branch(h, side));
    put(h, side, "s", "old");
    ASSERT_TRUE(create_branch(h, gone));
    put(h, gone, "g", "1");
    ASSERT_TRUE(fork_from_head(h, main_branch(), fork));
    put(h, main_branch(), "m", "main-2");  // after the fork: not the child's
    put(h, fork, "f", "own");
    // Deleted and re-created: the new branch never gets the old rows back.
    ASSERT_TRUE(branch_op(h, BranchOperationKind::Delete, side));
    auto recreated = branch_op(h, BranchOperationKind::Create, side, 2);
    ASSERT_TRUE(recreated) << recreated.error().message();
    put(h, side, "s2", "new");
    ASSERT_TRUE(branch_op(h, BranchOperationKind::Delete, gone));
    close(rt);
  }
  OpenedRuntime rt = open();
  const StorageRuntime& h = *rt.runtime;
  EXPECT_EQ(value_at(h, main_branch(), "m"), "main-2");
  EXPECT_EQ(value_at(h, fork, "m"), "main-1");
  EXPECT_EQ(value_at(h, fork, "f"), "own");
  EXPECT_EQ(value_at(h, side, "s"), "<none>");
  EXPECT_EQ(value_at(h, side, "s2"), "new");
  auto side_d = find_runtime_branch(h, side);
  ASSERT_TRUE(side_d);
  EXPECT_EQ(side_d->generation, 2u);
  auto gone_d = find_runtime_branch(h, gone);
  ASSERT_TRUE(gone_d);
  EXPECT_TRUE(gone_d->deleted);
  auto fork_d = find_runtime_branch(h, fork);
  ASSERT_TRUE(fork_d && fork_d->fork_source);
  EXPECT_EQ(fork_d->fork_source->source_branch_id, main_branch());
  // A live fork still takes its rows from its parent at open.
  auto refused = branch_op(h, BranchOperationKind::Delete, main_branch());
  ASSERT_FALSE(refused);
  EXPECT_EQ(value_at(h, main_branch(), "m"), "main-2");
}

TEST_F(DurableOpen, ForkOfAnEarlierBranchOfTheParentsIdIsNotRebuiltFromTheNewOne) {
  const BranchId a = branch_of(0x22);
  const BranchId b = branch_of(0x33);
  {
    OpenedRuntime rt = open();
    const StorageRuntime& h = *rt.runtime;
    put(h, main_branch(), "m", "1");
    ASSERT_TRUE(create_branch(h, a));
    ASSERT_TRUE(fork_from_head(h, a, b));  // a has no commits: b starts empty
    ASSERT_TRUE(branch_op(h, BranchOperationKind::Delete, a));
    put(h, b, "x", "b");
    BranchOperationRequest req;
    req.kind = BranchOperationKind::ForkFromHead;
    req.source_branch_id = b;
    req.branch_id = a;
    req.generation = 2;
    ASSERT_TRUE(branch_operation(h, req));  // a again, now a fork of b
    put(h, a, "y", "a");
    close(rt);
  }
  OpenedRuntime rt = open();
  EXPECT_EQ(value_at(*rt.runtime, a, "x"), "b");
  EXPECT_EQ(value_at(*rt.runtime, a, "y"), "a");
  EXPECT_EQ(value_at(*rt.runtime, b, "x"), "b");
  EXPECT_EQ(value_at(*rt.runtime, b, "y"), "<none>");
}

// Writes the branch's rows out as a table object (and its manifest).
void flush_to_table(const StorageRuntime& rt, const BranchId& branch) {
  LockedRuntime locked = rt.shell()->runtime->lock();
  ASSERT_TRUE(rotate_cache_active_table(locked.core(), branch).has_value());
  const MaintenancePassReport ran =
      run_durable_maintenance_task(*locked.durable(), locked.core(), new_flush_task(branch), nullptr, {});
  ASSERT_EQ(pass_status(ran), MaintenancePassStatus::Completed) << pass_note(ran).value_or("");
}

TEST_F(DurableOpen, ClearedBranchStaysClearedAfterReopen) {
  const BranchId side = branch_of(0x22);
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(create_branch(*rt.runtime, side));
    put(*rt.runtime, side, "a", "1");
    ASSERT_TRUE(branch_op(*rt.runtime, BranchOperationKind::Clear, side));
    put(*rt.runtime, side, "b", "2");
    close(rt);
  }
  OpenedRuntime rt = open();
  EXPECT_EQ(value_at(*rt.runtime, side, "a"), "<none>");
  EXPECT_EQ(value_at(*rt.runtime, side, "b"), "2");
}

TEST_F(DurableOpen, FlippedWalByteFailsTheOpenAndChangesNothing) {
  {
    OpenedRuntime rt = open();
    for (int i = 0; i < 5; ++i) put(*rt.runtime, main_branch(), "k" + std::to_string(i), "value");
    abandon(rt);
  }
  const std::string original = read_file(wal_file());
  ASSERT_GT(original.size(), 200u);
  std::string damaged = original;
  const std::size_t at = original.size() / 2;
  damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
  write_file(wal_file(), damaged);

  auto refused = try_open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageApiError::RecoveryDegraded>()) << refused.error().message();
  EXPECT_EQ(read_file(wal_file()), damaged);

  write_file(wal_file(), original);
  OpenedRuntime rt = open();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k" + std::to_string(i)), "value");
}

// Recovery runs on a runtime in Recovering and ends it Open; a step that
// fails leaves it Failed with the bootstrap's reason, so nothing can use the
// half-rebuilt state; a runtime not Recovering is refused without a change.
TEST_F(DurableOpen, RecoveryEndsRecoveringInOpenOrInFailed) {
  {
    OpenedRuntime rt = open();
    for (int i = 0; i < 5; ++i) put(*rt.runtime, main_branch(), "k" + std::to_string(i), "value");
    abandon(rt);
  }
  auto plan = durable_open_plan(options());
  ASSERT_TRUE(plan) << plan.error().message();
  struct Assembled {
    std::unique_ptr<DurableRuntime> durable;
    std::unique_ptr<CacheRuntime> core;
  };
  auto assemble = [&](BackendHandle backend = nullptr) {
    if (!backend) backend = new_object_backend(BackendChoice::LocalDirectory, root_);
    auto durable = assemble_durable_runtime(*plan, std::move(backend));
    EXPECT_TRUE(durable) << (durable ? "" : durable.error().message());
    auto core = new_durable_core(*plan);
    EXPECT_TRUE(core) << (core ? "" : core.error().message());
    if (!durable || !core) return Assembled{};
    EXPECT_EQ((*core)->lifecycle.state, LifecycleState::Recovering);
    return Assembled{std::move(*durable), std::move(*core)};
  };
  auto expect_failed = [](const CacheRuntime& core) {
    EXPECT_EQ(core.lifecycle.state, LifecycleState::Failed);
    EXPECT_EQ(core.lifecycle.failure_reason.view(), "recovery bootstrap failed");
    EXPECT_EQ(core.lifecycle.failed_in, std::optional<LifecycleState>(LifecycleState::Recovering));
  };
  {
    Assembled a = assemble();
    ASSERT_TRUE(a.core);
    auto recovered = recover_durable_runtime(*a.durable, *a.core);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(a.core->lifecycle.state, LifecycleState::Open);
    // Again on the open runtime: refused, and the Fail that follows is
    // refused in Open too, so it stays Open.
    auto again = recover_durable_runtime(*a.durable, *a.core);
    ASSERT_FALSE(again);
    const auto* state = again.error().get_if<LifecycleError::InvalidLifecycleState>();
    ASSERT_NE(state, nullptr) << again.error().message();
    EXPECT_EQ(state->reason.view(), "operation is not admitted in current lifecycle state");
    EXPECT_EQ(a.core->lifecycle.state, LifecycleState::Open);
  }
  {
    // A failed health is refused before the storage mode is looked at.
    Assembled a = assemble();
    ASSERT_TRUE(a.core);
    a.core->health = RecoveryHealth::failed(RecoveryFault{"injected", {}, 0, 0});
    a.durable->plan.facts.storage_mode = StorageMode::Cache;
    auto refused = recover_durable_runtime(*a.durable, *a.core);
    ASSERT_FALSE(refused);
    const auto* failed = refused.error().get_if<LifecycleError::RecoveryFailed>();
    ASSERT_NE(failed, nullptr) << refused.error().message();
    EXPECT_EQ(failed->reason.view(), "failed recovery package cannot be opened");
    EXPECT_EQ(refused.error().code(), "corruption.lifecycle.recovery");
    expect_failed(*a.core);
  }
  {
    Assembled a = assemble();
    ASSERT_TRUE(a.core);
    a.durable->plan.facts.storage_mode = StorageMode::Cache;
    auto refused = recover_durable_runtime(*a.durable, *a.core);
    ASSERT_FALSE(refused);
    const auto* plan_error = refused.error().get_if<LifecycleError::InvalidOpenPlan>();
    ASSERT_NE(plan_error, nullptr) << refused.error().message();
    EXPECT_EQ(plan_error->reason.view(), "commit recovery bootstrap requires durable local storage mode");
    EXPECT_EQ(refused.error().code(), "invalid_argument.lifecycle.open_plan");
    expect_failed(*a.core);
  }
  {
    // A step of the recovery itself failing: the branch catalog unreadable.
    Assembled a = assemble(std::make_shared<ReadFaultBackend>(
        new_object_backend(BackendChoice::LocalDirectory, root_), "manifest/branch-catalog", ""));
    ASSERT_TRUE(a.core);
    auto refused = recover_durable_runtime(*a.durable, *a.core);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("branch catalog manifest service failed"), std::string::npos)
        << refused.error().message();
    expect_failed(*a.core);
  }
  OpenedRuntime rt = open();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k" + std::to_string(i)), "value");
  close(rt);
}

TEST_F(DurableOpen, PartialFinalEnvelopeIsCut) {
  {
    OpenedRuntime rt = open();
    put(*rt.runtime, main_branch(), "a", "1");
    put(*rt.runtime, main_branch(), "b", "2");
    abandon(rt);
  }
  const std::string original = read_file(wal_file());
  // The start of a next envelope whose bytes never arrived: its length
  // stored, its length's CRC and record still the zeros the writer reserved
  // ahead of it (whole 4 KiB blocks). A segment whose size is off that
  // boundary was cut after its last write, and an envelope past its end is
  // a cut into records.
  std::string torn = original + std::string("\x40\x00\x00\x00", 4);
  torn += std::string(4096 - torn.size() % 4096 + 4096, '\0');
  write_file(wal_file(), torn);
  {
    OpenedRuntime rt = open();
    EXPECT_EQ(value_at(*rt.runtime, main_branch(), "a"), "1");
    EXPECT_EQ(value_at(*rt.runtime, main_branch(), "b"), "2");
    EXPECT_EQ(read_file(wal_file()), original);
    EXPECT_EQ(put(*rt.runtime, main_branch(), "c", "3").commit_version.value, 3u);
    close(rt);
  }
  OpenedRuntime rt = open();
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "c"), "3");
}

TEST_F(DurableOpen, InterruptedCreationIsFinishedByTheNextOpen) {
  // Only the manifest reached the directory.
  ASSERT_TRUE(publish_initial_database_manifest(*backend_, draw_database_id(), "identity"));
  OpenedRuntime rt = open();
  EXPECT_TRUE(rt.descriptor.created);
  put(*rt.runtime, main_branch(), "a", "1");
  close(rt);
  OpenedRuntime again = open();
  EXPECT_FALSE(again.descriptor.created);
  EXPECT_EQ(value_at(*again.runtime, main_branch(), "a"), "1");
}

TEST_F(DurableOpen, LostWalFailsTheOpen) {
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(create_branch(*rt.runtime, branch_of(0x22)));
    put(*rt.runtime, branch_of(0x22), "a", "1");
    close(rt);
  }
  std::filesystem::remove_all(root_ / "wal");
  auto refused = try_open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageApiError::RecoveryDegraded>()) << refused.error().message();
  // Without the watermark either, the branch catalog still tells a database
  // that had branches from an interrupted creation.
  std::filesystem::remove_all(root_ / "meta");
  auto still = try_open();
  ASSERT_FALSE(still);
  EXPECT_TRUE(still.error().is<StorageApiError::RecoveryDegraded>()) << still.error().message();
}

TEST_F(DurableOpen, SecondOpenerIsRefusedUntilClose) {
  OpenedRuntime first = open();
  auto second = try_open();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<StorageApiError::WriterLockHeld>()) << second.error().message();
  close(first);
  OpenedRuntime third = open();
  EXPECT_EQ(third.runtime->kind(), RuntimeKind::Durable);
  // Dropping a runtime without close releases the lock as well.
  third.runtime.reset();
  OpenedRuntime fourth = open();
  EXPECT_EQ(fourth.runtime->kind(), RuntimeKind::Durable);
}

TEST_F(DurableOpen, CatalogPublicationFailureIsUndoneOrAnsweredAmbiguous) {
  const BranchId side = branch_of(0x22);
  auto fault = std::make_shared<OpenFaultBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  {
    OpenedRuntime rt = open(false, fault);
    ASSERT_TRUE(create_branch(*rt.runtime, side));
    put(*rt.runtime, side, "a", "1");

    // Nothing published: the delete is undone and refused.
    fault->fail_publish_of("manifest/branch-catalog");
    auto refused = branch_op(*rt.runtime, BranchOperationKind::Delete, side);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().is<StorageApiError::DurableUncertain>());
    EXPECT_EQ(value_at(*rt.runtime, side, "a"), "1");
    auto create_refused = create_branch(*rt.runtime, branch_of(0x55));
    ASSERT_FALSE(create_refused);
    EXPECT_FALSE(find_runtime_branch(*rt.runtime, branch_of(0x55)).has_value());

    // The new catalog may be in place: the delete stays and is "maybe committed".
    fault->fail_publish_of("manifest/branch-catalog", PublishErrorKind::VisibilityUnknown, true);
    auto ambiguous = branch_op(*rt.runtime, BranchOperationKind::Delete, side);
    ASSERT_FALSE(ambiguous);
    EXPECT_TRUE(ambiguous.error().is<StorageApiError::DurableUncertain>()) << ambiguous.error().message();
    auto d = find_runtime_branch(*rt.runtime, side);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->deleted);
    fault->fail_publish_of(std::nullopt);
    close(rt);
  }
  OpenedRuntime rt = open();
  auto d = find_runtime_branch(*rt.runtime, side);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->deleted);
}

TEST_F(DurableOpen, ForkRemovesAStaleTableManifestOfItsId) {
  const BranchId child = branch_of(0x66);
  {
    OpenedRuntime rt = open();
    put(*rt.runtime, main_branch(), "a", "1");
    // An earlier branch of the child's id left its table manifest behind.
    TableManifest stale;
    stale.branch_id = child;
    stale.manifest_sequence = 1;
    ASSERT_TRUE(publish_branch_table_manifest(*backend_, child, stale));
    ASSERT_TRUE(fork_from_head(*rt.runtime, main_branch(), child));
    // What is there now is the fork's own manifest, listing the layer it
    // reads its source through (or, once a worker materialized it, the
    // tables that replaced it).
    auto left = read_branch_table_manifest(*backend_, child);
    ASSERT_TRUE(left);
    ASSERT_TRUE(left->has_value());
    EXPECT_NE((*left)->manifest_sequence, 1u);
    EXPECT_TRUE(!(*left)->inherited_layers.empty() || !(*left)->levels.empty());
    close(rt);
  }
  OpenedRuntime rt = open();
  EXPECT_EQ(value_at(*rt.runtime, child, "a"), "1");
}

// A stale manifest the fork cannot remove does not fail the fork: the
// child is there and usable, and the health says what the next open may do.
TEST_F(DurableOpen, ForkThatCannotRemoveAStaleManifestSucceedsDegraded) {
  const BranchId child = branch_of(0x66);
  auto fault = std::make_shared<OpenFaultBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(false, fault);
  put(*rt.runtime, main_branch(), "a", "1");
  TableManifest stale;
  stale.branch_id = child;
  stale.manifest_sequence = 1;
  ASSERT_TRUE(publish_branch_table_manifest(*backend_, child, stale));
  fault->fail_delete_of("tables/" + child.to_string() + "/manifest");
  ASSERT_TRUE(fork_from_head(*rt.runtime, main_branch(), child));
  EXPECT_EQ(value_at(*rt.runtime, child, "a"), "1");
  const RecoveryHealth health = rt.runtime->shell()->runtime->lock().core().health;
  EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded);
  EXPECT_EQ(health.level, 2);
  ASSERT_EQ(health.faults.size(), 1u);
  EXPECT_EQ(health.faults[0].message.view(),
            "fork child stale table manifest removal failed; recovery may serve a dead generation's provenance");
  EXPECT_EQ(health.faults[0].kind, kMaintenanceFaultKind);
  fault->fail_delete_of(std::nullopt);
  close(rt);
}

// The records the open reads before any branch state: a read that fails,
// and a table manifest of a branch the catalog does not name, each fail the
// open with their own reason, and the directory opens again untouched.
TEST_F(DurableOpen, EachRecordTheOpenCannotTakeFailsItWithItsReason) {
  const BranchId side = branch_of(0x22);
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(create_branch(*rt.runtime, side));
    put(*rt.runtime, side, "a", "1");
    flush_to_table(*rt.runtime, side);
    ASSERT_TRUE(branch_op(*rt.runtime, BranchOperationKind::Clear, side));  // publishes the pending releases
    put(*rt.runtime, side, "b", "2");
    flush_to_table(*rt.runtime, side);
    close(rt);
  }
  const struct {
    std::string read;
    std::string list;
    std::string reason;
  } cases[] = {
      {"manifest/branch-catalog", "", "branch catalog manifest service failed"},
      {"manifest/pending-releases", "", "pending releases manifest service failed"},
      {"", "tables", "branch table manifest enumeration failed"},
  };
  for (const auto& c : cases) {
    auto refused = try_open(false, std::make_shared<ReadFaultBackend>(
                                       new_object_backend(BackendChoice::LocalDirectory, root_), c.read, c.list));
    ASSERT_FALSE(refused) << c.reason;
    const auto* lower = refused.error().get_if<StorageApiError::LowerLayer>();
    ASSERT_NE(lower, nullptr) << refused.error().message();
    EXPECT_EQ(lower->inner_code->view(), "failed_precondition.lifecycle.service") << c.reason;
    const auto* kept = error_as<LifecycleError>(lower->source.get());
    ASSERT_NE(kept, nullptr) << c.reason;
    EXPECT_NE(kept->message().find(c.reason), std::string::npos) << kept->message();
  }
  {
    OpenedRuntime rt = open();
    EXPECT_EQ(value_at(*rt.runtime, side, "b"), "2");
    close(rt);
  }
  // A manifest of a branch no catalog entry names.
  TableManifest stray;
  stray.branch_id = branch_of(0x77);
  stray.manifest_sequence = 1;
  ASSERT_TRUE(publish_branch_table_manifest(*backend_, stray.branch_id, stray));
  auto refused = try_open();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("persisted table manifest references an unknown branch"), std::string::npos)
      << refused.error().message();
}

// A fork whose own table manifest cannot be written still stands: its rows
// are read at once, the health says the manifest is missing, and the next
// open rebuilds the child's rows from its source.
TEST_F(DurableOpen, ForkWhoseChildManifestIsNotPublishedSucceedsDegraded) {
  const BranchId child = branch_of(0x66);
  auto fault = std::make_shared<OpenFaultBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  {
    OpenedRuntime rt = open(false, fault);
    put(*rt.runtime, main_branch(), "a", "1");
    flush_to_table(*rt.runtime, main_branch());
    put(*rt.runtime, main_branch(), "b", "2");  // still in memory at the fork
    fault->fail_publish_of("tables/" + child.to_string() + "/manifest");
    ASSERT_TRUE(fork_from_head(*rt.runtime, main_branch(), child));
    EXPECT_EQ(value_at(*rt.runtime, child, "a"), "1");
    EXPECT_EQ(value_at(*rt.runtime, child, "b"), "2");
    const RecoveryHealth health = rt.runtime->shell()->runtime->lock().core().health;
    EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded);
    EXPECT_EQ(health.level, 2);
    ASSERT_FALSE(health.faults.empty());
    EXPECT_EQ(health.faults[0].message.view(),
              "fork child table manifest publish failed; recovery falls back to fork rebuild");
    EXPECT_EQ(health.faults[0].kind, kMaintenanceFaultKind);
    EXPECT_TRUE(health.faults[0].detail.empty());
    fault->fail_publish_of(std::nullopt);
    put(*rt.runtime, child, "c", "3");
    close(rt);
  }
  OpenedRuntime rt = open();
  EXPECT_EQ(value_at(*rt.runtime, child, "a"), "1");
  EXPECT_EQ(value_at(*rt.runtime, child, "b"), "2");
  EXPECT_EQ(value_at(*rt.runtime, child, "c"), "3");
  close(rt);
}

// The flushed tables a cleared or deleted branch gives up are listed in
// manifest/pending-releases and come back from there at the next open, for
// the retention pass that takes them.
TEST_F(DurableOpen, ClearAndDeletePublishTheReleasedTables) {
  for (const BranchOperationKind kind : {BranchOperationKind::Clear, BranchOperationKind::Delete}) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    const BranchId side = branch_of(0x22);
    std::vector<std::string> flushed;
    {
      OpenedRuntime rt = open();
      ASSERT_TRUE(create_branch(*rt.runtime, side));
      put(*rt.runtime, side, "a", "1");
      flush_to_table(*rt.runtime, side);
      {
        LockedRuntime locked = rt.runtime->shell()->runtime->lock();
        for (const auto& [identity, object] : locked.durable()->table_catalog.identities) {
          if (object.table_object.find(side.to_string()) != std::string::npos) flushed.push_back(identity);
        }
      }
      ASSERT_FALSE(flushed.empty()) << "the flush wrote the branch's table";
      ASSERT_TRUE(branch_op(*rt.runtime, kind, side));
      auto stored = load_pending_releases(*backend_);
      ASSERT_TRUE(stored && *stored);
      ASSERT_EQ((*stored)->entries.size(), 1u);
      EXPECT_EQ((*stored)->entries[0].branch_id, side);
      EXPECT_EQ((*stored)->entries[0].released_tables, flushed);
      close(rt);
    }
    OpenedRuntime rt = open();
    {
      LockedRuntime locked = rt.runtime->shell()->runtime->lock();
      const std::vector<PendingRelease>& pending = locked.durable()->catalog.pending_releases();
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].branch_id, side);
      EXPECT_EQ(pending[0].table_identities, flushed);
    }
    close(rt);
  }
}

// A reader that still holds a view naming the tables a clear or delete
// releases does not stop the operation; the health records the held release.
// A view of another branch, or one let go before, changes nothing.
TEST_F(DurableOpen, AHeldViewOfReleasedTablesDegradesTheHealth) {
  const BranchId side = branch_of(0x22);
  const BranchId other = branch_of(0x44);
  const struct {
    BranchOperationKind kind;
    int held;  // 0 none, 1 the branch's own view, 2 another branch's
    bool degraded;
  } cases[] = {
      {BranchOperationKind::Clear, 1, true},   {BranchOperationKind::Delete, 1, true},
      {BranchOperationKind::Delete, 0, false}, {BranchOperationKind::Delete, 2, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    OpenedRuntime rt = open();
    ASSERT_TRUE(create_branch(*rt.runtime, side));
    ASSERT_TRUE(create_branch(*rt.runtime, other));
    put(*rt.runtime, side, "a", "1");
    put(*rt.runtime, other, "a", "1");
    flush_to_table(*rt.runtime, side);
    // What a read holds while it runs: the branch's published view.
    ReadViewPtr view;
    if (c.held != 0) {
      view = lookup_branch_state(*rt.runtime->shell()->branch_snapshots, c.held == 1 ? side : other);
      ASSERT_TRUE(view);
    }
    ASSERT_TRUE(branch_op(*rt.runtime, c.kind, side));
    const RecoveryHealth health = rt.runtime->shell()->runtime->lock().core().health;
    if (c.degraded) {
      EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded);
      EXPECT_EQ(health.level, 2);
      ASSERT_EQ(health.faults.size(), 1u);
      EXPECT_EQ(health.faults[0].message.view(), "pinned view blocks clear/delete release");
      EXPECT_EQ(health.faults[0].kind, kMaintenanceFaultKind);
      EXPECT_TRUE(health.faults[0].detail.empty());
    } else {
      EXPECT_EQ(health, RecoveryHealth::healthy());
    }
    view.reset();
    close(rt);
  }
}

// The durable maintenance dispatch runs a materialization task like the
// queue does, and refuses a task whose kind or scope is not one before it
// looks at any branch.
TEST_F(DurableOpen, MaterializationTasksRunThroughTheDurableDispatch) {
  OpenedRuntime rt = open();
  const BranchId child = branch_of(0x66);
  put(*rt.runtime, main_branch(), "a", "1");
  flush_to_table(*rt.runtime, main_branch());
  ASSERT_TRUE(fork_from_head(*rt.runtime, main_branch(), child));
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    const MaintenancePassReport ran = run_durable_maintenance_task(
        *locked.durable(), locked.core(), new_materialization_task(child, std::nullopt), nullptr, {});
    EXPECT_EQ(pass_status(ran), MaintenancePassStatus::Completed) << pass_note(ran).value_or("");
    EXPECT_TRUE(find_registry_entry(locked.core().registry, child)->state->inherited.empty()) << "materialized";

    MaintenanceTaskRequest of_branch = new_materialization_task(child, std::nullopt);
    of_branch.scope = MaintenanceScope::of_branch(child);
    MaintenanceTaskRequest flush_of_layer = new_flush_task(child);
    flush_of_layer.scope = MaintenanceScope::inherited_layer(child, std::nullopt);
    const struct {
      MaintenanceTaskRequest task;
      std::string message;
    } refused[] = {
        {of_branch, "maintenance task failed: materialization task must target an inherited layer"},
        {flush_of_layer, "maintenance task failed: maintenance task is not a materialization task"},
    };
    for (const auto& c : refused) {
      auto result = run_durable_materialization(*locked.durable(), locked.core(), c.task);
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(result.error().message(), c.message);
    }
    const MaintenancePassReport failed =
        run_durable_maintenance_task(*locked.durable(), locked.core(), of_branch, nullptr, {});
    EXPECT_EQ(failed.outcome, MaintenanceOutcome::Failed);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message(), refused[0].message);
  }
  EXPECT_EQ(value_at(*rt.runtime, child, "a"), "1");
  close(rt);
}

// A materialization whose outputs the table catalog refuses installs
// nothing: the fork keeps reading through its layer, the live catalog is as
// it was, and the error names every stored output as an orphan. Once the
// conflict is gone the task publishes over those same objects.
TEST_F(DurableOpen, AMaterializationTheCatalogRefusesChangesNothing) {
  OpenedRuntime rt = open();
  const BranchId child = branch_of(0x66);
  put(*rt.runtime, main_branch(), "a", "1");
  put(*rt.runtime, main_branch(), "b", "2");
  flush_to_table(*rt.runtime, main_branch());
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    // Forked under the lock, so no maintenance runs the queued
    // materialization before this test does.
    bool ambiguous = false;
    ASSERT_TRUE(fork_branch_durable(*locked.durable(), locked.core(), main_branch(), child, 1,
                                    locked.core().visible_version.value, 0, ambiguous));
    BranchState& state = *find_registry_entry(locked.core().registry, child)->state;
    ASSERT_EQ(state.inherited.size(), 1u) << "the fork reads its source through a layer";
    const MaintenanceTaskRequest task = new_materialization_task(child, std::nullopt);
    auto target = materialization_task_target(state, task);
    ASSERT_TRUE(target) << target.error().message();
    const std::string identity = text(materialization_output_identity(target->output_identity_prefix, 0, 0));
    const std::string elsewhere = "tables/" + child.to_string() + "/l0000/elsewhere";
    TableManifestCatalog& catalog = locked.durable()->table_catalog;
    ASSERT_TRUE(record_durable_table_identity(catalog, identity, elsewhere, DurableTableFacts{1, 1, 1, 1, 1},
                                              TableProvenance{TableProvenanceKind::Flush, {}, 0}));
    const auto identities_before = catalog.identities.size();

    auto refused = run_durable_materialization(*locked.durable(), locked.core(), task);
    ASSERT_FALSE(refused);
    const auto* orphaned = refused.error().get_if<LifecycleError::RewritePublicationOrphaned>();
    ASSERT_NE(orphaned, nullptr) << refused.error().message();
    EXPECT_EQ(orphaned->reason.view(), "table rewrite published replacement before catalog update failed");
    ASSERT_FALSE(orphaned->objects.empty());
    for (const ObjectName& name : orphaned->objects) {
      auto exists = object_exists(*backend_, name);
      ASSERT_TRUE(exists);
      EXPECT_TRUE(*exists) << name.text();
    }
    EXPECT_EQ(state.inherited.size(), 1u);
    EXPECT_EQ(catalog.identities.size(), identities_before);
    EXPECT_EQ(catalog.identities.at(identity).table_object, elsewhere);

    catalog.identities.erase(identity);
    catalog.objects.erase(elsewhere);
    auto ran = run_durable_materialization(*locked.durable(), locked.core(), task);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(state.inherited.empty());
    EXPECT_EQ(catalog.identities.at(identity).table_object, orphaned->objects.front().text());
  }
  EXPECT_EQ(value_at(*rt.runtime, child, "a"), "1");
  close(rt);
  OpenedRuntime again = open();
  EXPECT_EQ(value_at(*again.runtime, child, "a"), "1");
  EXPECT_EQ(value_at(*again.runtime, child, "b"), "2");
  close(again);
}

// A fork whose layer holds far more than the generated-artifact pool (a
// small budget: 300 keys, three versions of 2 KiB each) materializes into
// tables that each fit the pool. While one of them cannot be published, the
// task fails naming exactly the outputs stored before it as orphans (still
// there for the sweep), and the fork keeps reading through its layer with
// the live catalog as it was; once the fault is gone the task publishes over
// those same objects, and the fork reads the same after a reopen.
TEST_F(DurableOpen, AMaterializationLargerThanTheArtifactPoolIsCutAndAFailedOutputOrphansTheEarlierOnes) {
  memory_budget_ = 4ull << 20;
  auto backend = std::make_shared<OpenFaultBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(false, backend);
  const BranchId child = branch_of(0x66);
  const std::string padding(2048, '.');
  auto key_of = [](int k) { return "k" + std::to_string(1000 + k); };
  auto value_of = [&](int k, int round) { return std::to_string(k) + "/" + std::to_string(round) + padding; };
  std::uint64_t first_round = 0;
  for (int round = 0; round < 3; ++round) {
    for (int start = 0; start < 300; start += 50) {
      std::vector<CommitMutation> puts;
      for (int k = start; k < start + 50; ++k) puts.push_back(CommitMutation::put(space(), b(key_of(k)), b(value_of(k, round))));
      auto committed = commit_batch(*rt.runtime, batch(main_branch(), std::move(puts)));
      ASSERT_TRUE(committed) << committed.error().message();
      if (round == 0) first_round = committed->commit_version.value;
    }
  }
  // The budget's own flushes took most rows already; the rest go now.
  put(*rt.runtime, main_branch(), "z", "last");
  flush_to_table(*rt.runtime, main_branch());
  put(*rt.runtime, main_branch(), key_of(7), "at-fork");  // still in memory at the fork
  auto expect_child = [&](const StorageRuntime& h, const std::string& when) {
    for (int k = 0; k < 300; k += 23) {
      EXPECT_EQ(value_at(h, child, key_of(k)), k == 7 ? "at-fork" : value_of(k, 2)) << when << " " << k;
      EXPECT_EQ(value_at(h, child, key_of(k), ReadTarget::at_version(first_round)), value_of(k, 0)) << when << " " << k;
    }
  };
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    // Forked under the lock, so no maintenance runs the queued
    // materialization before this test does.
    bool ambiguous = false;
    ASSERT_TRUE(fork_branch_durable(*locked.durable(), locked.core(), main_branch(), child, 1,
                                    locked.core().visible_version.value, 0, ambiguous));
    BranchState& state = *find_registry_entry(locked.core().registry, child)->state;
    ASSERT_EQ(state.inherited.size(), 1u);
    const MaintenanceTaskRequest task = new_materialization_task(child, std::nullopt);
    auto target = materialization_task_target(state, task);
    ASSERT_TRUE(target) << target.error().message();
    auto output = [&](int n) {
      return "tables/" + child.to_string() + "/l0000/" +
             text(materialization_output_identity(target->output_identity_prefix, 0, n));
    };
    TableManifestCatalog& catalog = locked.durable()->table_catalog;
    const auto identities_before = catalog.identities.size();
    const struct {
      int failing;
      PublishErrorKind kind;
      bool after_rename;  // the object is there all the same
      std::vector<int> orphans;
      std::string reason;
      std::string source;
    } cases[] = {
        {0, PublishErrorKind::FailedBeforeVisibility, false, {}, "table rewrite output publish failed before visibility", ""},
        {2, PublishErrorKind::FailedBeforeVisibility, false, {0, 1}, "table rewrite partially published outputs before failure",
         "table rewrite output publish failed before visibility"},
        {1, PublishErrorKind::VisibilityUnknown, true, {0}, "table rewrite partially published outputs before failure",
         "table rewrite output publish visibility unknown"},
    };
    for (const auto& c : cases) {
      const std::string name = "failing output " + std::to_string(c.failing);
      backend->fail_publish_of(output(c.failing), c.kind, c.after_rename);
      auto refused = run_durable_materialization(*locked.durable(), locked.core(), task);
      ASSERT_FALSE(refused) << name;
      if (c.orphans.empty()) {
        const auto* failed = refused.error().get_if<LifecycleError::RewritePublicationFailed>();
        ASSERT_NE(failed, nullptr) << name << ": " << refused.error().message();
        EXPECT_EQ(failed->reason.view(), c.reason) << name;
      } else {
        const auto* orphaned = refused.error().get_if<LifecycleError::RewritePublicationOrphaned>();
        ASSERT_NE(orphaned, nullptr) << name << ": " << refused.error().message();
        EXPECT_EQ(orphaned->reason.view(), c.reason) << name;
        std::vector<std::string> named;
        std::vector<std::string> expected;
        for (const ObjectName& o : orphaned->objects) named.emplace_back(o.text());
        for (int n : c.orphans) expected.push_back(output(n));
        EXPECT_EQ(named, expected) << name;
        for (const ObjectName& o : orphaned->objects) {
          auto exists = object_exists(*backend, o);
          ASSERT_TRUE(exists);
          EXPECT_TRUE(*exists) << name << ": " << o.text();
        }
        ASSERT_NE(orphaned->source, nullptr) << name;
        EXPECT_NE(orphaned->source->message().find(c.source), std::string::npos)
            << name << ": " << orphaned->source->message();
      }
      EXPECT_EQ(state.inherited.size(), 1u) << name;
      EXPECT_EQ(catalog.identities.size(), identities_before) << name;
    }

    backend->fail_publish_of(std::nullopt);
    auto ran = run_durable_materialization(*locked.durable(), locked.core(), task);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(pass_status(*ran), MaintenancePassStatus::Completed);
    EXPECT_TRUE(state.inherited.empty());
    const std::uint64_t pool = locked.core().ledger->budget().generated_artifact_bytes;
    std::size_t layer_tables = 0;
    for (const std::string& object : ran->objects) {
      const auto recorded = std::find_if(catalog.identities.begin(), catalog.identities.end(),
                                         [&](const auto& e) { return e.second.table_object == object; });
      ASSERT_NE(recorded, catalog.identities.end()) << object;
      EXPECT_LE(recorded->second.byte_count, pool) << object;
      if (object.find("-layer-0-table-") != std::string::npos) ++layer_tables;
    }
    EXPECT_GE(layer_tables, 4u) << "about 2 MiB of rows against a pool of " << pool;
    EXPECT_EQ(ran->objects.front(), output(0));
  }
  expect_child(*rt.runtime, "materialized");
  close(rt);
  OpenedRuntime again = open();
  expect_child(*again.runtime, "reopened");
  close(again);
}

// A materialization whose table manifest cannot be published stays
// installed: the fork reads its rows, the report is completed with the
// manifest's recovery named and the staging error kept, and the runtime's
// recovery health shows the lag until the manifest lists the tables.
TEST_F(DurableOpen, AMaterializationWhoseManifestFailsStaysInstalledAndDegradesTheHealth) {
  auto backend = std::make_shared<OpenFaultBackend>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(false, backend);
  const BranchId child = branch_of(0x66);
  put(*rt.runtime, main_branch(), "a", "1");
  put(*rt.runtime, main_branch(), "b", "2");
  flush_to_table(*rt.runtime, main_branch());
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    bool ambiguous = false;
    ASSERT_TRUE(fork_branch_durable(*locked.durable(), locked.core(), main_branch(), child, 1,
                                    locked.core().visible_version.value, 0, ambiguous));
    auto manifest = table_manifest_object_name(child.to_string());
    ASSERT_TRUE(manifest);
    backend->fail_publish_of(std::string(manifest->text()));
    auto ran = run_durable_materialization(*locked.durable(), locked.core(), new_materialization_task(child, std::nullopt));
    backend->fail_publish_of(std::nullopt);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(pass_status(*ran), MaintenancePassStatus::Completed);
    EXPECT_EQ(pass_note(*ran), std::optional<std::string_view>("table rewrite manifest publication needs recovery"));
    EXPECT_TRUE(ran->error.has_value());
    EXPECT_FALSE(ran->objects.empty());
    EXPECT_EQ(ran->observed_health, std::optional<RecoveryHealth>(rewrite_publication_recovery_observation()));
    EXPECT_TRUE(find_registry_entry(locked.core().registry, child)->state->inherited.empty());
    const RecoveryHealth& health = locked.core().health;
    EXPECT_EQ(health.kind, RecoveryHealth::Kind::Degraded);
    EXPECT_EQ(health.level, 2);
    ASSERT_EQ(health.faults.size(), 1u);
    EXPECT_EQ(health.faults[0].message.view(), "table rewrite publication needs recovery");
  }
  EXPECT_EQ(value_at(*rt.runtime, child, "a"), "1");
  EXPECT_EQ(value_at(*rt.runtime, child, "b"), "2");
  close(rt);
  OpenedRuntime again = open();
  EXPECT_EQ(value_at(*again.runtime, child, "a"), "1");
  EXPECT_EQ(value_at(*again.runtime, child, "b"), "2");
  close(again);
}

TEST_F(DurableOpen, CreationProofIsACheckpoint) {
  OpenedRuntime rt = open();
  put(*rt.runtime, main_branch(), "a", "1");
  MaintenanceRequest request;
  request.kind = MaintenanceRequestKind::Checkpoint;
  auto report = run_maintenance(*rt.runtime, request);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_NE(report->outcome, MaintenanceOutcome::Deferred);
  EXPECT_NE(report->outcome, MaintenanceOutcome::Failed);

  auto footprint = storage_footprint(*rt.runtime, StorageFootprintRequest{std::nullopt, true});
  ASSERT_TRUE(footprint);
  ASSERT_TRUE(footprint->reclaim.has_value());
  EXPECT_TRUE(footprint->reclaim->audit.audit);
  // The checkpoint moved the log to a fresh segment and removed the one it
  // covers.
  EXPECT_TRUE(report->checkpoint_published);
  EXPECT_EQ(footprint->reclaim->audit.wal_retained_segments, 1u);
  EXPECT_FALSE(std::filesystem::exists(wal_file(1)));
  EXPECT_TRUE(std::filesystem::exists(wal_file(2)));
  EXPECT_TRUE(std::filesystem::exists(root_ / "snapshots" / "0000000000000001.object@"));
}

TEST_F(DurableOpen, EightThreadsOnAnAlwaysRuntimeKeepEveryRow) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::uint64_t> versions;
  {
    OpenedRuntime rt = open(true);
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t]() {
        for (int i = 0; i < kPerThread; ++i) {
          auto r = commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(
                                                                    space(), b("t" + std::to_string(t) + "-" +
                                                                                 std::to_string(i)),
                                                                    b("v"))}));
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_EQ(r->durability, Durability::Always);
          std::lock_guard lock(mutex);
          versions.push_back(r->commit_version.value);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    close(rt);
  }
  std::sort(versions.begin(), versions.end());
  ASSERT_EQ(versions.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i], i + 1) << "no gap, no repeat";
  OpenedRuntime rt = open(true);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(value_at(*rt.runtime, main_branch(), "t" + std::to_string(t) + "-" + std::to_string(i)), "v");
    }
  }
}

// Read-your-writes across threads on a "standard" runtime: once a put is
// acknowledged to its writer, a reader on any other thread finds it, both a
// key of its own and the newest value of one key every put overwrites.
// Readers start from the count of acknowledged puts, so a view published
// late (or one read before the commit's own publication) shows as a miss.
TEST_F(DurableOpen, EveryAcknowledgedPutIsReadOnOtherThreads) {
  constexpr int kPuts = 3000;
  OpenedRuntime rt = open();
  std::atomic<int> acknowledged{0};
  std::atomic<int> misses{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (true) {
        const int seen = acknowledged.load(std::memory_order_acquire);
        if (seen == 0) continue;
        const std::string own = value_at(*rt.runtime, main_branch(), "k" + std::to_string(seen));
        const std::string last = value_at(*rt.runtime, main_branch(), "last");
        if (own != std::to_string(seen)) ++misses;
        if (last.empty() || last[0] == '<' || std::stoi(last) < seen) ++misses;
        ++reads;
        if (seen == kPuts) return;
      }
    });
  }
  // One commit per row, as a kv put makes them.
  auto put_one = [&](const std::string& key, const std::string& v) {
    auto r = commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b(key), b(v))}));
    if (!r) ADD_FAILURE() << r.error().message();
    return r.has_value();
  };
  for (int i = 1; i <= kPuts; ++i) {
    const std::string v = std::to_string(i);
    // A failed put still lets the readers finish.
    const bool ok = put_one("k" + v, v) && put_one("last", v);
    acknowledged.store(ok ? i : kPuts, std::memory_order_release);
    if (!ok) break;
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0) << "of " << reads.load() << " reads";
  close(rt);
}

TEST_F(DurableOpen, TimelinesAndInstantsComeBackForParentsAndForks) {
  const BranchId child = branch_of(0x77);
  auto at = [](const StorageRuntime& h, const BranchId& branch, std::string_view key, std::uint64_t instant) {
    CommitBatchHeader header;
    header.instant = instant;
    auto r = commit_batch(h, batch(branch, {CommitMutation::put(space(), b(key), b("v" + std::to_string(instant)))},
                                   header));
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  };
  CommitReceipt first;
  CommitReceipt second;
  {
    OpenedRuntime rt = open();
    first = at(*rt.runtime, main_branch(), "k", 1000);
    second = at(*rt.runtime, main_branch(), "k", 2000);
    ASSERT_TRUE(fork_from_head(*rt.runtime, main_branch(), child));
    at(*rt.runtime, child, "k", 3000);
    close(rt);
  }
  OpenedRuntime rt = open();
  const StorageRuntime& h = *rt.runtime;
  EXPECT_EQ(value_at(h, main_branch(), "k", ReadTarget::at_timestamp(first.timestamp.value)), "v1000");
  EXPECT_EQ(value_at(h, child, "k", ReadTarget::at_timestamp(second.timestamp.value)), "v2000");
  EXPECT_EQ(value_at(h, child, "k"), "v3000");
  auto resolved = resolve_wall_clock(h, main_branch(), Timestamp{1500});
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->commit_version, first.commit_version);
  auto in_child = resolve_wall_clock(h, child, Timestamp{2500});
  ASSERT_TRUE(in_child) << in_child.error().message();
  EXPECT_EQ(in_child->commit_version, second.commit_version);
}

// Notes each sync of a WAL segment, whichever way it reaches the backend: by
// name, or through an append handle of the segment.
class WalSyncWatch final : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  std::expected<void, BackendError> durable_sync(const ObjectName& n) override {
    auto synced = inner().durable_sync(n);
    if (synced && is_wal(n)) note_sync();
    return synced;
  }
  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto opened = inner().open_append(n, start);
    if (!opened || !*opened || !is_wal(n)) return opened;
    return std::make_unique<Watched>(std::move(*opened), *this);
  }

  std::uint64_t syncs() {
    std::lock_guard lock(mutex_);
    return syncs_;
  }
  void wait_for_syncs_past(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    synced_.wait(lock, [&] { return syncs_ > count; });
  }

 private:
  class Watched final : public ObjectAppender {
   public:
    Watched(std::unique_ptr<ObjectAppender> inner, WalSyncWatch& watch) : inner_(std::move(inner)), watch_(watch) {}
    std::expected<Append, BackendError> append(BytesView bytes) override { return inner_->append(bytes); }
    std::expected<void, BackendError> sync() override {
      auto synced = inner_->sync();
      if (synced) watch_.note_sync();
      return synced;
    }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }

   private:
    std::unique_ptr<ObjectAppender> inner_;
    WalSyncWatch& watch_;
  };

  static bool is_wal(const ObjectName& n) { return n.text().starts_with("wal/"); }
  void note_sync() {
    std::lock_guard lock(mutex_);
    ++syncs_;
    synced_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable synced_;
  std::uint64_t syncs_ = 0;
};

// A standard-mode commit is handed to the operating system at once and
// synced later by the WAL's own timer: nothing here asks for a sync, yet one
// happens and leaves nothing unsynced.
TEST_F(DurableOpen, StandardModeCommitsAreSyncedByTheWalTimer) {
  auto watch = std::make_shared<WalSyncWatch>(new_object_backend(BackendChoice::LocalDirectory, root_));
  OpenedRuntime rt = open(false, watch);
  const std::uint64_t before = watch->syncs();
  CommitReceipt r = put(*rt.runtime, main_branch(), "a", "1");
  EXPECT_EQ(r.durability, Durability::Standard);
  auto unsynced = [&]() {
    // The WAL takes its own mutex under the runtime's, as a commit does.
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    return locked.durable()->wal->with_service(
        [](WalService& s) { return s.unsynced_bytes + s.append_buffer.size(); });
  };
  EXPECT_GT(std::filesystem::file_size(wal_file()), 36u);
  watch->wait_for_syncs_past(before);
  // The timer settles its counters once the sync is back, under the lock.
  wait_until([&] { return unsynced() == 0; });
}

// Holds the WAL timer in its segment syncs, one hold at a time, for a test
// to act while the timer is between its capture and its sync. The test's own
// thread (its commits, checkpoints and close) is never held.
class WalTimerSyncGate final : public ForwardingBackend {
 public:
  explicit WalTimerSyncGate(BackendHandle inner)
      : ForwardingBackend(std::move(inner)), test_thread_(std::this_thread::get_id()) {}

  std::expected<std::unique_ptr<ObjectAppender>, BackendError> open_append(const ObjectName& n,
                                                                           std::uint64_t start) override {
    auto opened = inner().open_append(n, start);
    if (!opened || !*opened || !n.text().starts_with("wal/")) return opened;
    return std::make_unique<Gated>(std::move(*opened), n, *this);
  }

  // The timer's next sync of a segment waits in the gate until `release`.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // The segment the timer waits to sync, once it does.
  ObjectName wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_.has_value(); });
    return *held_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_.reset();
    changed_.notify_all();
  }

 private:
  class Gated final : public ObjectAppender {
   public:
    Gated(std::unique_ptr<ObjectAppender> inner, ObjectName object, WalTimerSyncGate& gate)
        : inner_(std::move(inner)), object_(std::move(object)), gate_(gate) {}
    std::expected<Append, BackendError> append(BytesView bytes) override { return inner_->append(bytes); }
    std::expected<void, BackendError> sync() override {
      gate_.hold_if_armed(object_);
      return inner_->sync();
    }
    std::expected<Named, BackendError> still_named() override { return inner_->still_named(); }
    std::expected<void, BackendError> reserve(std::uint64_t from, std::uint64_t to, Space space) override {
      return inner_->reserve(from, to, space);
    }
    std::expected<void, BackendError> cut(std::uint64_t size) override { return inner_->cut(size); }

   private:
    std::unique_ptr<ObjectAppender> inner_;
    ObjectName object_;
    WalTimerSyncGate& gate_;
  };

  void hold_if_armed(const ObjectName& object) {
    if (std::this_thread::get_id() == test_thread_) return;
    std::unique_lock lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    held_ = object;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_.has_value(); });
  }

  const std::thread::id test_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  std::optional<ObjectName> held_;
};

// The timer captures the active segment's unsynced appends, and before its
// sync runs a checkpoint seals that segment without a sync (the next one is
// prepared) and its truncation deletes it. The records were in the
// checkpoint, so nothing was lost: the timer's sync finding the segment gone
// must not stand as a failure that refuses the commits after it, and the
// next tick syncs the new active segment.
TEST_F(DurableOpen, ASegmentTruncatedUnderTheTimersSyncDoesNotHaltTheLog) {
  auto gate = std::make_shared<WalTimerSyncGate>(new_object_backend(BackendChoice::LocalDirectory, root_));
  std::map<std::string, std::string> acknowledged;
  {
    OpenedRuntime rt = open(false, gate);
    auto unsynced = [&]() {
      LockedRuntime locked = rt.runtime->shell()->runtime->lock();
      return locked.durable()->wal->with_service(
          [](WalService& s) { return s.unsynced_bytes + s.unsynced_records + s.append_buffer.size(); });
    };
    auto put_acknowledged = [&](const std::string& key, const std::string& value) {
      auto done = commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b(key), b(value))}));
      ASSERT_TRUE(done) << "putting " << key << ": " << done.error().message();
      acknowledged[key] = value;
    };
    wait_until([&] { return unsynced() == 0; });
    gate->arm();
    put_acknowledged("a", "1");
    const ObjectName captured = gate->wait_held();

    MaintenanceRequest checkpoint;
    checkpoint.kind = MaintenanceRequestKind::Checkpoint;
    auto report = run_maintenance(*rt.runtime, checkpoint);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_TRUE(report->checkpoint_published);
    auto gone = gate->object_metadata(captured);
    ASSERT_FALSE(gone.has_value()) << captured.text() << " was not truncated";
    ASSERT_EQ(gone.error().kind(), BackendErrorKind::NotFound);

    // The held sync now finds its segment gone; the timer's next sync is
    // held in turn, so the commit below comes after the first one's outcome.
    gate->arm();
    gate->release();
    (void)gate->wait_held();
    put_acknowledged("b", "2");
    gate->release();
    put_acknowledged("c", "3");
    wait_until([&] { return unsynced() == 0; });
    close(rt);
  }
  OpenedRuntime rt = open(false);
  for (const auto& [key, value] : acknowledged) EXPECT_EQ(value_at(*rt.runtime, main_branch(), key), value) << key;
  close(rt);
}

TEST_F(DurableOpen, MissingCatalogOfALoggedBranchFailsTheOpen) {
  {
    OpenedRuntime rt = open();
    ASSERT_TRUE(create_branch(*rt.runtime, branch_of(0x22)));
    put(*rt.runtime, branch_of(0x22), "a", "1");
    close(rt);
  }
  std::filesystem::remove(root_ / "manifest" / "branch-catalog.object@");
  auto refused = try_open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageApiError::RecoveryDegraded>()) << refused.error().message();
  EXPECT_NE(refused.error().message().find("unknown branch"), std::string::npos) << refused.error().message();
}

TEST_F(DurableOpen, TableManifestsAreSkippedWhenStaleAndRefusedOtherwise) {
  const BranchId side = branch_of(0x22);
  {
    OpenedRuntime rt = open();
    put(*rt.runtime, main_branch(), "a", "1");
    put(*rt.runtime, main_branch(), "b", "2");
    ASSERT_TRUE(create_branch(*rt.runtime, side));  // created at version 2
    close(rt);
  }
  auto manifest_with_table_ending_at = [&](std::uint64_t last) {
    TableManifest m;
    m.branch_id = side;
    m.manifest_sequence = 1;
    TableManifestEntry t;
    t.table_identity = "t1";
    t.table_object = "tables/" + side.to_string() + "/l0000/o1";
    t.byte_count = 100;
    t.row_count = 1;
    t.data_block_count = 1;
    t.commit_first = 1;
    t.commit_last = last;
    t.physical_first = t.physical_last = t.internal_first = t.internal_last = b("k");
    m.levels.push_back(TableManifestLevel{0, {t}});
    return m;
  };
  // Tables of an earlier branch of the id: ignored.
  auto published = publish_branch_table_manifest(*backend_, side, manifest_with_table_ending_at(2));
  ASSERT_TRUE(published) << published.error().message();
  { OpenedRuntime rt = open(); }
  // Tables this build cannot install: the open refuses rather than drop them.
  ASSERT_TRUE(publish_branch_table_manifest(*backend_, side, manifest_with_table_ending_at(3)));
  auto refused = try_open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageApiError::RecoveryDegraded>()) << refused.error().message();
}

TEST_F(DurableOpen, SegmentsRotateAndEveryOneIsReplayed) {
  segment_size_ = 4096;
  {
    OpenedRuntime rt = open();
    for (int i = 0; i < 200; ++i) put(*rt.runtime, main_branch(), "k" + std::to_string(i), std::string(40, 'x'));
    abandon(rt);  // a close would checkpoint and truncate the log
  }
  ASSERT_TRUE(std::filesystem::exists(wal_file(3)));
  {
    OpenedRuntime rt = open();
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k" + std::to_string(i)), std::string(40, 'x'));
    }
    EXPECT_EQ(put(*rt.runtime, main_branch(), "after", "1").commit_version.value, 201u);
    abandon(rt);  // a close would checkpoint and truncate the log
  }
  // A sealed segment removed from outside: the watermark notices the loss.
  std::filesystem::remove(wal_file(1));
  auto refused = try_open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageApiError::RecoveryDegraded>()) << refused.error().message();
}

// Many rotations while committers run and the next segment is prepared
// beside them (as the WAL timer does): most rotations then leave the old
// segment unsynced. A stop without close (the process killed) and a close
// both reopen with exactly what was committed.
TEST_F(DurableOpen, RotationsUnderLoadReadBackAfterAKillAndAfterClose) {
  segment_size_ = 8192;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  const std::string value(300, 'v');
  auto key = [](int t, int i) { return "t" + std::to_string(t) + "-" + std::to_string(i); };
  auto sealed_without_sync = [&]() {
    int sealed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "meta" / "wal")) {
      if (entry.file_size() == kWalSealPlaceholderLen + kWalSealEntryLen) ++sealed;
    }
    return sealed;
  };
  auto expect_all = [&](const StorageRuntime& runtime) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(value_at(runtime, main_branch(), key(t, i)), value) << key(t, i);
    }
  };
  {
    OpenedRuntime rt = open();
    DurableWalAdapter* wal = rt.runtime->shell()->runtime->lock().durable()->wal.get();
    std::atomic<bool> stop{false};
    std::thread preparer([&]() {
      while (!stop.load()) {
        (void)wal->prepare_next_segment();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t]() {
        for (int i = 0; i < kPerThread; ++i) {
          auto r = commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b(key(t, i)), b(value))}));
          ASSERT_TRUE(r) << r.error().message();
          if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    stop = true;
    preparer.join();
    abandon(rt);
  }
  EXPECT_GT(sealed_without_sync(), 3);
  {
    OpenedRuntime rt = open();
    expect_all(*rt.runtime);
    put(*rt.runtime, main_branch(), "after", "1");
    close(rt);
  }
  OpenedRuntime rt = open();
  expect_all(*rt.runtime);
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "after"), "1");
}

// A next segment prepared but never rotated into: the open after a kill
// finds the active segment unsealed before an empty one and seals it where
// it ends; nothing is lost and later commits go to the prepared segment.
TEST_F(DurableOpen, PreparedSegmentLeftByAKillIsTakenOverByTheNextOpen) {
  segment_size_ = 8192;
  const std::string value(300, 'v');
  {
    OpenedRuntime rt = open();
    for (int i = 0; i < 16; ++i) put(*rt.runtime, main_branch(), "k" + std::to_string(i), value);
    DurableWalAdapter* wal = rt.runtime->shell()->runtime->lock().durable()->wal.get();
    auto prepared = wal->prepare_next_segment();
    ASSERT_TRUE(prepared && *prepared);
    put(*rt.runtime, main_branch(), "k16", value);
    abandon(rt);
  }
  ASSERT_TRUE(std::filesystem::exists(wal_file(2)));
  EXPECT_EQ(std::filesystem::file_size(wal_file(2)), kWalSegmentHeaderLen);
  {
    OpenedRuntime rt = open();
    for (int i = 0; i <= 16; ++i) EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k" + std::to_string(i)), value);
    EXPECT_EQ(rt.runtime->shell()->runtime->lock().durable()->wal->active_segment_id(), 2u);
    put(*rt.runtime, main_branch(), "after", "1");
    abandon(rt);
  }
  OpenedRuntime rt = open();
  for (int i = 0; i <= 16; ++i) EXPECT_EQ(value_at(*rt.runtime, main_branch(), "k" + std::to_string(i)), value);
  EXPECT_EQ(value_at(*rt.runtime, main_branch(), "after"), "1");
  close(rt);
}

// A commit in the log whose rows its branch refused (recorded in the
// unresolved durable gate as the commit path records it) blocks every later
// commit and the clean close; the runtime keeps its writer lock, so no other
// opener can start from a log whose end is not settled. Resolving the record
// lets the same close finish, and the next open replays the logged commit.
TEST_F(DurableOpen, UnresolvedDurableCommitRefusesTheCleanClose) {
  OpenedRuntime rt = open();
  const CommitReceipt first = put(*rt.runtime, main_branch(), "a", "1");
  auto record = unresolved_durable_not_applied(
      CommitFacts{std::nullopt, main_branch(), CommitVersion{first.commit_version.value + 1}, first.timestamp},
      Durability::Standard, "branch state rejected durable commit rows after WAL append");
  ASSERT_TRUE(record.has_value()) << record.error().message();
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    ASSERT_TRUE(record_unresolved_durable_commit(locked.core().gate, *record).has_value());
  }
  auto refused_commit = commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b("b"), b("2"))}));
  ASSERT_FALSE(refused_commit);
  EXPECT_NE(refused_commit.error().message().find("durable commit must be replayed or reconciled first"),
            std::string::npos)
      << refused_commit.error().message();

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto closed = close_runtime(*rt.runtime);
    ASSERT_FALSE(closed.has_value()) << "attempt " << attempt;
    const auto* lower = closed.error().get_if<StorageApiError::LowerLayer>();
    ASSERT_NE(lower, nullptr) << closed.error().message();
    const auto* source = error_as<LifecycleError>(lower->source.get());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->code(), "failed_precondition.lifecycle.close");
    const auto* refused = source->get_if<LifecycleError::CloseFailed>();
    ASSERT_NE(refused, nullptr) << source->message();
    EXPECT_EQ(refused->reason.view(), "unresolved durable commit prevents clean close");
    EXPECT_EQ(rt.runtime->kind(), RuntimeKind::Durable);
    auto second = try_open();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<StorageApiError::WriterLockHeld>()) << second.error().message();
  }
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    ASSERT_TRUE(clear_unresolved_durable_commit(locked.core().gate, *record).has_value());
  }
  close(rt);
  OpenedRuntime again = open();
  EXPECT_EQ(value_at(*again.runtime, main_branch(), "a"), "1");
  close(again);
}

// A commit still holding its branch guard when the close quiesces commits
// makes the close time out, retryably; once the commit is done the same
// close finishes.
TEST_F(DurableOpen, ACommitInFlightMakesTheCloseTimeOut) {
  OpenedRuntime rt = open();
  (void)put(*rt.runtime, main_branch(), "a", "1");
  std::optional<BranchCommitGuard> in_flight;
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    auto guard = acquire_branch_commit_guard(locked.core().guards, main_branch(), 0);
    ASSERT_TRUE(guard) << guard.error().message();
    in_flight.emplace(std::move(*guard));
  }
  auto closed = close_runtime(*rt.runtime);
  ASSERT_FALSE(closed);
  const auto* lower = closed.error().get_if<StorageApiError::LowerLayer>();
  ASSERT_NE(lower, nullptr) << closed.error().message();
  const auto* source = error_as<LifecycleError>(lower->source.get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->code(), "failed_precondition.lifecycle.close_timeout");
  const auto* timeout = source->get_if<LifecycleError::CloseTimeout>();
  ASSERT_NE(timeout, nullptr) << source->message();
  EXPECT_EQ(timeout->reason.view(), "commit quiesce unavailable");
  EXPECT_EQ(timeout->phase, ClosePhase::QuiesceCommits);
  in_flight.reset();
  close(rt);
  OpenedRuntime again = open();
  EXPECT_EQ(value_at(*again.runtime, main_branch(), "a"), "1");
  close(again);
}

// A close that finds its single-writer lock already gone does not claim a
// clean end: another opener may have begun meanwhile.
TEST_F(DurableOpen, ACloseWithoutItsWriterLockFails) {
  OpenedRuntime rt = open();
  (void)put(*rt.runtime, main_branch(), "a", "1");
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    ASSERT_NE(locked.durable(), nullptr);
    locked.durable()->writer_lock.reset();
  }
  auto closed = close_runtime(*rt.runtime);
  ASSERT_FALSE(closed);
  const auto* lower = closed.error().get_if<StorageApiError::LowerLayer>();
  ASSERT_NE(lower, nullptr) << closed.error().message();
  const auto* source = error_as<LifecycleError>(lower->source.get());
  ASSERT_NE(source, nullptr);
  const auto* failed = source->get_if<LifecycleError::CloseFailed>();
  ASSERT_NE(failed, nullptr) << source->message();
  EXPECT_EQ(failed->reason.view(), "writer guard was already released before close completed");
}

// A flush and a compaction queued for a branch that is deleted before they
// run end canceled with a note; neither fails nor touches the health.
TEST_F(DurableOpen, TasksOfABranchDeletedAfterEnqueueAreCanceled) {
  OpenedRuntime rt = open();
  const BranchId branch = branch_of(0x33);
  ASSERT_TRUE(create_branch(*rt.runtime, branch));
  (void)put(*rt.runtime, branch, "a", "1");
  BranchOperationRequest remove;
  remove.kind = BranchOperationKind::Delete;
  remove.branch_id = branch;
  ASSERT_TRUE(branch_operation(*rt.runtime, remove));
  {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    for (const MaintenanceTaskRequest& task : {new_flush_task(branch), new_compaction_task(branch, 0)}) {
      const MaintenancePassReport report =
          run_durable_maintenance_task(*locked.durable(), locked.core(), task, nullptr, {});
      EXPECT_EQ(report.outcome, MaintenanceOutcome::Canceled);
      ASSERT_TRUE(pass_note(report));
      EXPECT_EQ(*pass_note(report), "maintenance target branch was deleted after enqueue");
    }
    EXPECT_EQ(locked.core().health.kind, RecoveryHealth::Kind::Healthy);
  }
  close(rt);
}

// Every capability the durable runtime relies on is asked of the backend
// before the writer lock is taken: a backend without one is refused with the
// capability named, the directory stays untouched, and the same directory
// opens over the real backend afterwards.
TEST_F(DurableOpen, ABackendLackingAUsedCapabilityIsRefusedBeforeTheLock) {
  using C = BackendCapability;
  const std::string required =
      "required read_object, read_range, write_object, delete_object, list_prefix, object_metadata, "
      "append_object, durable_publish, durable_sync, single_writer_lock";
  struct Case {
    CapabilityMask hidden;
    std::vector<C> missing;
    std::string text;
  };
  const std::vector<Case> cases = {
      {capability_bit(C::ReadObject), {C::ReadObject}, "missing read_object"},
      {capability_bit(C::ReadRange), {C::ReadRange}, "missing read_range"},
      {capability_bit(C::WriteObject), {C::WriteObject}, "missing write_object"},
      {capability_bit(C::DeleteObject), {C::DeleteObject}, "missing delete_object"},
      {capability_bit(C::ListPrefix), {C::ListPrefix}, "missing list_prefix"},
      {capability_bit(C::ObjectMetadata), {C::ObjectMetadata}, "missing object_metadata"},
      {capability_bit(C::AppendObject), {C::AppendObject}, "missing append_object"},
      {capability_bit(C::DurablePublish), {C::DurablePublish}, "missing durable_publish"},
      {capability_bit(C::DurableSync), {C::DurableSync}, "missing durable_sync"},
      {capability_bit(C::SingleWriterLock), {C::SingleWriterLock}, "missing single_writer_lock"},
      {capability_bit(C::SingleWriterLock) | capability_bit(C::ReadRange),
       {C::ReadRange, C::SingleWriterLock},
       "missing read_range, single_writer_lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto backend =
        std::make_shared<MaskedCapabilityBackend>(new_object_backend(BackendChoice::LocalDirectory, root_), c.hidden);
    auto plan = durable_open_plan(options());
    ASSERT_TRUE(plan) << plan.error().message();
    auto assembled = assemble_durable_runtime(*plan, backend);
    ASSERT_FALSE(assembled);
    const auto* mismatch = assembled.error().get_if<LifecycleError::CapabilityMismatch>();
    ASSERT_NE(mismatch, nullptr) << assembled.error().message();
    EXPECT_EQ(mismatch->missing, c.missing);
    EXPECT_EQ(mismatch->storage_mode, StorageMode::DurableLocalStandard);
    EXPECT_EQ(assembled.error().code(), "failed_precondition.lifecycle.capability");
    EXPECT_EQ(assembled.error().message(),
              "storage capability mismatch for durable-local-standard: " + required + "; " + c.text);

    auto opened = try_open(false, backend);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<StorageApiError::UnsupportedCapability>()) << opened.error().message();
    EXPECT_EQ(opened.error().code(), "unsupported.storage_api.capability");
    EXPECT_TRUE(std::filesystem::is_empty(root_)) << "nothing written, no lock taken";
  }
  // Capabilities the local runtime never uses may be missing.
  auto spare = std::make_shared<MaskedCapabilityBackend>(
      new_object_backend(BackendChoice::LocalDirectory, root_),
      capability_bit(C::ConditionalCreate) | capability_bit(C::ConditionalUpdate) | capability_bit(C::Lease) |
          capability_bit(C::ConsistentList) | capability_bit(C::DurableLink));
  OpenedRuntime rt = open(true, spare);
  ASSERT_TRUE(rt.runtime);
  put(*rt.runtime, main_branch(), "k", "v");
  close(rt);
  OpenedRuntime again = open();
  EXPECT_EQ(value_at(*again.runtime, main_branch(), "k"), "v");
  close(again);
}

// The open reads the admission switch once: the runtime opened under
// VELMOR_ADMISSION=legacy keeps the soft-ratio throttle after the variable
// changes, and the next open reads it afresh.
TEST_F(DurableOpen, TheAdmissionSwitchIsReadOnceAtOpen) {
  const char* before = std::getenv("VELMOR_ADMISSION");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  auto mode_of = [](const OpenedRuntime& rt) {
    auto shell = rt.runtime->shell();
    return with_runtime_parts(*shell, [](DurableRuntime* durable, CacheRuntime&) {
      return std::pair{durable->admission, durable->throttle.mode};
    });
  };
  ::setenv("VELMOR_ADMISSION", "legacy", 1);
  OpenedRuntime legacy = open();
  ::unsetenv("VELMOR_ADMISSION");
  EXPECT_EQ(mode_of(legacy), std::pair(AdmissionSwitch::Off, ThrottleMode::SoftRatio));
  put(*legacy.runtime, main_branch(), "k", "v");
  EXPECT_EQ(mode_of(legacy), std::pair(AdmissionSwitch::Off, ThrottleMode::SoftRatio));
  close(legacy);
  ::setenv("VELMOR_ADMISSION", "Legacy", 1);
  OpenedRuntime on = open();
  EXPECT_EQ(mode_of(on), std::pair(AdmissionSwitch::On, ThrottleMode::Adaptive));
  EXPECT_EQ(value_at(*on.runtime, main_branch(), "k"), "v");
  close(on);
  if (saved) {
    ::setenv("VELMOR_ADMISSION", saved->c_str(), 1);
  } else {
    ::unsetenv("VELMOR_ADMISSION");
  }
}

TEST(StoragePlan, EachModeGetsItsPolicyAndClasses) {
  struct Case {
    OpenMode mode;
    StoragePolicy policy;
    std::uint8_t durability_class;
    std::size_t required;
  };
  const Case cases[] = {
      {OpenMode::Cache, StoragePolicy::Volatile, 2, 5},
      {OpenMode::DurableLocalStandard, StoragePolicy::DurableLocal, 0, 10},
      {OpenMode::DurableLocalAlways, StoragePolicy::DurableLocal, 1, 10},
  };
  const CapabilityMask all = (CapabilityMask{1} << kBackendCapabilityCount) - 1;
  for (const Case& c : cases) {
    OpenOptions o;
    o.mode = c.mode;
    o.memory_budget = 64ull << 20;
    auto facts = derive_storage_budget(o);
    ASSERT_TRUE(facts) << facts.error().message();
    auto plan = plan_storage_for_backend(*facts, all);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->storage_policy, c.policy);
    EXPECT_EQ(plan->durability_class, c.durability_class);
    EXPECT_EQ(plan->publish_class, 2);
    EXPECT_EQ(plan->required.size(), c.required);
    EXPECT_TRUE(plan->missing.empty());
    EXPECT_EQ(plan->backend_capabilities, all);
  }
}

// Only a drain refused the commit quiesce becomes a close timeout.
TEST(CloseDrainError, OnlyAQuiesceRefusalBecomesATimeout) {
  const LifecycleError quiesce = lifecycle_error_from_commit_error(
      CommitRuntimeError{CommitRuntimeError::CommitQuiesceUnavailable{"commit quiesce is already active"}});
  const LifecycleError mapped = close_drain_error(quiesce);
  const auto* timeout = mapped.get_if<LifecycleError::CloseTimeout>();
  ASSERT_NE(timeout, nullptr) << mapped.message();
  EXPECT_EQ(timeout->reason.view(), "commit quiesce unavailable during maintenance drain");
  EXPECT_EQ(mapped.code(), "failed_precondition.lifecycle.close_timeout");
  const LifecycleError others[] = {
      LifecycleError{LifecycleError::MaintenanceTaskFailed{"flush failed"}},
      lifecycle_error_from_commit_error(CommitRuntimeError{CommitRuntimeError::CommitConflict{}}),
  };
  for (const LifecycleError& e : others) EXPECT_EQ(close_drain_error(e).code(), e.code());
}

TEST(DurableLegacyLayout, RegularFilesOnlyAreRefused) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmor-legacy-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  EXPECT_TRUE(reject_legacy_layout(dir));
  std::filesystem::create_directory(dir / "MANIFEST");
  EXPECT_TRUE(reject_legacy_layout(dir));
  std::ofstream(dir / "velmor.toml") << "x";
  auto refused = reject_legacy_layout(dir);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StorageApiError::IncompatibleLayout>());
  std::filesystem::remove_all(dir);
}

// The active WAL segment deleted from outside while the database runs: the
// timer's sync finds the segment it syncs gone, and since that segment is
// still the one commits append to (no checkpoint sealed it), the loss stands
// as a failure. Every commit after it is refused instead of acknowledged
// into a file no reopen reads, whichever of the timer or a direct sync met
// the loss first.
TEST_F(DurableOpen, TheActiveSegmentDeletedUnderARunningLogRefusesLaterCommits) {
  OpenedRuntime rt = open(false);
  DurableWalAdapter* wal = nullptr;
  auto unsynced = [&]() {
    LockedRuntime locked = rt.runtime->shell()->runtime->lock();
    wal = locked.durable()->wal.get();
    return locked.durable()->wal->with_service(
        [](WalService& s) { return s.unsynced_bytes + s.unsynced_records + s.append_buffer.size(); });
  };
  put(*rt.runtime, main_branch(), "a", "1");
  wait_until([&] { return unsynced() == 0; });
  ASSERT_TRUE(std::filesystem::remove(wal_file()));
  // Appended through the segment's open handle, so it is acknowledged; the
  // sync after it is the first to see the segment gone.
  auto appended = commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b("b"), b("2"))}));
  ASSERT_TRUE(appended) << appended.error().message();
  // The timer may be syncing meanwhile: this sync then captures the same
  // unsynced appends and meets the same loss.
  auto synced = wal->sync_if_due(WalClock::time_point::max());
  ASSERT_FALSE(synced && unsynced() == 0) << "a sync of the deleted active segment succeeded";
  auto refused = commit_batch(*rt.runtime, batch(main_branch(), {CommitMutation::put(space(), b("c"), b("3"))}));
  ASSERT_FALSE(refused) << "a commit was acknowledged after its segment was deleted";
  // The log is halted, as after any failed sync of the active segment.
  EXPECT_NE(refused.error().message().find("halted"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(close_runtime(*rt.runtime).has_value()) << "the close promised a log that was deleted";
}

}  // namespace
}  // namespace velmor::storage
