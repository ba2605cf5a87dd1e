#pragma once
// Lists that are valid only as a whole. Unlike the itemwise batches, such a
// list is checked element by element in request order and the first failing
// element fails the command; only a fully checked list reaches the engine, in
// request order, and the handler never looks at the unchecked list again.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/vector/vector_results.h"
#include "engine/error/engine_error.h"
#include "executor/command/records/vector_commands.h"
#include "executor/errors/executor_error.h"

namespace velmor::executor {

// Runs `check` (element -> expected<checked element, E>) over the list in
// order; the first failure ends the walk and is returned as it is, and the
// elements after it are never checked.
template <class T, class Check>
auto check_request_list(std::vector<T> elements, Check check)
    -> std::expected<std::vector<typename std::invoke_result_t<Check&, T>::value_type>,
                     typename std::invoke_result_t<Check&, T>::error_type> {
  using Checked = typename std::invoke_result_t<Check&, T>::value_type;
  std::vector<Checked> out;
  out.reserve(elements.size());
  for (auto& element : elements) {
    auto checked = check(std::move(element));
    if (!checked) return std::unexpected(std::move(checked.error()));
    out.push_back(std::move(*checked));
  }
  return out;
}

// Edge type names of graph_bfs and graph_sssp, each through the graph edge
// type rule; an engine refusal becomes the executor error.
std::expected<std::vector<std::string>, ExecutorError> validate_edge_type_list(std::vector<std::string> edge_types);

// One embedding cell of 64-bit floats narrowed to 32-bit floats (rounded to
// nearest). None when any element is not finite or beyond the largest finite
// 32-bit magnitude: the cell does not fit, and no partial list is kept.
std::optional<std::vector<float>> narrow_embedding_to_f32(std::span<const double> values);

}  // namespace velmor::executor

namespace velmor::executor {

// The conditions of a vector metadata filter carried into the engine's form
// (null, boolean, number and text copied variant for variant), each through
// the filter condition rule: a top-level metadata field name, a finite
// number. The first refusal is the engine's error.
std::expected<std::vector<engine::VectorFilterCondition>, engine::EngineError> validate_vector_filters(
    std::vector<VectorFilterCondition> conditions);

}  // namespace velmor::executor
