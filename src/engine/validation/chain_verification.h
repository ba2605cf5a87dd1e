#pragma once
// The result of verifying an event log's hash chain. Written as the JSON keys
// "valid", "length", "first_invalid" and "error".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::engine {

struct ChainVerification {
  bool valid = true;
  std::uint64_t length = 0;  // events the log holds
  std::optional<std::uint64_t> first_invalid;
  std::optional<std::string> error;

  friend bool operator==(const ChainVerification&, const ChainVerification&) = default;
};

// A failed verification: {valid false, length, first_invalid, error}.
inline ChainVerification chain_verification_failure(std::uint64_t length, std::uint64_t first_invalid,
                                                    std::string_view error) {
  return ChainVerification{false, length, first_invalid, std::string(error)};
}

}  // namespace velmor::engine
