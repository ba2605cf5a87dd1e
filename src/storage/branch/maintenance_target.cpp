/*
 * Turns a queued task into a canceled report when the registry marks its target branch deleted,
 * and otherwise returns nothing.
 */
#include "storage/branch/maintenance_target.h"

namespace velmor::storage {

std::optional<MaintenancePassReport> canceled_for_deleted_target(const BranchRegistry& registry,
                                                                 const MaintenanceTaskRequest& task) {
  using Tag = MaintenanceScope::Tag;
  // Kind and scope tag must both fit: a flush scoped to a branch, or a compaction scoped to a
  // table level. A flush with another scope goes no further.
  const bool branch_task = (task.kind == MaintenanceTaskKind::Flush && task.scope.tag == Tag::Branch) ||
                           (task.kind == MaintenanceTaskKind::Compaction && task.scope.tag == Tag::TableLevel);
  if (!branch_task) return std::nullopt;
  const BranchRegistryEntry* entry = find_registry_entry(registry, task.scope.branch);
  if (entry == nullptr || !entry->descriptor.deleted) return std::nullopt;
  MaintenancePassReport report = pass_report(MaintenanceOutcome::Canceled, StaticText::from_static(kTargetBranchDeleted));
  report.note_kind = kNoteCancellation;
  return report;
}

}  // namespace velmor::storage
