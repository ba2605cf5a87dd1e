// A durable database whose table objects cannot be written (the disk is
// full, the directory refuses writes, the device keeps failing): commits
// held back for the memory a flush would free fail within bounded time with
// the cause in their error, nothing acknowledged is lost, and once the fault
// is lifted the database takes writes again and reopens with every
// acknowledged commit.

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "durable_test_support.h"
#include "forwarding_backend.h"
#include "runtime_fixture.h"
#include "storage/backend/directory_files.h"
#include "storage/base/storage_error.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Forwards to the directory backend; while a fault is set, every write or
// publication of an object under "tables/" fails with it, as the operating
// system would answer (the message names the file and the OS reason). The
// maintenance threads publish too, so the fault is guarded.
class TableFaultBackend final : public ForwardingBackend {
 public:
  TableFaultBackend(BackendHandle inner, std::filesystem::path root)
      : ForwardingBackend(std::move(inner)), root_(std::move(root)) {}

  // `err` 0 lifts the fault.
  void fail_table_writes(int err) {
    std::lock_guard lock(mutex_);
    errno_ = err;
  }
  int refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }

  std::expected<BackendMetadata, BackendError> write_object(const ObjectName& n, BytesView b) override {
    if (auto fault = fault_for(n)) return std::unexpected(std::move(*fault));
    return inner().write_object(n, b);
  }
  std::expected<PublishOutcome, PublishError> publish_object(const ObjectName& n, BytesView b,
                                                             PublishMode mode) override {
    if (auto fault = fault_for(n)) {
      return std::unexpected(PublishError(n, PublishErrorKind::FailedBeforeVisibility, std::move(*fault)));
    }
    return inner().publish_object(n, b, mode);
  }

 private:
  std::optional<BackendError> fault_for(const ObjectName& n) {
    std::lock_guard lock(mutex_);
    if (errno_ == 0 || !n.text().starts_with("tables/")) return std::nullopt;
    ++refused_;
    return directory::errno_error(errno_, (root_ / (n.text() + ".object@")).string());
  }

  std::filesystem::path root_;
  std::mutex mutex_;
  int errno_ = 0;
  int refused_ = 0;
};

std::string fault_key(int i) { return numbered_key(i); }
std::string fault_value(int i) { return round_value(i % 7, i) + std::string(7000, 'x'); }

class StorageFaults : public DurableDirectoryTest {
 protected:
  std::shared_ptr<TableFaultBackend> faulty() {
    return std::make_shared<TableFaultBackend>(new_object_backend(BackendChoice::LocalDirectory, root_), root_);
  }

  // Puts keys from `first` on until a commit fails or `count` succeeded;
  // records what was acknowledged and returns the first failure.
  std::optional<StorageApiError> write_until_refused(const StorageRuntime& rt, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      auto r = commit_batch(rt, batch(main_branch(), {CommitMutation::put(space(), b(fault_key(i)), b(fault_value(i)))}));
      if (!r) return std::move(r.error());
      acknowledged_[i] = fault_value(i);
    }
    return std::nullopt;
  }

  void expect_every_acknowledged(const StorageRuntime& rt) {
    int wrong = 0;
    for (const auto& [i, v] : acknowledged_) {
      if (value_at(rt, main_branch(), fault_key(i)) != v && ++wrong < 5) ADD_FAILURE() << fault_key(i) << " lost";
    }
    EXPECT_EQ(wrong, 0) << "of " << acknowledged_.size() << " acknowledged commits";
  }

  std::map<int, std::string> acknowledged_;
};

struct Fault {
  int err;
  std::string_view os_reason;
};

class StorageFaultCases : public StorageFaults, public ::testing::WithParamInterface<bool> {
 protected:
  // Inline maintenance (a manual clock) or worker threads (the real one).
  OpenOptions options() const {
    OpenOptions o = durable_options(4ull << 20);
    if (GetParam()) {
      o.background_inline = 0;
      o.background_worker_count = 4;
    }
    return o;
  }
};

TEST_P(StorageFaultCases, HeldCommitsFailWithTheCauseAndEveryAcknowledgedCommitSurvives) {
  for (const Fault fault : {Fault{ENOSPC, "No space left on device"}, Fault{EACCES, "Permission denied"},
                            Fault{EIO, "Input/output error"}}) {
    SCOPED_TRACE(fault.os_reason);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    acknowledged_.clear();
    auto backend = faulty();
    {
      OpenedRuntime rt = open_durable(options(), backend);
      ASSERT_FALSE(write_until_refused(*rt.runtime, 0, 300)) << "flushes work before the fault";
      backend->fail_table_writes(fault.err);
      const std::optional<StorageApiError> refused = write_until_refused(*rt.runtime, 300, 5000);
      ASSERT_TRUE(refused.has_value()) << "a commit waiting for a flush that cannot be written must fail";
      EXPECT_GT(backend->refused(), 0);
      const std::string chain = error_chain_text(*refused);
      EXPECT_NE(chain.find(fault.os_reason), std::string::npos) << chain;
      EXPECT_NE(chain.find((root_ / "tables").string()), std::string::npos) << chain;
      EXPECT_NE(refused->code().find("storage_api"), std::string::npos);
      // A further commit never waits on the flush that cannot be written:
      // it fails the same way, or it fits what the budget still admits (a
      // slow run may have had memory given back meanwhile).
      if (const auto again = write_until_refused(*rt.runtime, 100000, 1)) {
        EXPECT_NE(error_chain_text(*again).find(fault.os_reason), std::string::npos) << error_chain_text(*again);
      }
      expect_every_acknowledged(*rt.runtime);

      // Lifted: the next commit goes through once the flush is written.
      backend->fail_table_writes(0);
      ASSERT_FALSE(write_until_refused(*rt.runtime, 200000, 50)) << "writes go on once the fault is lifted";
      close_durable(rt);
    }
    OpenedRuntime reopened = open_durable(options());
    expect_every_acknowledged(*reopened.runtime);
    close_durable(reopened);
  }
}

INSTANTIATE_TEST_SUITE_P(Maintenance, StorageFaultCases, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WorkerThreads" : "Inline"; });

// A stop without close while the fault holds: the log has every
// acknowledged commit, and the next open (the fault gone) replays them.
TEST_F(StorageFaults, AStopWhileFlushesFailLosesNothingAcknowledged) {
  auto backend = faulty();
  {
    OpenedRuntime rt = open_durable(durable_options(4ull << 20), backend);
    backend->fail_table_writes(ENOSPC);
    ASSERT_TRUE(write_until_refused(*rt.runtime, 0, 5000).has_value());
    rt = OpenedRuntime{};
  }
  OpenedRuntime reopened = open_durable(durable_options(4ull << 20));
  expect_every_acknowledged(*reopened.runtime);
  close_durable(reopened);
}

}  // namespace
}  // namespace velmor::storage
