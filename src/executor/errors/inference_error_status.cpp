/*
 * Turns an inference failure into an executor error record, with the availability report, when
 * there is one, flattened into sorted key/value details.
 */
#include "executor/errors/inference_error_status.h"

#include <algorithm>
#include <vector>

namespace velmor::executor {

ExecutorError inference_error_status(const inference::InferenceError& error,
                                     const std::optional<std::string>& collection) {
  std::vector<ErrorDetail> details;
  if (const auto& report = error.details()) {
    // An empty optional adds nothing, so an absent member leaves no detail rather than an empty
    // one.
    const auto add = [&](std::string_view key, std::optional<std::string> value) {
      if (value) details.push_back(ErrorDetail{std::string(key), std::move(*value)});
    };
    add("model", report->model);
    add("provider", std::string(inference::provider_name(report->provider)));
    add("availability", std::string(inference::availability_name(report->availability)));
    add("pull_spec", report->pull_spec);
    if (report->size_bytes) add("size_bytes", std::to_string(*report->size_bytes));
    add("key_env_var", report->key_env_var);
    add("config_key", report->config_key);
    // A given name wins even when it is an empty string; without a report it is not used at all.
    add("collection", collection ? collection : report->collection);
    // Sorted before from_message, which may still append the unregistered code as the last detail.
    std::sort(details.begin(), details.end(),
              [](const ErrorDetail& a, const ErrorDetail& b) { return a.key < b.key; });
  }
  return ExecutorError::from_message(error.code(), error.message(), std::nullopt, std::move(details));
}

ExecutorError convert_inference_error(inference::InferenceError error) { return inference_error_status(error); }

}  // namespace velmor::executor
