// remote_get copies a stored origin field by field, and reports a damaged
// origin row as the engine's data-loss error.

#include <gtest/gtest.h>

#include <string>

#include "engine/control/database.h"
#include "engine/persistence/control_keys.h"
#include "engine/persistence/engine_storage_space.h"
#include "engine/persistence/storage_access.h"
#include "handlers_test_support.h"

namespace velmor::executor {
namespace {

using testing::cache_executor;
using testing::envelope_of;
using testing::failure_of;

TEST(RemoteGet, CopiesTheStoredOrigin) {
  Executor executor = cache_executor();
  engine::RemoteOrigin origin;
  origin.remote_url = "https://hub.example/v1";
  origin.dataset = "org/set";
  origin.branch = "main";
  origin.manifest_hash = "blake3:" + std::string(64, 'a');
  origin.fetched_at_micros = 1700000000000000;
  // The two entries cover both forms of the optional version: 7 is printed as local_version, while
  // the entry without one loses the field altogether instead of showing null.
  origin.base_frontier = {{"main", "base-1", 7}, {"dev", "base-2", std::nullopt}};
  ASSERT_TRUE(executor.database().record_remote_origin(origin).has_value());

  // The expected text rebuilds the 64-character hash the same way as the input, so the two lengths
  // must change together.
  EXPECT_EQ(envelope_of(executor, R"({"type":"remote_get"})"),
            R"({"type":"remote_origin_result","data":{"origin":{"remote_url":"https://hub.example/v1",)"
            R"("dataset":"org/set","branch":"main","manifest_hash":"blake3:)" +
                std::string(64, 'a') +
                R"(","fetched_at_micros":1700000000000000,"base_frontier":[{"branch":"main","base":"base-1",)"
                R"("local_version":7},{"branch":"dev","base":"base-2"}]}}})");

  // A later record replaces the earlier one.
  origin.base_frontier.clear();
  // The same object is recorded again with only the dataset and the frontier changed. The emptied
  // frontier must still be printed as [], which also shows that the two earlier entries were not
  // merged in.
  origin.dataset = "org/other";
  ASSERT_TRUE(executor.database().record_remote_origin(origin).has_value());
  const std::string replaced = envelope_of(executor, R"({"type":"remote_get"})");
  EXPECT_NE(replaced.find(R"("dataset":"org/other")"), std::string::npos) << replaced;
  EXPECT_NE(replaced.find(R"("base_frontier":[])"), std::string::npos) << replaced;
}

TEST(RemoteGet, DamagedOriginRowIsDataLoss) {
  Executor executor = cache_executor();
  engine::Database& database = executor.database();
  std::vector<engine::RowMutation> mutations;
  // The row is committed straight to storage under the origin's own key and control branch, going
  // around record_remote_origin, which takes a structured origin and not raw bytes. The two bytes
  // {x open an object but never form valid JSON.
  mutations.push_back(engine::RowMutation::put(
      engine::StorageRowKey{engine::remote_origin_key(), engine::kControlBranchId,
                            engine::EngineStorageSpace::IdentityRows},
      storage::Bytes{'{', 'x'}));
  // The commit itself has to succeed; otherwise remote_get would not meet the damaged row and the
  // check below would prove nothing.
  ASSERT_TRUE(engine::commit_rows(database.storage(),
                                  engine::RowCommitRequest{std::nullopt, std::move(mutations), engine::kControlBranchId})
                  .has_value());
  const std::string failure = failure_of(executor, R"({"type":"remote_get"})");
  // Only the prefix is compared, because the text after the colon depends on the decoder's own
  // message.
  EXPECT_TRUE(failure.starts_with("data_loss.engine.control_plane: remote origin record failed to decode: "))
      << failure;
}

TEST(RemoteGet, ClosedDatabase) {
  // The executor object outlives its database handle: after close it still answers the command,
  // with an error envelope.
  Executor executor = cache_executor();
  ASSERT_TRUE(executor.close().has_value());
  EXPECT_EQ(failure_of(executor, R"({"type":"remote_get"})"),
            "failed_precondition.engine.runtime_closed: database handle is closed and cannot accept operations");
}

}  // namespace
}  // namespace velmor::executor
