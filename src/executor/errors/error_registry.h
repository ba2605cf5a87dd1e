#pragma once
// The error registry: the fixed properties of every code an ExecutorError
// may carry. Three families answer, in this order: the engine's own codes
// (engine/error/engine_error_codes.h), the executor's 48 codes and the
// inference service's 21 codes. A code none of them knows is rendered as
// "internal.executor.unregistered_code".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_vocabulary.h"
#include "engine/error/engine_error_codes.h"

namespace velmor::executor {

// One registry entry; the same shape as the engine's descriptors, so the
// engine's answers are used as they are. All texts are static.
using ErrorRegistryEntry = engine::ErrorDescriptor;

inline constexpr std::string_view kUnregisteredCode = "internal.executor.unregistered_code";

// The executor's entries in table order, and the inference entries in
// alphabetical order of code.
std::span<const ErrorRegistryEntry> executor_registry_entries();
std::span<const ErrorRegistryEntry> inference_registry_entries();

// The entry whose code equals `code` byte for byte, or none.
std::optional<ErrorRegistryEntry> registered_error_entry(std::string_view code);

// The entry to build a record from and the code the record carries. An
// unregistered code yields the fallback entry and code, and appends the
// detail {"unregistered_code": code} after the caller's details.
std::pair<ErrorRegistryEntry, std::string> lookup_registered_error(std::string code,
                                                                   std::vector<ErrorDetail>& details);

}  // namespace velmor::executor
