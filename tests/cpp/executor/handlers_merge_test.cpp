// branch_diff, branch_preview and branch_merge through the executor over real
// kv rows (written with the engine's kv service): the payloads carry the
// engine's rows, and a strict merge with conflicts is refused and writes
// nothing.

#include <gtest/gtest.h>

#include <string>

#include "engine/control/database.h"
#include "engine/data/kv/kv_service.h"
#include "executor/scope/command_scope.h"
#include "handlers_test_support.h"

namespace velmor::executor {
namespace {

using testing::cache_executor;
using testing::envelope_of;
using testing::failure_of;

storage::Bytes bytes(std::string_view text) { return storage::Bytes(text.begin(), text.end()); }

// The commit timestamp of the write.
std::uint64_t put(Executor& executor, std::string branch, std::string_view key, std::string_view value) {
  auto scope = resolve_command_scope(executor, branch, std::nullopt);
  EXPECT_TRUE(scope.has_value()) << scope.error().display();
  if (!scope) return 0;
  auto written = engine::kv_put(*scope, bytes(key), bytes(value));
  EXPECT_TRUE(written.has_value()) << written.error().display();
  return written ? written->receipt.timestamp : 0;
}

void remove(Executor& executor, std::string branch, std::string_view key) {
  auto scope = resolve_command_scope(executor, branch, std::nullopt);
  ASSERT_TRUE(scope.has_value()) << scope.error().display();
  auto removed = engine::kv_delete(*scope, bytes(key));
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
}

class BranchMergeHandlers : public ::testing::Test {
 protected:
  // default: a=1, b=2; fork f; f changes a, deletes b, adds c; default
  // changes b, so b diverges (modified on one side, deleted on the other).
  void SetUp() override {
    put(executor_, "default", "a", "1");
    before_fork_ = put(executor_, "default", "b", "2");
    envelope_of(executor_, R"({"type":"branch_fork_current","source":"default","branch":"f"})");
    put(executor_, "f", "a", "10");
    remove(executor_, "f", "b");
    put(executor_, "f", "c", "3");
    put(executor_, "default", "b", "20");
  }

  Executor executor_ = cache_executor();
  std::uint64_t before_fork_ = 0;
};

TEST_F(BranchMergeHandlers, DiffReportsRowsPerCapability) {
  const std::string diff = envelope_of(executor_, R"({"type":"branch_diff","branch_a":"default","branch_b":"f"})");
  // a ("YQ==") modified, b ("Yg==") removed, c ("Yw==") added, in the kv capability of "default".
  EXPECT_TRUE(diff.starts_with(R"({"type":"branch_comparison","data":{"branch_a":"default","branch_b":"f",)"
                               R"("spaces":[{"space":"default","capability":"kv","added":[{"identity":"Yw==",)"))
      << diff;
  EXPECT_NE(diff.find(R"("removed":[{"identity":"Yg==","version":)"), std::string::npos) << diff;
  EXPECT_NE(diff.find(R"("modified":[{"identity":"YQ==","version":)"), std::string::npos) << diff;
}

TEST_F(BranchMergeHandlers, StrictMergeWithAConflictIsRefusedAndPreviewShowsIt) {
  const std::string preview =
      envelope_of(executor_, R"({"type":"branch_preview","source":"f","target":"default"})");
  EXPECT_NE(preview.find(R"("conflicts":[{"capability":"kv","space":"default","identity":"Yg==",)"
                         R"("target_value":"MjA=","kind":"modify_delete_divergence","strategy_result":"refused"}])"),
            std::string::npos)
      << preview;

  EXPECT_EQ(failure_of(executor_, R"({"type":"branch_merge","source":"f","target":"default"})"),
            "conflict.engine.promotion: promotion of `f` into `default` refused: 1 conflict(s)");
  // Nothing was written: the branches still differ exactly as before.
  const std::string diff = envelope_of(executor_, R"({"type":"branch_diff","branch_a":"default","branch_b":"f"})");
  EXPECT_NE(diff.find(R"("added":[{"identity":"Yw==")"), std::string::npos) << diff;
}

TEST_F(BranchMergeHandlers, SourceWinsMergeAppliesTheSourceRows) {
  const std::string merged =
      envelope_of(executor_, R"({"type":"branch_merge","source":"f","target":"default","strategy":"source_wins"})");
  EXPECT_TRUE(merged.starts_with(R"({"type":"branch_merge","data":{"source":"f","target":"default","branch_point":)"))
      << merged;
  EXPECT_NE(merged.find(R"("strategy":"source_wins","target_version":)"), std::string::npos) << merged;
  EXPECT_NE(merged.find(R"({"capability":"kv","space":"default","identity":"YQ==","value":"MTA="})"),
            std::string::npos)
      << merged;
  EXPECT_NE(merged.find(R"("deleted":[{"capability":"kv","space":"default","identity":"Yg=="}])"), std::string::npos)
      << merged;
  EXPECT_NE(merged.find(R"("strategy_result":"source_wins"}])"), std::string::npos) << merged;

  // The target now holds the source's rows: no kv differences remain.
  EXPECT_EQ(envelope_of(executor_, R"({"type":"branch_diff","branch_a":"default","branch_b":"f"})"),
            R"({"type":"branch_comparison","data":{"branch_a":"default","branch_b":"f","spaces":[]}})");
  // The target records the merge.
  const std::string target = envelope_of(executor_, R"({"type":"branch_get","branch":"default"})");
  EXPECT_NE(target.find(R"("merge_parent":{"source_name":"f",)"), std::string::npos) << target;
}

TEST_F(BranchMergeHandlers, DiffAtATimestampSeesTheEarlierState) {
  // Before either side changed, f held what default held at the fork.
  ASSERT_GT(before_fork_, 0u);
  const std::string diff = envelope_of(
      executor_, R"({"type":"branch_diff","branch_a":"default","branch_b":"f","at_timestamp":)" +
                     std::to_string(before_fork_) + "}");
  EXPECT_EQ(diff, R"({"type":"branch_comparison","data":{"branch_a":"default","branch_b":"f","spaces":[]}})");
}

}  // namespace
}  // namespace velmor::executor
