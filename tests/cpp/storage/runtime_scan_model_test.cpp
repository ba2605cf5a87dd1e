// Range and prefix scans through the handle against a plain model of every
// version, while the rows move from the active table into frozen tables,
// level-0 table objects and compacted levels: each key's newest version at
// the read point, deletions included, in key order, cut at the limit, and a
// visit stopped early sees exactly the first rows of the copying scan.

#include <map>
#include <random>

#include "runtime_fixture.h"
#include "storage/api/maintenance_requests.h"

namespace velmor::storage {
namespace {

using namespace velmor::storage::testing;

// The newest row of each key written so far: a value, or none for a deletion.
using State = std::map<std::string, std::optional<std::string>>;

std::string row_text(const std::string& key, const std::optional<std::string>& value) {
  return key + (value ? "=" + *value : "(deleted)");
}

std::vector<std::string> rows_text(const std::vector<ReadRow>& rows) {
  std::vector<std::string> out;
  for (const ReadRow& r : rows) {
    out.push_back(row_text(text(r.key), r.deleted ? std::nullopt : std::optional<std::string>(text(*r.value))));
  }
  return out;
}

std::vector<std::string> model_rows(const State& state, const std::optional<std::string>& start,
                                    const std::optional<std::string>& end, std::optional<std::uint64_t> limit) {
  std::vector<std::string> out;
  for (auto it = start ? state.lower_bound(*start) : state.begin(); it != state.end(); ++it) {
    if (end && it->first >= *end) break;
    if (limit && out.size() >= *limit) break;
    out.push_back(row_text(it->first, it->second));
  }
  return out;
}

TEST(ScanModel, ScansMatchTheModelAtEveryReadPointAsRowsMoveThroughTheLevels) {
  OpenedRuntime rt = open_cache();
  const StorageRuntime& h = *rt.runtime;
  std::mt19937 rng(7);
  // Keys share prefixes and hold zero bytes, which the stored form escapes.
  std::vector<std::string> keys;
  for (int i = 0; i < 48; ++i) {
    std::string k = "k" + std::to_string(i % 12);
    if (i >= 12) k += std::string(1, static_cast<char>(i % 3 == 0 ? 0 : 'a' + i % 5));
    if (i >= 24) k += std::to_string(i);
    keys.push_back(k);
  }
  std::vector<State> states{State{}};  // states[v]: after commit version v
  State current;
  auto check = [&](std::uint64_t version, bool head) {
    const State& expect = states.at(version);
    for (int round = 0; round < 6; ++round) {
      std::optional<std::string> start;
      std::optional<std::string> end;
      if (rng() % 2) start = keys[rng() % keys.size()];
      if (rng() % 2) end = keys[rng() % keys.size()];
      if (start && end && *start > *end) std::swap(start, end);
      std::optional<std::uint64_t> limit;
      if (rng() % 3 == 0) limit = 1 + rng() % 10;
      RangeScanRequest req{limit, head ? ReadTarget::latest() : ReadTarget::at_version(version), space(), {}, {},
                           main_branch()};
      if (start) req.start = b(*start);
      if (end) req.end = b(*end);
      auto rows = scan_range(h, req);
      ASSERT_TRUE(rows) << rows.error().message();
      const std::vector<std::string> want = model_rows(expect, start, end, limit);
      ASSERT_EQ(rows_text(*rows), want) << "version " << version << " head " << head;

      // A visit that stops after n rows has seen the copying scan's first n.
      const std::size_t stop = want.empty() ? 0 : rng() % want.size();
      std::vector<std::string> seen;
      auto visited = visit_range(h, req, [&](const ReadRowView& row) {
        seen.push_back(row_text(std::string(row.key.begin(), row.key.end()),
                                row.value ? std::optional<std::string>(std::string(row.value->begin(), row.value->end()))
                                          : std::nullopt));
        return seen.size() <= stop;
      });
      ASSERT_TRUE(visited);
      EXPECT_EQ(*visited, seen.size());
      const std::size_t expected_seen = want.empty() ? 0 : stop + 1;
      ASSERT_EQ(seen, std::vector<std::string>(want.begin(), want.begin() + expected_seen));
    }
    // A prefix scan: every key starting with "k1".
    PrefixScanRequest prefix{{}, {}, head ? ReadTarget::latest() : ReadTarget::at_version(version), space(), b("k1"),
                             main_branch()};
    auto rows = scan_prefix(h, prefix);
    ASSERT_TRUE(rows);
    std::vector<std::string> want;
    for (const auto& [k, v] : expect) {
      if (k.rfind("k1", 0) == 0) want.push_back(row_text(k, v));
    }
    ASSERT_EQ(rows_text(*rows), want) << "prefix at version " << version;
  };

  for (int commit = 1; commit <= 360; ++commit) {
    std::vector<CommitMutation> mutations;
    std::map<std::string, std::optional<std::string>> batch_ops;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      const std::string& k = keys[rng() % keys.size()];
      if (batch_ops.contains(k)) continue;
      batch_ops[k] = rng() % 4 == 0 ? std::nullopt : std::optional<std::string>("v" + std::to_string(commit));
    }
    for (const auto& [k, v] : batch_ops) {
      mutations.push_back(v ? CommitMutation::put(space(), b(k), b(*v)) : CommitMutation::del(space(), b(k)));
      current[k] = v;
    }
    auto receipt = commit_batch(h, batch(main_branch(), std::move(mutations)));
    ASSERT_TRUE(receipt) << receipt.error().message();
    ASSERT_EQ(receipt->commit_version.value, states.size());
    states.push_back(current);
    // Rows leave the active table: now into a level-0 table object, now
    // merged down by a compaction, so a scan reads every kind of source.
    if (commit % 25 == 0) {
      ASSERT_TRUE(run_maintenance(h, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Flush}));
    }
    if (commit % 90 == 0) {
      ASSERT_TRUE(run_maintenance(h, MaintenanceRequest{main_branch(), MaintenanceRequestKind::Compaction}));
    }
    if (commit % 30 == 0) {
      check(states.size() - 1, true);
      check(1 + rng() % (states.size() - 1), false);
    }
  }
}

}  // namespace
}  // namespace velmor::storage
