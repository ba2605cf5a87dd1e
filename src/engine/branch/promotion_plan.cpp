/*
 * Turns the three-way changes into a plan for the target: storage mutations, the applied and
 * deleted rows to report, conflicts, and the spaces that go away. Row changes come first, because
 * they also show which spaces still hold data. That decides the removed spaces, which the catalog
 * mutations and the vector collection merge both take as input, so these steps cannot be
 * reordered. Mutations from all steps end up in one list, and any error drops the whole plan.
 */
#include "engine/branch/promotion_plan.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "engine/branch/merge_changes.h"
#include "engine/branch/stored_value_views.h"
#include "engine/branch/vector_collection_merge.h"
#include "engine/persistence/row_key.h"
#include "engine/space/space_catalog.h"
#include "engine/space/space_mutations.h"
#include "engine/validation/names.h"

namespace velmor::engine {
namespace {

// The rows that keep a space the source deleted alive in the target.
constexpr std::array<RowFamily, 4> kSpaceKeepingFamilies = {RowFamily::Event, RowFamily::GraphMetadata,
                                                            RowFamily::GraphNode, RowFamily::GraphOutEdge};

// Keeps "no value" apart from an empty value, and converts only a side that exists.
std::expected<std::optional<storage::Bytes>, EngineError> reported(BranchCapability capability,
                                                                   const ChangeSide& side) {
  if (!side) return std::optional<storage::Bytes>();
  auto value = merge_report_value(capability, *side);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<storage::Bytes>(std::move(*value));
}

// Events and graph rows are not among the merged changes, so the row loop cannot see that they
// still occupy a space. They are looked up directly at the target head; deleted rows do not count,
// and the first live one settles the answer.
std::expected<bool, EngineError> target_keeps_space(EngineStorage& storage, const BranchRecord& target,
                                                    const std::string& space) {
  for (RowFamily family : kSpaceKeepingFamilies) {
    auto rows = scan_prefix_rows(storage, target.storage_branch_id, family_storage_space(family),
                                 build_row_key(family, space), AsOfPoint::latest(), std::nullopt, std::nullopt);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (std::any_of(rows->begin(), rows->end(), [](const EngineRow& row) { return !row.is_tombstone; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<storage::Bytes, EngineError> merge_report_value(BranchCapability capability,
                                                              const storage::Bytes& stored) {
  if (capability == BranchCapability::Json) return json_document_value_text(stored);
  return stored;
}

std::expected<PromotionPlan, EngineError> plan_branch_promotion(EngineStorage& storage, const BranchRecord& source,
                                                                const BranchRecord& target, MergeStrategy strategy) {
  auto collected = collect_merge_changes(storage, source, target);
  if (!collected) return std::unexpected(std::move(collected.error()));

  PromotionPlan plan;
  plan.branch_point = collected->point.version;
  std::set<std::string> covered;
  for (MergeChange& change : collected->changes) {
    // The value the target would hold after the merge: the source's side if the source changed the
    // row, otherwise the target's. With base 1, source 1 and target 2 it is 2; with base 1, source
    // deleted and target 2 it is none.
    const ChangeSide& effective = change.source != change.base ? change.source : change.target;
    // Must run before the skip below, since a row changed only in the target also keeps its space
    // alive.
    if (effective) covered.insert(change.space);
    if (change.source == change.base || change.sides_agree) continue;
    // Both sides moved away from the base and disagree. With base 1, source 2 and target 3 this is
    // a value divergence; with the source deleted instead it is a modify/delete divergence. Both
    // sides empty cannot get here, as they agree.
    if (change.target != change.base) {
      const bool one_sided = !change.source || !change.target;
      auto source_value = reported(change.capability, change.source);
      if (!source_value) return std::unexpected(std::move(source_value.error()));
      auto target_value = reported(change.capability, change.target);
      if (!target_value) return std::unexpected(std::move(target_value.error()));
      plan.conflicts.push_back(MergeConflict{
          change.space, change.identity, std::move(*source_value), std::move(*target_value),
          strategy_result_of(strategy),
          one_sided ? ConflictKind::ModifyDeleteDivergence : ConflictKind::ValueDivergence, change.capability});
    }
    // Planned for conflicting rows as well, whatever the strategy: the strategy only labels the
    // conflict, so a strict plan with conflicts still carries the source's writes. The mutation
    // takes the stored bytes, while the report entries below take the reported form, which differs
    // for JSON.
    plan.mutations.push_back(capability_row_mutation(change.capability, target.storage_branch_id, change.space,
                                                     change.identity, change.source));
    if (change.source) {
      auto value = merge_report_value(change.capability, *change.source);
      if (!value) return std::unexpected(std::move(value.error()));
      plan.applied.push_back(MergeWrite{change.space, change.identity, std::move(*value), change.capability});
    } else {
      plan.deleted.push_back(MergeWrite{change.space, change.identity, std::nullopt, change.capability});
    }
  }

  auto source_spaces = scan_space_catalog(storage, source);
  if (!source_spaces) return std::unexpected(std::move(source_spaces.error()));
  const BranchPoint& point = collected->point;
  auto base_spaces = read_space_index(storage, point.storage_branch, point.at);
  if (!base_spaces) return std::unexpected(std::move(base_spaces.error()));
  // Starting from the spaces at the branch point means that a space created only in the target is
  // never a candidate. One is removed when the source's catalog no longer has it, no changed row
  // leaves a value in it, and the target has no live event or graph row there.
  for (const std::string& space : *base_spaces) {
    if (contains_name(*source_spaces, space) || covered.contains(space)) continue;
    auto keeps = target_keeps_space(storage, target, space);
    if (!keeps) return std::unexpected(std::move(keeps.error()));
    if (!*keeps) plan.removed_spaces.push_back(space);
  }

  // Needs the finished list of removed spaces, so it comes after the loop.
  auto catalog = space_catalog_merge_mutations(storage, target, *source_spaces, plan.removed_spaces);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  plan.mutations.insert(plan.mutations.end(), std::make_move_iterator(catalog->begin()),
                        std::make_move_iterator(catalog->end()));

  auto deleting = spaces_marked_deleting(storage, target, *source_spaces);
  if (!deleting) return std::unexpected(std::move(deleting.error()));
  plan.deleting_spaces = std::move(*deleting);

  auto collections =
      merge_vector_collections(storage, source, target, *source_spaces, plan.removed_spaces, strategy);
  if (!collections) return std::unexpected(std::move(collections.error()));
  plan.mutations.insert(plan.mutations.end(), std::make_move_iterator(collections->mutations.begin()),
                        std::make_move_iterator(collections->mutations.end()));
  // Collection conflicts follow the row conflicts, so the combined list is not sorted by space as
  // a whole.
  plan.conflicts.insert(plan.conflicts.end(), std::make_move_iterator(collections->conflicts.begin()),
                        std::make_move_iterator(collections->conflicts.end()));
  return plan;
}

}  // namespace velmor::engine
