#pragma once
// The engine's callbacks use the shared non-owning callable reference.

#include "core/function_ref.h"

namespace velmor::engine {

template <class Signature>
using FunctionRef = velmor::FunctionRef<Signature>;

}  // namespace velmor::engine
