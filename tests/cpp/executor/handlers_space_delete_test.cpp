// space_delete of a space that holds data: refused without force, and with
// force the rows go with it and are counted.

#include <gtest/gtest.h>

#include <string>

#include "engine/data/kv/kv_service.h"
#include "executor/scope/command_scope.h"
#include "handlers_test_support.h"

namespace velmor::executor {
namespace {

using testing::cache_executor;
using testing::envelope_of;
using testing::failure_of;

// Writes count rows with keys k0, k1 and so on, each holding the single byte `v`, on the default
// branch. A failed ASSERT leaves only this helper, not the calling test, so the caller carries on
// with fewer rows.
void put_rows(Executor& executor, std::string space, int count) {
  auto scope = resolve_command_scope(executor, std::nullopt, space);
  ASSERT_TRUE(scope.has_value()) << scope.error().display();
  for (int i = 0; i < count; ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(engine::kv_put(*scope, storage::Bytes(key.begin(), key.end()), storage::Bytes{'v'}).has_value());
  }
}

TEST(SpaceDeleteWithData, NeedsForceAndCountsTheRows) {
  Executor executor = cache_executor();
  envelope_of(executor, R"({"type":"space_create","space":"full"})");
  put_rows(executor, "full", 3);

  EXPECT_EQ(failure_of(executor, R"({"type":"space_delete","space":"full"})"),
            "failed_precondition.engine.space_not_empty: product space `full` contains visible data; retry with "
            "force=true to delete it");
  // The refused delete must leave the space in place, so it is checked before the forced one.
  EXPECT_EQ(envelope_of(executor, R"({"type":"space_exists","space":"full"})"), R"({"type":"bool","data":true})");

  const std::string deleted = envelope_of(executor, R"({"type":"space_delete","space":"full","force":true})");
  // Only the start of the envelope is compared, up to the commit's version number, which the test
  // does not fix. The two counts differ on purpose: deleted_rows is 3 for the rows, affected_count
  // is 1 for the space.
  EXPECT_TRUE(deleted.starts_with(R"({"type":"space_delete_result","data":{"space":"full","force":true,)"
                                  R"("deleted_rows":3,"effect":{"applied":true,"kind":"deleted","matched":true,)"
                                  R"("affected_count":1},"commit":{"version":)"))
      << deleted;
  EXPECT_EQ(envelope_of(executor, R"({"type":"space_exists","space":"full"})"), R"({"type":"bool","data":false})");
  const std::string described = envelope_of(executor, R"({"type":"describe","space":"full"})");
  // Describing the deleted space still succeeds, and the zero count shows that the rows are gone
  // too.
  EXPECT_NE(described.find(R"("kv_count":0)"), std::string::npos) << described;
}

TEST(SpaceDeleteWithData, WritingIntoAnUnlistedSpaceListsIt) {
  // A data write registers its space; the space commands see it afterwards.
  Executor executor = cache_executor();
  // No space_create comes first: the scope binds to an unlisted space, and the write does the
  // rest.
  put_rows(executor, "implicit", 1);
  EXPECT_EQ(envelope_of(executor, R"({"type":"space_list"})"),
            R"({"type":"space_list","data":{"items":["default","implicit"],"has_more":false,"cursor":null}})");
  const std::string described = envelope_of(executor, R"({"type":"describe","space":"implicit"})");
  EXPECT_NE(described.find(R"("kv_count":1)"), std::string::npos) << described;
}

}  // namespace
}  // namespace velmor::executor
