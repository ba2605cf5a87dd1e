/*
 * Turns a dotted engine error code into a kind and a full descriptor, using constant tables and
 * substring rules. A lookup scans the kind registry for an exact match; for_code then starts from
 * the kind's defaults and lets more specific tables override them. Summary and fix each go from
 * exact-code text to topic to kind, except that some kinds skip the topic for the fix. for_code
 * does not consult the registry itself, so it also describes an unregistered code, with whatever
 * kind the caller passes. Nothing here is mutable, so lookups may run in any order.
 */
#include "engine/error/engine_error_codes.h"

#include <array>

namespace velmor::engine {
namespace {

// ---- the kind registry -----------------------------------------------------

constexpr std::string_view kRecord1[] = {
    "invalid_argument.engine.branch_catalog",
    "invalid_argument.engine.branch_delete",
    "invalid_argument.engine.branch_name",
    "invalid_argument.engine.branch_name_reserved",
    "invalid_argument.engine.branch_point",
    "invalid_argument.engine.config_key",
    "invalid_argument.engine.event_batch",
    "invalid_argument.engine.event_payload",
    "invalid_argument.engine.event_payload_too_large",
    "invalid_argument.engine.event_record",
    "invalid_argument.engine.event_type",
    "invalid_argument.engine.graph_binding",
    "invalid_argument.engine.graph_cursor",
    "invalid_argument.engine.graph_edge_endpoint",
    "invalid_argument.engine.graph_edge_type",
    "invalid_argument.engine.graph_edge_type_reserved",
    "invalid_argument.engine.graph_edge_weight",
    "invalid_argument.engine.graph_name",
    "invalid_argument.engine.graph_name_reserved",
    "invalid_argument.engine.graph_node_id",
    "invalid_argument.engine.graph_pagerank_options",
    "invalid_argument.engine.graph_personalization",
    "invalid_argument.engine.graph_properties",
    "invalid_argument.engine.graph_properties_too_large",
    "invalid_argument.engine.graph_property_name",
    "invalid_argument.engine.graph_type_hint",
    "invalid_argument.engine.graph_type_name",
    "invalid_argument.engine.graph_type_name_reserved",
    "invalid_argument.engine.json_array_too_large",
    "invalid_argument.engine.json_batch",
    "invalid_argument.engine.json_batch_duplicate_document",
    "invalid_argument.engine.json_document",
    "invalid_argument.engine.json_document_id",
    "invalid_argument.engine.json_document_too_deep",
    "invalid_argument.engine.json_document_too_large",
    "invalid_argument.engine.json_index",
    "invalid_argument.engine.json_index_name",
    "invalid_argument.engine.json_index_name_reserved",
    "invalid_argument.engine.json_path",
    "invalid_argument.engine.json_path_not_found",
    "invalid_argument.engine.json_path_too_long",
    "invalid_argument.engine.json_path_type",
    "invalid_argument.engine.json_value",
    "invalid_argument.engine.kv_batch",
    "invalid_argument.engine.kv_batch_duplicate_key",
    "invalid_argument.engine.kv_key",
    "invalid_argument.engine.persistence",
    "invalid_argument.engine.product_space",
    "invalid_argument.engine.product_space_reserved",
    "invalid_argument.engine.space_catalog",
    "invalid_argument.engine.space_delete_default",
    "invalid_argument.engine.vector_artifact",
    "invalid_argument.engine.vector_artifact_budget",
    "invalid_argument.engine.vector_batch",
    "invalid_argument.engine.vector_collection",
    "invalid_argument.engine.vector_collection_reserved",
    "invalid_argument.engine.embedding_model",
    "invalid_argument.engine.vector_dimension",
    "invalid_argument.engine.vector_embedding",
    "invalid_argument.engine.vector_filter",
    "invalid_argument.engine.vector_index_manifest",
    "invalid_argument.engine.vector_key",
    "invalid_argument.engine.vector_metadata",
    "invalid_argument.engine.vector_metadata_field",
    "invalid_argument.engine.vector_metadata_patch",
    "invalid_argument.engine.vector_metadata_too_large",
    "invalid_argument.engine.vector_record",
};
constexpr std::string_view kRecord2[] = {
    "not_found.engine.branch",
    "not_found.engine.graph",
    "not_found.engine.graph_node",
    "not_found.engine.json_document",
    "not_found.engine.persistence",
    "not_found.engine.vector_collection",
};
constexpr std::string_view kRecord3[] = {
    "already_exists.engine.persistence",
};
// Codes are grouped by kind, not by their first word: already_exists and failed_precondition codes
// sit here beside conflict ones. failed_precondition also occurs in kRecord10, kRecord11 and
// kRecord12, so the kind cannot be read from the prefix and each code has to be listed.
constexpr std::string_view kRecord4[] = {
    "conflict.engine.artifact_import",
    "already_exists.engine.branch",
    "already_exists.engine.graph",
    "already_exists.engine.json_document",
    "already_exists.engine.json_index",
    "already_exists.engine.vector_collection",
    "conflict.engine.branch_generation",
    "conflict.engine.persistence",
    "conflict.engine.promotion",
    "failed_precondition.engine.branch_has_children",
    "failed_precondition.engine.graph_negative_weight",
    "failed_precondition.engine.graph_ontology_edge_type",
    "failed_precondition.engine.graph_ontology_endpoint_type",
    "failed_precondition.engine.graph_ontology_freeze",
    "failed_precondition.engine.graph_ontology_frozen",
    "failed_precondition.engine.graph_ontology_node_type",
    "failed_precondition.engine.graph_ontology_required_property",
    "failed_precondition.engine.embedding_model_mismatch",
    "failed_precondition.engine.embedding_model_missing",
    "failed_precondition.engine.space_not_empty",
    "failed_precondition.engine.vector_collection_not_empty",
    "failed_precondition.engine.graph_not_empty",
};
// The NotFound kind defaults to RetryPolicy::Never; kOwnRetryPolicies changes that to
// AfterStateChange for this code.
constexpr std::string_view kRecord5[] = {
    "history_unavailable.engine.persistence_history",
};
constexpr std::string_view kRecord6[] = {
    "unsupported.engine.persistence_capability",
    "unsupported.engine.graph_binding_cross_branch",
};
constexpr std::string_view kRecord7[] = {
    "resource_exhausted.engine.graph_analytics_budget",
    "resource_exhausted.engine.persistence_budget",
};
// Codes starting with corruption and with data_loss share one kind. None of them has a row in
// kOwnFixes, so all get the Corruption advice to stop writing, whatever topic their name matches.
constexpr std::string_view kRecord8[] = {
    "corruption.engine.artifact_payload",
    "corruption.engine.persistence_recovery",
    "data_loss.engine.branch_catalog",
    "data_loss.engine.branch_id",
    "data_loss.engine.control_name",
    "data_loss.engine.control_plane",
    "data_loss.engine.control_plane_missing",
    "data_loss.engine.event_index_key",
    "data_loss.engine.event_key",
    "data_loss.engine.event_metadata",
    "data_loss.engine.event_record",
    "data_loss.engine.graph_binding_key",
    "data_loss.engine.graph_binding_record",
    "data_loss.engine.graph_edge_key",
    "data_loss.engine.graph_edge_record",
    "data_loss.engine.graph_index",
    "data_loss.engine.graph_key",
    "data_loss.engine.graph_metadata",
    "data_loss.engine.graph_node_key",
    "data_loss.engine.graph_node_record",
    "data_loss.engine.graph_ontology_record",
    "data_loss.engine.graph_reverse_edge_key",
    "data_loss.engine.graph_type_index_key",
    "data_loss.engine.graph_type_index_record",
    "data_loss.engine.json_document",
    "data_loss.engine.json_index",
    "data_loss.engine.json_index_key",
    "data_loss.engine.json_key",
    "data_loss.engine.kv_key",
    "data_loss.engine.kv_value",
    "data_loss.engine.space_catalog",
    "data_loss.engine.vector_artifact",
    "data_loss.engine.vector_artifacts",
    "data_loss.engine.vector_collection",
    "data_loss.engine.vector_collection_key",
    "data_loss.engine.vector_index_manifest",
    "data_loss.engine.vector_index_manifest_key",
    "data_loss.engine.vector_key",
    "data_loss.engine.vector_record",
};
constexpr std::string_view kRecord9[] = {
    "ambiguous_commit.engine.persistence",
};
constexpr std::string_view kRecord10[] = {
    "failed_precondition.engine.persistence",
    "failed_precondition.engine.writer_lock",
    "unavailable.engine.control_plane",
    "unavailable.engine.persistence",
    "unavailable.engine.vector_artifacts",
};
// The last two codes have rows in kOwnFixes, because the default fix of this kind speaks of
// versions and migration while theirs is to rebuild the artifacts.
constexpr std::string_view kRecord11[] = {
    "failed_precondition.engine.branch_status",
    "failed_precondition.engine.capability_registry",
    "failed_precondition.engine.control_payload_version",
    "failed_precondition.engine.default_branch",
    "failed_precondition.engine.format_version",
    "failed_precondition.engine.layout_version",
    "failed_precondition.engine.migration_registry",
    "failed_precondition.engine.storage_registry",
    "failed_precondition.engine.vector_artifact",
    "failed_precondition.engine.vector_index_manifest",
};
constexpr std::string_view kRecord12[] = {
    "failed_precondition.engine.runtime_closed",
};
constexpr std::string_view kRecord13[] = {
    "internal.engine.persistence",
};
// Scanned from top to bottom, so a code listed in two records would take the kind of the earlier
// one. Records may share a kind, as kRecord3 and kRecord4 do. A new code has to be added to one of
// the arrays above; until then engine_error_kind_from_code returns nullopt for it and with_details
// gives it the Internal kind.
constexpr EngineErrorKindRecord kKindRegistry[] = {
    {kRecord1, EngineErrorKind::InvalidInput},
    {kRecord2, EngineErrorKind::NotFound},
    {kRecord3, EngineErrorKind::Conflict},
    {kRecord4, EngineErrorKind::Conflict},
    {kRecord5, EngineErrorKind::NotFound},
    {kRecord6, EngineErrorKind::Unavailable},
    {kRecord7, EngineErrorKind::Unavailable},
    {kRecord8, EngineErrorKind::Corruption},
    {kRecord9, EngineErrorKind::AmbiguousCommit},
    {kRecord10, EngineErrorKind::Unavailable},
    {kRecord11, EngineErrorKind::IncompatibleLayout},
    {kRecord12, EngineErrorKind::Closed},
    {kRecord13, EngineErrorKind::Internal},
};

// Finds the registry's static copy of `code` together with its kind.
const std::string_view* find_registered(std::string_view code, EngineErrorKind* kind) {
  // A linear scan that compares whole strings, so neither a prefix of a registered code nor a
  // different letter case matches. `kind` is written only on a hit; callers must test the returned
  // pointer before they use it.
  for (const EngineErrorKindRecord& record : kKindRegistry) {
    for (const std::string_view& candidate : record.codes) {
      if (candidate == code) {
        *kind = record.kind;
        // Points into the constexpr arrays above, so it stays valid for the whole run, however
        // short-lived the caller's `code` is.
        return &candidate;
      }
    }
  }
  return nullptr;
}

// ---- defaults of each kind -------------------------------------------------

struct KindDefaults {
  // Used only when error_class_from_word does not recognise the first word of the code.
  ErrorClass error_class;
  // Holds unless the code has a row in kOwnRetryPolicies.
  RetryPolicy retry_policy;
  CommitOutcome commit_outcome;
  // The last choice for the summary, after the code's own text and its topic.
  std::string_view summary;
  // Also the last choice, but for the kinds in kind_fix_wins it comes ahead of the topic's fix.
  std::string_view fix;
};

// for_code indexes this by the numeric value of EngineErrorKind, so the rows must stay in the
// enum's order and a new kind needs its row at the matching position. No row names its kind: two
// swapped rows would still compile and give each kind the other's class, policies and texts.
constexpr std::array<KindDefaults, 9> kKindDefaults = {{
    {ErrorClass::InvalidArgument, RetryPolicy::Never, CommitOutcome::NotStarted,
     "The request contains invalid input.",
     "Correct the invalid field named by the error message and retry the operation."},
    {ErrorClass::NotFound, RetryPolicy::Never, CommitOutcome::NotApplicable,
     "The requested resource was not found.",
     "List the requested resource type, then retry with an existing resource id."},
    {ErrorClass::Conflict, RetryPolicy::Never, CommitOutcome::NotStarted,
     "The request conflicts with current state.",
     "Reload current state and retry against the latest branch, space, or collection version."},
    {ErrorClass::Unavailable, RetryPolicy::AfterStateChange, CommitOutcome::NotApplicable,
     "The required engine capability is unavailable.",
     "Retry after the required backend, control plane, or persistence capability is available."},
    {ErrorClass::AmbiguousCommit, RetryPolicy::Unknown, CommitOutcome::MaybeCommitted,
     "The commit outcome could not be proven.",
     "Re-open or inspect database state before assuming whether the write committed."},
    {ErrorClass::FailedPrecondition, RetryPolicy::Never, CommitOutcome::NotApplicable,
     "The stored layout is incompatible with this runtime.",
     "Open the database with a compatible Velmor version or run the required migration."},
    {ErrorClass::Corruption, RetryPolicy::Never, CommitOutcome::NotApplicable,
     "Stored data failed validation.",
     "Stop writing to the database and inspect recovery diagnostics before continuing."},
    {ErrorClass::FailedPrecondition, RetryPolicy::Never, CommitOutcome::NotStarted,
     "The runtime is closed.", "Open a new database handle before issuing more commands."},
    {ErrorClass::Internal, RetryPolicy::Unknown, CommitOutcome::NotApplicable,
     "An internal engine error occurred.",
     "Capture the reference id and report this as a Velmor internal error."},
}};

// ---- per-code overrides ----------------------------------------------------

struct CodeText {
  std::string_view code;
  std::string_view text;
};

struct CodePolicy {
  std::string_view code;
  RetryPolicy policy;
};

// Exact-code exceptions to the retry policy of the kind. They go both ways:
// conflict.engine.promotion rises from Never to AfterStateChange, while
// unsupported.engine.graph_binding_cross_branch drops from AfterStateChange to Never. Codes not
// listed keep the default of their kind.
constexpr CodePolicy kOwnRetryPolicies[] = {
    {"conflict.engine.artifact_import", RetryPolicy::AfterStateChange},
    {"conflict.engine.branch_generation", RetryPolicy::AfterStateChange},
    {"conflict.engine.persistence", RetryPolicy::AfterStateChange},
    {"conflict.engine.promotion", RetryPolicy::AfterStateChange},
    {"history_unavailable.engine.persistence_history", RetryPolicy::AfterStateChange},
    {"unavailable.engine.persistence", RetryPolicy::SameRequest},
    {"unsupported.engine.graph_binding_cross_branch", RetryPolicy::Never},
};

// These codes replace the commit outcome of their kind with DefinitelyNotCommitted. For the two
// conflict codes that replaces NotStarted; for the other two, which are of kind Unavailable, it
// replaces NotApplicable.
constexpr std::string_view kDefinitelyNotCommitted[] = {
    "conflict.engine.branch_generation",
    "conflict.engine.persistence",
    "failed_precondition.engine.persistence",
    "resource_exhausted.engine.persistence_budget",
};

// Needed where the topic or kind text would be too vague or would say something else. Without its
// row, already_exists.engine.json_document would match the .json_document topic and read as an
// invalid request. The embedding_model codes match no topic at all and would get only the general
// sentence of their kind.
constexpr CodeText kOwnSummaries[] = {
    {"already_exists.engine.persistence", "The resource already exists."},
    {"already_exists.engine.vector_collection", "A vector collection with this name already exists."},
    {"already_exists.engine.json_index", "A JSON index with this name already exists."},
    {"already_exists.engine.json_document", "A JSON document already exists at this id."},
    {"already_exists.engine.graph", "A graph with this name already exists."},
    {"already_exists.engine.branch", "A branch with this name already exists."},
    {"not_found.engine.json_document", "The requested JSON document was not found."},
    {"not_found.engine.graph_node", "The requested graph node was not found."},
    {"not_found.engine.graph", "The requested graph was not found."},
    {"not_found.engine.branch", "The requested branch was not found."},
    {"invalid_argument.engine.embedding_model", "The embedding model id is invalid."},
    {"failed_precondition.engine.embedding_model_missing", "This vector collection records no embedding model, so text cannot be embedded for it."},
    {"failed_precondition.engine.embedding_model_mismatch", "The embedding model does not match the one this vector collection records."},
};
// A row here beats both the topic and the kind, even for kinds in kind_fix_wins. That is why some
// rows repeat a topic's fix word for word: resource_exhausted.engine.persistence_budget has kind
// Unavailable, so without its row the topic's advice would be passed over and the general
// Unavailable text shown. When such a text changes, change it in topic_of as well.
constexpr CodeText kOwnFixes[] = {
    {"not_found.engine.graph",
     "List graphs, then retry with an existing graph name."},
    {"not_found.engine.branch",
     "List branches or use the default branch, then retry with an existing branch name."},
    {"not_found.engine.graph_node",
     "List the graph's nodes, then retry with an existing node id."},
    {"not_found.engine.json_document",
     "List documents or create the document before reading it."},
    {"already_exists.engine.graph",
     "Choose a different graph name or delete the existing graph first."},
    {"already_exists.engine.branch",
     "Choose a different branch name or delete the existing branch first."},
    {"already_exists.engine.json_index",
     "Drop the existing index or choose a different index name."},
    {"already_exists.engine.json_document",
     "Update the existing document, or use a different document id."},
    {"already_exists.engine.vector_collection",
     "Use the existing collection, or choose a different collection name."},
    {"already_exists.engine.persistence",
     "Use the existing branch or choose a different branch name."},
    {"invalid_argument.engine.embedding_model",
     "Use a non-empty model id such as `openai:text-embedding-3-small` or `miniLM`."},
    {"failed_precondition.engine.branch_has_children",
     "Delete the child branches forked from this one (or materialize them) before deleting the source."},
    {"failed_precondition.engine.embedding_model_missing",
     "Declare the collection's model with `vector collection set-embedding-model <collection> <model>`, or pass a vector instead of text."},
    {"failed_precondition.engine.embedding_model_mismatch",
     "Embed with the model the collection records (see `vector collection stats`), or create a separate collection for the other model."},
    {"history_unavailable.engine.persistence_history",
     "Request history inside the retained window."},
    {"unsupported.engine.persistence_capability",
     "Open the database with a backend that supports the requested persistence capability."},
    {"unsupported.engine.graph_binding_cross_branch",
     "Bind graph relationships to targets on the node's own branch; cross-branch bindings are not supported in V1."},
    {"resource_exhausted.engine.graph_analytics_budget",
     "Lower the graph analytics workload (fewer nodes, lower iteration count) or raise the configured analytics budget."},
    {"resource_exhausted.engine.persistence_budget",
     "Reduce memory or disk pressure, lower the workload size, or raise the configured resource budget."},
    {"failed_precondition.engine.writer_lock",
     "Another process holds this database's writer lock. Connect to the running owner, or close it before opening the database for writing."},
    {"unavailable.engine.vector_artifacts",
     "Rebuild vector index artifacts or fall back to exact search before retrying indexed queries."},
    {"failed_precondition.engine.vector_artifact",
     "Rebuild vector index artifacts or fall back to exact search before retrying indexed queries."},
    {"failed_precondition.engine.vector_index_manifest",
     "Rebuild vector index artifacts or fall back to exact search before retrying indexed queries."},
    {"failed_precondition.engine.format_version",
     "Open the database with the Velmor version that wrote it or a newer one; downgrades are not supported."},
    {"failed_precondition.engine.layout_version",
     "Point Velmor at an empty directory or an existing V1 database; pre-V1 databases are not migrated."},
};

// Returns the text of the first row whose code is equal to `code`. An empty view means that there
// is no row, and for_code relies on this to move on to the next source, so a row with an empty
// text would count as absent.
std::string_view find_text(std::span<const CodeText> table, std::string_view code) {
  for (const CodeText& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return {};
}

// ---- topic rules -----------------------------------------------------------

bool contains(std::string_view text, std::string_view part) {
  // The match is case-sensitive and may fall anywhere in the text. Rules that begin with a dot use
  // it to tie the word to the start of a code segment.
  return text.find(part) != std::string_view::npos;
}

struct Topic {
  std::string_view summary;
  std::string_view fix;
};

// The first rule whose substring test holds decides the topic.
std::optional<Topic> topic_of(std::string_view code) {
  // Has no leading dot or trailing underscore, so it takes in both branch_name and
  // branch_name_reserved. Other branch codes, such as branch_delete, match no rule and get the
  // texts of their kind.
  if (contains(code, "branch_name")) {
    return Topic{"The branch name is invalid.",
                 "Use a non-empty branch name that does not use reserved prefixes or invalid "
                 "characters."};
  }
  // Two tests are needed because ".space_" does not occur in product_space codes, where an
  // underscore precedes the word. The second one catches codes such as
  // failed_precondition.engine.space_not_empty, whose kind is Conflict, so the fix about moving
  // contained data is the one shown.
  if (contains(code, "product_space") || contains(code, ".space_")) {
    return Topic{"The requested space operation cannot be completed.",
                 "Use an existing non-reserved space, or delete/move contained data before "
                 "deleting the space."};
  }
  // Must stay ahead of the .kv_ rule, which matches this code too and would hide the advice about
  // duplicates.
  if (contains(code, "kv_batch_duplicate_key")) {
    return Topic{"The KV batch contains duplicate keys.",
                 "Remove duplicate keys from the batch so each key appears once."};
  }
  if (contains(code, ".kv_")) {
    return Topic{"The KV request is invalid.",
                 "Use non-empty KV keys and keep batch structure within the documented limits."};
  }
  if (contains(code, ".json_path")) {
    return Topic{"The JSON path is invalid or cannot be applied to the selected value.",
                 "Use a valid JSON path that points to an existing value of the expected type."};
  }
  // Covers the longer names as well, such as json_document_too_deep and json_document_id. The
  // json_batch codes and json_array_too_large match none of the JSON rules and fall back to the
  // defaults of their kind.
  if (contains(code, ".json_document") || contains(code, ".json_value")) {
    return Topic{"The JSON document request is invalid.",
                 "Use a valid JSON document id and a JSON value within the configured size and "
                 "depth limits."};
  }
  if (contains(code, ".json_index")) {
    return Topic{"The JSON index request is invalid.",
                 "Use a non-reserved JSON index name and definition compatible with the indexed "
                 "field."};
  }
  // Comes before the general .vector_ rule, which would also match. The first test takes in
  // vector_artifacts and vector_artifact_budget too.
  if (contains(code, ".vector_artifact") || contains(code, ".vector_index_manifest")) {
    return Topic{"The vector index artifact or manifest cannot be used.",
                 "Rebuild vector index artifacts or fall back to exact search before retrying "
                 "indexed queries."};
  }
  // The prefix check limits this to missing collections. Other codes with .vector_collection, such
  // as invalid_argument.engine.vector_collection_reserved, go on to the rule below.
  if (contains(code, ".vector_collection") && code.starts_with("not_found.")) {
    return Topic{"The requested vector collection was not found.",
                 "List vector collections or create the collection before issuing vector "
                 "operations."};
  }
  if (contains(code, ".vector_")) {
    return Topic{"The vector request is invalid.",
                 "Use the collection dimension, valid vector keys, and metadata/filter values "
                 "supported by the collection."};
  }
  if (contains(code, ".event_")) {
    return Topic{"The event request is invalid.",
                 "Use a valid event type, payload, and metadata within the documented event "
                 "limits."};
  }
  // Must precede the .graph_ rule, since the code contains that text as well. Only the summary of
  // this topic reaches the descriptor for the registered code, as its fix comes from kOwnFixes.
  if (contains(code, "graph_binding_cross_branch")) {
    return Topic{"Cross-branch graph relationship bindings are not supported.",
                 "Bind graph relationships to targets on the node's own branch; cross-branch "
                 "bindings are not supported in V1."};
  }
  // The trailing underscore leaves out the bare codes not_found.engine.graph and
  // already_exists.engine.graph, which have their own summary and fix in the tables above.
  if (contains(code, ".graph_")) {
    return Topic{"The graph request is invalid.",
                 "Use valid graph, node, edge, and binding identifiers and keep graph properties "
                 "within limits."};
  }
  // The budget and capability rules name the full word pair, so plain persistence codes such as
  // conflict.engine.persistence match neither and keep the texts of their kind.
  if (contains(code, "persistence_budget")) {
    return Topic{"The operation exceeded a configured persistence resource budget.",
                 "Reduce memory or disk pressure, lower the workload size, or raise the "
                 "configured resource budget."};
  }
  if (contains(code, "persistence_capability")) {
    return Topic{"The selected persistence backend does not support the requested capability.",
                 "Open the database with a backend that supports the requested persistence "
                 "capability."};
  }
  if (contains(code, "runtime_closed")) {
    return Topic{"The runtime is closed.", "Open a new database handle before issuing more commands."};
  }
  // Matches layout_version and the capability, migration and storage registries.
  // control_payload_version contains neither word, so it is tested by name. The control_plane
  // codes do not match and use the defaults of their kind.
  if (contains(code, "layout") || contains(code, "registry") ||
      contains(code, "control_payload_version")) {
    return Topic{"The database layout is incompatible with this runtime.",
                 "Open the database with a compatible Velmor version or run the required "
                 "migration."};
  }
  // No topic is a normal result; for_code then takes the summary and the fix from the kind unless
  // the code has its own.
  return std::nullopt;
}

std::string_view details_schema_of(std::string_view code) {
  // The first match wins here too, but these tests are independent of topic_of: a code without a
  // topic can still have a specific schema. For example, invalid_argument.engine.json_batch has no
  // topic, yet its schema is velmor.error.details.json.v1.
  if (contains(code, ".vector_")) return "velmor.error.details.vector.v1";
  if (contains(code, ".json_")) return "velmor.error.details.json.v1";
  if (contains(code, ".kv_")) return "velmor.error.details.kv.v1";
  if (contains(code, ".event_")) return "velmor.error.details.event.v1";
  if (contains(code, ".graph_")) return "velmor.error.details.graph.v1";
  // Without a trailing underscore, so that not_found.engine.branch matches as well as
  // branch_delete.
  if (contains(code, ".branch")) return "velmor.error.details.branch.v1";
  if (contains(code, ".space")) return "velmor.error.details.space.v1";
  if (contains(code, "persistence")) return "velmor.error.details.persistence.v1";
  // Broader than the layout rule in topic_of: "control" alone is enough, so control_plane and
  // control_name codes get this schema although they have no topic.
  if (contains(code, "control") || contains(code, "registry") || contains(code, "layout")) {
    return "velmor.error.details.control_plane.v1";
  }
  return "velmor.error.details.common.v1";
}

// Kinds whose own advice beats the topic's: the fix for these is about the
// database's state, not about the request that happened to meet it.
bool kind_fix_wins(EngineErrorKind kind) {
  switch (kind) {
    case EngineErrorKind::Unavailable:
    case EngineErrorKind::AmbiguousCommit:
    case EngineErrorKind::IncompatibleLayout:
    case EngineErrorKind::Corruption:
    case EngineErrorKind::Closed:
    case EngineErrorKind::Internal:
      return true;
    // InvalidInput, NotFound and Conflict end up here, where the caller can act on the topic's
    // advice. A kind added later also lands here unless it is listed above.
    default:
      return false;
  }
}

}  // namespace

// Each field is settled on its own, the general value first and the exceptions after it. Take
// conflict.engine.branch_generation with kind Conflict: retry goes from Never to AfterStateChange
// and the commit outcome from NotStarted to DefinitelyNotCommitted. No topic matches and no own
// text exists, so summary and fix are those of Conflict, and the schema is
// velmor.error.details.branch.v1.
ErrorDescriptor ErrorDescriptor::for_code(std::string_view code, EngineErrorKind kind) {
  // The index is not range-checked, so the value of `kind` must be from 0 to 8.
  const KindDefaults& defaults = kKindDefaults[static_cast<std::size_t>(kind)];
  ErrorDescriptor d;
  d.code = code;
  d.docs_slug = code;

  // For failed_precondition.engine.writer_lock this is "failed_precondition". A code without a dot
  // gives npos from find, and substr then returns the whole code; an empty code gives an empty
  // word.
  const std::string_view first_word = code.substr(0, code.find('.'));
  // The word in the code outranks the kind, so codes of one kind can differ in class: kRecord4
  // holds conflict, already_exists and failed_precondition codes, all of kind Conflict.
  d.error_class = error_class_from_word(first_word).value_or(defaults.error_class);

  d.retry_policy = defaults.retry_policy;
  // There is no early exit, so if a code were listed twice the last row would win, unlike in
  // find_text, where the first one does.
  for (const CodePolicy& own : kOwnRetryPolicies) {
    if (own.code == code) d.retry_policy = own.policy;
  }

  d.commit_outcome = defaults.commit_outcome;
  for (std::string_view listed : kDefinitelyNotCommitted) {
    if (listed == code) d.commit_outcome = CommitOutcome::DefinitelyNotCommitted;
  }

  // Computed once, for both the summary and the fix. An empty result must be checked before either
  // text is read from it.
  const std::optional<Topic> topic = topic_of(code);
  d.summary = find_text(kOwnSummaries, code);
  // kind_fix_wins plays no part in the summary: a topic's summary is used for every kind, and only
  // the fix below may pass over the topic.
  if (d.summary.empty()) d.summary = topic ? topic->summary : defaults.summary;

  d.suggested_fix = find_text(kOwnFixes, code);
  if (d.suggested_fix.empty()) {
    // Two codes with the same topic can therefore get different advice.
    // invalid_argument.engine.vector_artifact has kind InvalidInput and is told to rebuild the
    // artifacts, while data_loss.engine.vector_artifact has kind Corruption and is told to stop
    // writing to the database.
    d.suggested_fix = (!kind_fix_wins(kind) && topic) ? topic->fix : defaults.fix;
  }

  d.details_schema = details_schema_of(code);
  return d;
}

// The view covers the static table itself, in its scan order, so it does not expire. A kind can
// occur in more than one record, so a caller that wants all codes of a kind has to go through the
// whole span.
std::span<const EngineErrorKindRecord> engine_error_kind_registry() { return kKindRegistry; }

std::optional<EngineErrorKind> engine_error_kind_from_code(std::string_view code) {
  EngineErrorKind kind{};
  // Without this check a miss would return the value-initialised kind as if it had been found.
  if (find_registered(code, &kind) == nullptr) return std::nullopt;
  return kind;
}

// Unlike for_code, this refuses unregistered codes, so a caller can tell a known code from one
// that would merely be given defaults. The kind comes from the registry and cannot disagree with
// the code.
std::optional<ErrorDescriptor> lookup_engine_error_code(std::string_view code) {
  EngineErrorKind kind{};
  const std::string_view* registered = find_registered(code, &kind);
  if (registered == nullptr) return std::nullopt;
  // Passes the registry's copy rather than `code`, so any view the descriptor keeps of it refers
  // to static storage and not to the caller's buffer.
  return ErrorDescriptor::for_code(*registered, kind);
}

}  // namespace velmor::engine
