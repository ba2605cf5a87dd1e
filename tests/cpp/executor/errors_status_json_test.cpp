// The error-status JSON: member order, optional members, exact text.

#include <gtest/gtest.h>

#include <string>

#include "executor/errors/executor_error.h"

namespace velmor::executor {
namespace {

// Docs URL, reference id and message are passed in as literals, so the result can be compared as
// whole text and tests vary just the trace id, details and hints. The message holds a double quote
// and a real newline, which makes each comparison cover string escaping as well.
ExecutorError fixed_record(std::optional<std::string> trace_id, std::vector<ErrorDetail> details,
                           std::vector<std::string> hints) {
  // The assemble call below is given no class, retry policy, commit outcome or suggested fix.
  // Those members of kNineMembers rest on the registry, so a change to this code's registration
  // has to be matched in that text.
  auto entry = registered_error_entry("unavailable.executor.ipc_transport");
  return ExecutorError::assemble(*entry, "unavailable.executor.ipc_transport",
                                 "connection \"reset\"\n", std::move(details), std::move(hints),
                                 std::move(trace_id), "https://docs.velmor.dev/e/x",
                                 "err_local_00000001_000007");
}

// The closing brace is left off on purpose: a test appends its optional members and then the
// brace. Inside these raw literals \n is two characters, the JSON escape, while the message in
// fixed_record holds one newline byte.
constexpr std::string_view kNineMembers =
    R"({"class":"unavailable","code":"unavailable.executor.ipc_transport",)"
    R"("retry_policy":"idempotent_only","retryable":true,"commit_outcome":"maybe_committed",)"
    R"("message":"connection \"reset\"\n",)"
    R"("suggested_fix":"Reopen the database (the owner may have exited or restarted) and, for a )"
    R"(write, confirm whether it applied before retrying.",)"
    R"("docs_url":"https://docs.velmor.dev/e/x","reference_id":"err_local_00000001_000007")";

TEST(ErrorStatusJson, BareRecordHasExactlyNineMembers) {
  EXPECT_EQ(fixed_record(std::nullopt, {}, {}).to_json_string(), std::string(kNineMembers) + "}");
}

TEST(ErrorStatusJson, OptionalMembersFollowInOrder) {
  std::string expected(kNineMembers);
  expected += R"(,"trace_id":"t-1")";
  // The key passed in is b and one backslash, which JSON writes as two. The empty value stays as
  // "" because a detail keeps both of its members.
  expected += R"(,"details":[{"key":"a","value":"1"},{"key":"b\\","value":""}])";
  expected += R"(,"hints":["first","second"]})";
  EXPECT_EQ(fixed_record("t-1", {{"a", "1"}, {"b\\", ""}}, {"first", "second"}).to_json_string(),
            expected);
}

TEST(ErrorStatusJson, EachOptionalMemberStandsAlone) {
  EXPECT_EQ(fixed_record(std::nullopt, {{"k", "v"}}, {}).to_json_string(),
            std::string(kNineMembers) + R"(,"details":[{"key":"k","value":"v"}]})");
  EXPECT_EQ(fixed_record(std::nullopt, {}, {"h"}).to_json_string(),
            std::string(kNineMembers) + R"(,"hints":["h"]})");
  // An empty trace id counts as present and is written as "". Absence is std::nullopt for the
  // trace id, but an empty list for details and hints.
  EXPECT_EQ(fixed_record("", {}, {}).to_json_string(),
            std::string(kNineMembers) + R"(,"trace_id":""})");
}

TEST(ErrorStatusJson, SerializeAppends) {
  // The buffer starts non-empty, so a serialize that cleared or overwrote its argument would lose
  // the bracket and fail the comparison.
  std::string out = "[";
  fixed_record(std::nullopt, {}, {}).serialize(out);
  EXPECT_EQ(out, "[" + std::string(kNineMembers) + "}");
}

TEST(ErrorStatusJson, UnregisteredCodeReachesTheWireAsTheFallback) {
  ExecutorError error = ExecutorError::new_error("bogus.code", "m");
  const std::string text = error.to_json_string();
  // The head and tail are matched separately because the members between them, such as the
  // reference id, are not fixed by this test.
  EXPECT_TRUE(text.starts_with(
      R"({"class":"internal","code":"internal.executor.unregistered_code",)"
      R"("retry_policy":"unknown","retryable":false,"commit_outcome":"not_applicable","message":"m",)"))
      << text;
  // The code that was asked for survives as a detail, so a reader can still find bogus.code after
  // the class and code have been replaced.
  EXPECT_TRUE(text.ends_with(R"(,"details":[{"key":"unregistered_code","value":"bogus.code"}]})"))
      << text;
}

TEST(ErrorStatusJson, DisplayIsCodeAndMessage) {
  EXPECT_EQ(fixed_record(std::nullopt, {}, {}).display(),
            "unavailable.executor.ipc_transport: connection \"reset\"\n");
}

TEST(ErrorStatusJson, BytesThatAreNotUtf8AreShownEscaped) {
  // A message quoting raw file bytes still serializes as valid UTF-8 text:
  // each invalid byte as \xNN, valid sequences kept.
  const auto error = ExecutorError::from_message("unavailable.executor.arrow_io",
                                                 "bad row: k2,\xFF\xFE caf\xC3\xA9 \xE2\x82");
  const std::string json = error.to_json_string();
  // The literal is split because \xC3\xA9 must be two real bytes, which a raw string would not
  // produce. The escape is applied before JSON quoting: byte FF becomes \xff, and JSON then
  // doubles its backslash. E2 82 is the start of a three-byte sequence that never ends, so both
  // bytes are escaped.
  const std::string expected = R"("message":"bad row: k2,\\xff\\xfe caf)" "\xC3\xA9" R"( \\xe2\\x82")";
  EXPECT_NE(json.find(expected), std::string::npos) << json;
  // Display has no JSON quoting, so the same escapes carry a single backslash here.
  EXPECT_EQ(error.display(), "unavailable.executor.arrow_io: bad row: k2,\\xff\\xfe caf\xC3\xA9 \\xe2\\x82");
}

}  // namespace
}  // namespace velmor::executor
