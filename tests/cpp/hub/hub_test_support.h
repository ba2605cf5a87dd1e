#pragma once
// Helpers for the hub protocol tests: a reading error's message without its
// position, and the position alone.

#include <string>

#include "hub/protocol/wire_decoder.h"

namespace velmor::hub::protocol::testing {

inline std::string without_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

inline std::string position_of(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? std::string() : message.substr(at + 1);
}

// "ok" for a success, else the message without its position.
template <class T>
std::string outcome(const WireResult<T>& r) {
  return r ? std::string("ok") : without_position(r.error().message);
}

}  // namespace velmor::hub::protocol::testing
