#pragma once
// Strict standard base64 (A-Z a-z 0-9 + /, "=" padding required).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::json {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// On failure returns one of the four reason texts of the strict decoder.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace velmor::json
