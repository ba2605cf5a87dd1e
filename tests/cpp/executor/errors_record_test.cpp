// Building executor error records: registry-derived fields, reference ids,
// documentation links and the conversion of engine errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "engine/error/engine_error.h"
#include "executor/errors/error_context.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor {
namespace {

// Checks how executor error records are built: a code is looked up in the registry, which supplies
// class, policies, fix text and link, while the caller supplies message, details and hints. Engine
// errors take the same path through convert_engine_error, which also logs the cause chain under
// the record's reference id. Reference ids come from a counter shared by all threads of the
// process, so tests compare them relative to each other and fix exact values only on a
// ReferenceIdSource of their own. The two helpers below split an id at its last underscore.
std::uint64_t sequence_of(const std::string& reference_id) {
  return std::stoull(reference_id.substr(reference_id.rfind('_') + 1));
}

// Keeps the underscore: "err_local_00000042_000001" gives "err_local_00000042_", the part that ids
// from one source have in common.
std::string prefix_of(const std::string& reference_id) {
  return reference_id.substr(0, reference_id.rfind('_') + 1);
}

TEST(ExecutorErrorRecord, TakesEverythingButTheMessageFromTheRegistry) {
  // After code and message come the optional trace id, the details and the hints. These caller
  // values are carried over unchanged, and none of them influences the registry fields.
  ExecutorError error = ExecutorError::new_error(
      "invalid_argument.executor.limit", "limit must be positive", "trace-1",
      {{"limit", "0"}}, {"use 1..1000"});
  EXPECT_EQ(error.error_class(), ErrorClass::InvalidArgument);
  EXPECT_EQ(error.code(), "invalid_argument.executor.limit");
  EXPECT_EQ(error.retry_policy(), RetryPolicy::Never);
  EXPECT_FALSE(error.retryable());
  EXPECT_EQ(error.commit_outcome(), CommitOutcome::NotStarted);
  EXPECT_EQ(error.message(), "limit must be positive");
  EXPECT_EQ(error.suggested_fix(), "Use a positive limit within the documented maximum.");
  EXPECT_EQ(error.docs_url(), "https://docs.velmor.dev/e/invalid_argument.executor.limit");
  EXPECT_EQ(error.trace_id(), "trace-1");
  EXPECT_EQ(error.details(), (std::vector<ErrorDetail>{{"limit", "0"}}));
  EXPECT_EQ(error.hints(), std::vector<std::string>{"use 1..1000"});
  // The digit counts are minimums, not fixed widths, because larger numbers are written in full.
  EXPECT_TRUE(std::regex_match(error.reference_id(), std::regex("err_local_[0-9]{8,}_[0-9]{6,}")))
      << error.reference_id();
}

// The retryable flag is derived from the policy and not stored on its own: Never and Unknown give
// false, the other three give true. AfterStateChange counts as retryable even though repeating the
// request unchanged is not enough.
TEST(ExecutorErrorRecord, RetryableFollowsThePolicy) {
  struct Case {
    std::string_view code;
    RetryPolicy policy;
    bool retryable;
  };
  const Case cases[] = {
      {"invalid_argument.executor.hub_url", RetryPolicy::Never, false},
      {"unsupported.executor.hub_feature_disabled", RetryPolicy::AfterStateChange, true},
      {"unsupported.executor.arrow_feature_disabled", RetryPolicy::AfterStateChange, true},
      {"unavailable.executor.hub_transport", RetryPolicy::SameRequest, true},
      {"unavailable.executor.ipc_transport", RetryPolicy::IdempotentOnly, true},
      {"internal.executor.arrow", RetryPolicy::Unknown, false},
  };
  for (const Case& c : cases) {
    ExecutorError error = ExecutorError::new_error(c.code, "m");
    EXPECT_EQ(error.retry_policy(), c.policy) << c.code;
    EXPECT_EQ(error.retryable(), c.retryable) << c.code;
  }
}

TEST(ExecutorErrorRecord, UnregisteredCodeBecomesTheFallbackWithTheCallersMessage) {
  // An unregistered code does not make construction fail. The record falls back to a registered
  // internal code, and the class is Internal although the asked code begins with invalid_argument.
  ExecutorError error = ExecutorError::from_message("invalid_argument.executor.nonsense",
                                                    "the caller's words", std::nullopt,
                                                    {{"k", "v"}});
  EXPECT_EQ(error.code(), "internal.executor.unregistered_code");
  EXPECT_EQ(error.error_class(), ErrorClass::Internal);
  EXPECT_EQ(error.retry_policy(), RetryPolicy::Unknown);
  EXPECT_FALSE(error.retryable());
  EXPECT_EQ(error.commit_outcome(), CommitOutcome::NotApplicable);
  EXPECT_EQ(error.message(), "the caller's words");
  EXPECT_EQ(error.docs_url(), "https://docs.velmor.dev/e/internal.executor.unregistered_code");
  // The asked code survives only as a detail, appended after the caller's own, so the mistake can
  // still be traced.
  EXPECT_EQ(error.details(),
            (std::vector<ErrorDetail>{
                {"k", "v"}, {"unregistered_code", "invalid_argument.executor.nonsense"}}));
}

TEST(ExecutorErrorRecord, ReferenceIdsShareAPrefixAndCountUp) {
  ExecutorError first = ExecutorError::new_error("internal.executor.arrow", "a");
  ExecutorError second = ExecutorError::new_error("internal.executor.arrow", "b");
  EXPECT_EQ(prefix_of(first.reference_id()), prefix_of(second.reference_id()));
  // Holds only while nothing else in the process creates an error between the two calls, as each
  // new record takes the next number.
  EXPECT_EQ(sequence_of(second.reference_id()), sequence_of(first.reference_id()) + 1);
}

TEST(ExecutorErrorRecord, ConcurrentThreadsNeverShareAReferenceId) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  // Sized before the threads start, so the outer vector never reallocates while they run, and each
  // thread appends only to its own inner list. No lock is needed here; the only contention is
  // inside the id source.
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    // The jthreads join when this block ends. Reading the lists after the block is therefore free
    // of races.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, since the loop variable changes while earlier
      // threads are still running.
      threads.emplace_back([&ids, t] {
        for (int i = 0; i < kPerThread; ++i) {
          ids[t].push_back(ExecutorError::new_error("internal.executor.arrow", "x").reference_id());
        }
      });
    }
  }
  std::set<std::string> unique;
  std::set<std::string> prefixes;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      unique.insert(id);
      prefixes.insert(prefix_of(id));
    }
  }
  // 8 threads with 500 ids each must leave 4000 distinct strings; one id handed out twice would
  // make the set smaller.
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // One prefix for all threads shows that they draw from one source rather than one per thread.
  EXPECT_EQ(prefixes.size(), 1u);
}

TEST(ReferenceIdSource, PadsBothNumbers) {
  // The first number is padded to eight digits and the counter to six, starting at 1: 42 becomes
  // 00000042.
  ReferenceIdSource source(42);
  EXPECT_EQ(source.next_reference_id(), "err_local_00000042_000001");
  EXPECT_EQ(source.next_reference_id(), "err_local_00000042_000002");
  // Nine digits exceed the padding and are kept whole, not cut to eight.
  ReferenceIdSource late(999999999);
  EXPECT_EQ(late.next_reference_id(), "err_local_999999999_000001");
}

TEST(DocsLink, TrailingSlashesOfTheBaseCollapse) {
  EXPECT_EQ(docs_link("https://d.example", "x.y.z"), "https://d.example/e/x.y.z");
  EXPECT_EQ(docs_link("https://d.example///", "x.y.z"), "https://d.example/e/x.y.z");
  // An empty base still gets the "/e/" part, which leaves a relative link.
  EXPECT_EQ(docs_link("", "x"), "/e/x");
}

// Settling drops the fragment and trailing slashes first, then decides. A link ending in "/e/"
// plus the code is kept, one ending in the bare "e" segment gets the code appended, and anything
// else is rebuilt from the base.
TEST(DocsLink, SettlingKeepsCompletesOrRebuilds) {
  // The trailing slash is deliberate: rebuilt links must still show a single slash before "e".
  const std::string_view base = "https://base.example/";
  struct Case {
    std::string_view existing;
    std::string_view settled;
  };
  const Case cases[] = {
      {"https://a.example/e/io.x.y", "https://a.example/e/io.x.y"},
      {"https://a.example/e/io.x.y//", "https://a.example/e/io.x.y"},
      {"https://a.example/e/io.x.y#anchor/e/", "https://a.example/e/io.x.y"},
      {"https://a.example/e/", "https://a.example/e/io.x.y"},
      {"https://a.example/e#io.x.y", "https://a.example/e/io.x.y"},
      {"https://a.example/f/io.x.y", "https://base.example/e/io.x.y"},
      {"https://a.example/e/other", "https://base.example/e/io.x.y"},
      {"io.x.y", "https://base.example/e/io.x.y"},
      {"e", "e/io.x.y"},
      {"", "https://base.example/e/io.x.y"},
  };
  for (const Case& c : cases) {
    // The streamed input names the failing row, since the loop gives no other hint.
    EXPECT_EQ(settle_docs_link(c.existing, "io.x.y", base), c.settled) << c.existing;
  }
}

TEST(ExecutorErrorRecord, FromEngineKeepsIdentityAndLink) {
  ExecutorError status = ExecutorError::new_error("not_found.engine.branch", "branch `x` does not exist");
  // Settling a record that is already complete must change nothing the comparison sees.
  ExecutorError settled = ExecutorError::from_engine(status);
  EXPECT_EQ(settled, status);
}

// Collects the events logged while it lives.
struct CapturedLog {
  // Declared before the sink so that it is destroyed after it; the sink's callback writes into
  // this vector.
  std::vector<LogEvent> events;
  // The callback holds this object's address, so a CapturedLog must stay where it was created and
  // not be copied or moved.
  ScopedLogSink sink{[this](const LogEvent& event) { events.push_back(event); }};
};

TEST(EngineErrorConversion, KeepsTheEngineTextsAndTakesPoliciesFromTheRegistry) {
  // An executor code raised through the engine: the engine files it as an
  // internal failure, the registry knows better.
  engine::EngineError error = engine::EngineError::with_details(
      "unavailable.executor.ipc_transport", "socket closed", {{"a", "1"}, {"b", "2"}},
      {"h1", "h2"}, nullptr);
  // Confirms the starting point: the engine's own policy is Unknown, so the IdempotentOnly seen
  // later can only have come from the registry.
  ASSERT_EQ(error.retry_policy(), RetryPolicy::Unknown);

  // Must exist before the conversion, because the logging happens during that call.
  CapturedLog log;
  ExecutorError record = convert_engine_error(std::move(error));
  EXPECT_EQ(record.code(), "unavailable.executor.ipc_transport");
  EXPECT_EQ(record.message(), "socket closed");
  EXPECT_EQ(record.retry_policy(), RetryPolicy::IdempotentOnly);
  EXPECT_EQ(record.commit_outcome(), CommitOutcome::MaybeCommitted);
  EXPECT_EQ(record.suggested_fix(),
            "Reopen the database (the owner may have exited or restarted) and, for a write, "
            "confirm whether it applied before retrying.");
  EXPECT_EQ(record.details(), (std::vector<ErrorDetail>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(record.hints(), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_FALSE(record.trace_id().has_value());
  EXPECT_EQ(record.docs_url(), "https://docs.velmor.dev/e/unavailable.executor.ipc_transport");
  EXPECT_TRUE(log.events.empty()) << "an engine error without source logs nothing";
}

TEST(EngineErrorConversion, LogsTheCauseChainButNeverPutsItInTheRecord) {
  // The inner cause is linked into the outer one, and only the outer is given to the error; the
  // conversion has to follow the link to reach both.
  auto inner = std::make_shared<engine::TextCause>("fsync failed: EIO");
  auto outer = std::make_shared<engine::TextCause>("wal append failed", inner);
  engine::EngineError error = engine::EngineError::with_details(
      "unavailable.engine.persistence", "commit failed", {}, {}, outer);

  CapturedLog log;
  ExecutorError record = convert_engine_error(std::move(error));
  EXPECT_EQ(record.message(), "commit failed");
  // The cause text may go to the log but not into the serialized record that callers receive.
  EXPECT_EQ(record.to_json_string().find("wal append failed"), std::string::npos);

  // Also guards the index below; an empty list would otherwise be read out of bounds.
  ASSERT_EQ(log.events.size(), 1u);
  const LogEvent& event = log.events[0];
  EXPECT_EQ(event.level, LogLevel::Error);
  EXPECT_EQ(event.target, "velmor_executor::error");
  EXPECT_EQ(event.message, "engine error crossed the executor boundary");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The reference id is the same one the record carries, which lets a reported error be matched to
  // its log entry. Causes are joined from the outermost inward.
  EXPECT_EQ(event.fields, (Fields{{"reference_id", record.reference_id()},
                                  {"code", "unavailable.engine.persistence"},
                                  {"source", "wal append failed; caused by: fsync failed: EIO"}}));
}

TEST(EngineErrorConversion, UnregisteredEngineCodeLogsTheFallbackCode) {
  engine::EngineError error = engine::EngineError::with_details(
      "not_found.engine.space", "no such space", {{"space", "s"}}, {},
      std::make_shared<engine::TextCause>("scan failed"));
  // A source is attached to this error, so one event is expected even though the code is unknown
  // to the registry.
  CapturedLog log;
  ExecutorError record = convert_engine_error(std::move(error));
  EXPECT_EQ(record.code(), "internal.executor.unregistered_code");
  EXPECT_EQ(record.message(), "no such space");
  // The fallback detail is added once, not again when the status is settled.
  EXPECT_EQ(record.details(), (std::vector<ErrorDetail>{
                                  {"space", "s"}, {"unregistered_code", "not_found.engine.space"}}));
  ASSERT_EQ(log.events.size(), 1u);
  // Fields are read by position: 1 is the code and 2 the source, after the reference id. The log
  // names the fallback code, in step with the record.
  EXPECT_EQ(log.events[0].fields[1].second, "internal.executor.unregistered_code");
  EXPECT_EQ(log.events[0].fields[2].second, "scan failed");
}

TEST(EngineErrorConversion, StatusLeavesTheEngineErrorIntact) {
  engine::EngineError error = engine::EngineError::new_error("not_found.engine.graph", "gone");
  // The error is passed without std::move, unlike in the conversions above, and must remain
  // usable: its message is read again below.
  ExecutorError status = engine_error_status(error);
  EXPECT_EQ(status.code(), "not_found.engine.graph");
  EXPECT_EQ(status.suggested_fix(), "List graphs, then retry with an existing graph name.");
  EXPECT_EQ(error.message(), "gone");
  EXPECT_EQ(status.display(), "not_found.engine.graph: gone");
}

}  // namespace
}  // namespace velmor::executor
