#pragma once
// Inference failures at the executor boundary: the code and the redacted
// message of the InferenceError, and its availability report as details.

#include <optional>
#include <string>

#include "executor/errors/executor_error.h"
#include "inference/inference_error.h"

namespace velmor::executor {

// The error record of an inference failure; a collection name, when given,
// replaces the report's collection. Details are one per member of the report
// (absent members left out), in ascending byte order of their names.
ExecutorError inference_error_status(const inference::InferenceError& error,
                                     const std::optional<std::string>& collection = std::nullopt);

ExecutorError convert_inference_error(inference::InferenceError error);

}  // namespace velmor::executor
