#pragma once
// Overloaded{lambdas...}: one visitor out of several lambdas, for std::visit.

namespace velmor::storage {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace velmor::storage
