// The materialization task in the cache runtime: the layer's rows become
// in-memory level-0 tables of the branch, the layer goes, and the branch's
// published view is replaced so that new reads take the tables.

#include <algorithm>
#include <chrono>
#include <thread>

#include "storage/branch/materialization_task.h"
#include "storage/cache/cache_background.h"
#include "storage/cache/cache_compaction.h"
#include "storage/cache/cache_runtime.h"
#include "storage/errors/api_conversions.h"
#include "storage/errors/lifecycle_conversions.h"

namespace velmor::storage {
namespace {

std::string hex_id(const BranchId& id) {
  std::string text = id.to_string();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

std::unexpected<LifecycleError> task_refused(StaticText reason) {
  return std::unexpected(LifecycleError{LifecycleError::MaintenanceTaskFailed{reason}});
}

MaintenancePassReport report_of(const MaterializationOutcome& outcome) {
  if (outcome.kind == MaterializationOutcome::Kind::NothingToInstall) return pass_report(MaintenanceOutcome::Nothing);
  MaintenancePassReport report = pass_report(MaintenanceOutcome::Reclaimed);
  report.state_changes = 1;
  report.objects_affected = outcome.new_tables;
  for (const TableDescriptor& t : outcome.installed) report.objects.emplace_back(t.identity.begin(), t.identity.end());
  return report;
}

}  // namespace

std::string materialization_output_prefix(const BranchId& branch, const BranchId& source, std::uint64_t fork_version) {
  return "maintenance-materialization-" + hex_id(branch) + "-source-" + hex_id(source) + "-fork-" +
         std::to_string(fork_version);
}

std::expected<void, LifecycleError> check_materialization_task(const MaintenanceTaskRequest& task) {
  if (task.scope.tag != MaintenanceScope::Tag::InheritedLayer) {
    return task_refused("materialization task must target an inherited layer");
  }
  if (task.kind != MaintenanceTaskKind::Materialization) {
    return task_refused("maintenance task is not a materialization task");
  }
  return {};
}

std::expected<MaterializationRequest, LifecycleError> materialization_task_target(const BranchState& state,
                                                                                  const MaintenanceTaskRequest& task) {
  if (auto ok = check_materialization_task(task); !ok) return std::unexpected(ok.error());
  if (task.scope.branch != state.branch_id) {
    return task_refused("materialization task branch must match runtime branch");
  }
  MaterializationRequest request;
  request.branch_id = state.branch_id;
  if (task.materialization_handle) {
    // Bound at admission: the layer it names keeps its identity when closer
    // layers go, so it is found again by source and fork version.
    const MaterializationHandle& handle = *task.materialization_handle;
    auto it = std::find_if(state.inherited.begin(), state.inherited.end(), [&](const InheritedLayer& l) {
      return l.source_branch == handle.layer_source && l.fork_version == handle.layer_fork_version;
    });
    request.layer_index = static_cast<std::uint64_t>(it - state.inherited.begin());
    request.handle = handle;
    request.handle->layer_index = request.layer_index;
    request.output_identity_prefix =
        materialization_output_prefix(state.branch_id, handle.layer_source, handle.layer_fork_version);
    return request;
  }
  if (task.scope.tag == MaintenanceScope::Tag::InheritedLayer && task.scope.layer) {
    request.layer_index = *task.scope.layer;
  } else {
    // The nearest layer that still contributes rows.
    auto it = std::find_if(state.inherited.begin(), state.inherited.end(),
                           [](const InheritedLayer& l) { return inherited_layer_readable(l.status); });
    request.layer_index = it == state.inherited.end() ? state.inherited.size()
                                                      : static_cast<std::uint64_t>(it - state.inherited.begin());
  }
  if (request.layer_index < state.inherited.size()) {
    const InheritedLayer& layer = state.inherited[request.layer_index];
    request.handle = MaterializationHandle{state.branch_id, layer.source_branch, layer.fork_version, request.layer_index};
    request.output_identity_prefix = materialization_output_prefix(state.branch_id, layer.source_branch, layer.fork_version);
  } else {
    request.output_identity_prefix = "maintenance-materialization-" + hex_id(state.branch_id) + "-layer-" +
                                     std::to_string(request.layer_index);
  }
  return request;
}

namespace {

// A write group holds a branch's state only while it applies one group's
// rows; publication waits this many times this long for it before the
// built output is given up as stale.
constexpr int kCheckedOutWaits = 100;
constexpr std::chrono::microseconds kCheckedOutWait{200};

// What the rows of a layer are derived from, without the in-memory tables:
// the branch's own rows there are newer than every fork version, so they
// never meet a layer's rows (and the install re-derives the rows against the
// whole state anyway).
BranchState materialization_view(const BranchState& state) {
  BranchState view = new_branch_state(state.branch_id, state.config);
  view.levels = state.levels;
  view.inherited = state.inherited;
  return view;
}

// The install's refusals that say the branch moved on under the build (the
// layer's rows, the layer itself or its place changed); any other refusal is
// a fault of the output and fails the task.
bool went_stale(const BranchRuntimeError& error) {
  const auto* layer = error.get_if<BranchRuntimeError::InvalidInheritedLayer>();
  if (layer == nullptr) return false;
  const std::string_view reason = layer->reason.view();
  return reason == "materialization candidate changed after output publication" ||
         reason == "prepared materialization source must match target layer" ||
         reason == "materialization layer index must exist";
}

// The branch's state when it is still the one the build started from; the
// epoch stays, as reads see the same rows before and after.
BranchState* same_branch_state(CacheRuntime& runtime, const BranchId& branch, std::uint64_t generation) {
  BranchRegistryEntry* e = find_registry_entry(runtime.registry, branch);
  if (e == nullptr || e->descriptor.deleted || e->descriptor.generation != generation || !e->state) return nullptr;
  return e->state.get();
}

MaintenancePassReport stale_candidate(std::optional<LifecycleError> error) {
  return stale_candidate_report(std::move(error));
}

}  // namespace

std::expected<std::variant<MaintenancePassReport, PreparedMaterializationWork>, LifecycleError>
prepare_cache_materialization_work(CacheRuntime& runtime, const PendingMaintenanceTask& task) {
  // The close's drain runs a queued materialization too; the workers have
  // stopped by then, so nothing else prepares one while the runtime closes.
  if (runtime.lifecycle.state != LifecycleState::Closing) {
    if (auto ok = admit_open_operation(runtime.lifecycle); !ok) return std::unexpected(ok.error());
  }
  const BranchId branch = task.request.scope.branch;
  // A branch deleted (or cleared) since the task was queued has no layer
  // left to materialize. Reads see the same rows before and after, so the
  // branch's epoch stays.
  BranchRegistryEntry* entry = find_registry_entry(runtime.registry, branch);
  if (entry == nullptr || entry->descriptor.deleted || !entry->state) {
    return pass_report(MaintenanceOutcome::Nothing, StaticText("materialization has no inherited layer"));
  }
  BranchState* state = entry->state.get();
  auto request = materialization_task_target(*state, task.request);
  if (!request) return std::unexpected(request.error());
  if (!request->handle) {
    return pass_report(MaintenanceOutcome::Nothing, StaticText("materialization has no inherited layer"));
  }
  // A layer that is gone, inactive or unavailable has nothing to build:
  // its outcome is decided at once.
  const bool builds = request->layer_index < state->inherited.size() &&
                      inherited_layer_readable(state->inherited[request->layer_index].status);
  if (!builds) {
    auto outcome = prepare_materialization(*state, *request);
    if (!outcome) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(outcome.error())));
    if (outcome->kind != MaterializationOutcome::Kind::NothingToInstall) {
      cache_branch_state(runtime, branch);
      refresh_branch_held_bytes(runtime, branch);
    }
    return report_of(*outcome);
  }
  return PreparedMaterializationWork{task, branch, entry->descriptor.generation, std::move(*request),
                                     materialization_view(*state), CacheTaskClock::now()};
}

std::expected<MaterializationWorkOutput, LifecycleError> build_cache_materialization_work(
    PreparedMaterializationWork work) {
  MaterializationWorkOutput out;
  out.task = std::move(work.task);
  out.branch = work.branch;
  out.generation = work.generation;
  auto planned = plan_materialization(work.view, work.request);
  if (!planned) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(planned.error())));
  if (*planned) {
    auto tables = materialization_output_tables(work.view, **planned, work.request);
    if (!tables) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(tables.error())));
    out.tables = std::move(*tables);
    out.planned = std::move(**planned);
  }
  out.request = std::move(work.request);
  out.elapsed = CacheTaskClock::now() - work.prepared_at;
  return out;
}

// Back under the mutex the install checks the built tables against the
// branch as it is then. A branch gone, replaced or changed under the layer
// makes the built output stale: nothing is installed.
std::expected<MaintenancePassReport, LifecycleError> install_cache_materialization_work(
    CacheRuntime& runtime, const MaterializationWorkOutput& output, const MutexRelease* release) {
  const BranchId& branch = output.branch;
  BranchState* state = same_branch_state(runtime, branch, output.generation);
  for (int wait = 0; state == nullptr && release != nullptr && wait < kCheckedOutWaits &&
                     std::find(runtime.registry.checked_out.begin(), runtime.registry.checked_out.end(), branch) !=
                         runtime.registry.checked_out.end();
       ++wait) {
    (*release)([] { std::this_thread::sleep_for(kCheckedOutWait); });
    state = same_branch_state(runtime, branch, output.generation);
  }
  if (state == nullptr || runtime.lifecycle.state != LifecycleState::Open) return stale_candidate(std::nullopt);
  if (!output.planned) return stale_candidate(std::nullopt);  // the layer went while the view was taken
  auto outcome = install_materialization_output(*state, output.request, *output.planned, output.tables);
  if (!outcome) {
    const bool stale = went_stale(outcome.error());
    LifecycleError error = lifecycle_error_from_branch_runtime_error(std::move(outcome.error()));
    if (stale) return stale_candidate(std::move(error));
    return std::unexpected(std::move(error));
  }
  if (outcome->kind != MaterializationOutcome::Kind::NothingToInstall) {
    cache_branch_state(runtime, branch);
    refresh_branch_held_bytes(runtime, branch);
  }
  return report_of(*outcome);
}

std::expected<MaintenancePassReport, LifecycleError> run_cache_materialization_task(CacheRuntime& runtime,
                                                                                   const MaintenanceTaskRequest& task,
                                                                                   const MutexRelease* release) {
  PendingMaintenanceTask pending;
  pending.request = task;
  auto prepared = prepare_cache_materialization_work(runtime, pending);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto* report = std::get_if<MaintenancePassReport>(&*prepared)) return std::move(*report);
  auto& work = std::get<PreparedMaterializationWork>(*prepared);
  if (release == nullptr) {
    // Held throughout: the layer is built and installed in one step.
    BranchState* state = same_branch_state(runtime, work.branch, work.generation);
    auto outcome = prepare_materialization(*state, work.request);
    if (!outcome) return std::unexpected(lifecycle_error_from_branch_runtime_error(std::move(outcome.error())));
    if (outcome->kind != MaterializationOutcome::Kind::NothingToInstall) {
      cache_branch_state(runtime, work.branch);
      refresh_branch_held_bytes(runtime, work.branch);
    }
    return report_of(*outcome);
  }
  const BranchId branch = work.branch;
  const std::uint64_t generation = work.generation;
  std::optional<std::expected<MaterializationWorkOutput, LifecycleError>> built;
  (*release)([&] { built.emplace(build_cache_materialization_work(std::move(work))); });
  // A branch that moved on while the layer was built makes the output stale,
  // whatever the build met.
  if (!*built) {
    if (same_branch_state(runtime, branch, generation) == nullptr ||
        runtime.lifecycle.state != LifecycleState::Open) {
      return stale_candidate(std::nullopt);
    }
    return std::unexpected(std::move(built->error()));
  }
  return install_cache_materialization_work(runtime, **built, release);
}

}  // namespace velmor::storage
