/*
 * Turns the enums of the chat, result and availability records into their fixed texts. The
 * switches have no default case, so a compiler can warn when an enumerator is added without a
 * name. The views point at string literals and stay valid for the whole process.
 */
#include "inference/availability_details.h"
#include "inference/chat_records.h"
#include "inference/result_records.h"

namespace velmor::inference {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  // Reached only by a value outside the enumerators, for instance one cast from a number; the
  // return after each switch in these functions gives such a value a fixed text instead of running
  // off the end.
  return "user";
}

std::string_view tool_choice_mode_name(ToolChoiceMode mode) {
  switch (mode) {
    case ToolChoiceMode::None: return "none";
    case ToolChoiceMode::Auto: return "auto";
    case ToolChoiceMode::Required: return "required";
  }
  return "auto";
}

std::string_view finish_reason_name(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::ToolCalls: return "tool_calls";
    case FinishReason::ContentFilter: return "content_filter";
    case FinishReason::Cancelled: return "cancelled";
  }
  return "stop";
}

std::string_view availability_name(AvailabilityKind kind) {
  switch (kind) {
    case AvailabilityKind::Ready: return "ready";
    case AvailabilityKind::NotInCatalog: return "not_in_catalog";
    case AvailabilityKind::PathMissing: return "path_missing";
    case AvailabilityKind::TaskNotSupported: return "task_not_supported";
    case AvailabilityKind::LocalExecutionNotBuilt: return "local_execution_not_built";
    case AvailabilityKind::ProviderNotBuilt: return "provider_not_built";
    case AvailabilityKind::NetworkDisabled: return "network_disabled";
    case AvailabilityKind::KeyMissing: return "key_missing";
    case AvailabilityKind::NotDownloaded: return "not_downloaded";
  }
  return "ready";
}

}  // namespace velmor::inference
