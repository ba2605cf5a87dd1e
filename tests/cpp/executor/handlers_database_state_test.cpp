// The system, branch and space handlers against a database that is closed or
// whose control plane has latched a failure: which commands still answer, and
// that name errors are reported before the database is looked at.

#include <gtest/gtest.h>

#include <string>

#include "handlers_test_support.h"

namespace velmor::executor {
namespace {

using testing::cache_executor;
using testing::envelope_of;
using testing::failure_of;

// The form is the code, a colon and the message, as display gives it, so one comparison covers
// both parts.
constexpr std::string_view kClosed =
    "failed_precondition.engine.runtime_closed: database handle is closed and cannot accept operations";

TEST(HandlersOnClosedDatabase, EveryCommandButIpcReportsTheClosedRuntime) {
  Executor executor = cache_executor();
  ASSERT_TRUE(executor.close().has_value());
  // Some of these would be wrong on an open database as well, such as the blank config key or
  // branch x, which this test never creates. They must still give the closed error, which shows
  // that the closed state is found before keys and branches are looked up.
  const char* commands[] = {
      R"({"type":"ping"})",
      R"({"type":"info"})",
      R"({"type":"health"})",
      R"({"type":"metrics"})",
      R"({"type":"storage"})",
      R"({"type":"describe"})",
      R"({"type":"config_get"})",
      R"({"type":"configure_get_key","key":"target"})",
      R"({"type":"configure_get_key","key":" "})",
      R"({"type":"remote_get"})",
      R"({"type":"space_list"})",
      R"({"type":"space_create","space":"s"})",
      R"({"type":"space_exists","space":"s"})",
      R"({"type":"space_delete","space":"default"})",
      R"({"type":"branch_list"})",
      R"({"type":"branch_get","branch":"default"})",
      R"({"type":"branch_create","branch":"x"})",
      R"({"type":"branch_fork_current","source":"default","branch":"x"})",
      R"({"type":"branch_fork_at_version","source":"default","branch":"x","version":1})",
      R"({"type":"branch_fork_at_timestamp","source":"default","branch":"x","timestamp":1})",
      R"({"type":"branch_delete","branch":"x"})",
      R"({"type":"branch_diff","branch_a":"default","branch_b":"x"})",
      R"({"type":"branch_merge","source":"x","target":"default"})",
      R"({"type":"branch_preview","source":"x","target":"default"})",
  };
  // The command text is added to the message because a bare mismatch would not tell which entry of
  // the list failed.
  for (const char* command : commands) EXPECT_EQ(failure_of(executor, command), kClosed) << command;

  // The two IPC commands answer normally after the close, and the executor still counts as the
  // owner with no host running.
  EXPECT_EQ(envelope_of(executor, R"({"type":"ipc_status"})"),
            R"({"type":"ipc_status","data":{"is_owner":true,"hosting":false,"client_count":0}})");
  EXPECT_EQ(envelope_of(executor, R"({"type":"ipc_stop"})"), R"({"type":"ipc_stop","data":{"stopped":false}})");
}

TEST(HandlersOnClosedDatabase, NameErrorsComeFirst) {
  Executor executor = cache_executor();
  ASSERT_TRUE(executor.close().has_value());
  const std::string empty_branch = "invalid_argument.engine.branch_name: branch name must not be empty";
  const std::string reserved_space =
      "invalid_argument.engine.product_space_reserved: product space is reserved for engine control data";
  // These commands go to the same closed database, yet report the name, so names are checked
  // before the handle is. The branch_diff entry has a good first name and an empty second one,
  // which shows that both are checked. Setting force does not lift the reservation on _x.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"type":"info","branch":""})", empty_branch},
      {R"({"type":"health","branch":""})", empty_branch},
      {R"({"type":"metrics","branch":""})", empty_branch},
      {R"({"type":"storage","branch":""})", empty_branch},
      {R"({"type":"describe","space":"_system_"})", reserved_space},
      {R"({"type":"space_list","branch":""})", empty_branch},
      {R"({"type":"space_exists","space":"_system_"})", reserved_space},
      {R"({"type":"space_delete","space":"_x","force":true})", reserved_space},
      {R"({"type":"branch_create","branch":""})", empty_branch},
      {R"({"type":"branch_fork_current","source":"default","branch":""})", empty_branch},
      {R"({"type":"branch_diff","branch_a":"default","branch_b":""})", empty_branch},
      {R"({"type":"branch_merge","source":"","target":"default"})", empty_branch},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(failure_of(executor, command), expected) << command;
}

// The test framework builds a new fixture for each test, so the latch set in one does not reach
// the next.
class HandlersWithLatchedControlPlane : public ::testing::Test {
 protected:
  // The branch has to be created before the latch is set, since branch_create is among the
  // commands that fail afterwards. It raises the branch count to 2 and gives the delete, diff and
  // merge commands a real branch to name.
  void SetUp() override {
    // The first 16 characters are exactly {"type":"branch", enough to tell a branch answer from an
    // error without depending on the generated id.
    ASSERT_EQ(envelope_of(executor_, R"({"type":"branch_create","branch":"feature"})").substr(0, 16),
              R"({"type":"branch")");
    // The failure is set directly on the control plane, with no failing operation needed. This
    // code reappears at the end of latched_.
    executor_.database().control_plane().latch_failure("data_loss.engine.control_plane");
  }

  Executor executor_ = cache_executor();
  // The outer code says unavailable, and the original failure code follows at the end of the
  // message. Both parts must reach the caller unchanged.
  const std::string latched_ =
      "unavailable.engine.control_plane: engine control plane is unavailable after branch operation catalog "
      "update failed: data_loss.engine.control_plane";
};

TEST_F(HandlersWithLatchedControlPlane, BranchSpaceAndDataCommandsReturnTheLatchedError) {
  // The names are mostly ones that exist, default and feature, so an error about a missing branch
  // cannot stand in for the latched one. Reads such as branch_list are refused along with the
  // writes.
  const char* commands[] = {
      R"({"type":"describe"})",
      R"({"type":"remote_get"})",
      R"({"type":"space_list"})",
      R"({"type":"space_create","space":"s"})",
      R"({"type":"space_exists","space":"default"})",
      R"({"type":"space_delete","space":"s"})",
      R"({"type":"branch_list"})",
      R"({"type":"branch_get","branch":"default"})",
      R"({"type":"branch_create","branch":"x"})",
      R"({"type":"branch_fork_current","source":"default","branch":"x"})",
      R"({"type":"branch_delete","branch":"feature"})",
      R"({"type":"branch_diff","branch_a":"default","branch_b":"feature"})",
      R"({"type":"branch_preview","source":"feature","target":"default"})",
      R"({"type":"branch_merge","source":"feature","target":"default"})",
  };
  for (const char* command : commands) EXPECT_EQ(failure_of(executor_, command), latched_) << command;
}

TEST_F(HandlersWithLatchedControlPlane, ViewsStillAnswerAndHealthReportsIt) {
  // Health turns the latch into a report instead of an error: the status is degraded, all four
  // components are unavailable, and the count of 2, default and feature, is still given.
  EXPECT_EQ(envelope_of(executor_, R"({"type":"health"})"),
            R"({"type":"health","data":{"status":"degraded","identity":"unavailable","registry":"unavailable",)"
            R"("branch_catalog":"unavailable","space_catalog":"unavailable","default_branch":"default",)"
            R"("branch_count":2}})");
  // Metrics and info are searched for one member each, so other figures in these answers can
  // change without breaking this test.
  const std::string metrics = envelope_of(executor_, R"({"type":"metrics"})");
  EXPECT_NE(metrics.find(R"("control_status":"degraded")"), std::string::npos) << metrics;
  const std::string info = envelope_of(executor_, R"({"type":"info","branch":"feature"})");
  EXPECT_NE(info.find(R"("branch_count":2)"), std::string::npos) << info;
  EXPECT_EQ(envelope_of(executor_, R"({"type":"ping"})"), R"({"type":"pong","data":{"version":"1.2.7"}})");
  // The default branch can still be read through the config key although the catalog commands are
  // refused.
  EXPECT_EQ(envelope_of(executor_, R"({"type":"configure_get_key","key":"default_branch"})"),
            R"({"type":"config_value","data":"default"})");
}

// The scope of the defaults is kept from one data command to the next; a
// latched control plane or a closed database still answers first on both
// roads a single-key command takes (the command reader and the point record).
TEST(HandlersWithKeptDefaultScope, GiveWayToTheLatchAndToTheClose) {
  // The key and value are base64 for the single bytes k and v. The same two texts are sent along
  // both roads, so a difference in the answer cannot come from the input.
  const std::string put = R"({"type":"kv_put","key":"aw==","value":"dg=="})";
  const std::string get = R"({"type":"kv_get","key":"aw=="})";
  // Each outcome becomes text: a marker for a command that is not a point command or cannot be
  // written, the displayed error, or the answer itself. A step that goes wrong then fails as a
  // readable mismatch, and the errors compare directly with those of failure_of.
  const auto point = [](Executor& executor, const std::string& text) -> std::string {
    auto command = read_point_command(text);
    if (!command) return "<not a point command>";
    auto result = executor.execute_point(*command);
    if (!result) return result.error().display();
    std::string out;
    if (!result->serialize(out)) return "<unwritable>";
    return out;
  };
  // One round latches the control plane and the other closes the database. Each has its own
  // executor because neither state is undone here.
  for (const bool latch : {true, false}) {
    Executor executor = cache_executor();
    // What a connection does before its first command: the defaults count
    // as checked from then on.
    ASSERT_TRUE(executor.set_default_branch("default").has_value());
    ASSERT_TRUE(executor.set_default_space("default").has_value());
    // Both roads must succeed once before the state changes, so that the later commands arrive
    // with the default scope already in use. The successful get also proves that the key exists,
    // so its later failure can come from the changed state alone.
    ASSERT_TRUE(envelope_of(executor, put).starts_with(R"({"type":"write_result")"));
    ASSERT_TRUE(point(executor, put).starts_with(R"({"type":"write_result")"));
    ASSERT_NE(point(executor, get).find(R"("found":true)"), std::string::npos);
    std::string expected;
    if (latch) {
      executor.database().control_plane().latch_failure("data_loss.engine.control_plane");
      expected =
          "unavailable.engine.control_plane: engine control plane is unavailable after branch operation catalog "
          "update failed: data_loss.engine.control_plane";
    } else {
      ASSERT_TRUE(executor.close().has_value());
      expected = std::string(kClosed);
    }
    // The same put that succeeded above must now fail with the same text on both roads. A scope
    // that was kept without looking at the state again would let it through.
    EXPECT_EQ(failure_of(executor, put), expected);
    EXPECT_EQ(point(executor, put), expected);
    EXPECT_EQ(point(executor, get), expected);
    // The delete names a key that is still stored and goes through the command reader, which adds
    // a second kind of write to the check.
    EXPECT_EQ(failure_of(executor, R"({"type":"kv_delete","key":"aw=="})"), expected);
  }
}

}  // namespace
}  // namespace velmor::executor
