#pragma once
// Early return of an expected's error inside engine code that returns
// std::expected<..., EngineError>. The expression is evaluated exactly once.

#include <expected>
#include <utility>

// Assigns the value of `expr` to `target`, or returns its error.
#define VELMOR_ENGINE_TRY_ASSIGN(target, expr)                     \
  do {                                                             \
    auto velmor_try_result = (expr);                               \
    if (!velmor_try_result) {                                      \
      return std::unexpected(std::move(velmor_try_result.error())); \
    }                                                              \
    target = std::move(*velmor_try_result);                        \
  } while (false)

// Returns the error of `expr` (an expected<void, E> or a value discarded).
#define VELMOR_ENGINE_TRY(expr)                                    \
  do {                                                             \
    auto velmor_try_result = (expr);                               \
    if (!velmor_try_result) {                                      \
      return std::unexpected(std::move(velmor_try_result.error())); \
    }                                                              \
  } while (false)
