// The hub commands. Each query command checks its inputs before anything
// else, resolves the hub URL, builds a transport for this one command, asks
// one question and answers with the executor's own record of the reply, read
// back through the reply's JSON form so that a reply this build's records
// cannot hold fails instead of being silently reshaped. The clone resolves
// the hub first, then checks its names (its destination before anything).

#include "executor/handlers/hub_handlers.h"

#include <utility>

#include "core/time/rfc3339.h"
#include "executor/command/records/hub_commands.h"
#include "executor/output/hub_conversion.h"
#include "executor/output/hub_outputs.h"
#include "executor/scope/name_checks.h"
#include "hub/client/hub_transport.h"
#include "hub/client/hub_url_resolution.h"
#include "hub/clone/dataset_clone.h"
#include "hub/protocol/identifiers.h"

namespace velmor::executor {

namespace client = velmor::hub::client;
namespace clone = velmor::hub::clone;
namespace proto = velmor::hub::protocol;

namespace {

// Asks a remote hub about its datasets, or clones one to a local path. A query passes its
// transport call straight to answer, which either converts the reply or maps the error using codes
// the handler chose, so the error names the input at fault. Cloning goes through
// hub_clone_from_binding, which turns progress events into Outputs for a hook; hub_clone is the
// same call with a hook that drops them. No state is kept between commands. Clone errors split in
// two: transport failures become unavailable, and the rest a failed precondition.
ExecutorError map_hub_clone_error(const clone::CloneError& error) {
  const bool transport = error.kind == clone::CloneError::Kind::Transport;
  return ExecutorError::from_message(
      transport ? "unavailable.executor.hub_transport" : "failed_precondition.executor.hub_clone", error.text());
}

ExecutorError map_hub_client_error(const client::HubClientError& error, std::string_view bad_request_code,
                                   std::optional<std::string_view> not_found_code) {
  using K = client::HubClientError::Kind;
  // Only a bad request or a not-found that comes with problem details is treated as the hub's own
  // answer. Without the details there is no error code to quote, so even those two kinds fall
  // through to the transport error at the end.
  if ((error.kind == K::BadRequest || error.kind == K::NotFound) && error.problem) {
    const proto::ProblemDetails& problem = *error.problem;
    // The problem's detail is preferred, and its title stands in when the detail is absent.
    std::string message = "hub returned " + std::string(proto::api_error_code_info(problem.error_code)) + ": " +
                          problem.detail.value_or(problem.title);
    // A missing dataset in hub_get_dataset gives kDatasetNotFound. hub_info passes no code, so the
    // same reply there gives the general hub_resource code.
    const std::string_view code = error.kind == K::BadRequest
                                      ? bad_request_code
                                      : not_found_code.value_or("not_found.executor.hub_resource");
    return ExecutorError::from_message(code, std::move(message));
  }
  return ExecutorError::from_message("unavailable.executor.hub_transport", error.display());
}

std::expected<client::HubTransport, ExecutorError> open_hub_transport(const std::optional<std::string>& hub_url) {
  // Two steps can fail with different meanings. A URL that can't be resolved is the caller's
  // invalid argument, while a transport that can't be created is mapped like a clone error,
  // because create reports that type.
  auto resolved = client::resolve_hub_url(client::hub_url_inputs(hub_url));
  if (!resolved) {
    return std::unexpected(
        ExecutorError::from_message("invalid_argument.executor.hub_url", client::format_hub_url_error(resolved.error())));
  }
  auto transport = client::HubTransport::create(std::move(resolved->url));
  if (!transport) return std::unexpected(map_hub_clone_error(transport.error()));
  // The value is moved out because the function returns a different expected type, with
  // ExecutorError in place of the clone error.
  return std::move(*transport);
}

// Parsing serves only as a test. The caller's text is returned unchanged, as an owned copy that
// doesn't depend on the view passed in.
std::expected<std::string, ExecutorError> checked_dataset_name(std::string_view name) {
  auto parsed = proto::parse_dataset_name(name);
  if (!parsed) {
    return std::unexpected(ExecutorError::from_message("invalid_argument.executor.hub_dataset",
                                                       "dataset name is invalid: " + parsed.error().message()));
  }
  return std::string(name);
}

template <class Wire, class Convert>
CommandResult answer(client::HubResult<Wire> reply, std::string_view bad_request_code,
                     std::optional<std::string_view> not_found_code, OutputKind kind, Convert convert) {
  // A failed reply is mapped before the conversion runs, so convert sees only successful replies.
  // Its own failure is already an ExecutorError and is returned without further mapping.
  if (!reply) return std::unexpected(map_hub_client_error(reply.error(), bad_request_code, not_found_code));
  auto record = convert(std::move(*reply));
  if (!record) return std::unexpected(std::move(record.error()));
  return Output::make(kind, std::move(*record));
}

constexpr std::string_view kFilterCode = "invalid_argument.executor.hub_filter";
constexpr std::string_view kDatasetNotFound = "not_found.executor.hub_dataset";

// Fills only the fields that belong to the event's stage and leaves the rest at their defaults, so
// readers must look at the stage first. The dataset name comes from the caller, not from the
// event.
HubCloneProgress progress_record(const std::string& dataset, clone::CloneProgress event) {
  using S = clone::CloneProgress::Stage;
  HubCloneProgress record;
  record.dataset = dataset;
  switch (event.stage) {
    case S::Resolved:
      record.stage = HubCloneStage::Resolved;
      record.branch = std::move(event.branch);
      record.manifest_hash = std::move(event.manifest_hash);
      break;
    case S::ManifestFetched:
      record.stage = HubCloneStage::ManifestFetched;
      record.object_count = event.object_count;
      record.total_bytes = event.total_bytes;
      break;
    // The one stage that sets an index. The object count is repeated here so that a record can
    // show progress without the earlier ManifestFetched one.
    case S::ObjectFetched:
      record.stage = HubCloneStage::ObjectFetched;
      record.index = event.index;
      record.object_count = event.object_count;
      record.bytes = event.bytes;
      break;
    case S::Importing: record.stage = HubCloneStage::Importing; break;
    case S::Done: record.stage = HubCloneStage::Done; break;
  }
  return record;
}

}  // namespace

CommandResult Executor::hub_info(Command& command) {
  const auto& request = command.as<cmd::HubInfo>();
  auto transport = open_hub_transport(request.hub_url);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return answer(transport->info(), kFilterCode, std::nullopt, OutputKind::HubInfo, &convert_hub_info);
}

CommandResult Executor::hub_list_datasets(Command& command) {
  const auto& request = command.as<cmd::HubListDatasets>();
  // Limits 1 and 200 pass, 0 and 201 are refused, and an absent limit skips the test. Local
  // refusals use the same code as a bad request from the hub, so callers handle one code for both.
  if (request.limit && (*request.limit < 1 || *request.limit > 200)) {
    return std::unexpected(ExecutorError::new_error(kFilterCode, "hub dataset list limit must be in the range 1..=200"));
  }
  // Compared only when both bounds are given. Equal bounds pass: a minimum and a maximum of 10 are
  // accepted, 11 and 10 are not.
  if (request.size_min_bytes && request.size_max_bytes && *request.size_min_bytes > *request.size_max_bytes) {
    return std::unexpected(ExecutorError::new_error(
        kFilterCode, "hub dataset size_min_bytes must be less than or equal to size_max_bytes"));
  }
  client::ListDatasetsQuery query;
  query.tasks = request.tasks;
  query.tags = request.tags;
  query.primitives = request.primitives;
  query.license = request.license;
  query.size_min_bytes = request.size_min_bytes;
  query.size_max_bytes = request.size_max_bytes;
  // The enums are matched by number, so their values have to stay in step. Without a requested
  // sort, the query keeps its own default.
  if (request.sort) query.sort = static_cast<client::DatasetSort>(*request.sort);
  const client::PageRequest page{request.limit, request.offset};
  auto transport = open_hub_transport(request.hub_url);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return answer(transport->list_datasets(query, page), kFilterCode, std::nullopt, OutputKind::HubDatasets,
                &convert_dataset_page);
}

CommandResult Executor::hub_get_dataset(Command& command) {
  const auto& request = command.as<cmd::HubGetDataset>();
  // The name is checked before the transport is opened, so a malformed name fails the same way
  // whether or not the hub URL is usable.
  auto name = checked_dataset_name(request.name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto transport = open_hub_transport(request.hub_url);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return answer(transport->get_dataset(*name), kFilterCode, kDatasetNotFound, OutputKind::HubDataset,
                &convert_dataset_card);
}

// Takes the dataset's name from a field called dataset, where hub_get_dataset uses name, but
// checks and reports it in the same way.
CommandResult Executor::hub_list_refs(Command& command) {
  const auto& request = command.as<cmd::HubListRefs>();
  auto name = checked_dataset_name(request.dataset);
  if (!name) return std::unexpected(std::move(name.error()));
  auto transport = open_hub_transport(request.hub_url);
  if (!transport) return std::unexpected(std::move(transport.error()));
  return answer(transport->list_refs(*name), kFilterCode, kDatasetNotFound, OutputKind::HubRefs, &convert_ref_list);
}

CommandResult Executor::hub_list_yanked(Command& command) {
  const auto& request = command.as<cmd::HubListYanked>();
  // Stays empty when no timestamp is given, and the transport is then asked without a lower bound
  // in time.
  std::optional<time::DateTime> since;
  if (request.since) {
    auto parsed = time::parse_rfc3339(*request.since);
    if (!parsed) {
      return std::unexpected(ExecutorError::from_message("invalid_argument.executor.hub_since",
                                                         "since timestamp must be RFC 3339: " + parsed.error()));
    }
    since = *parsed;
  }
  auto transport = open_hub_transport(request.hub_url);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // The since code is used here in place of the filter code, so a timestamp the hub rejects is
  // reported like one that fails to parse above.
  return answer(transport->list_yanked(since), "invalid_argument.executor.hub_since", std::nullopt,
                OutputKind::HubYanked, &convert_yanked_list);
}

CommandResult hub_clone_from_binding(Executor&, std::string dataset, std::optional<std::string> branch,
                                     std::string dest, std::optional<std::string> hub_url,
                                     const HubProgressHook& progress) {
  // The destination is checked first, then the hub URL, the dataset name and the branch, and the
  // first failure is returned. Nothing is cloned until all four have passed.
  if (auto path = check_path_field("dest", dest); !path) return std::unexpected(std::move(path.error()));
  auto transport = open_hub_transport(hub_url);
  if (!transport) return std::unexpected(std::move(transport.error()));
  if (auto name = checked_dataset_name(dataset); !name) return std::unexpected(std::move(name.error()));
  if (branch) {
    if (auto parsed = proto::parse_hub_branch_name(*branch); !parsed) {
      return std::unexpected(ExecutorError::from_message("invalid_argument.executor.hub_branch",
                                                         "branch name is invalid: " + parsed.error().message()));
    }
  }
  // Dataset, destination and branch are copied into the request, because the progress sink and the
  // final result still use the local strings.
  const clone::CloneRequest request{dataset, std::filesystem::path(dest), branch};
  // The sink captures dataset and progress by reference, so it must not be called once this
  // function has returned. It calls the hook without testing it, so callers have to supply one
  // that can be called.
  const clone::CloneProgressSink forward = [&](clone::CloneProgress event) {
    progress(Output::make(OutputKind::HubCloneProgress, progress_record(dataset, std::move(event))));
  };
  auto outcome = clone::clone_dataset(*transport, request, forward);
  if (!outcome) return std::unexpected(map_hub_clone_error(outcome.error()));
  // Moving dataset is possible only now that the clone has finished, since the sink reads it for
  // each event. Branch and manifest hash come from the outcome, so the result names a branch even
  // if the caller gave none.
  return Output::make(OutputKind::HubCloneResult,
                      HubCloneResult{std::move(dataset), std::move(outcome->branch), std::move(dest),
                                     std::move(outcome->manifest_hash), outcome->object_count,
                                     outcome->total_bytes});
}

CommandResult Executor::hub_clone(Command& command) {
  const auto& request = command.as<cmd::HubClone>();
  // The request is const, so its strings are copied into the by-value parameters and the command
  // is left unchanged.
  return hub_clone_from_binding(*this, request.dataset, request.branch, request.dest, request.hub_url,
                                [](Output) {});
}

}  // namespace velmor::executor
