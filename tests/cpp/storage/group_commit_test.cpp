// Group commit on an "always" database: committers that take turns above
// storage (as the Python handle's executor mutex makes them) and wait for
// their sync after their turn share one sync. A file layer under the
// directory backend holds the log's first sync until the other committers
// have appended behind it, so the interleaving is forced, not hoped for.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "durable_test_support.h"
#include "runtime_fixture.h"
#include "storage/api/durability_point.h"
#include "storage/api/maintenance_requests.h"
#include "storage/api/maintenance_status.h"
#include "storage/backend/file_io.h"
#include "storage/sync/deferred_sync.h"
#include "wait_until.h"

namespace velmor::storage {
namespace {

using namespace std::chrono_literals;
using testing::b;
using testing::main_branch;
using testing::space;

// Counts the data syncs of WAL segment files and remembers, per file, where
// its written bytes end and how far its last successful sync reached. Each
// arm applies to one later WAL sync, in order: it fails with EIO, or waits
// (holding no lock a write needs) until a release lets it go and then syncs,
// or fails once let go.
class WalSyncGate final : public FileIo {
 public:
  WalSyncGate() { previous_ = exchange_file_io(this); }
  ~WalSyncGate() override { exchange_file_io(previous_); }

  ssize_t write(int fd, const void* data, std::size_t length) override {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const ssize_t n = ::write(fd, data, length);
    note_written(fd, at, n);
    return n;
  }
  ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
    const ssize_t n = ::pwrite(fd, data, length, offset);
    note_written(fd, offset, n);
    return n;
  }
  int fdatasync(int fd) override { return sync(fd, [fd] { return ::fdatasync(fd); }); }
  int fsync(int fd) override { return sync(fd, [fd] { return ::fsync(fd); }); }

  enum class Arm : std::uint8_t { Hold, Fail, HoldThenFail };
  void arm(Arm how) {
    std::lock_guard lock(mutex_);
    armed_.push_back(how);
  }
  // Waits until the `nth` held sync (counted from the gate's start) is being held.
  bool wait_held(std::uint64_t nth = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return holds_begun_ >= nth && holding_ > 0; });
  }
  // Lets one held sync (the next to be held, if none is yet) go on.
  void release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    cv_.notify_all();
  }
  std::uint64_t wal_syncs() const {
    std::lock_guard lock(mutex_);
    return wal_syncs_;
  }
  std::uint64_t synced_end(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = synced_.find(path);
    return found == synced_.end() ? 0 : found->second;
  }
  // Whether `needle` lies in the bytes of a WAL file that a completed sync
  // covered.
  bool synced_holds(const std::string& needle) const {
    std::map<std::string, std::uint64_t> synced;
    {
      std::lock_guard lock(mutex_);
      synced = synced_;
    }
    for (const auto& [path, end] : synced) {
      std::string bytes(end, '\0');
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
      ::close(fd);
      if (n > 0 && bytes.substr(0, static_cast<std::size_t>(n)).find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // The WAL file written last and where its written bytes end.
  std::pair<std::string, std::uint64_t> last_written() const {
    std::lock_guard lock(mutex_);
    auto found = written_.find(last_path_);
    return {last_path_, found == written_.end() ? 0 : found->second};
  }

 private:
  static std::optional<std::string> wal_path(int fd) {
    char target[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    std::string path(target, static_cast<std::size_t>(n));
    if (path.find("/wal/") == std::string::npos) return std::nullopt;
    return path;
  }

  void note_written(int fd, off_t at, ssize_t n) {
    if (n <= 0 || at < 0) return;
    const std::optional<std::string> path = wal_path(fd);
    if (!path) return;
    std::lock_guard lock(mutex_);
    std::uint64_t& end = written_[*path];
    end = std::max(end, static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(n));
    last_path_ = *path;
  }

  template <class Call>
  int sync(int fd, Call&& call) {
    const std::optional<std::string> path = wal_path(fd);
    if (!path) return call();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return call();
    std::uint64_t covers = 0;
    {
      std::unique_lock lock(mutex_);
      if (!armed_.empty()) {
        const Arm how = armed_.front();
        armed_.pop_front();
        if (how == Arm::Fail) {
          errno = EIO;
          return -1;
        }
        ++holds_begun_;
        ++holding_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return releases_ > 0; });
        --releases_;
        --holding_;
        if (how == Arm::HoldThenFail) {
          errno = EIO;
          return -1;
        }
      }
    }
    // What was written before the sync starts is what it makes durable.
    {
      std::lock_guard lock(mutex_);
      covers = written_[*path];
    }
    const int done = call();
    if (done != 0) return done;
    std::lock_guard lock(mutex_);
    ++wal_syncs_;
    std::uint64_t& synced = synced_[*path];
    synced = std::max(synced, covers);
    return 0;
  }

  FileIo* previous_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Arm> armed_;
  std::uint64_t holds_begun_ = 0;
  std::uint64_t holding_ = 0;
  std::uint64_t releases_ = 0;
  std::uint64_t wal_syncs_ = 0;
  std::map<std::string, std::uint64_t> written_;
  std::map<std::string, std::uint64_t> synced_;
  std::string last_path_;
};

std::expected<CommitReceipt, StorageApiError> put_once(const StorageRuntime& rt, const std::string& key) {
  auto batch = validate_commit_batch(main_branch(), {CommitMutation::put(space(), b(key), b("v-" + key))}, {});
  if (!batch) return std::unexpected(std::move(batch.error()));
  return commit_batch(rt, std::move(*batch));
}

class GroupCommit : public DurableDirectoryTest {
 protected:
  OpenOptions options(OpenMode mode = OpenMode::DurableLocalAlways) const {
    return durable_options(64ull << 20, mode);
  }
};

// One committer's turn and its wait, as the Python handle runs a command.
struct Acknowledged {
  std::optional<CommitVersion> version;  // none for a reader
  std::string wal_path;
  std::uint64_t wal_size_at_turn_end = 0;
  std::uint64_t synced_at_ack = 0;
  bool record_synced = false;
  bool ok = false;
  std::string error;
};

TEST_F(GroupCommit, CommitsAppendedDuringASyncShareTheNextAndNoneIsAcknowledgedBeforeItsSync) {
  constexpr int kWriters = 6;
  WalSyncGate gate;
  auto rt = open_durable(options());
  const std::uint64_t syncs_at_open = gate.wal_syncs();

  std::mutex turn;  // the handle's executor mutex
  std::atomic<int> turns_done{0};
  std::vector<int> turn_order;  // under `turn`
  std::vector<Acknowledged> acks(kWriters + 2);
  std::atomic<int> acknowledged{0};

  // Thread i's command: a put (or, for the last, a read of the first put),
  // its turn ended, then the wait for its point.
  auto command = [&](int i, bool reader) {
    storage::DeferredSyncScope deferred;
    std::optional<DurabilityPoint> point;
    Acknowledged& ack = acks[i];
    {
      std::lock_guard hold(turn);
      turn_order.push_back(i);
      if (reader) {
        if (testing::value_at(*rt.runtime, main_branch(), "k0") != "v-k0") ack.error = "the read missed k0";
      } else {
        auto done = put_once(*rt.runtime, "k" + std::to_string(i));
        if (!done) {
          ack.error = done.error().message();
          return;
        }
        ack.version = done->commit_version;
      }
      point = pending_durability(*rt.runtime);
      std::tie(ack.wal_path, ack.wal_size_at_turn_end) = gate.last_written();
    }
    turns_done.fetch_add(1);
    if (!point) {
      ack.error = "no pending point after an unsynced commit was visible";
      return;
    }
    auto synced = await_durability(*point);
    if (!synced) {
      ack.error = synced.error().message();
      return;
    }
    ack.synced_at_ack = gate.synced_end(ack.wal_path);
    // The record the command wrote, or read, is in bytes a sync covered.
    ack.record_synced = gate.synced_holds(reader ? "v-k0" : "v-k" + std::to_string(i));
    ack.ok = true;
    acknowledged.fetch_add(1);
  };

  gate.arm(WalSyncGate::Arm::Hold);
  std::vector<std::thread> threads;
  threads.emplace_back(command, 0, false);
  ASSERT_TRUE(gate.wait_held()) << "the first committer never synced";
  for (int i = 1; i <= kWriters; ++i) threads.emplace_back(command, i, false);
  threads.emplace_back(command, kWriters + 1, true);
  // Every other command has had its turn (the writers appended) while the
  // first sync is still held; none of them may be acknowledged yet.
  testing::wait_until([&] { return turns_done.load() == kWriters + 2; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(acknowledged.load(), 0);
  gate.release();
  for (std::thread& t : threads) t.join();

  std::optional<CommitVersion> last;
  for (int i = 0; i < kWriters + 2; ++i) {
    const Acknowledged& ack = acks[i];
    SCOPED_TRACE("command " + std::to_string(i));
    ASSERT_TRUE(ack.ok) << ack.error;
    // The sync that acknowledged it covered the log as it stood when its
    // turn ended: its own record, and for the reader the put it read.
    EXPECT_GE(ack.synced_at_ack, ack.wal_size_at_turn_end);
    EXPECT_TRUE(ack.record_synced);
  }
  for (int i : turn_order) {
    if (!acks[i].version) continue;
    if (last) {
      EXPECT_GT(*acks[i].version, *last) << "versions follow the order of the turns";
    }
    last = acks[i].version;
  }
  // The held sync, then one for the writers that appended behind it.
  EXPECT_EQ(gate.wal_syncs() - syncs_at_open, 2u);

  close_durable(rt);
  auto reopened = open_durable(options());
  for (int i = 0; i <= kWriters; ++i) {
    EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "k" + std::to_string(i)), "v-k" + std::to_string(i));
  }
  close_durable(reopened);
}

std::string key_of(int thread, int i) {
  char key[32];
  std::snprintf(key, sizeof key, "t%d-%04d", thread, i);
  return key;
}

// Four committers taking turns: each commit's wait returns only once its
// position is durable, and the syncs come fewer than the commits. That last
// part is made certain rather than left to the scheduler: the first thread's
// first sync is held until the three others have each had a turn behind it,
// so their three commits wait together and one sync answers them all.
TEST_F(GroupCommit, FreeRunningCommittersShareSyncs) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  WalSyncGate gate;
  auto rt = open_durable(options());
  const std::uint64_t syncs_at_open = gate.wal_syncs();
  std::mutex turn;
  std::atomic<int> failures{0};
  std::atomic<int> first_turns{0};
  auto committer = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      storage::DeferredSyncScope deferred;
      std::optional<DurabilityPoint> point;
      std::pair<std::string, std::uint64_t> wal;
      {
        std::lock_guard hold(turn);
        if (!put_once(*rt.runtime, key_of(t, i))) {
          failures.fetch_add(1);
          return;
        }
        point = pending_durability(*rt.runtime);
        wal = gate.last_written();
      }
      if (i == 0) first_turns.fetch_add(1);
      // A sync that started after this commit's turn may have covered it
      // already; then nothing is pending. Otherwise the wait must end with
      // the log synced through the commit.
      if (point && !await_durability(*point)) {
        failures.fetch_add(1);
        return;
      }
      if (gate.synced_end(wal.first) < wal.second || !gate.synced_holds("v-" + key_of(t, i))) {
        failures.fetch_add(1);
        return;
      }
    }
  };
  gate.arm(WalSyncGate::Arm::Hold);
  std::vector<std::thread> threads;
  threads.emplace_back(committer, 0);
  ASSERT_TRUE(gate.wait_held()) << "the first commit never synced";
  for (int t = 1; t < kThreads; ++t) threads.emplace_back(committer, t);
  testing::wait_until([&] { return first_turns.load() == kThreads; });
  gate.release();
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  const std::uint64_t syncs = gate.wal_syncs() - syncs_at_open;
  std::printf("%d commits, %llu log syncs\n", kThreads * kPerThread, static_cast<unsigned long long>(syncs));
  EXPECT_LE(syncs, static_cast<std::uint64_t>(kThreads * kPerThread - 2));
  EXPECT_GE(syncs, 1u);
  close_durable(rt);
}

// A commit's turn on the calling thread, as the handle runs it: the put, and
// the point its wait is for.
DurabilityPoint turn_with_put(const testing::OpenedRuntime& rt, const std::string& key) {
  storage::DeferredSyncScope deferred;
  auto done = put_once(*rt.runtime, key);
  EXPECT_TRUE(done.has_value()) << (done ? std::string() : done.error().message());
  auto point = pending_durability(*rt.runtime);
  EXPECT_TRUE(point.has_value());
  return point.value_or(DurabilityPoint{});
}

// The wait for a point on a thread of its own.
struct AwaitedPoint {
  std::atomic<bool> done{false};
  std::optional<std::expected<void, StorageApiError>> result;  // set before `done`
  std::thread thread;

  void start(DurabilityPoint point) {
    thread = std::thread([this, point = std::move(point)] {
      result = await_durability(point);
      done.store(true, std::memory_order_release);
    });
  }
  bool ok() const { return done.load(std::memory_order_acquire) && result && result->has_value(); }
  bool failed() const { return done.load(std::memory_order_acquire) && result && !result->has_value(); }
};

bool done_within(const AwaitedPoint& waiter, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!waiter.done.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A waiter whose commit the sync in flight covers is answered when that
// sync ends, even when a waiter that queued before it needs the next sync:
// it does not wait for that one too.
TEST_F(GroupCommit, AWaiterIsAnsweredByTheSyncThatCoveredIt) {
  WalSyncGate gate;
  auto rt = open_durable(options());
  const std::uint64_t syncs_at_open = gate.wal_syncs();
  const DurabilityPoint a = turn_with_put(rt, "a");
  const DurabilityPoint c = turn_with_put(rt, "c");
  gate.arm(WalSyncGate::Arm::Hold);
  gate.arm(WalSyncGate::Arm::Hold);
  AwaitedPoint wait_a, wait_b, wait_c;
  wait_a.start(a);  // leads: its sync covers a and c
  ASSERT_TRUE(gate.wait_held(1));
  const DurabilityPoint b = turn_with_put(rt, "b");  // after the held sync's capture
  wait_b.start(b);
  std::this_thread::sleep_for(20ms);
  wait_c.start(c);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wait_a.done || wait_b.done || wait_c.done);
  gate.release();
  EXPECT_TRUE(done_within(wait_c, 5000ms)) << "the covered waiter waited for the next sync";
  EXPECT_TRUE(gate.wait_held(2)) << "the uncovered waiter never synced";
  EXPECT_FALSE(wait_b.done.load()) << "answered while its sync is held";
  gate.release();
  for (AwaitedPoint* w : {&wait_a, &wait_b, &wait_c}) w->thread.join();
  EXPECT_TRUE(wait_a.ok());
  EXPECT_TRUE(wait_b.ok());
  EXPECT_TRUE(wait_c.ok());
  EXPECT_TRUE(gate.synced_holds("v-b"));
  EXPECT_EQ(gate.wal_syncs() - syncs_at_open, 2u);
  close_durable(rt);
}

// A sync that fails answers its error to the waiters it was to cover, and a
// waiter whose commit came after its capture is not answered by it: it gets
// an error of its own (the log is halted), never a success without a sync.
TEST_F(GroupCommit, AFailedSyncFailsItsWaitersAndNeverAnswersTheNextGroup) {
  WalSyncGate gate;
  auto rt = open_durable(options());
  const DurabilityPoint a = turn_with_put(rt, "a");
  const DurabilityPoint c = turn_with_put(rt, "c");
  gate.arm(WalSyncGate::Arm::HoldThenFail);
  AwaitedPoint wait_a, wait_b, wait_c;
  wait_a.start(a);
  ASSERT_TRUE(gate.wait_held(1));
  const DurabilityPoint b = turn_with_put(rt, "b");
  wait_b.start(b);
  std::this_thread::sleep_for(20ms);
  wait_c.start(c);
  std::this_thread::sleep_for(20ms);
  const std::uint64_t syncs_before = gate.wal_syncs();
  gate.release();
  for (AwaitedPoint* w : {&wait_a, &wait_b, &wait_c}) w->thread.join();
  for (AwaitedPoint* w : {&wait_a, &wait_b, &wait_c}) {
    ASSERT_TRUE(w->failed());
    EXPECT_TRUE(w->result->error().is<StorageApiError::DurableUncertain>()) << w->result->error().message();
  }
  EXPECT_EQ(gate.wal_syncs(), syncs_before) << "a sync succeeded after the failure";
  EXPECT_FALSE(put_once(*rt.runtime, "after").has_value());
  (void)close_runtime(*rt.runtime);
  rt.runtime.reset();
  auto reopened = open_durable(options());
  EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "after"), "<none>");
  close_durable(reopened);
}

// A close while one waiter's sync is held and another waits behind it: the
// close syncs the log, both waits end (no waiter is left asleep), and what
// they were answered survives a reopen.
TEST_F(GroupCommit, ACloseWhileWaitersWaitAnswersThem) {
  WalSyncGate gate;
  auto rt = open_durable(options());
  const DurabilityPoint a = turn_with_put(rt, "a");
  gate.arm(WalSyncGate::Arm::Hold);
  AwaitedPoint wait_a, wait_b;
  wait_a.start(a);
  ASSERT_TRUE(gate.wait_held(1));
  const DurabilityPoint b = turn_with_put(rt, "b");
  wait_b.start(b);
  std::this_thread::sleep_for(20ms);
  auto closed = close_runtime(*rt.runtime);
  EXPECT_TRUE(closed.has_value());
  gate.release();
  wait_a.thread.join();
  wait_b.thread.join();
  EXPECT_TRUE(wait_a.ok());
  EXPECT_TRUE(wait_b.ok());
  // The close may have checkpointed and removed the segment; the reopen
  // shows what the answers promised.
  rt.runtime.reset();
  auto reopened = open_durable(options());
  EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "a"), "v-a");
  EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "b"), "v-b");
  close_durable(reopened);
}

// Without a scope a commit is synced before it returns, and a "standard"
// database never leaves a point to wait for.
TEST_F(GroupCommit, OnlyScopedAlwaysCommitsLeaveAPoint) {
  {
    WalSyncGate gate;
    auto rt = open_durable(options());
    const std::uint64_t before = gate.wal_syncs();
    ASSERT_TRUE(put_once(*rt.runtime, "plain").has_value());
    EXPECT_EQ(gate.wal_syncs() - before, 1u);
    EXPECT_FALSE(pending_durability(*rt.runtime).has_value());
    close_durable(rt);
  }
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_);
  auto rt = open_durable(options(OpenMode::DurableLocalStandard));
  storage::DeferredSyncScope deferred;
  ASSERT_TRUE(put_once(*rt.runtime, "standard").has_value());
  EXPECT_FALSE(pending_durability(*rt.runtime).has_value());
  close_durable(rt);
}

// A failed sync cannot acknowledge the commits it was to cover, and the log
// takes nothing more until the database is reopened; what was synced before
// it survives.
TEST_F(GroupCommit, AFailedCoveringSyncHaltsTheLog) {
  WalSyncGate gate;
  auto rt = open_durable(options());
  {
    storage::DeferredSyncScope deferred;
    ASSERT_TRUE(put_once(*rt.runtime, "before").has_value());
    auto point = pending_durability(*rt.runtime);
    ASSERT_TRUE(point.has_value());
    ASSERT_TRUE(await_durability(*point).has_value());

    ASSERT_TRUE(put_once(*rt.runtime, "lost").has_value());
    point = pending_durability(*rt.runtime);
    ASSERT_TRUE(point.has_value());
    gate.arm(WalSyncGate::Arm::Fail);
    auto failed = await_durability(*point);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<StorageApiError::DurableUncertain>()) << failed.error().message();
    // Whoever read the unsynced commit cannot be answered either.
    point = pending_durability(*rt.runtime);
    ASSERT_TRUE(point.has_value());
    EXPECT_FALSE(await_durability(*point).has_value());
    EXPECT_FALSE(put_once(*rt.runtime, "after").has_value());
  }
  (void)close_runtime(*rt.runtime);
  rt.runtime.reset();
  auto reopened = open_durable(options());
  EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "before"), "v-before");
  EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "after"), "<none>");
  close_durable(reopened);
}

// Fails the next write to a WAL segment file with EIO, once armed; every
// other call goes to the system as it is.
class WalWriteFailure final : public FileIo {
 public:
  WalWriteFailure() { previous_ = exchange_file_io(this); }
  ~WalWriteFailure() override { exchange_file_io(previous_); }

  void arm() { armed_.store(true); }
  bool fired() const { return fired_.load(); }

  ssize_t write(int fd, const void* data, std::size_t length) override {
    if (fail_if_armed(fd)) return -1;
    return ::write(fd, data, length);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
    if (fail_if_armed(fd)) return -1;
    return ::pwrite(fd, data, length, offset);
  }

 private:
  bool fail_if_armed(int fd) {
    char target[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)).find("/wal/") == std::string_view::npos) {
      return false;
    }
    if (!armed_.exchange(false)) return false;
    fired_.store(true);
    errno = EIO;
    return true;
  }

  FileIo* previous_ = nullptr;
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
};

// The commits a scoped caller waits for stay in the append buffer until its
// sync writes them: a write that fails there is a failed sync as much as a
// failed fsync is. The waiter is told so, and the log takes nothing more, so
// no commit after the failed write is acknowledged over bytes the disk may
// hold only in part; what was synced before it survives a reopen.
TEST_F(GroupCommit, AFailedWriteBeforeTheSyncHaltsTheLog) {
  WalWriteFailure failing;
  auto rt = open_durable(options());
  {
    storage::DeferredSyncScope deferred;
    ASSERT_TRUE(put_once(*rt.runtime, "before").has_value());
    auto point = pending_durability(*rt.runtime);
    ASSERT_TRUE(point.has_value());
    ASSERT_TRUE(await_durability(*point).has_value());

    ASSERT_TRUE(put_once(*rt.runtime, "lost").has_value());
    point = pending_durability(*rt.runtime);
    ASSERT_TRUE(point.has_value());
    failing.arm();
    auto failed = await_durability(*point);
    ASSERT_TRUE(failing.fired()) << "the sync wrote nothing";
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<StorageApiError::DurableUncertain>()) << failed.error().message();
    EXPECT_FALSE(put_once(*rt.runtime, "after").has_value()) << "a commit was taken after the failed write";
    point = pending_durability(*rt.runtime);
    if (point) {
      EXPECT_FALSE(await_durability(*point).has_value());
    }
  }
  (void)close_runtime(*rt.runtime);
  rt.runtime.reset();
  auto reopened = open_durable(options());
  EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "before"), "v-before");
  EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "after"), "<none>");
  close_durable(reopened);
}

// A checkpoint while a waiter's sync is held between its capture and its
// fsync: the checkpoint seals the segment, syncing the waiter's records as
// it does, and truncates it, so the held sync finds its segment gone. The
// records are durable all the same: the waiter is answered success, the log
// goes on taking commits, and a reopen reads them all.
TEST_F(GroupCommit, ASegmentCheckpointedUnderAWaitersSyncAnswersIt) {
  WalSyncGate gate;
  auto rt = open_durable(options());
  const DurabilityPoint a = turn_with_put(rt, "a");
  gate.arm(WalSyncGate::Arm::Hold);
  AwaitedPoint wait_a;
  wait_a.start(a);
  ASSERT_TRUE(gate.wait_held(1));
  MaintenanceRequest checkpoint;
  checkpoint.kind = MaintenanceRequestKind::Checkpoint;
  auto report = run_maintenance(*rt.runtime, checkpoint);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_TRUE(report->checkpoint_published);
  gate.release();
  wait_a.thread.join();
  ASSERT_TRUE(wait_a.done.load());
  EXPECT_TRUE(wait_a.ok()) << wait_a.result->error().message();
  EXPECT_TRUE(put_once(*rt.runtime, "b").has_value()) << "the log was halted";
  close_durable(rt);
  auto reopened = open_durable(options());
  EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "a"), "v-a");
  EXPECT_EQ(testing::value_at(*reopened.runtime, main_branch(), "b"), "v-b");
  close_durable(reopened);
}

}  // namespace
}  // namespace velmor::storage
