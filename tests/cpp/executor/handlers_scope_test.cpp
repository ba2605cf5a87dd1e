// Command scope and time-travel resolution: defaults, the order of the checks
// and what each failure reports.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/control/database.h"
#include "executor/output/branch_outputs.h"
#include "executor/scope/command_scope.h"
#include "handlers_test_support.h"

namespace velmor::executor {
namespace {

using testing::cache_executor;
using testing::envelope_of;

using Name = std::optional<std::string>;

// Folds both outcomes of resolve_command_scope into one string, so that a table row can state
// either: a bound scope becomes "<bound branch/space>", a failure becomes its display text of
// code, colon and message. The angle brackets keep a success from looking like an error text.
std::string scope_failure(Executor& executor, Name branch, Name space) {
  auto scope = resolve_command_scope(executor, branch, space);
  if (scope) return "<bound " + scope->branch + "/" + scope->space + ">";
  return scope.error().display();
}

const std::string kNotFoundNope = "not_found.engine.branch: branch `nope` does not exist";
const std::string kEmptyBranch = "invalid_argument.engine.branch_name: branch name must not be empty";
const std::string kReservedSpace =
    "invalid_argument.engine.product_space_reserved: product space is reserved for engine control data";
// Holds code and message together, because the tests compare the whole display text and not the
// code alone.
const std::string kClosedCode =
    "failed_precondition.engine.runtime_closed: database handle is closed and cannot accept operations";
const std::string kAsOfConflict =
    "invalid_argument.executor.as_of_conflict: as_of and as_of_time are mutually exclusive: pass a commit "
    "timestamp or a wall-clock instant, not both";

TEST(CommandScope, DefaultsAndOrderOfChecks) {
  Executor executor = cache_executor();
  struct Case {
    Name branch;
    Name space;
    std::string expected;
  };
  // Rows with two faults pin which one wins. `nope` with `_system_` reports the reserved space, so
  // the missing branch has not been looked up yet. The `never_created` row binds, so a space need
  // not exist to be resolved, while a branch must.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "<bound default/default>"},
      {"default", "never_created", "<bound default/never_created>"},
      {"nope", std::nullopt, kNotFoundNope},
      {"nope", "_system_", kReservedSpace},  // names before the catalog
      {"", "_system_", kEmptyBranch},        // branch before space
      {"_x", "", "invalid_argument.engine.branch_name_reserved: branch name is reserved for engine control data"},
      {std::nullopt, "", "invalid_argument.engine.product_space: product space must not be empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scope_failure(executor, c.branch, c.space), c.expected)
        << c.branch.value_or("<none>") << " / " << c.space.value_or("<none>");
  }
}

TEST(CommandScope, FollowsTheExecutorDefaultsAndTheirLaterChanges) {
  Executor executor = cache_executor();
  envelope_of(executor, R"({"type":"branch_create","branch":"feature"})");
  ASSERT_TRUE(executor.set_default_branch("feature").has_value());
  ASSERT_TRUE(executor.set_default_space("s").has_value());
  // Both arguments are absent, so each half of the scope comes from the executor's own defaults.
  EXPECT_EQ(scope_failure(executor, std::nullopt, std::nullopt), "<bound feature/s>");
  // The given space "v" wins over the default "s", while the absent branch still falls back to
  // `feature`.
  auto vector_scope = resolve_vector_scope(executor, std::nullopt, "v");
  ASSERT_TRUE(vector_scope.has_value());
  EXPECT_EQ(vector_scope->branch, "feature");
  EXPECT_EQ(vector_scope->space, "v");

  // The default branch is looked up again on every command.
  envelope_of(executor, R"({"type":"branch_delete","branch":"feature"})");
  // The default still names the deleted branch. Resolution reports that name and does not fall
  // back to `default`.
  EXPECT_EQ(scope_failure(executor, std::nullopt, std::nullopt),
            "not_found.engine.branch: branch `feature` does not exist");
  // Naming a branch gets past the stale default, and the space default `s` still applies.
  EXPECT_EQ(scope_failure(executor, "default", std::nullopt), "<bound default/s>");
}

TEST(CommandScope, ClosedDatabaseFailsEveryBindingButNotTheNameChecks) {
  Executor executor = cache_executor();
  ASSERT_TRUE(executor.close().has_value());
  EXPECT_EQ(scope_failure(executor, std::nullopt, std::nullopt), kClosedCode);
  // A missing branch is not reported as such here, because the closed handle is noticed before any
  // lookup.
  EXPECT_EQ(scope_failure(executor, "nope", "anything"), kClosedCode);
  // The empty name is refused first, since that check needs no open database.
  EXPECT_EQ(scope_failure(executor, "", std::nullopt), kEmptyBranch);
  EXPECT_EQ(resolve_vector_scope(executor, std::nullopt, std::nullopt).error().display(), kClosedCode);
}

TEST(CommandScope, LatchedControlPlaneComesBeforeTheBranchLookup) {
  Executor executor = cache_executor();
  // Sets the failure state directly, so no branch operation has to fail for real. The text passed
  // in comes back as the tail of the error message.
  executor.database().control_plane().latch_failure("internal.engine.x");
  const std::string latched =
      "unavailable.engine.control_plane: engine control plane is unavailable after branch operation catalog "
      "update failed: internal.engine.x";
  EXPECT_EQ(scope_failure(executor, std::nullopt, std::nullopt), latched);
  // `nope` does not exist, yet the error is the latched one and not not_found, which proves the
  // order.
  EXPECT_EQ(scope_failure(executor, "nope", std::nullopt), latched);
}

// Maps the three outcomes of resolve_as_of to text: an error's display text, a chosen version in
// decimal, or "<latest>" when the call succeeds without selecting a version. The double
// dereference unwraps first the result and then the optional inside it.
std::string as_of_result(Executor& executor, Name branch, std::optional<std::uint64_t> as_of,
                         std::optional<std::uint64_t> as_of_time) {
  auto version = resolve_as_of(executor, branch, as_of, as_of_time);
  if (!version) return version.error().display();
  return *version ? std::to_string(**version) : "<latest>";
}

TEST(AsOf, SelectsAtMostOneVersion) {
  Executor executor = cache_executor();
  EXPECT_EQ(as_of_result(executor, std::nullopt, std::nullopt, std::nullopt), "<latest>");
  // A version is taken as given; neither the branch nor its history is examined.
  EXPECT_EQ(as_of_result(executor, "", 7, std::nullopt), "7");
  // Zero is a real version and must not be taken for an absent one, so the result is "0" and not
  // "<latest>".
  EXPECT_EQ(as_of_result(executor, "nope", 0, std::nullopt), "0");
  // Both together are refused before anything else.
  EXPECT_EQ(as_of_result(executor, "", 1, 2), kAsOfConflict);
  // With only as_of_time set, this branch would give not_found, so the conflict check has to run
  // before the lookup.
  EXPECT_EQ(as_of_result(executor, "nope", 1, 2), kAsOfConflict);
  // A wall-clock instant needs a valid, existing branch.
  EXPECT_EQ(as_of_result(executor, "", std::nullopt, 5), kEmptyBranch);
  EXPECT_EQ(as_of_result(executor, "nope", std::nullopt, 5), kNotFoundNope);
}

TEST(AsOf, InstantResolvesOnTheBranchTimeline) {
  Executor executor = cache_executor();
  // Creating a space yields a commit that carries both a timestamp and a wall-clock instant, which
  // gives the test a matching pair to resolve.
  auto created = testing::run_command(executor, R"({"type":"space_create","space":"s1"})");
  ASSERT_TRUE(created.has_value());
  const SpaceCreateResult* result = created->payload_as<SpaceCreateResult>();
  ASSERT_NE(result, nullptr);
  ASSERT_TRUE(result->commit.has_value());
  // The instant is optional and is dereferenced below, so the test must stop here if it is
  // missing.
  ASSERT_TRUE(result->commit->committed_at.has_value());
  // At the instant the commit records, that commit is visible: the read
  // addresses its timestamp.
  auto version = resolve_as_of(executor, std::nullopt, std::nullopt, *result->commit->committed_at);
  ASSERT_TRUE(version.has_value()) << version.error().display();
  ASSERT_TRUE(version->has_value());
  EXPECT_EQ(**version, result->commit->timestamp);

  ASSERT_TRUE(executor.close().has_value());
  EXPECT_EQ(as_of_result(executor, std::nullopt, std::nullopt, 5), kClosedCode);
  // An explicit version still resolves after the close, because it is passed through without
  // consulting the database.
  EXPECT_EQ(as_of_result(executor, std::nullopt, 3, std::nullopt), "3");
}

}  // namespace
}  // namespace velmor::executor
