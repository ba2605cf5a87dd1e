/*
 * Turns the lifecycle enumerations into text by using the enumerator's number as an index into a
 * constant table. The argument's type selects the overload and with it the table, and both name
 * families go through one lookup helper. The returned views point at string literals, so they stay
 * valid for the whole run and callers need not copy them. Table order is the contract: it must
 * follow the numbering in the header, since no name is stored next to its value.
 */
#include "storage/errors/lifecycle_enums.h"

#include <array>

namespace velmor::storage {
namespace {

template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E value) {
  // The index is not range-checked, so the value must be a declared enumerator; a number cast in
  // from elsewhere has to be validated before it gets here. For example, WriteAdmission::Urgent is
  // 2, so kAdmissionDisplay yields "urgent".
  return names[static_cast<std::size_t>(value)];
}

// A new enumerator needs an entry at the same position in its debug and display tables and a
// larger size on both. Raising the size without adding the entry still compiles and leaves an
// empty name at the end.
constexpr std::array<std::string_view, 3> kModeDebug = {"Cache", "DurableLocalStandard", "DurableLocalAlways"};
constexpr std::array<std::string_view, 3> kModeDisplay = {"cache", "durable-local-standard", "durable-local-always"};
constexpr std::array<std::string_view, 4> kAdmissionDebug = {"None", "Background", "Urgent", "BlockMutatingAdmission"};
// These words are not respellings of the enumerators: None reads "healthy" and
// BlockMutatingAdmission reads "blocking", so neither table can be derived from the other.
constexpr std::array<std::string_view, 4> kAdmissionDisplay = {"healthy", "background", "urgent", "blocking"};
constexpr std::array<std::string_view, 7> kReasonDebug = {"None",
                                                          "ActiveMutableBytes",
                                                          "FrozenBacklog",
                                                          "LevelZeroTableBacklog",
                                                          "NonZeroLevelTableBacklog",
                                                          "InheritedLayerBacklog",
                                                          "MaintenanceQueueBacklog"};
constexpr std::array<std::string_view, 7> kReasonDisplay = {"no backlog",
                                                            "active mutable byte pressure",
                                                            "frozen table backlog",
                                                            "level-zero table backlog",
                                                            "nonzero-level table backlog",
                                                            "inherited-layer backlog",
                                                            "maintenance queue backlog"};
constexpr std::array<std::string_view, 7> kPoolDebug = {"BlockCache",       "TableReader",       "ActiveMutable",
                                                        "FrozenMutable",    "MaintenanceQueue",  "GeneratedArtifact",
                                                        "ManifestCatalog"};
// Pool names are joined with underscores, while storage modes and layers use hyphens.
constexpr std::array<std::string_view, 7> kPoolDisplay = {"block_cache",       "table_reader",       "active_mutable",
                                                          "frozen_mutable",    "maintenance_queue",  "generated_artifact",
                                                          "manifest_catalog"};
// One table serves both name families, so rewording a phase for display would also change the
// debug output.
constexpr std::array<std::string_view, 6> kPhase = {"QuiesceCommits",   "StopMaintenance", "DrainMaintenance",
                                                    "SyncDurableState", "ReleaseGuards",   "Closed"};
constexpr std::array<std::string_view, 7> kLayerDebug = {"Backend",      "Layout",        "Format",       "Service",
                                                         "TableRuntime", "BranchRuntime", "CommitRuntime"};
constexpr std::array<std::string_view, 7> kLayerDisplay = {"backend",       "layout",         "format",
                                                           "service",       "table-runtime",  "branch-runtime",
                                                           "commit-runtime"};

}  // namespace

std::string_view debug_name(StorageMode v) { return pick(kModeDebug, v); }
std::string_view display_name(StorageMode v) { return pick(kModeDisplay, v); }
std::string_view debug_name(WriteAdmission v) { return pick(kAdmissionDebug, v); }
std::string_view display_name(WriteAdmission v) { return pick(kAdmissionDisplay, v); }
std::string_view debug_name(PressureReason v) { return pick(kReasonDebug, v); }
std::string_view display_name(PressureReason v) { return pick(kReasonDisplay, v); }
std::string_view debug_name(BudgetPool v) { return pick(kPoolDebug, v); }
std::string_view display_name(BudgetPool v) { return pick(kPoolDisplay, v); }
std::string_view debug_name(ClosePhase v) { return pick(kPhase, v); }
std::string_view display_name(ClosePhase v) { return pick(kPhase, v); }
std::string_view debug_name(LowerLayerKind v) { return pick(kLayerDebug, v); }
std::string_view display_name(LowerLayerKind v) { return pick(kLayerDisplay, v); }

}  // namespace velmor::storage
