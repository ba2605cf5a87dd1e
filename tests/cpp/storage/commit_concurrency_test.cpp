/*
 * Runs four writers against three readers to check that published views are whole, ordered and
 * never go backwards. Each writer commits, then captures and publishes a view; each reader
 * repeatedly takes the current view and tests it. Worker threads only count failures in an atomic,
 * and the main thread asserts on the totals after joining them. It then checks the final view for
 * every commit's own row and for the full version history.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "branch_test_support.h"
#include "storage/read/branch_state_map.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// Several threads commit while others read views published through a
// BranchStateMap, as the cache runtime publishes them. Every commit writes two
// keys of its writer with the same value, so a reader that ever sees them
// differ has seen half a commit.
TEST(CommitConcurrency, ReadersNeverSeeTornCommitsAndEveryRowSurvives) {
  BranchRuntimeConfig config;
  config.active_rotation_bytes = 4096;  // rotate often: reads cross frozen tables
  config.max_frozen_tables = 1000;
  TestStore s(config);
  const BranchId b = s.seeded();
  BranchStateMap published;
  // A first view must be published before the readers start, because a lookup that finds none
  // counts as a failure.
  published.publish_branch_state(b, std::make_shared<const ReadView>(s.view(b)));

  constexpr int kWriters = 4;
  constexpr int kCommits = 300;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> reads{0};

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kCommits; ++i) {
        const std::string v = std::to_string(i);
        const std::string id = "w" + std::to_string(w);
        auto r = s.commit(b, {put(id + "-a", v), put(id + "-b", v), put(id + "-i" + v, v)});
        if (!r) {
          ++failures;
          continue;
        }
        // The commit has already returned, so another writer may commit before this lock is taken.
        // Capturing and publishing under one lock still keeps an older view from replacing a newer
        // one.
        std::lock_guard g(s.mutex());
        auto entry = registry_branch_entry(s.registry(), b);
        auto view = capture_branch_view(*entry->state);
        if (!view) {
          ++failures;
          continue;
        }
        // Publication runs under the store's mutex, as the runtime's does,
        // so views go out in commit order.
        published.publish_branch_state(b, std::make_shared<const ReadView>(std::move(*view)));
      }
    });
  }
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::vector<int> last(kWriters, 0);
      while (!done.load()) {
        // Both gets and the scan use this one view; looking it up again between them could mix two
        // commits and report a false tear.
        ReadViewPtr v = lookup_branch_state(*published.current(), b);
        if (!v) {
          ++failures;
          continue;
        }
        for (int w = 0; w < kWriters; ++w) {
          const std::string id = "w" + std::to_string(w);
          auto a = read_view_get(*v, lkey(b, id + "-a"), ReadTarget::latest());
          auto bb = read_view_get(*v, lkey(b, id + "-b"), ReadTarget::latest());
          if (!a || !bb) {
            ++failures;
            continue;
          }
          // Writers start at 1, so 0 can stand for a key not yet written. If just one of the pair
          // is absent, the values differ and the failure is counted.
          const int va = *a ? std::stoi(text((*a)->row.value)) : 0;
          const int vb = *bb ? std::stoi(text((*bb)->row.value)) : 0;
          if (va != vb || va < last[w]) ++failures;
          last[w] = va;
        }
        auto scan = read_view_scan(*v, *prefix_scan_range(b, kSpaceName, kSpace, {}), ReadTarget::latest(), 50);
        if (!scan) {
          ++failures;
        } else {
          for (std::size_t i = 1; i < scan->size(); ++i) {
            if (!bytes_less(encode_physical_key((*scan)[i - 1].row.key), encode_physical_key((*scan)[i].row.key))) {
              ++failures;
            }
          }
        }
        ++reads;
      }
    });
  }
  // done may be set only after the writers finish, so that readers overlap all commits, and must
  // be set before joining the readers, which loop until they see it.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(s.visible(), CommitVersion{kWriters * kCommits});
  ReadView final_view = s.view(b);
  EXPECT_GT(final_view.frozen.size(), 0u);
  for (int w = 0; w < kWriters; ++w) {
    const std::string id = "w" + std::to_string(w);
    for (int i = 1; i <= kCommits; ++i) {
      auto row = read_view_get(final_view, lkey(b, id + "-i" + std::to_string(i)), ReadTarget::latest());
      ASSERT_TRUE(row && *row) << id << " commit " << i;
    }
    auto history = read_view_key_history(final_view, lkey(b, id + "-a"), {}, std::nullopt);
    ASSERT_EQ(history->size(), static_cast<std::size_t>(kCommits));
    for (std::size_t k = 1; k < history->size(); ++k) {
      EXPECT_GT((*history)[k - 1].row.commit_version, (*history)[k].row.commit_version);
    }
  }
  auto all = read_view_scan(final_view, *prefix_scan_range(b, kSpaceName, kSpace, {}), ReadTarget::latest(), {});
  // Each writer leaves its two overwritten keys and one key per commit, so 4 * (300 + 2) = 1208
  // rows are expected.
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kWriters * (kCommits + 2)));
}

}  // namespace
}  // namespace velmor::storage
