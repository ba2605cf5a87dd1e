// Several threads commit and read through one handle at once: every commit
// gets its own version, every committed row is readable afterwards, and no
// read ever sees part of a commit or goes back in time.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runtime_fixture.h"
#include "storage/api/maintenance_status.h"
#include "wait_until.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

constexpr int kWriters = 4;
constexpr int kCommitsPerWriter = 250;
constexpr int kReaders = 4;

std::string pair_key(int writer, int i, char half) {
  return "w" + std::to_string(writer) + "-" + std::to_string(1000 + i) + "-" + half;
}

TEST(ConcurrencyTest, CommitsAndReadsNeverSeeATornState) {
  OpenOptions options;
  options.memory_budget = 4ull << 20;  // small enough that tables rotate while readers run
  auto rt = open_cache(options);
  const StorageRuntime& h = *rt.runtime;
  const BranchId other = branch_of(0x66);
  ASSERT_TRUE(create_branch(h, other));

  std::mutex receipts_mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> receipts;  // version, timestamp
  std::atomic<int> writers_done{0};
  std::atomic<std::uint64_t> violations{0};
  std::atomic<std::uint64_t> reads{0};

  auto writer = [&](int w) {
    const BranchId branch = w % 2 == 0 ? main_branch() : other;
    const std::string payload(200, static_cast<char>('a' + w));
    for (int i = 0; i < kCommitsPerWriter; ++i) {
      // One commit: both halves of a pair and the writer's progress counter.
      auto r = commit_batch(h, batch(branch, {CommitMutation::put(space(), b(pair_key(w, i, 'a')), b(payload)),
                                              CommitMutation::put(space(), b(pair_key(w, i, 'b')), b(payload)),
                                              CommitMutation::put(space(), b("counter-" + std::to_string(w)),
                                                                  b(std::to_string(i)))}));
      if (!r) {
        violations.fetch_add(1);
        ADD_FAILURE() << r.error().message();
        return;
      }
      std::lock_guard lock(receipts_mutex);
      receipts.emplace_back(r->commit_version.value, r->timestamp.value);
    }
    writers_done.fetch_add(1);
  };

  auto reader = [&](int seed) {
    int w = seed % kWriters;
    // Commits no longer wait for readers, so writers may finish before a
    // reader's first pass: keep reading until at least one read has counted.
    while (writers_done.load() < kWriters || reads.load() == 0) {
      w = (w + 1) % kWriters;
      const BranchId branch = w % 2 == 0 ? main_branch() : other;
      auto counter = get(h, branch, "counter-" + std::to_string(w));
      if (!counter) {
        violations.fetch_add(1);
        continue;
      }
      if (!*counter) continue;
      const int seen = std::stoi(text((*counter)->value));
      // A later read never goes back: the pair of the counter's commit exists.
      auto a = get(h, branch, pair_key(w, seen, 'a'));
      if (!a || !*a) violations.fetch_add(1);
      // A scan of one pair sees both halves or neither, from one commit.
      std::string pair_prefix = pair_key(w, seen / 2, 'a');
      pair_prefix.pop_back();
      auto scan = scan_prefix(h, PrefixScanRequest{{}, {}, {}, space(), b(pair_prefix), branch});
      if (!scan) {
        violations.fetch_add(1);
        continue;
      }
      if (scan->size() != 2) violations.fetch_add(1);
      std::map<std::string, std::uint64_t> versions;
      std::string previous;
      for (const auto& row : *scan) {
        const std::string key = text(row.key);
        if (!previous.empty() && key <= previous) violations.fetch_add(1);  // key order
        previous = key;
        versions[key.substr(0, key.size() - 1)] ^= row.commit_version.value;
      }
      // Both halves carry the same version, so the XOR of each pair is 0.
      for (const auto& [prefix, x] : versions) {
        if (x != 0) violations.fetch_add(1);
      }
      reads.fetch_add(1);
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (int r = 0; r < kReaders; ++r) threads.emplace_back(reader, r);
  for (auto& t : threads) t.join();

  EXPECT_EQ(violations.load(), 0u);
  EXPECT_GT(reads.load(), 0u);

  // Versions are 1..N without gaps or repeats; timestamps follow them.
  ASSERT_EQ(receipts.size(), static_cast<std::size_t>(kWriters * kCommitsPerWriter));
  std::sort(receipts.begin(), receipts.end());
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    EXPECT_EQ(receipts[i].first, i + 1);
    if (i > 0) {
      EXPECT_GE(receipts[i].second, receipts[i - 1].second);
    }
  }

  // The active tables were frozen while the readers ran.
  auto footprint = storage_footprint(h, StorageFootprintRequest{main_branch(), false});
  ASSERT_TRUE(footprint);
  std::uint64_t tables = footprint->levels.frozen_tables;
  for (auto n : footprint->levels.own_tables_per_level) tables += n;
  EXPECT_GE(tables, 1u);

  // Every committed row is readable afterwards.
  for (int w = 0; w < kWriters; ++w) {
    const BranchId branch = w % 2 == 0 ? main_branch() : other;
    for (int i = 0; i < kCommitsPerWriter; ++i) {
      for (char half : {'a', 'b'}) {
        auto row = get(h, branch, pair_key(w, i, half));
        ASSERT_TRUE(row && *row) << pair_key(w, i, half);
      }
    }
    EXPECT_EQ(value_at(h, branch, "counter-" + std::to_string(w)), std::to_string(kCommitsPerWriter - 1));
  }
}

// Readers keep reading while the runtime closes under them: every reader has
// read the row before the close begins, and every one reads again after it
// returned; each read answers the row or, once closed, the closed error.
TEST(ConcurrencyTest, CloseWhileReadersRunIsSafe) {
  auto rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  put(h, main_branch(), "k", "v");
  constexpr int kReaders = 4;
  std::atomic<bool> closed{false};
  std::atomic<int> read_before{0};
  std::atomic<int> read_after{0};
  std::atomic<std::uint64_t> unexpected{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      bool counted_before = false;
      for (;;) {
        const bool after_close = closed.load();
        auto r = get(h, main_branch(), "k");
        if (r) {
          if (!*r || text((*r)->value) != "v" || after_close) unexpected.fetch_add(1);
        } else if (r.error().message() != "invalid storage runtime state: read requires an open runtime") {
          unexpected.fetch_add(1);
        }
        if (after_close) {
          read_after.fetch_add(1);
          return;
        }
        if (!counted_before && r) {
          counted_before = true;
          read_before.fetch_add(1);
        }
      }
    });
  }
  wait_until([&] { return read_before.load() == kReaders; });
  const bool closed_ok = close_runtime(*rt.runtime).has_value();
  closed.store(true);
  for (auto& t : readers) t.join();
  EXPECT_TRUE(closed_ok);
  EXPECT_EQ(read_after.load(), kReaders);
  EXPECT_EQ(unexpected.load(), 0u);
}

}  // namespace
}  // namespace velmor::storage
