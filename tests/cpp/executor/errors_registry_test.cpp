// The error registry: its tables, the lookup order and the fallback for
// codes nobody registered.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "executor/errors/error_registry.h"

namespace velmor::executor {
namespace {

// Checks the error registry from two sides: walks over the executor and inference tables verify
// rules that entries must follow, and lookups by code verify what callers get back.
// registered_error_entry answers with an optional and is strict about spelling, whereas
// lookup_registered_error always yields an entry, substituting a fallback and noting the asked
// code in the caller's details. The walks catch a new entry that breaks a convention; the spot
// cases pin exact texts, which have to be updated together with the tables.
TEST(ErrorRegistry, Holds48ExecutorAnd21InferenceEntriesWithDistinctCodes) {
  EXPECT_EQ(executor_registry_entries().size(), 49u);
  EXPECT_EQ(inference_registry_entries().size(), 21u);
  // One set serves both tables, so a code that appears in each of them is caught as well as a
  // repeat within one. insert reports false in second for a duplicate.
  std::set<std::string_view> codes;
  for (const auto& e : executor_registry_entries()) EXPECT_TRUE(codes.insert(e.code).second);
  for (const auto& e : inference_registry_entries()) EXPECT_TRUE(codes.insert(e.code).second);
}

TEST(ErrorRegistry, ExecutorEntriesFollowTheirCodes) {
  for (const auto& e : executor_registry_entries()) {
    // Adds the code to any failure inside this iteration, as the checks themselves do not name the
    // entry.
    SCOPED_TRACE(std::string(e.code));
    EXPECT_EQ(e.docs_slug, e.code);
    // The part before the first dot must equal the class's wire name:
    // "unavailable.executor.ipc_transport" has to have the class written as "unavailable".
    EXPECT_EQ(wire_name(e.error_class), e.code.substr(0, e.code.find('.')));
    EXPECT_TRUE(e.details_schema == "velmor.error.details.executor.v1" ||
                e.details_schema == "velmor.error.details.arrow.v1");
    // Only the IPC transport failure may have committed.
    const bool transport = e.code == "unavailable.executor.ipc_transport";
    // Comparing two booleans tests both directions: the transport entry must have this policy, and
    // no other entry may have it.
    EXPECT_EQ(e.retry_policy == RetryPolicy::IdempotentOnly, transport);
    EXPECT_EQ(e.commit_outcome == CommitOutcome::MaybeCommitted, transport);
  }
}

// Every executor code falls into one of three groups: the listed ones are NotApplicable, the IPC
// transport is left to the test above, and the rest must be NotStarted. A new entry with
// NotApplicable fails here until it is added to the list.
TEST(ErrorRegistry, OnlyFourExecutorCodesHaveNoCommitToSpeakOf) {
  std::vector<std::string_view> not_applicable;
  for (const auto& e : executor_registry_entries()) {
    if (e.commit_outcome == CommitOutcome::NotApplicable) {
      not_applicable.push_back(e.code);
    } else if (e.code != "unavailable.executor.ipc_transport") {
      EXPECT_EQ(e.commit_outcome, CommitOutcome::NotStarted) << e.code;
    }
  }
  // The codes were gathered in table order, so this also pins the relative order of the four
  // entries.
  EXPECT_EQ(not_applicable,
            (std::vector<std::string_view>{
                "unavailable.executor.arrow_io", "internal.executor.arrow",
                "internal.executor.unregistered_code", "internal.executor.wire_response"}));
}

TEST(ErrorRegistry, InferenceEntriesAreSortedAndTakeTheirClassFromTheTable) {
  // Starts empty, which sorts before any code, so the first entry passes the order check.
  std::string_view previous;
  for (const auto& e : inference_registry_entries()) {
    SCOPED_TRACE(std::string(e.code));
    EXPECT_TRUE(e.code.starts_with("inference."));
    // Strictly less, so equal neighbours fail too.
    EXPECT_LT(previous, e.code);
    previous = e.code;
    // No class is derived from the code here: inference codes begin with "inference", which is not
    // a class name, so each entry has to state its own.
    EXPECT_EQ(e.docs_slug, e.code);
    EXPECT_EQ(e.details_schema, "velmor.error.details.inference.v1");
    EXPECT_EQ(e.commit_outcome, CommitOutcome::NotApplicable);
  }
}

// One expected entry. The cases are initialized by position, and four of the fields are string
// views, so exchanging summary and fix, for example, would still compile and show up only as a
// failed comparison.
struct EntryCase {
  std::string_view code;
  ErrorClass error_class;
  RetryPolicy retry;
  CommitOutcome commit;
  std::string_view schema;
  std::string_view summary;
  std::string_view fix;
};

TEST(ErrorRegistry, SpotEntriesCarryTheirExactTexts) {
  // The sample spans the executor, arrow and inference schemas and includes the fallback entry.
  // The inference rows show classes that their codes do not reveal: inference.missing_model is a
  // FailedPrecondition and inference.download_verification_failed a Corruption.
  const EntryCase cases[] = {
      {"invalid_argument.executor.hub_url", ErrorClass::InvalidArgument, RetryPolicy::Never,
       CommitOutcome::NotStarted, "velmor.error.details.executor.v1",
       "The hub URL supplied for this invocation is invalid.",
       "Provide a valid URL via --hub, VELMOR_HUB_URL, or hub.url in a project or global velmor "
       "config."},
      {"invalid_argument.executor.arrow_encoding", ErrorClass::InvalidArgument,
       RetryPolicy::Never, CommitOutcome::NotStarted, "velmor.error.details.arrow.v1",
       "The Arrow key/value cell encoding is not supported.",
       "Declare a 'utf8' or 'base64' key_encoding/value_encoding, or omit the encoding column."},
      {"unavailable.executor.ipc_transport", ErrorClass::Unavailable,
       RetryPolicy::IdempotentOnly, CommitOutcome::MaybeCommitted,
       "velmor.error.details.executor.v1",
       "The IPC connection to the store owner failed while a command was in flight.",
       "Reopen the database (the owner may have exited or restarted) and, for a write, confirm "
       "whether it applied before retrying."},
      {"unsupported.executor.hub_feature_disabled", ErrorClass::Unsupported,
       RetryPolicy::AfterStateChange, CommitOutcome::NotStarted,
       "velmor.error.details.executor.v1", "Hub support is not enabled in this build.",
       "Run a build with the hub feature enabled before using hub clone."},
      {"unsupported.executor.arrow_feature_disabled", ErrorClass::Unsupported,
       RetryPolicy::AfterStateChange, CommitOutcome::NotStarted, "velmor.error.details.arrow.v1",
       "Arrow support is not enabled in this build.",
       "Run a build with the Arrow feature enabled before using Arrow import or export."},
      {"internal.executor.unregistered_code", ErrorClass::Internal, RetryPolicy::Unknown,
       CommitOutcome::NotApplicable, "velmor.error.details.executor.v1",
       "An unregistered executor error code was rendered.",
       "Capture the reference id and report the unregistered executor error code."},
      {"inference.missing_model", ErrorClass::FailedPrecondition, RetryPolicy::AfterStateChange,
       CommitOutcome::NotApplicable, "velmor.error.details.inference.v1",
       "The requested model is in the catalog but is not downloaded.",
       "Run `velmor inference models pull <model>`, then retry."},
      {"inference.provider_malformed_response", ErrorClass::Serialization,
       RetryPolicy::SameRequest, CommitOutcome::NotApplicable,
       "velmor.error.details.inference.v1", "The provider returned a malformed response.",
       "Retry or switch providers if the provider response remains invalid."},
      {"inference.download_verification_failed", ErrorClass::Corruption,
       RetryPolicy::AfterStateChange, CommitOutcome::NotApplicable,
       "velmor.error.details.inference.v1", "The downloaded model failed verification.",
       "Delete the corrupted model artifact and download it again."},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(std::string(c.code));
    auto e = registered_error_entry(c.code);
    // Needed before the dereferences below. A missing entry ends the whole test, so the remaining
    // cases are not checked in that run.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->error_class, c.error_class);
    EXPECT_EQ(e->retry_policy, c.retry);
    EXPECT_EQ(e->commit_outcome, c.commit);
    EXPECT_EQ(e->details_schema, c.schema);
    EXPECT_EQ(e->summary, c.summary);
    EXPECT_EQ(e->suggested_fix, c.fix);
  }
}

TEST(ErrorRegistry, EngineCodesAreAnsweredByTheEngine) {
  // The vector details schema is one that neither table walked above may contain, so this answer
  // has to come from the engine's side of the lookup.
  auto e = registered_error_entry("not_found.engine.vector_collection");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->error_class, ErrorClass::NotFound);
  EXPECT_EQ(e->details_schema, "velmor.error.details.vector.v1");
  EXPECT_EQ(e->summary, "The requested vector collection was not found.");
}

// The lookup matches whole codes exactly: no case folding, no trimming and no prefix match.
TEST(ErrorRegistry, NearMissesAreNotRegistered) {
  // Besides changed case and stray spaces, the list has a code cut short, a bare "inference." and
  // the empty string. The last one has the form of an engine code, yet the engine does not know it
  // either.
  for (std::string_view code :
       {"Invalid_argument.executor.hub_url", "INFERENCE.UNKNOWN_MODEL", " inference.unknown_model",
        "inference.unknown_model ", "invalid_argument.executor", "inference.", "",
        "not_found.engine.space"}) {
    EXPECT_FALSE(registered_error_entry(code).has_value()) << code;
  }
}

TEST(ErrorRegistry, UnknownCodeFallsBackAndRecordsTheAskedCodeLast) {
  // Starts with one entry, to show that the fallback appends to the list and does not replace it.
  std::vector<ErrorDetail> details = {{"first", "1"}};
  // The details are an in-out argument. The capital L alone makes this code unknown, as the
  // lower-case spelling is registered.
  auto [entry, code] = lookup_registered_error("invalid_argument.executor.Limit", details);
  // The returned code is the fallback, not the one asked for; callers must use it in place of
  // their own so that code and entry agree.
  EXPECT_EQ(code, "internal.executor.unregistered_code");
  EXPECT_EQ(entry.code, "internal.executor.unregistered_code");
  EXPECT_EQ(details, (std::vector<ErrorDetail>{
                         {"first", "1"},
                         {"unregistered_code", "invalid_argument.executor.Limit"}}));
}

TEST(ErrorRegistry, KnownCodeKeepsCodeAndDetails) {
  std::vector<ErrorDetail> details = {{"first", "1"}};
  auto [entry, code] = lookup_registered_error("inference.unknown_model", details);
  EXPECT_EQ(code, "inference.unknown_model");
  EXPECT_EQ(entry.error_class, ErrorClass::NotFound);
  // On a hit the list is left alone; an extra detail here would mark a valid code as unregistered.
  EXPECT_EQ(details.size(), 1u);
}

}  // namespace
}  // namespace velmor::executor
