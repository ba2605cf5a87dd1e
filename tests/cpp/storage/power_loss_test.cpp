// Power loss at every point of a mixed run. The power-loss layer sits under
// the directory backend; before each file call it sees, the run takes a
// crash image (the unsynced writes and entries dropped, kept, or torn), and
// afterwards each image is opened and compared with the commands: it must
// open, and hold exactly the effects of a prefix of the commands that
// includes every acknowledged one in "always", and in "standard" every one
// acknowledged before a sync the log's timer finished.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "durable_test_support.h"
#include "power_loss_layer.h"
#include "runtime_fixture.h"
#include "sample_ids.h"
#include "storage/api/durability_point.h"
#include "storage/errors/failure_cause.h"
#include "storage/sync/deferred_sync.h"
#include "wait_until.h"

namespace velmor::storage {
namespace {

using testing::CrashFate;
using testing::PowerLossLayer;

struct Command {
  enum class Kind : std::uint8_t { Put, Delete, CreateBranch, Fork } kind = Kind::Put;
  int branch = 0;  // 0 is the seeded branch
  int source = 0;  // Fork
  std::string key;
  std::string value;
};

// An open refused because recovery found damage, as a torn image of unsynced
// writes may be; any other refusal is a fault.
bool refused_as_damage(const StorageApiError& error) {
  const auto cause = failure_cause(error);
  return error.is<StorageApiError::RecoveryDegraded>() || (cause && cause->kind == FailureCauseKind::Damage);
}

// Branch 0 and the branches the commands make, each a map of its rows.
using ModelState = std::map<int, std::map<std::string, std::string>>;

BranchId branch_id(int branch) { return branch == 0 ? testing::main_branch() : id_of(static_cast<std::uint8_t>(0xA0 + branch)); }

std::vector<Command> mixed_commands(std::uint64_t seed, int count) {
  std::mt19937_64 rng(seed);
  std::vector<Command> out;
  ModelState model{{0, {}}};
  int next_branch = 1;
  for (int i = 0; i < count; ++i) {
    Command c;
    const auto roll = rng() % 100;
    std::vector<int> branches;
    for (const auto& [b, rows] : model) branches.push_back(b);
    const int on = branches[rng() % branches.size()];
    if ((i == 4 || i == count / 2) && next_branch < 4) {
      c.kind = Command::Kind::CreateBranch;
      c.branch = next_branch++;
      model[c.branch];
    } else if ((i == count / 4 || i == 3 * count / 4) && next_branch < 4) {
      c.kind = Command::Kind::Fork;
      c.source = on;
      c.branch = next_branch++;
      model[c.branch] = model[on];
    } else if (roll < 12 && !model[on].empty()) {
      c.kind = Command::Kind::Delete;
      c.branch = on;
      auto it = model[on].begin();
      std::advance(it, static_cast<long>(rng() % model[on].size()));
      c.key = it->first;
      model[on].erase(it);
    } else {
      c.kind = Command::Kind::Put;
      c.branch = on;
      c.key = roll < 30 && !model[on].empty() ? model[on].begin()->first : "k" + std::to_string(i);
      c.value = "c" + std::to_string(i) + "-";
      c.value.resize(20 + rng() % 2500, static_cast<char>('a' + i % 26));
      model[on][c.key] = c.value;
    }
    out.push_back(std::move(c));
  }
  return out;
}

ModelState state_after(const std::vector<Command>& commands, std::size_t n) {
  ModelState model{{0, {}}};
  for (std::size_t i = 0; i < n; ++i) {
    const Command& c = commands[i];
    switch (c.kind) {
      case Command::Kind::Put: model[c.branch][c.key] = c.value; break;
      case Command::Kind::Delete: model[c.branch].erase(c.key); break;
      case Command::Kind::CreateBranch: model[c.branch]; break;
      case Command::Kind::Fork: model[c.branch] = model[c.source]; break;
    }
  }
  return model;
}

std::expected<void, StorageApiError> run_command(const StorageRuntime& rt, const Command& c) {
  using testing::b;
  using testing::space;
  switch (c.kind) {
    case Command::Kind::Put:
    case Command::Kind::Delete: {
      auto batch = validate_commit_batch(
          branch_id(c.branch), {c.kind == Command::Kind::Put ? CommitMutation::put(space(), b(c.key), b(c.value))
                                                             : CommitMutation::del(space(), b(c.key))},
          {});
      if (!batch) return std::unexpected(std::move(batch.error()));
      auto done = commit_batch(rt, std::move(*batch));
      if (!done) return std::unexpected(std::move(done.error()));
      return {};
    }
    case Command::Kind::CreateBranch: {
      auto done = testing::create_branch(rt, branch_id(c.branch));
      if (!done) return std::unexpected(std::move(done.error()));
      return {};
    }
    case Command::Kind::Fork: {
      auto done = testing::fork_from_head(rt, branch_id(c.source), branch_id(c.branch));
      if (!done) return std::unexpected(std::move(done.error()));
      return {};
    }
  }
  return {};
}

// What a reopened database holds of every branch and key the commands name.
ModelState observed_state(const StorageRuntime& rt, const std::vector<Command>& commands) {
  std::set<std::string> keys;
  std::set<int> branches{0};
  for (const Command& c : commands) {
    if (!c.key.empty()) keys.insert(c.key);
    branches.insert(c.branch);
  }
  ModelState out;
  for (int branch : branches) {
    auto found = find_runtime_branch(rt, branch_id(branch));
    if (!found || found->deleted) continue;
    auto& rows = out[branch];
    for (const std::string& key : keys) {
      const std::string value = testing::value_at(rt, branch_id(branch), key);
      if (value != "<none>" && value != "<deleted>") rows[key] = value;
    }
  }
  return out;
}

std::string describe(const ModelState& state) {
  std::ostringstream out;
  for (const auto& [branch, rows] : state) {
    out << "branch " << branch << ":";
    for (const auto& [key, value] : rows) out << " " << key << "=" << value.substr(0, value.find('-'));
    out << "\n";
  }
  return out.str();
}

struct CrashPoint {
  std::uint64_t call = 0;
  CrashFate fate = CrashFate::DropUnsynced;
  std::filesystem::path image;
  std::size_t must_hold = 0;  // commands that must be present
  std::size_t may_hold = 0;   // commands that may be present (the one in flight included)
};

class PowerLoss : public DurableDirectoryTest, public ::testing::WithParamInterface<OpenMode> {
 protected:
  OpenOptions options() const {
    OpenOptions o = durable_options(64ull << 20, GetParam());
    // Rotations every few commits: segment creation, seal entries and the
    // watermark are crossed by crash points too.
    o.wal_segment_size = 8 * 1024;
    return o;
  }
};

TEST_P(PowerLoss, EveryCrashPointReopensWithEveryDurableCommandAndNothingOutOfOrder) {
  const bool always = GetParam() == OpenMode::DurableLocalAlways;
  const std::vector<Command> commands = mixed_commands(always ? 11 : 12, 40);
  std::vector<CrashPoint> points;
  std::atomic<std::size_t> acknowledged{0};
  std::atomic<std::size_t> durable{0};
  {
    PowerLossLayer layer(root_);
    layer.on_call([&](std::uint64_t call) {
      // Every call of the run is a crash point, in one of the fates by turn.
      CrashPoint p;
      p.call = call;
      p.fate = static_cast<CrashFate>(call % 4);
      p.image = base_ / ("image-" + std::to_string(call));
      p.must_hold = always ? acknowledged.load() : durable.load();
      p.may_hold = std::min(commands.size(), acknowledged.load() + 1);
      layer.crash_image(p.image, p.fate, call * 7919 + 1);
      points.push_back(std::move(p));
    });
    auto rt = open_durable(options());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto done = run_command(*rt.runtime, commands[i]);
      ASSERT_TRUE(done.has_value()) << "command " << i << ": " << done.error().message();
      acknowledged.store(i + 1);
      if (!always && (i + 1) % 16 == 0) {
        // The log's timer syncs what was written within its interval: once a
        // data sync started after this point has finished and no byte of the
        // log waits for a sync, every command acknowledged so far must
        // survive. (A sync of another file, such as the next segment made
        // ahead, counts as a sync but covers nothing of the active one.)
        const std::uint64_t before = layer.data_syncs();
        testing::wait_until([&] { return layer.data_syncs() > before && layer.folder_synced("wal"); });
        durable.store(i + 1);
      }
    }
    layer.on_call(nullptr);
    // The run ends without a close: its last writes are the crash's.
    rt.runtime.reset();
  }
  ASSERT_GE(points.size(), 100u);

  int failures = 0;
  int refused = 0;
  for (const CrashPoint& p : points) {
    if (failures >= 5) break;
    SCOPED_TRACE("crash before call " + std::to_string(p.call) + " (" + testing::crash_fate_name(p.fate) + ")");
    auto opened = open_durable_runtime(options(), new_object_backend(BackendChoice::LocalDirectory, p.image));
    if (!opened) {
      // In "always" every image opens. In "standard" the log's reader does
      // not yet tell every torn last write from damage: a segment whose size
      // is off its reservation boundary reads as one the writer cut, so an
      // envelope running past its end is refused. Such an image may be
      // refused, as damage and never as a passing fault, but when it opens
      // it must hold what the others do. Writes dropped or kept whole must
      // open.
      if (!always && (p.fate == CrashFate::Torn || p.fate == CrashFate::TornTail) && refused_as_damage(opened.error())) {
        ++refused;
        continue;
      }
      ADD_FAILURE() << "the image does not open: " << error_chain_text(opened.error());
      ++failures;
      continue;
    }
    const ModelState seen = observed_state(*opened->second, commands);
    bool matched = false;
    for (std::size_t n = p.must_hold; n <= p.may_hold && !matched; ++n) matched = seen == state_after(commands, n);
    if (!matched) {
      ADD_FAILURE() << "holds no prefix of " << p.must_hold << " to " << p.may_hold << " commands; it holds\n"
                    << describe(seen) << "where " << p.must_hold << " commands make\n"
                    << describe(state_after(commands, p.must_hold));
      ++failures;
    }
    (void)close_runtime(*opened->second);
    opened->second.reset();
    std::error_code ec;
    std::filesystem::remove_all(p.image, ec);
  }
  std::printf("%zu crash points, %d images with torn writes refused as damage\n", points.size(), refused);
}

// Four threads take the commands in turns, as commands on one Python handle
// do (the executor mutex), and wait for their sync after their turn, so the
// commands of the others append while a sync is on the disk and syncs are
// shared. Every image must hold a prefix of the commands in turn order that
// includes every command whose wait had returned.
TEST(PowerLossGroupCommit, SharedSyncsLoseNoAcknowledgedCommand) {
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("velmor-power-loss-group-" + std::to_string(::getpid()));
  const std::filesystem::path root = base / "db";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(root);
  OpenOptions options;
  options.mode = OpenMode::DurableLocalAlways;
  options.memory_budget = 64ull << 20;
  options.background_inline = 1;
  options.wal_segment_size = 8 * 1024;
  const std::vector<Command> commands = mixed_commands(13, 48);
  std::vector<CrashPoint> points;
  std::atomic<std::size_t> acknowledged{0};  // one past the last command acknowledged
  std::atomic<std::size_t> started{0};
  std::uint64_t syncs = 0;
  {
    PowerLossLayer layer(root);
    layer.on_call([&](std::uint64_t call) {
      CrashPoint p;
      p.call = call;
      p.fate = static_cast<CrashFate>(call % 4);
      p.image = base / ("image-" + std::to_string(call));
      p.must_hold = acknowledged.load();
      p.may_hold = started.load();
      layer.crash_image(p.image, p.fate, call * 7919 + 3);
      points.push_back(std::move(p));
    });
    auto opened = open_durable_runtime(options, new_object_backend(BackendChoice::LocalDirectory, root));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const StorageRuntime& rt = *opened->second;
    const std::uint64_t syncs_at_open = layer.data_syncs();
    std::mutex turn;
    std::size_t next = 0;
    std::mutex done_mutex;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (true) {
          DeferredSyncScope deferred;
          std::optional<DurabilityPoint> point;
          std::size_t mine = 0;
          {
            std::lock_guard hold(turn);
            if (next == commands.size()) return;
            mine = next++;
            started.store(mine + 1);
            if (!run_command(rt, commands[mine])) {
              failures.fetch_add(1);
              return;
            }
            point = pending_durability(rt);
          }
          if (point && !await_durability(*point)) {
            failures.fetch_add(1);
            return;
          }
          // An acknowledged command needs every command before it in the
          // image too: the log is one sequence.
          std::lock_guard hold(done_mutex);
          acknowledged.store(std::max(acknowledged.load(), mine + 1));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0);
    syncs = layer.data_syncs() - syncs_at_open;
    layer.on_call(nullptr);
    opened->second.reset();
  }
  ASSERT_GE(points.size(), 100u);
  // Rotations sync too; the commands alone would take one sync each.
  EXPECT_LT(syncs, commands.size());

  int failures = 0;
  int refused = 0;
  for (const CrashPoint& p : points) {
    if (failures >= 5) break;
    SCOPED_TRACE("crash before call " + std::to_string(p.call) + " (" + testing::crash_fate_name(p.fate) + ")");
    auto opened = open_durable_runtime(options, new_object_backend(BackendChoice::LocalDirectory, p.image));
    if (!opened) {
      // A shared sync leaves several records written and not yet synced, as
      // "standard" does; a torn image of them whose segment size reverted
      // off its reservation boundary reads as a segment the writer cut, and
      // is refused as damage (never passed as data). Only such refusals are
      // let through, and only for torn images; the rest must open.
      if ((p.fate == CrashFate::Torn || p.fate == CrashFate::TornTail) && refused_as_damage(opened.error())) {
        ++refused;
        continue;
      }
      ADD_FAILURE() << "the image does not open: " << error_chain_text(opened.error());
      ++failures;
      continue;
    }
    const ModelState seen = observed_state(*opened->second, commands);
    bool matched = false;
    for (std::size_t n = p.must_hold; n <= p.may_hold && !matched; ++n) matched = seen == state_after(commands, n);
    if (!matched) {
      ADD_FAILURE() << "holds no prefix of " << p.must_hold << " to " << p.may_hold << " commands; it holds\n"
                    << describe(seen);
      ++failures;
    }
    (void)close_runtime(*opened->second);
    opened->second.reset();
    std::error_code ec;
    std::filesystem::remove_all(p.image, ec);
  }
  std::printf("%zu crash points (%d torn images refused as damage), %llu log syncs for %zu commands\n",
              points.size(), refused, static_cast<unsigned long long>(syncs), commands.size());
  EXPECT_LE(refused * 10, static_cast<int>(points.size())) << "most torn images must open";
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
}

// The layer's own model of a reused inode. A publication renames a new
// file over a durable one, and before the directory is synced another file
// is made and takes the replaced file's inode (another thread may make one
// there). A power loss then leaves the old name with the old file's durable
// bytes or the new file's, never the bytes of the file that took its inode;
// and the file that took it holds only what was written to it, whether its
// first call wrote it (a publication's temporary file) or reserved its space
// (a log segment).
TEST(PowerLossLayerModel, AFileTakingTheInodeOfAReplacedOneLeavesTheReplacedFilesBytes) {
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("velmor-power-loss-inode-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  const std::string old_bytes(100, 'o');
  const std::string new_bytes(60, 'n');
  const std::string other_bytes(30, 'x');
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto sync_directory = [](PowerLossLayer& layer, const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(layer.fsync(fd), 0);
    ::close(fd);
  };
  // A publication of `bytes` as dir/current: written, synced, renamed.
  const auto publish = [](PowerLossLayer& layer, const std::filesystem::path& dir, const std::string& bytes) {
    const int fd = ::open((dir / "current.tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(layer.write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(layer.fsync(fd), 0);
    ::close(fd);
    std::filesystem::rename(dir / "current.tmp", dir / "current");
  };
  // The file system chooses the inode: the sequence is tried until the new
  // file gets the replaced one (on ext4 nearly always at the first try).
  const auto reuse_and_check = [&](bool reserved_first, int attempt) -> bool {
    const std::filesystem::path root = base / ("db-" + std::to_string(reserved_first) + "-" + std::to_string(attempt));
    const std::filesystem::path dir = root / "manifest";
    std::filesystem::create_directories(dir);
    PowerLossLayer layer(root);
    publish(layer, dir, old_bytes);
    sync_directory(layer, dir);
    sync_directory(layer, root);
    struct stat st {};
    if (::stat((dir / "current").c_str(), &st) != 0) return false;
    const ino_t replaced = st.st_ino;
    publish(layer, dir, new_bytes);
    // Made before the directory's sync, written and left unsynced.
    const int fd = ::open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    const bool reused = st.st_ino == replaced;
    if (reserved_first) {
      EXPECT_EQ(layer.fallocate(fd, 0, 4096), 0);
    }
    EXPECT_EQ(layer.write(fd, other_bytes.data(), other_bytes.size()), static_cast<ssize_t>(other_bytes.size()));
    ::close(fd);
    if (!reused) return false;
    for (const CrashFate fate : {CrashFate::DropUnsynced, CrashFate::KeepUnsynced, CrashFate::TornTail, CrashFate::Torn}) {
      for (std::uint64_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(std::string(testing::crash_fate_name(fate)) + ", seed " + std::to_string(seed));
        const std::filesystem::path image = base / "image";
        std::filesystem::remove_all(image);
        layer.crash_image(image, fate, seed);
        const std::string current = read(image / "manifest" / "current");
        EXPECT_TRUE(current == old_bytes || current == new_bytes) << "\"" << current << "\"";
        const std::string other = read(image / "manifest" / "other");
        bool only_written = true;  // each byte zero or the one written there
        for (std::size_t i = 0; i < other.size(); ++i) {
          only_written = only_written && (other[i] == '\0' || (i < other_bytes.size() && other[i] == other_bytes[i]));
        }
        EXPECT_TRUE(only_written) << "\"" << other << "\"";
      }
    }
    return true;
  };
  int reused = 0;
  for (const bool reserved_first : {false, true}) {
    SCOPED_TRACE(reserved_first ? "space reserved first" : "written first");
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (reuse_and_check(reserved_first, attempt)) {
        ++reused;
        break;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  if (reused < 2) {
    GTEST_SKIP() << "the file system gave the new file another inode every time";
  }
}

INSTANTIATE_TEST_SUITE_P(Durability, PowerLoss,
                         ::testing::Values(OpenMode::DurableLocalAlways, OpenMode::DurableLocalStandard),
                         [](const auto& info) {
                           return std::string(info.param == OpenMode::DurableLocalAlways ? "Always" : "Standard");
                         });

}  // namespace
}  // namespace velmor::storage
