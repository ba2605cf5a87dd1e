// The engine's error model: the kind registry, the descriptor rules and the
// error value built from a code.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/error/engine_error.h"
#include "engine/error/engine_error_codes.h"

namespace velmor::engine {
namespace {

// Pins the shape of the registry. A code that is added, removed or moved to another record changes
// a size here, and an added or removed one also changes the total.
TEST(EngineErrorRegistry, HoldsThirteenRecordsOf158DistinctCodes) {
  // Sizes are matched by position, so the order of the records counts too. They add up to the 158
  // checked at the end.
  const std::vector<std::size_t> expected_sizes = {67, 6, 1, 22, 1, 2, 2, 39, 1, 5, 10, 1, 1};
  auto registry = engine_error_kind_registry();
  // Fatal, because the loop indexes the expected sizes with the registry's own positions.
  ASSERT_EQ(registry.size(), expected_sizes.size());
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < registry.size(); ++i) {
    EXPECT_EQ(registry[i].codes.size(), expected_sizes[i]) << "record " << i + 1;
    for (std::string_view code : registry[i].codes) {
      // insert() returns false in `second` when the code was seen before, within the same record
      // or an earlier one, so a code can belong to one kind only.
      EXPECT_TRUE(seen.insert(code).second) << "duplicate " << code;
    }
  }
  EXPECT_EQ(seen.size(), 158u);
}

// Walks the whole registry, so a newly registered code is checked without being listed here. The
// table test further down pins exact texts for chosen codes.
TEST(EngineErrorRegistry, EveryCodeAnswersWithItsKindAndItsFirstWordAsClass) {
  for (const EngineErrorKindRecord& record : engine_error_kind_registry()) {
    for (std::string_view code : record.codes) {
      // Adds the code to each failure message. Without it a failure in this double loop would not
      // say which code it was about.
      SCOPED_TRACE(std::string(code));
      EXPECT_EQ(engine_error_kind_from_code(code), record.kind);
      auto descriptor = lookup_engine_error_code(code);
      // Fatal, since the descriptor is dereferenced next. The first code without a descriptor ends
      // the whole test.
      ASSERT_TRUE(descriptor.has_value());
      EXPECT_EQ(descriptor->code, code);
      EXPECT_EQ(descriptor->docs_slug, code);
      // The class word is the text before the first dot: in "not_found.engine.branch" the dot is
      // at index 9, which leaves "not_found".
      EXPECT_EQ(wire_name(descriptor->error_class), code.substr(0, code.find('.')));
      EXPECT_TRUE(descriptor->details_schema.starts_with("velmor.error.details."));
      EXPECT_FALSE(descriptor->summary.empty());
      EXPECT_FALSE(descriptor->suggested_fix.empty());
      // Codes of this kind share one piece of advice, whatever their class word or the part of the
      // engine they name.
      if (record.kind == EngineErrorKind::Corruption) {
        EXPECT_EQ(descriptor->suggested_fix,
                  "Stop writing to the database and inspect recovery diagnostics before "
                  "continuing.");
      }
    }
  }
}

// The expected descriptor of one code. The table fills the fields by position, and the last three
// are all string views, so swapping two of them still compiles and shows up only as a failed
// comparison.
struct DescriptorCase {
  std::string_view code;
  ErrorClass error_class;
  // Not decided by the class alone: among the failed_precondition codes, space_not_empty is Never
  // while writer_lock is AfterStateChange.
  RetryPolicy retry;
  // This too varies within a class: resource_exhausted is DefinitelyNotCommitted for
  // persistence_budget but NotApplicable for graph_analytics_budget.
  CommitOutcome commit;
  std::string_view summary;
  std::string_view fix;
  // Follows the text of the code rather than the summary. product_space has the space summary and
  // fix, yet its schema is the common one.
  std::string_view schema;
};

// Shared by the three space rows of the table, two of them invalid_argument and one
// failed_precondition.
constexpr std::string_view kSpaceSummary = "The requested space operation cannot be completed.";
constexpr std::string_view kSpaceFix =
    "Use an existing non-reserved space, or delete/move contained data before deleting the space.";
// The same text that the registry test demands of each code of kind Corruption.
constexpr std::string_view kCorruptionFix =
    "Stop writing to the database and inspect recovery diagnostics before continuing.";
// Shared by the persistence and writer_lock rows, though writer_lock has a fix of its own.
constexpr std::string_view kUnavailableSummary = "The required engine capability is unavailable.";
// Also used by the EngineError test below, to show that an error built from a code gets the same
// advice as the descriptor.
constexpr std::string_view kUnavailableFix =
    "Retry after the required backend, control plane, or persistence capability is available.";

// Summary, fix and schema are chosen independently of each other, so each row states all of them.
// For example, data_loss.engine.kv_value combines the KV summary with the corruption fix. Changing
// the rule for one code can move others that match the same rule, which is why similar codes with
// different results stand side by side here.
TEST(EngineErrorDescriptor, FollowsTheRulesForRegisteredCodes) {
  // Each row reads: code, class, retry policy, commit outcome, summary, fix, schema.
  const DescriptorCase cases[] = {
      {"invalid_argument.engine.space_delete_default", ErrorClass::InvalidArgument,
       RetryPolicy::Never, CommitOutcome::NotStarted, kSpaceSummary, kSpaceFix,
       "velmor.error.details.space.v1"},
      {"failed_precondition.engine.space_not_empty", ErrorClass::FailedPrecondition,
       RetryPolicy::Never, CommitOutcome::NotStarted, kSpaceSummary, kSpaceFix,
       "velmor.error.details.space.v1"},
      {"data_loss.engine.kv_value", ErrorClass::DataLoss, RetryPolicy::Never,
       CommitOutcome::NotApplicable, "The KV request is invalid.", kCorruptionFix,
       "velmor.error.details.kv.v1"},
      {"conflict.engine.branch_generation", ErrorClass::Conflict, RetryPolicy::AfterStateChange,
       CommitOutcome::DefinitelyNotCommitted, "The request conflicts with current state.",
       "Reload current state and retry against the latest branch, space, or collection version.",
       "velmor.error.details.branch.v1"},
      {"failed_precondition.engine.writer_lock", ErrorClass::FailedPrecondition,
       RetryPolicy::AfterStateChange, CommitOutcome::NotApplicable, kUnavailableSummary,
       "Another process holds this database's writer lock. Connect to the running owner, or "
       "close it before opening the database for writing.",
       "velmor.error.details.common.v1"},
      {"unavailable.engine.persistence", ErrorClass::Unavailable, RetryPolicy::SameRequest,
       CommitOutcome::NotApplicable, kUnavailableSummary, kUnavailableFix,
       "velmor.error.details.persistence.v1"},
      {"ambiguous_commit.engine.persistence", ErrorClass::AmbiguousCommit, RetryPolicy::Unknown,
       CommitOutcome::MaybeCommitted, "The commit outcome could not be proven.",
       "Re-open or inspect database state before assuming whether the write committed.",
       "velmor.error.details.persistence.v1"},
      {"failed_precondition.engine.capability_registry", ErrorClass::FailedPrecondition,
       RetryPolicy::Never, CommitOutcome::NotApplicable,
       "The database layout is incompatible with this runtime.",
       "Open the database with a compatible Velmor version or run the required migration.",
       "velmor.error.details.control_plane.v1"},
      {"resource_exhausted.engine.graph_analytics_budget", ErrorClass::ResourceExhausted,
       RetryPolicy::AfterStateChange, CommitOutcome::NotApplicable,
       "The graph request is invalid.",
       "Lower the graph analytics workload (fewer nodes, lower iteration count) or raise the "
       "configured analytics budget.",
       "velmor.error.details.graph.v1"},
      {"unsupported.engine.persistence_capability", ErrorClass::Unsupported,
       RetryPolicy::AfterStateChange, CommitOutcome::NotApplicable,
       "The selected persistence backend does not support the requested capability.",
       "Open the database with a backend that supports the requested persistence capability.",
       "velmor.error.details.persistence.v1"},
      {"unsupported.engine.graph_binding_cross_branch", ErrorClass::Unsupported,
       RetryPolicy::Never, CommitOutcome::NotApplicable,
       "Cross-branch graph relationship bindings are not supported.",
       "Bind graph relationships to targets on the node's own branch; cross-branch bindings are "
       "not supported in V1.",
       "velmor.error.details.graph.v1"},
      {"not_found.engine.branch", ErrorClass::NotFound, RetryPolicy::Never,
       CommitOutcome::NotApplicable, "The requested branch was not found.",
       "List branches or use the default branch, then retry with an existing branch name.",
       "velmor.error.details.branch.v1"},
      {"not_found.engine.vector_collection", ErrorClass::NotFound, RetryPolicy::Never,
       CommitOutcome::NotApplicable, "The requested vector collection was not found.",
       "List vector collections or create the collection before issuing vector operations.",
       "velmor.error.details.vector.v1"},
      {"history_unavailable.engine.persistence_history", ErrorClass::HistoryUnavailable,
       RetryPolicy::AfterStateChange, CommitOutcome::NotApplicable,
       "The requested resource was not found.", "Request history inside the retained window.",
       "velmor.error.details.persistence.v1"},
      {"resource_exhausted.engine.persistence_budget", ErrorClass::ResourceExhausted,
       RetryPolicy::AfterStateChange, CommitOutcome::DefinitelyNotCommitted,
       "The operation exceeded a configured persistence resource budget.",
       "Reduce memory or disk pressure, lower the workload size, or raise the configured "
       "resource budget.",
       "velmor.error.details.persistence.v1"},
      {"invalid_argument.engine.kv_batch_duplicate_key", ErrorClass::InvalidArgument,
       RetryPolicy::Never, CommitOutcome::NotStarted, "The KV batch contains duplicate keys.",
       "Remove duplicate keys from the batch so each key appears once.",
       "velmor.error.details.kv.v1"},
      {"failed_precondition.engine.runtime_closed", ErrorClass::FailedPrecondition,
       RetryPolicy::Never, CommitOutcome::NotStarted, "The runtime is closed.",
       "Open a new database handle before issuing more commands.",
       "velmor.error.details.common.v1"},
      {"invalid_argument.engine.branch_name", ErrorClass::InvalidArgument, RetryPolicy::Never,
       CommitOutcome::NotStarted, "The branch name is invalid.",
       "Use a non-empty branch name that does not use reserved prefixes or invalid characters.",
       "velmor.error.details.branch.v1"},
      {"invalid_argument.engine.json_path_not_found", ErrorClass::InvalidArgument,
       RetryPolicy::Never, CommitOutcome::NotStarted,
       "The JSON path is invalid or cannot be applied to the selected value.",
       "Use a valid JSON path that points to an existing value of the expected type.",
       "velmor.error.details.json.v1"},
      {"internal.engine.persistence", ErrorClass::Internal, RetryPolicy::Unknown,
       CommitOutcome::NotApplicable, "An internal engine error occurred.",
       "Capture the reference id and report this as a Velmor internal error.",
       "velmor.error.details.persistence.v1"},
      // Schema consequences of the substring tests.
      {"not_found.engine.graph", ErrorClass::NotFound, RetryPolicy::Never,
       CommitOutcome::NotApplicable, "The requested graph was not found.",
       "List graphs, then retry with an existing graph name.", "velmor.error.details.common.v1"},
      {"already_exists.engine.graph", ErrorClass::AlreadyExists, RetryPolicy::Never,
       CommitOutcome::NotStarted, "A graph with this name already exists.",
       "Choose a different graph name or delete the existing graph first.",
       "velmor.error.details.common.v1"},
      {"invalid_argument.engine.product_space", ErrorClass::InvalidArgument, RetryPolicy::Never,
       CommitOutcome::NotStarted, kSpaceSummary, kSpaceFix, "velmor.error.details.common.v1"},
      {"failed_precondition.engine.default_branch", ErrorClass::FailedPrecondition,
       RetryPolicy::Never, CommitOutcome::NotApplicable,
       "The stored layout is incompatible with this runtime.",
       "Open the database with a compatible Velmor version or run the required migration.",
       "velmor.error.details.common.v1"},
      {"failed_precondition.engine.branch_status", ErrorClass::FailedPrecondition,
       RetryPolicy::Never, CommitOutcome::NotApplicable,
       "The stored layout is incompatible with this runtime.",
       "Open the database with a compatible Velmor version or run the required migration.",
       "velmor.error.details.branch.v1"},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(std::string(c.code));
    auto d = lookup_engine_error_code(c.code);
    // Fatal because `d` is dereferenced below. The checks after it are not, so one run shows each
    // field that differs in a row.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->error_class, c.error_class);
    EXPECT_EQ(d->retry_policy, c.retry);
    EXPECT_EQ(d->commit_outcome, c.commit);
    EXPECT_EQ(d->summary, c.summary);
    EXPECT_EQ(d->suggested_fix, c.fix);
    EXPECT_EQ(d->details_schema, c.schema);
  }
}

TEST(EngineErrorDescriptor, UnregisteredCodesAreInternalButKeepTheirClassWord) {
  const std::string_view internal_fix =
      "Capture the reference id and report this as a Velmor internal error.";

  // This code is not in the registry, so its kind falls back to Internal, and retry policy and fix
  // follow that kind. The class still comes from the first word.
  EngineError space = EngineError::new_error("not_found.engine.space", "x");
  EXPECT_EQ(space.kind(), EngineErrorKind::Internal);
  EXPECT_EQ(space.error_class(), ErrorClass::NotFound);
  EXPECT_EQ(space.retry_policy(), RetryPolicy::Unknown);
  EXPECT_EQ(space.commit_outcome(), CommitOutcome::NotApplicable);
  EXPECT_EQ(space.suggested_fix(), internal_fix);
  // for_code takes the kind from its caller, so it can describe a code that the registry does not
  // hold. The schema is still read from the code's text.
  auto space_descriptor =
      ErrorDescriptor::for_code("not_found.engine.space", EngineErrorKind::Internal);
  EXPECT_EQ(space_descriptor.summary, "An internal engine error occurred.");
  EXPECT_EQ(space_descriptor.details_schema, "velmor.error.details.space.v1");
  // The lookup answers for registered codes alone. It gives no Internal fallback, so a caller can
  // tell the two cases apart.
  EXPECT_FALSE(lookup_engine_error_code("not_found.engine.space").has_value());

  // Here the summary follows the vector part of the code, although the kind is Internal and the
  // fix stays the internal one. The space code above got the internal summary instead.
  auto vector_key = ErrorDescriptor::for_code("conflict.engine.vector_key", EngineErrorKind::Internal);
  EXPECT_EQ(vector_key.error_class, ErrorClass::Conflict);
  EXPECT_EQ(vector_key.summary, "The vector request is invalid.");
  EXPECT_EQ(vector_key.suggested_fix, internal_fix);
  EXPECT_EQ(vector_key.details_schema, "velmor.error.details.vector.v1");

  // A whole code that is a class word takes it; a case variant does not.
  EXPECT_EQ(EngineError::new_error("io", "x").error_class(), ErrorClass::Io);
  // The capital C matches no class word, so the class comes from the kind, which is Internal for
  // an unregistered code.
  EXPECT_EQ(EngineError::new_error("Conflict.engine.x", "x").error_class(), ErrorClass::Internal);
  // The same fallback with another kind passed in: the class becomes NotFound, which shows that it
  // follows the argument and is not fixed to Internal.
  EXPECT_EQ(ErrorDescriptor::for_code("Conflict", EngineErrorKind::NotFound).error_class,
            ErrorClass::NotFound);
}

// The inputs differ from a registered code by case, a leading or trailing blank, one missing
// letter or one extra part. They rule out case folding, trimming and prefix matching in either
// direction, and the empty code must find nothing as well.
TEST(EngineErrorDescriptor, MatchesWholeCodesOnly) {
  for (std::string_view near_miss :
       {"NOT_FOUND.ENGINE.BRANCH", " not_found.engine.branch", "not_found.engine.branch ",
        "not_found.engine.branc", "not_found.engine.branch.x", ""}) {
    SCOPED_TRACE(std::string(near_miss));
    // Both lookups are checked, because they must agree on which codes are registered.
    EXPECT_FALSE(engine_error_kind_from_code(near_miss).has_value());
    EXPECT_FALSE(lookup_engine_error_code(near_miss).has_value());
  }
}

// The creator supplies code, message, details, hints and cause. Kind, class, retry policy and fix
// are not passed in, so the values checked here can come only from the code.
TEST(EngineError, TakesItsPropertiesFromTheCodeNotTheCreator) {
  auto cause = std::make_shared<TextCause>("disk full");
  // The hint says "retry later", but it does not influence the retry policy, which stays
  // SameRequest as in the descriptor table.
  EngineError error = EngineError::with_details(
      "unavailable.engine.persistence", "write failed", {{"path", "/x"}}, {"retry later"}, cause);
  EXPECT_EQ(error.code(), "unavailable.engine.persistence");
  EXPECT_EQ(error.message(), "write failed");
  EXPECT_EQ(error.kind(), EngineErrorKind::Unavailable);
  EXPECT_EQ(error.error_class(), ErrorClass::Unavailable);
  EXPECT_EQ(error.retry_policy(), RetryPolicy::SameRequest);
  EXPECT_EQ(error.suggested_fix(), kUnavailableFix);
  EXPECT_EQ(error.details(), (std::vector<ErrorDetail>{{"path", "/x"}}));
  EXPECT_EQ(error.hints(), std::vector<std::string>{"retry later"});
  // Compares pointers: the error holds the very cause it was given, not a copy of it.
  EXPECT_EQ(error.source(), cause);
  // The source never leaks into the error's own texts.
  EXPECT_EQ(error.display(), "unavailable.engine.persistence: write failed");
}

// Pins the exact text, because the database tests print display() when a step fails and readers
// rely on the code coming first.
TEST(EngineError, DisplayIsCodeColonMessage) {
  EngineError error = EngineError::new_error("invalid_argument.engine.embedding_model",
                                             "embedding model must not be empty");
  EXPECT_EQ(error.display(),
            "invalid_argument.engine.embedding_model: embedding model must not be empty");
  // An empty message still leaves the colon and the blank, so the code can be split off in the
  // same way.
  EXPECT_EQ(EngineError::new_error("io", "").display(), "io: ");
}

TEST(EngineError, SizeLimitNamesBothSizes) {
  // The arguments are the code, a label for what was measured, the actual size and then the limit.
  // Swapping the two numbers would compile and reverse the message.
  EngineError error =
      EngineError::size_limit("invalid_argument.engine.kv_key", "kv key", 70000, 65535);
  EXPECT_EQ(error.message(), "kv key (70000 bytes; the limit is 65535)");
  // The sizes are repeated as decimal text in the details, actual size first, so a caller need not
  // parse the message.
  EXPECT_EQ(error.details(),
            (std::vector<ErrorDetail>{{"actual_bytes", "70000"}, {"limit_bytes", "65535"}}));
  // A size error brings neither hints nor a cause. The advice comes from the code's own fix.
  EXPECT_TRUE(error.hints().empty());
  EXPECT_EQ(error.source(), nullptr);

  // The largest unsigned 64-bit value must be printed in full; formatted as a signed number it
  // would read -1. An actual size of 0 is below the limit, which shows that this function only
  // formats and does not compare.
  EXPECT_EQ(size_limit_details(0, 18446744073709551615ull),
            (std::vector<ErrorDetail>{{"actual_bytes", "0"},
                                      {"limit_bytes", "18446744073709551615"}}));
}

// The copy must carry the same texts, details, hints and policies as the error, so that an item's
// outcome reads like the error itself.
TEST(EngineError, ItemOutcomeCopyDropsSourceAndKind) {
  // Details, hints and a cause are all filled in. With empty lists the comparisons below would
  // also pass if the copy lost them.
  EngineError error = EngineError::with_details(
      "invalid_argument.engine.event_payload", "bad payload", {{"a", "1"}}, {"h"},
      std::make_shared<TextCause>("storage said no"));
  EngineItemError copy = error.copy_into_item_outcome();
  // The comparisons read `error` after the copy was made, so they would also notice texts being
  // moved out of it.
  EXPECT_EQ(copy.code, error.code());
  EXPECT_EQ(copy.message, error.message());
  EXPECT_EQ(copy.suggested_fix, error.suggested_fix());
  EXPECT_EQ(copy.details, error.details());
  EXPECT_EQ(copy.hints, error.hints());
  EXPECT_EQ(copy.error_class, error.error_class());
  EXPECT_EQ(copy.retry_policy, error.retry_policy());
  EXPECT_EQ(copy.commit_outcome, error.commit_outcome());
}

// A storage error of two links, standing in for the runtime's families.
class ChainedStorageError final : public storage::StorageError {
 public:
  // `lower` is the next link towards the root cause. Null marks the end of the chain.
  ChainedStorageError(std::string text, storage::SharedError lower)
      : text_(std::move(text)), lower_(std::move(lower)) {}
  // The text that the wrapped cause is expected to show as its display().
  std::string message() const override { return text_; }
  // Deliberately unlike either message in the test, so a cause that showed the debug text would
  // fail the comparison.
  std::string debug_string() const override { return "Chained"; }
  // Returns a plain pointer without ownership, valid only while this object keeps `lower_` alive.
  // Code that hands out the lower link must therefore hold on to the chain itself.
  const storage::StorageError* source() const override { return lower_.get(); }

 private:
  std::string text_;
  // Shared ownership: the upper link keeps the lower one alive for as long as it lives.
  storage::SharedError lower_;
};

// Checks that a storage error wrapped as a cause can still be followed after everything that
// created it is gone.
TEST(EngineError, StorageCausesKeepTheirChainAliveAndReadable) {
  // Declared outside the block so that it outlives `lower`, `upper` and `error`.
  std::shared_ptr<const ErrorCause> inner_link;
  {
    // Built from the inside out: the upper error needs the lower one to exist before it can point
    // to it.
    auto lower = storage::share_error(ChainedStorageError("fsync failed", nullptr));
    auto upper = storage::share_error(ChainedStorageError("wal append failed", lower));
    // storage_error_cause turns the storage error into the cause type that an EngineError holds.
    EngineError error = EngineError::with_details("unavailable.engine.persistence", "commit failed",
                                                  {}, {}, storage_error_cause(upper));
    // Fatal, because the next lines follow the pointer.
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->display(), "wal append failed");
    // Keeps only the second link. When the block ends, the error and both local handles are
    // destroyed, and this pointer is the last one the test holds into the chain.
    inner_link = error.source()->source();
  }
  // Every link handed out owns the chain, even after the error is gone.
  ASSERT_NE(inner_link, nullptr);
  // The text is read from the storage error itself, so that object must still exist at this point.
  EXPECT_EQ(inner_link->display(), "fsync failed");
  // The end of the chain is a null pointer, not a link with an empty text, so a loop over source()
  // stops here.
  EXPECT_EQ(inner_link->source(), nullptr);
  // No storage error gives no cause, so an absent error can be passed through without a check
  // first.
  EXPECT_EQ(storage_error_cause(nullptr), nullptr);
}

}  // namespace
}  // namespace velmor::engine
