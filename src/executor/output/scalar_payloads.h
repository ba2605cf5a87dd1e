#pragma once
// The payloads of the kinds whose "data" is a single value: bool (the exists
// and other yes-or-no commands), uint (the count commands), a text
// (inference_text) and an optional text (config_value: null when the key has
// no value).

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::executor {

struct BoolPayload {
  bool value = false;
  void write(std::string& out) const;
};

struct UintPayload {
  std::uint64_t value = 0;
  void write(std::string& out) const;
};

struct TextPayload {
  std::string value{};
  void write(std::string& out) const;
};

struct OptionalTextPayload {
  std::optional<std::string> value{};
  void write(std::string& out) const;
};

}  // namespace velmor::executor
