/*
 * Writes the branch, comparison, merge and space payloads as records and supplies the words for
 * their enumerations. Each write method passes its members to a RecordFields in output order and
 * closes the record with finish; nested records and lists go in as ordinary fields. Members that
 * may be left out go through field_if_present, which needs a named RecordFields, so those methods
 * break the call chain at that point. The methods return nothing, so the result of finish is
 * discarded explicitly.
 */
#include "executor/output/branch_outputs.h"

#include <array>

#include "executor/command/records/enums.h"
#include "executor/output/optional_field.h"

namespace velmor::executor {

// Like the other table lookups here, this uses the enumerator's number as index without a range
// check. The value must be a declared enumerator, and the table must follow the declaration order.
std::string_view wire_name(BranchStatus value) {
  static constexpr std::array<std::string_view, 2> kNames = {"active", "deleted"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(PrimitiveCapability value) {
  // The array has a fixed size of nine. With fewer words it would still compile and the rest would
  // be empty views, so a new capability needs both a larger size and a word at its own position.
  static constexpr std::array<std::string_view, 9> kNames = {
      "kv",         "json",       "vector",     "vector_collection", "event",
      "graph_metadata", "graph_node", "graph_edge", "graph_ontology"};
  return kNames[static_cast<std::size_t>(value)];
}

// Takes the word from the command side's enum_word instead of a table here, so a strategy is
// spelled the same in a command and in its result.
std::string_view wire_name(MergeStrategy value) { return enum_word(value); }

std::string_view wire_name(ConflictKind value) {
  static constexpr std::array<std::string_view, 3> kNames = {"value_divergence", "modify_delete_divergence",
                                                              "incompatible_collection"};
  // For example, the enumerator with value 2 gives "incompatible_collection".
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(ConflictResolution value) {
  static constexpr std::array<std::string_view, 2> kNames = {"refused", "source_wins"};
  return kNames[static_cast<std::size_t>(value)];
}

std::string_view wire_name(DerivedStateDisposition value) {
  static constexpr std::array<std::string_view, 2> kNames = {"current", "rebuild_required"};
  return kNames[static_cast<std::size_t>(value)];
}

void BranchForkParent::write(std::string& out) const {
  (void)RecordFields(out)
      .field("name", name)
      .field("branch_id", branch_id)
      .field("generation", generation)
      .field("fork_version", fork_version)
      .field("fork_timestamp", fork_timestamp)
      .finish();
}

void BranchMergeParent::write(std::string& out) const {
  (void)RecordFields(out)
      .field("source_name", source_name)
      .field("source_branch_id", source_branch_id)
      .field("source_generation", source_generation)
      .field("merged_at", merged_at)
      .field("merged_timestamp", merged_timestamp)
      .finish();
}

// The parent goes through field and so keeps its place in the record, while a merge parent appears
// only for a branch that has one.
void BranchInfo::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("name", name)
      .field("branch_id", branch_id)
      .field("generation", generation)
      .field("status", status)
      .field("parent", parent);
  // Has to stay between the two chains, because members come out in call order and merge_parent
  // belongs after parent and before created_at.
  field_if_present(fields, "merge_parent", merge_parent);
  fields.field("created_at", created_at).field("deleted_at", deleted_at).field("state_revision", state_revision);
  (void)fields.finish();
}

void BranchCleanup::write(std::string& out) const {
  (void)RecordFields(out)
      .field("removed_refs", removed_refs)
      .field("releasable_tables", releasable_tables)
      .field("protected_tables", protected_tables)
      .finish();
}

// Generations are given for before and after the deletion, so a reader can compare them without a
// second query. The cleanup counts form a record of their own.
void BranchDeleteResult::write(std::string& out) const {
  (void)RecordFields(out)
      .field("deleted", deleted)
      .field("effect", effect)
      .field("branch", branch)
      .field("generation_before", generation_before)
      .field("generation_after", generation_after)
      .field("cleanup", cleanup)
      .finish();
}

void DiffEntry::write(std::string& out) const {
  (void)RecordFields(out).field("identity", identity).field("version", version).finish();
}

// The three change lists are separate members, so an entry's kind of change is told by the list it
// stands in; DiffEntry itself carries none.
void SpaceDiff::write(std::string& out) const {
  (void)RecordFields(out)
      .field("space", space)
      .field("capability", capability)
      .field("added", added)
      .field("removed", removed)
      .field("modified", modified)
      .finish();
}

void BranchComparison::write(std::string& out) const {
  (void)RecordFields(out).field("branch_a", branch_a).field("branch_b", branch_b).field("spaces", spaces).finish();
}

void MergeChange::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("capability", capability).field("space", space).field("identity", identity);
  // A change without a value leaves the member out, so readers must test for its presence.
  field_if_present(fields, "value", value);
  (void)fields.finish();
}

void MergeConflict::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("capability", capability).field("space", space).field("identity", identity);
  // The two sides are tested separately: a conflict may show both values, one or neither. With
  // only a source value, the record goes from identity to source_value and then straight to kind.
  field_if_present(fields, "source_value", source_value);
  field_if_present(fields, "target_value", target_value);
  fields.field("kind", kind).field("strategy_result", strategy_result);
  (void)fields.finish();
}

void DerivedStateEntry::write(std::string& out) const {
  (void)RecordFields(out).field("capability", capability).field("disposition", disposition).finish();
}

// The nine members here also appear in MergeReport under the same names, so a preview can be
// compared with the report of the merge. Keep the two in step.
void MergePreview::write(std::string& out) const {
  (void)RecordFields(out)
      .field("source", source)
      .field("target", target)
      .field("branch_point", branch_point)
      .field("strategy", strategy)
      .field("conflicts", conflicts)
      .field("spaces_covered", spaces_covered)
      .field("capabilities_covered", capabilities_covered)
      .field("capabilities_unsupported", capabilities_unsupported)
      .field("derived_state", derived_state)
      .finish();
}

// Adds to the preview's members the target's version and timestamp and the applied and deleted
// figures.
void MergeReport::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("source", source).field("target", target).field("branch_point", branch_point).field("strategy",
                                                                                                   strategy);
  // Version and timestamp are tested one by one, so one can appear without the other; both come
  // before applied.
  field_if_present(fields, "target_version", target_version);
  field_if_present(fields, "target_timestamp", target_timestamp);
  fields.field("applied", applied)
      .field("deleted", deleted)
      .field("conflicts", conflicts)
      .field("spaces_covered", spaces_covered)
      .field("capabilities_covered", capabilities_covered)
      .field("capabilities_unsupported", capabilities_unsupported)
      .field("derived_state", derived_state);
  (void)fields.finish();
}

void SpaceCreateResult::write(std::string& out) const {
  RecordFields fields(out);
  fields.field("space", space).field("effect", effect);
  // The effect is always written, so a reader can tell what happened even when there is no commit
  // member.
  field_if_present(fields, "commit", commit);
  (void)fields.finish();
}

void SpaceDeleteResult::write(std::string& out) const {
  RecordFields fields(out);
  // The force flag is written next to the number of deleted rows, so the result shows under which
  // setting those rows were removed.
  fields.field("space", space).field("force", force).field("deleted_rows", deleted_rows).field("effect", effect);
  field_if_present(fields, "commit", commit);
  (void)fields.finish();
}

}  // namespace velmor::executor
